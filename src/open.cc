// The open entry (being built): no node opens yet.
#include <cerrno>

#include "src/entry.h"

int KOV_open(dev_t*, int, int, cred_t*) { return ENXIO; }
