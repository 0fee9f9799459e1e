// The transport and completion loop.
//
// This first form sends a packet once and decodes only the plain outcome:
// a completed command with GOOD status (or CHECK CONDITION under NOCHK_SNS)
// succeeds, anything else is EIO.  The decode table of packet reasons and
// status bytes, the retry budgets and delays, the secondary REQUEST SENSE
// and the sense analysis belong in this file and come with the engine.
#include <algorithm>
#include <cerrno>

#include "src/engine.h"
#include "src/log.h"

void io_done(scsi_pkt* pkt) { biodone(static_cast<buf*>(pkt->pkt_private)); }

int io_start(unit* un, scsi_pkt* pkt, int snsmode) {
  const char* tag = "io_start";
  KOV_ENTER(un, tag);
  buf* bp = static_cast<buf*>(pkt->pkt_private);
  un->cur_cmd = pkt->pkt_cdbp[0];
  un->last_pkt_reason = 0;
  un->last_status = 0;

  if (scsi_transport(pkt) != TRAN_ACCEPT) {
    KOV_EXIT(un, tag, EIO);
    return EIO;
  }
  biowait(bp);

  un->last_pkt_reason = pkt->pkt_reason;
  un->last_status = pkt->pkt_scblen > 0 ? pkt->pkt_scbp[0] : 0;
  // The device's residual, bounded by what was asked for.
  un->pkt_resid = pkt->pkt_resid;
  un->resid = std::clamp<int64_t>(pkt->pkt_resid, 0, static_cast<int64_t>(bp->b_bcount));

  const bool good =
      un->last_status == STATUS_GOOD || (un->last_status == STATUS_CHECK && snsmode == NOCHK_SNS);
  const int rc = pkt->pkt_reason == CMD_CMPLT && good ? 0 : EIO;
  KOV_EXIT(un, tag, rc);
  return rc;
}
