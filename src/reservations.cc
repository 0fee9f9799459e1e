// Reservations (being built): the conflict-logging hook traces its call.
#include "src/builders.h"
#include "src/log.h"
#include "src/reservations.h"

int log_reservation_conflict(unit* un) {
  KOV_ENTER(un, "log_reserve");
  KOV_EXIT(un, "log_reserve", 0);
  return 0;
}
