// The bounded spin before a wait: no more than kMaxSpinners threads spin at
// once.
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

}  // namespace
}  // namespace scsa_test
