// A short, bounded spin before a blocking wait.
//
// A completion that comes within a few microseconds is cheaper to watch for
// than to sleep for: a sleeping thread costs a futex wake-up in the thread
// that completes and a reschedule in the one that waits (on the busy
// virtual machine of docs/performance.md about 60 us, against 1 or 2 us for
// a spinning one).  The spin is bounded in real time and never replaces the
// wait: when it runs out, the caller blocks as it would have without it.
// It reads no platform clock, so a test on the virtual clock sees nothing
// of it.
//
// How long to spin is learned from the waits of the same place: a little
// over twice the last one (a device's next command comes about as long
// after its completion as the one before did; a command takes about as long
// as the last), between kMinSpin and kMaxSpin.  A wait longer than kMaxSpin
// is not worth a CPU: the next spin is kMinSpin.
//
// A spinning thread holds a CPU.  One command needs two hand-overs (to the
// adapter and back), so a few spinners serve one busy device; when many
// devices are busy at once their threads need the CPUs for the work itself,
// and more spinners only take them away (eight drives moved half as much
// with every waiter spinning as with none).  So at most kMaxSpinners
// threads of the process spin at a time; the others wait at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace scsa {

inline constexpr int kMaxSpinners = 2;
inline constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(10);
inline constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(250);

// The threads of the process spinning now.
inline std::atomic<int>& spinners() {
  static std::atomic<int> count{0};
  return count;
}

// Spins until ready() is true or `limit` of real time has passed; true
// when ready() became true.  With kMaxSpinners others spinning already it
// only looks once.
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
  using Steady = std::chrono::steady_clock;
  if (spinners().fetch_add(1, std::memory_order_relaxed) >= kMaxSpinners) {
    spinners().fetch_sub(1, std::memory_order_relaxed);
    return ready();
  }
  struct Leave {
    ~Leave() { spinners().fetch_sub(1, std::memory_order_relaxed); }
  } leave;
  const Steady::time_point end = Steady::now() + limit;
  for (;;) {
    // Look at the clock only now and then: it costs more than a look at
    // the flag.
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (Steady::now() >= end) return ready();
  }
}

// The spin of one waiting place, as long as its last wait suggests.
// begin() spins; end() (after the blocking wait, when the spin ran out)
// records how long the wait was.  One thread at a time uses a place.
class AdaptiveSpin {
 public:
  template <typename Ready>
  bool begin(Ready&& ready) {
    start_ = std::chrono::steady_clock::now();
    return spin_until(ready, limit());
  }
  void end() { waited(std::chrono::steady_clock::now() - start_); }
  void waited(std::chrono::nanoseconds wait) { last_ = wait; }
  // How long the next spin lasts.
  std::chrono::nanoseconds limit() const {
    if (last_ > kMaxSpin) return kMinSpin;
    return std::clamp(2 * last_ + kMinSpin, kMinSpin, kMaxSpin);
  }

 private:
  std::chrono::steady_clock::time_point start_{};
  std::chrono::nanoseconds last_{kMinSpin};
};

}  // namespace scsa
