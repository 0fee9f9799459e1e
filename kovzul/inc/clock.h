// The clock of the programs: every wait of the key-server transport (and of
// the daemon around it) goes through it, so tests run on virtual time.
//
// The real clock waits in real time.  The virtual clock never sleeps: a
// sleep moves virtual time at once, and a wait on descriptors returns their
// events as soon as they come, however long that takes in real time.  Only
// a peer that is known to stay silent ends a wait without an event: the
// test that makes it silent says so (expect_silence), and the wait then
// moves virtual time to its deadline and reports that it passed.  A slow
// peer on a loaded machine is never taken for a silent one.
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
  VirtualClock();
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  int64_t now_ns() override { return now_.load(); }
  void sleep_ns(int64_t ns) override;
  int poll_until(std::span<pollfd> fds, int64_t deadline_ns) override;
  void advance_ns(int64_t ns);
  // A peer stays silent for good (any thread may say so, before the wait
  // or during it): one wait on descriptors that has no event of its own
  // then ends at its deadline.  Each call ends one such wait.
  void expect_silence();

 private:
  std::atomic<int64_t> now_{0};
  int silences_ = -1;  // an eventfd counting the silences not yet waited out
};

}  // namespace kovzul
