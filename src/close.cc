// The close entry (being built).
#include "src/entry.h"

int KOV_close(dev_t, int, int, cred_t*) { return 0; }
