// Post-command hooks whose real work belongs to later components.  Each
// one traces its call and leaves its request flag set, so the request is
// consumed once the real routine takes its place.
#include "src/builders.h"
#include "src/log.h"

// Replaced by unit-attention recovery (re-reservation after a unit attention).
int re_reservation(unit* un) {
  KOV_ENTER(un, "re_reservation");
  KOV_EXIT(un, "re_reservation", 0);
  return 0;
}

// Replaced by drive dump handling (hand-off of a drive dump to the daemon).
int dump_retrieval(unit* un) {
  KOV_ENTER(un, "dump_retrieval");
  KOV_EXIT(un, "dump_retrieval", 0);
  return 0;
}

// Replaced by reservations (logging the holder of a conflicting reservation).
int log_reservation_conflict(unit* un) {
  KOV_ENTER(un, "log_reservation_conflict");
  KOV_EXIT(un, "log_reservation_conflict", 0);
  return 0;
}

// Replaced by drive dump handling (detection of a drive dump in the sense).
int dump_available(unit* un) {
  KOV_ENTER(un, "dump_available");
  if (kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit\n", "dump_available");
  return 0;
}
