// Post-command hooks whose real work belongs to later components.  Each
// one traces its call and leaves its request flag set, so the request is
// consumed once the real routine takes its place.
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

// Replaced by drive dump handling (hand-off of a drive dump to the daemon).
int dump_retrieval(unit* un) { return traced_call(un, "dump_retrieval"); }

// Replaced by drive dump handling (detection of a drive dump in the sense).
int dump_available(unit* un) {
  KOV_ENTER(un, "dump_available");
  if (kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit\n", "dump_available");
  return 0;
}
