// Path failover.
//
// This unit is served on the path it has: switching between the path
// records comes with the multi-path support.  Until then the answer is that
// no other path takes the command, and nothing of the unit changes (its
// path, descriptor, packet and sense stay as the failed command left them).
#include <cerrno>

#include "src/engine/engine.h"
#include "src/core/log.h"

int change_path(unit* un) {
  const char* tag = "change_path";
  KOV_ENTER(un, tag);
  if (kov_on(un, CL_FAILOVER, 3) || kov_on(un, CL_BASE, 9))
    log_msg(un, LOG_CONT, "%s: Failed to change path!\n", tag);
  KOV_EXIT(un, tag, EIO);
  return EIO;
}
