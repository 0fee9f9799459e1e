// The bounded spin before a wait: no more than kMaxSpinners threads spin at
// once, and a place spins about as long as its last wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/scsa/spin.h"

namespace scsa_test {
namespace {

using namespace std::chrono_literals;

TEST(ScsaSpin, NoMoreThanTheCapSpinAtOnce) {
  std::atomic<bool> release{false};
  std::vector<std::thread> spinning;
  for (int i = 0; i < scsa::kMaxSpinners; ++i)
    spinning.emplace_back([&] { scsa::spin_until([&] { return release.load(); }, 10s); });
  while (scsa::spinners().load() < scsa::kMaxSpinners) std::this_thread::yield();
  // One more looks once and leaves at once, while the others still spin
  // (they would have run out with it had it spun its 10 s too).
  EXPECT_FALSE(scsa::spin_until([] { return false; }, 10s));
  EXPECT_EQ(scsa::spinners().load(), scsa::kMaxSpinners);
  release.store(true);
  for (std::thread& t : spinning) t.join();
  EXPECT_EQ(scsa::spinners().load(), 0);
}

TEST(ScsaSpin, APlaceSpinsAboutTwiceItsLastWaitWithinBounds) {
  struct Case {
    std::chrono::nanoseconds last, spin;
  } cases[] = {
      {0us, scsa::kMinSpin},
      {30us, 70us},                   // a one-byte write's round trip
      {100us, 210us},                 // a 256 KiB block's
      {120us, scsa::kMaxSpin},        // at most
      {scsa::kMaxSpin, scsa::kMaxSpin},
      {scsa::kMaxSpin + 1us, scsa::kMinSpin},  // longer: not worth a CPU
      {5s, scsa::kMinSpin},
  };
  scsa::AdaptiveSpin spin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last.count());
    spin.waited(c.last);
    EXPECT_EQ(spin.limit(), c.spin);
  }
}

}  // namespace
}  // namespace scsa_test
