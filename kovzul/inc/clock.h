// The clock of the programs: every wait of the key-server transport (and of
// the daemon around it) goes through it, so tests run on virtual time.
//
// The real clock waits in real time.  The virtual clock never sleeps: a
// sleep moves virtual time at once, and a wait on descriptors returns their
// events as soon as they come, or, when none has come within a short real
// grace period, moves virtual time to the wait's deadline and reports that
// it passed.  A peer that never answers thus times out in a few real
// milliseconds, whatever its timeout.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <span>

namespace kovzul {

inline constexpr int64_t kNsPerSec = 1'000'000'000;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ns() = 0;  // monotonic
  virtual void sleep_ns(int64_t ns) = 0;
  // poll(2) on `fds` until an event or until the clock reaches
  // `deadline_ns`: the number of descriptors with events, 0 when the
  // deadline passed, -1 with errno on failure (EINTR is retried).
  virtual int poll_until(std::span<pollfd> fds, int64_t deadline_ns) = 0;
};

Clock& real_clock();

class VirtualClock final : public Clock {
 public:
  int64_t now_ns() override { return now_.load(); }
  void sleep_ns(int64_t ns) override;
  int poll_until(std::span<pollfd> fds, int64_t deadline_ns) override;
  void advance_ns(int64_t ns);
  // The real time a wait on descriptors gives a peer before it counts as
  // silent (250 ms by default).
  void set_idle_grace_ns(int64_t ns) { grace_ns_.store(ns); }

 private:
  std::atomic<int64_t> now_{0};
  std::atomic<int64_t> grace_ns_{250'000'000};
};

}  // namespace kovzul
