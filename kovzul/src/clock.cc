// The real and the virtual clock of the programs.
#include "kovzul/inc/clock.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace kovzul {
namespace {

// poll(2) for at most `ms` milliseconds, retried on EINTR.
int poll_ms(std::span<pollfd> fds, int ms) {
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

class RealClock final : public Clock {
 public:
  int64_t now_ns() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
  }
  void sleep_ns(int64_t ns) override {
    if (ns <= 0) return;
    timespec left{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
  }
  int poll_until(std::span<pollfd> fds, int64_t deadline_ns) override {
    for (;;) {
      const int64_t left = deadline_ns - now_ns();
      // Rounded up, so the wait never ends before the deadline.
      const int64_t ms = left <= 0 ? 0 : (left + 999'999) / 1'000'000;
      const int r = poll_ms(fds, static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
      if (r != 0 || left <= 0) return r;
    }
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

void VirtualClock::sleep_ns(int64_t ns) { advance_ns(ns); }

void VirtualClock::advance_ns(int64_t ns) {
  if (ns > 0) now_.fetch_add(ns);
}

int VirtualClock::poll_until(std::span<pollfd> fds, int64_t deadline_ns) {
  const bool passed = now_ns() >= deadline_ns;
  const int64_t grace_ms = grace_ns_.load() / 1'000'000;
  const int r = poll_ms(fds, passed ? 0 : static_cast<int>(grace_ms > INT_MAX ? INT_MAX : grace_ms));
  if (r == 0) {
    int64_t now = now_.load();
    while (now < deadline_ns && !now_.compare_exchange_weak(now, deadline_ns)) {
    }
  }
  return r;
}

}  // namespace kovzul
