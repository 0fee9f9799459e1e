// The post-command hooks that trace their call and do nothing else: the
// hand-off of a drive dump to the daemon and the detection of a drive dump
// in the sense.  Each leaves the request flag that called it set.
#include <cerrno>

#include "src/access/builders.h"
#include "src/engine/engine.h"
#include "src/core/log.h"

namespace {

int traced_call(unit* un, const char* tag) {
  KOV_ENTER(un, tag);
  KOV_EXIT(un, tag, 0);
  return 0;
}

}  // namespace

// The hand-off of a drive dump to the daemon.
int dump_retrieval(unit* un) { return traced_call(un, "dump_retrieval"); }

// The detection of a drive dump in the sense: traced as it is entered and
// left.
int dump_available(unit* un) {
  KOV_ENTER(un, "dump_available");
  if (kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit\n", "dump_available");
  return 0;
}
