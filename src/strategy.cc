// The strategy path (being built): every buffer fails with EIO unsent.
#include <cerrno>

#include "src/engine.h"
#include "src/entry.h"

int KOV_strategy(unit* un, buf*) {
  un->last_errno = EIO;
  return EIO;
}

int io_strategy(buf* bp) {
  bp->b_resid = bp->b_bcount;
  bioerror(bp, EIO);
  biodone(bp);
  return 0;
}

void KOV_minphys(buf* bp) { bp->b_bcount = 0; }
