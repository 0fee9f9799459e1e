// Encryption handling (being built): answers ENOTSUP.
#include <cerrno>

#include "src/builders.h"
#include "src/log.h"

int encryption_handling(unit* un, int) {
  KOV_ENTER(un, "encryp_handling");
  KOV_EXIT(un, "encryp_handling", ENOTSUP);
  return ENOTSUP;
}
