// Signals and pauses.  The handlers only note the signal; the daemon acts
// on it in its own course: at every pass of its loop and in every pause,
// each of which goes through the daemon's clock.
#pragma once

#include <cstdint>

#include "kovzul/inc/clock.h"

namespace wex {

// SIGINT and SIGTERM stop the daemon, SIGHUP restarts it; each handler is
// installed only when the signal is not inherited as ignored.
void install_signal_handlers();

// Runs the stop or the restart when its signal came (neither returns).
void act_on_signals();

// The clock of every pause: the real clock, or the one a test sets.
kovzul::Clock& daemon_clock();
void set_daemon_clock(kovzul::Clock* clock);

// A pause of `ns` nanoseconds; a signal that comes meanwhile is acted on
// within half a second.
void pause_ns(int64_t ns);

inline constexpr int64_t kMillisecond = 1'000'000;

}  // namespace wex
