// Ticks, delays and timed waits on the real and the virtual clock.
#include <thread>

#include "tests/ddi/ddi_test_util.h"

namespace {

// Runs tick conversion, delays and timed condition waits, mostly with a virtual clock installed
// behind plat::clock(), so that minutes pass without real waiting. Time is read back through
// drv_getparm, ddi_get_time and ddi_get_lbolt, while the clock's own counters tell a sleep from a
// wait that moved time itself. The threaded tests share a mutex, a condition variable and two
// flags: the waiter raises one under the mutex, and time may be moved only after that has been
// seen.
constexpr int64_t kSec = 1'000'000'000;

TEST(TicksTest, MicrosecondsToTicksRoundUp) {
  const struct {
    clock_t_k us, ticks;
  } cases[] = {
      {0, 0}, {-5, 0}, {1, 1}, {9'999, 1}, {10'000, 1}, {10'001, 2}, {50'000, 5}, {1'000'000, 100},
      {600'000'000, 60'000},
  };
  // A tick is 10'000 us, so 10'001 us takes 2 ticks: rounding down would end a delay early.
  // Negative times give 0.
  for (const auto& c : cases) EXPECT_EQ(drv_usectohz(c.us), c.ticks) << c.us << " us";
  EXPECT_EQ(drv_hztousec(1), 10'000);
  EXPECT_EQ(drv_hztousec(HZ_K), 1'000'000);
  EXPECT_EQ(drv_hztousec(0), 0);
}

TEST(VirtualClockTest, DelayOfTenMinutesReturnsAtOnceAndMovesTime) {
  plat::ScopedVirtualClock vc;
  time_t t0 = 0, t1 = 0;
  clock_t_k l0 = 0, l1 = 0;
  ASSERT_EQ(drv_getparm(TIME, &t0), 0);
  ASSERT_EQ(drv_getparm(LBOLT, &l0), 0);
  delay(600 * HZ_K);
  ASSERT_EQ(drv_getparm(TIME, &t1), 0);
  ASSERT_EQ(drv_getparm(LBOLT, &l1), 0);
  EXPECT_EQ(t1 - t0, 600);
  EXPECT_EQ(l1 - l0, 600 * HZ_K);
  EXPECT_EQ(ddi_get_time(), t1);
  // The whole delay is one sleep of 600 s, not one per tick.
  EXPECT_EQ(vc->sleeps(), 1u);
  EXPECT_EQ(vc->slept_ns(), 600 * kSec);
}

TEST(VirtualClockTest, WallTimeStartsWhereAskedAndUnknownParmsFail) {
  plat::VirtualClock vc(1'000 * kSec);
  plat::set_clock(&vc);
  EXPECT_EQ(ddi_get_time(), 1'000);
  EXPECT_EQ(ddi_get_lbolt(), 0);
  long v = 0;
  EXPECT_EQ(drv_getparm(99, &v), -1);
  EXPECT_EQ(drv_getparm(TIME, nullptr), -1);
  // The clock is a local, so the global pointer must let go of it before the test returns; null
  // selects the real clock.
  plat::set_clock(nullptr);
  EXPECT_EQ(&plat::clock(), &plat::real_clock());
}

TEST(VirtualClockTest, SleepHookSeesEachNewInstant) {
  plat::ScopedVirtualClock vc;
  std::vector<int64_t> seen;
  vc->on_sleep([&](int64_t now) { seen.push_back(now); });
  delay(drv_usectohz(50'000));
  delay(HZ_K);
  plat::clock().sleep_ns(0);
  // 50'000 us is 5 ticks, or kSec / 20; the next delay adds a second. The zero sleep moves nothing
  // but still runs the hook and is counted.
  EXPECT_EQ(seen, (std::vector<int64_t>{kSec / 20, kSec / 20 + kSec, kSec / 20 + kSec}));
  EXPECT_EQ(vc->sleeps(), 3u);
}

TEST(VirtualClockTest, ScopesRestoreTheClockBefore) {
  plat::Clock* outer_clock = nullptr;
  {
    plat::ScopedVirtualClock outer;
    outer_clock = &plat::clock();
    EXPECT_EQ(outer_clock, &*outer);
    {
      plat::ScopedVirtualClock inner;
      EXPECT_EQ(&plat::clock(), &*inner);
    }
    EXPECT_EQ(&plat::clock(), outer_clock);
  }
  EXPECT_EQ(&plat::clock(), &plat::real_clock());
}

// A timed wait on the virtual clock and a thread that takes the mutex to
// learn that the waiter is inside the wait.
class TimedWaitTest : public testing::Test {
 protected:
  clock_t_k wait_for(clock_t_k ticks) {
    mutex_enter(&m_);
    // The deadline is absolute and fixed before waiting_ is raised, so a wakeup with flag_ still
    // false resumes the same wait, and another thread's delay cannot shift it.
    const clock_t_k deadline = ddi_get_lbolt() + ticks;
    waiting_ = true;
    clock_t_k rc = 0;
    while (!flag_) {
      rc = cv_timedwait(&cv_, &m_, deadline);
      if (rc == -1) break;
    }
    EXPECT_TRUE(mutex_owned(&m_));
    mutex_exit(&m_);
    return rc;
  }
  void await_waiter() { ddi_test::await_flag(&m_, &waiting_); }

  plat::ScopedVirtualClock vc_;
  kmutex_t m_{};
  kcondvar_t cv_{};
  bool waiting_ = false;
  bool flag_ = false;
};

TEST_F(TimedWaitTest, ALoneWaitExpiresAtItsDeadline) {
  EXPECT_EQ(wait_for(600 * HZ_K), -1);
  EXPECT_GE(ddi_get_lbolt(), 600 * HZ_K);
  EXPECT_EQ(vc_->sleeps(), 0u) << "nobody slept: the wait moved time itself";
}

TEST_F(TimedWaitTest, AnotherThreadsDelayEndsTheWait) {
  vc_->set_idle_grace_ns(60 * kSec);  // only the delay may end it
  clock_t_k rc = 0;
  std::thread t([&] { rc = wait_for(5 * HZ_K); });
  await_waiter();
  delay(10 * HZ_K);
  t.join();
  EXPECT_EQ(rc, -1);
  // Time goes from 0 straight past the deadline at 5 s; exact equality shows that the wait added
  // nothing of its own.
  EXPECT_EQ(ddi_get_lbolt(), 10 * HZ_K);
}

TEST_F(TimedWaitTest, ASignalBeforeTheDeadlineReturnsTheTicksLeft) {
  vc_->set_idle_grace_ns(60 * kSec);
  clock_t_k rc = 0;
  std::thread t([&] { rc = wait_for(600 * HZ_K); });
  await_waiter();
  delay(100 * HZ_K);
  mutex_enter(&m_);
  flag_ = true;
  cv_signal(&cv_);
  mutex_exit(&m_);
  t.join();
  // Waited from 0 to 600 s and signalled at 100 s, which leaves 500 s in ticks.
  EXPECT_EQ(rc, 500 * HZ_K);
}

TEST_F(TimedWaitTest, ADeadlineAlreadyPassedReturnsAtOnce) {
  delay(HZ_K);
  mutex_enter(&m_);
  EXPECT_EQ(cv_timedwait(&cv_, &m_, ddi_get_lbolt() - 1), -1);
  // A deadline equal to the present tick already counts as passed.
  EXPECT_EQ(cv_timedwait(&cv_, &m_, ddi_get_lbolt()), -1);
  mutex_exit(&m_);
}

TEST(RealClockTest, PassedDeadlineDoesNotWait) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  plat::Clock& rc = plat::real_clock();
  pthread_mutex_lock(&m);
  EXPECT_FALSE(rc.timed_wait(&c, &m, rc.now_ns() - 1));
  pthread_mutex_unlock(&m);
  EXPECT_GT(rc.wall_ns(), 1'600'000'000 * kSec);
}

}  // namespace
