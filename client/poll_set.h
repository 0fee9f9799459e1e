// Poll of a descriptor set that mixes special files with other
// descriptors (used by the preload shim).
#pragma once

#include <poll.h>

namespace mvnclient {

// As poll(2): every special file in the set has a poll of the host waiting
// while the other descriptors are watched; the first to be ready (or the
// time limit, or a signal) ends the waits of the others.
int poll_set(pollfd* fds, nfds_t nfds, int timeout_ms);

}  // namespace mvnclient
