// The read, write and poll entries (being built).
#include <cerrno>

#include "src/entry.h"

int KOV_read(dev_t, struct uio*, cred_t*) { return ENXIO; }
int KOV_write(dev_t, struct uio*, cred_t*) { return ENXIO; }
int KOV_chpoll(dev_t, short, int, short* reventsp, pollhead**) {
  *reventsp = 0;
  return 0;
}
