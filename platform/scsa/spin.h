// A short, bounded spin before a blocking wait.
//
// A completion that comes within a few microseconds is cheaper to watch for
// than to sleep for: a sleeping thread costs a futex wake-up in the thread
// that completes and a reschedule in the one that waits.  The spin is
// bounded in real time and never replaces the wait: when it runs out, the
// caller blocks as it would have without it.  It reads no platform clock,
// so a test on the virtual clock sees nothing of it.
//
// A spinning thread holds a CPU.  One command needs two hand-overs (to the
// adapter and back), so a few spinners serve one busy device; when many
// devices are busy at once their threads need the CPUs for the work itself,
// and more spinners only take them away (eight drives moved half as much
// with every waiter spinning as with none).  So at most kMaxSpinners
// threads of the process spin at a time; the others wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace scsa {

inline constexpr int kMaxSpinners = 2;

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

}  // namespace scsa
