// Helpers shared by the files of the transport layer; not part of its
// interface.
#pragma once

#include "platform/scsa/scsa.h"

// Clears B_DONE under the buffer's lock (a packet's buffer, before the
// adapter gets the packet again).
void bio_clear_done(buf* bp);

// The allocation flag that goes with a resource callback: NULL_FUNC asks
// not to wait for memory.
inline int scsa_kmflag(scsi_callback_t callback) {
  return callback == NULL_FUNC ? KM_NOSLEEP : KM_SLEEP;
}
