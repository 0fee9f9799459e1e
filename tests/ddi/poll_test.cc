// Poll heads: wakeups recorded as pending events and consumed by waiters.
#include <thread>

#include "tests/ddi/ddi_test_util.h"

namespace {

// Posts events to a poll head with pollwakeup and checks what pollhead_wait returns. Events stay
// pending in the head until a wait takes them, so a wakeup may come before its waiter. A timeout
// of 0 only looks, -1 waits without limit, and other values are nanoseconds on the platform clock.
constexpr int64_t kSec = 1'000'000'000;

class PollTest : public testing::Test {
 protected:
  void TearDown() override { plat::pollhead_destroy(&ph_); }
  pollhead ph_{};  // zero-filled: an empty head
};

TEST_F(PollTest, AnEmptyHeadHasNothingPending) { EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K, 0), 0); }

TEST_F(PollTest, AWakeupBeforeTheWaitIsNotLostAndIsConsumedOnce) {
  pollwakeup(&ph_, POLLIN_K);
  EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K, 0), POLLIN_K);
  EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K, 0), 0);
}

// A wait takes only the events in its mask, plus hangup. In the last case hangup and input are
// posted and output is asked for: hangup is returned and input stays pending.
TEST_F(PollTest, OnlyEventsInTheMaskAreTakenButHangupAlwaysIs) {
  const struct {
    short posted;
    short mask;
    short seen;
    short left;  // seen by a later wait for everything
  } cases[] = {
      {POLLOUT_K, POLLIN_K, 0, POLLOUT_K},
      {POLLIN_K | POLLOUT_K, POLLIN_K, POLLIN_K, POLLOUT_K},
      {POLLHUP_K, POLLIN_K, POLLHUP_K, 0},
      {POLLHUP_K | POLLIN_K, POLLOUT_K, POLLHUP_K, POLLIN_K},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    pollwakeup(&ph_, c.posted);
    EXPECT_EQ(plat::pollhead_wait(&ph_, c.mask, 0), c.seen);
    // This wait also empties the head, so nothing carries over to the next case.
    EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K | POLLOUT_K, 0), c.left);
  }
}

TEST_F(PollTest, AWakeupFromAnotherThreadEndsAnUnlimitedWait) {
  // Either thread may run first, because an early wakeup stays pending for the wait.
  std::thread t([this] { pollwakeup(&ph_, POLLIN_K); });
  EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K, -1), POLLIN_K);
  t.join();
}

TEST_F(PollTest, ATimedWaitEndsOnThePlatformClock) {
  // With the virtual clock the 30 seconds pass without real waiting.
  plat::ScopedVirtualClock vc;
  EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K, 30 * kSec), 0);
  EXPECT_GE(vc->now_ns(), 30 * kSec);
}

// The signal is raised before the wait, which must return 0 rather than block.
TEST_F(PollTest, ASignalledCallerEndsAnUnlimitedWait) {
  plat::CallerContext ctx;
  ctx.signal();
  plat::CallerScope scope(&ctx);
  EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K, -1), 0);
}

// Destroying drops the pending event, and the head can be used again at once.
TEST_F(PollTest, DestroyLeavesAnEmptyHead) {
  pollwakeup(&ph_, POLLIN_K);
  plat::pollhead_destroy(&ph_);
  EXPECT_EQ(ph_.ph_impl, nullptr);
  EXPECT_EQ(plat::pollhead_wait(&ph_, POLLIN_K, 0), 0);
}

}  // namespace
