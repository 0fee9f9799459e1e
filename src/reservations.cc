// Reservations (being built): every routine answers ENOTSUP for now and
// the conflict-logging hook only traces its call.
#include <cerrno>

#include "src/builders.h"
#include "src/log.h"
#include "src/reservations.h"

int reserve(unit*, int) { return ENOTSUP; }
int release(unit*) { return ENOTSUP; }
int persist_reserve_in(unit*, uint8_t*, int) { return ENOTSUP; }
int persist_reserve_out(unit*, const uint8_t*, int) { return ENOTSUP; }
int handle_reservation(unit*, int, int, const uint8_t*, const uint8_t*, int) { return ENOTSUP; }
int persistent_reserve(unit*, int) { return ENOTSUP; }
int persistent_release(unit*) { return ENOTSUP; }
int read_reservation(unit*, int, uint8_t*, int) { return ENOTSUP; }
int clear_persist_reserve(unit*) { return ENOTSUP; }
uint32_t gen_rand(uint32_t*, uint32_t) { return 0; }

int log_reservation_conflict(unit* un) {
  KOV_ENTER(un, "log_reserve");
  KOV_EXIT(un, "log_reserve", 0);
  return 0;
}
