// Poll of a descriptor set that mixes special files with other
// descriptors (used by the preload shim).
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

namespace mvnclient {

// As ppoll(2): every special file in the set has a poll of the host
// waiting while the other descriptors are watched; the first to be ready
// (or the time limit, or a signal) ends the waits of the others.  A null
// `timeout` waits without a limit; a null `wait_mask` keeps the caller's
// signal mask for the wait.
int poll_set(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* wait_mask);

}  // namespace mvnclient
