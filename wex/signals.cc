// Signals and pauses.
#include "wex/signals.h"

#include <signal.h>

#include <algorithm>
#include <csignal>

#include "wex/loop.h"

namespace wex {
namespace {

// Written by the handlers while ordinary code reads them, hence volatile sig_atomic_t; nothing
// here resets them.
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t hangup_signal = 0;
kovzul::Clock* clock_in_use = nullptr;

// The longest piece of a pause between two looks at the signals.
constexpr int64_t kPauseSlice = 500 * kMillisecond;

void on_stop_signal(int) { stop_signal = 1; }
void on_hangup_signal(int) { hangup_signal = 1; }

void install(int signo, void (*handler)(int)) {
  struct sigaction old {};
  // The null action only queries, so an inherited SIG_IGN, as nohup leaves for SIGHUP, stays in
  // place.
  if (sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
}

}  // namespace

void install_signal_handlers() {
  install(SIGINT, on_stop_signal);
  install(SIGTERM, on_stop_signal);
  install(SIGHUP, on_hangup_signal);
}

void act_on_signals() {
  // Tested first, so a stop wins over a restart when both are pending.
  if (stop_signal) on_terminate();
  if (hangup_signal) on_hangup();
}

kovzul::Clock& daemon_clock() { return clock_in_use != nullptr ? *clock_in_use : kovzul::real_clock(); }

void set_daemon_clock(kovzul::Clock* clock) { clock_in_use = clock; }

void pause_ns(int64_t ns) {
  kovzul::Clock& clock = daemon_clock();
  // Fixed once, so oversleeping does not add up: 1200 ms is slept as about 500, 500 and 200.
  const int64_t deadline = clock.now_ns() + ns;
  for (int64_t left = ns; left > 0; left = deadline - clock.now_ns()) {
    act_on_signals();
    clock.sleep_ns(std::min(left, kPauseSlice));
  }
  // Catches a signal from the last slice, or a pending one when `ns` is zero or less.
  act_on_signals();
}

}  // namespace wex
