// The real and the virtual clock of the programs.
#include "kovzul/inc/clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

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

VirtualClock::VirtualClock() : silences_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

VirtualClock::~VirtualClock() {
  if (silences_ >= 0) close(silences_);
}

void VirtualClock::sleep_ns(int64_t ns) { advance_ns(ns); }

void VirtualClock::advance_ns(int64_t ns) {
  if (ns > 0) now_.fetch_add(ns);
}

void VirtualClock::expect_silence() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(silences_, &one, sizeof one);
}

// Waits for the descriptors' events or for a silence announced; the events
// win when both are there, so an answer that came is never lost.
int VirtualClock::poll_until(std::span<pollfd> fds, int64_t deadline_ns) {
  if (now_ns() >= deadline_ns) return poll_ms(fds, 0);
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back({silences_, POLLIN, 0});
  const int r = poll_ms(all, -1);
  if (r < 0) return r;
  std::copy_n(all.begin(), fds.size(), fds.begin());
  const bool silence = all.back().revents != 0;
  if (r > (silence ? 1 : 0)) return r - (silence ? 1 : 0);
  uint64_t one = 0;
  [[maybe_unused]] const ssize_t n = read(silences_, &one, sizeof one);  // takes one
  int64_t now = now_.load();
  while (now < deadline_ns && !now_.compare_exchange_weak(now, deadline_ns)) {
  }
  return 0;
}

}  // namespace kovzul
