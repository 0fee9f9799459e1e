// Mutexes, condition variables and the interruptible wait.
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/ddi/ddi_test_util.h"

namespace {

TEST(SyncTest, PthreadInitialisersAreAllZeroSoZeroFilledRecordsAreValid) {
  const pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  const pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  const pthread_mutex_t mz{};
  const pthread_cond_t cz{};
  EXPECT_EQ(std::memcmp(&m, &mz, sizeof(m)), 0);
  EXPECT_EQ(std::memcmp(&c, &cz, sizeof(c)), 0);
}

TEST(SyncTest, ZeroFilledMutexAndCvWorkWithoutInit) {
  kmutex_t m;
  kcondvar_t cv;
  std::memset(static_cast<void*>(&m), 0, sizeof(m));
  std::memset(static_cast<void*>(&cv), 0, sizeof(cv));
  bool done = false;
  std::thread t([&] {
    mutex_enter(&m);
    done = true;
    cv_broadcast(&cv);
    mutex_exit(&m);
  });
  mutex_enter(&m);
  while (!done) cv_wait(&cv, &m);
  EXPECT_TRUE(mutex_owned(&m)) << "cv_wait returns holding the mutex";
  mutex_exit(&m);
  t.join();
}

TEST(SyncTest, TryenterAndOwnedSeeTheHolder) {
  kmutex_t m{};
  mutex_init(&m, "m", MUTEX_DRIVER, nullptr);
  mutex_enter(&m);
  EXPECT_TRUE(mutex_owned(&m));
  int other_try = -1;
  int other_owned = -1;
  std::thread([&] {
    other_try = mutex_tryenter(&m);
    other_owned = mutex_owned(&m);
  }).join();
  EXPECT_EQ(other_try, 0) << "held by this thread";
  EXPECT_EQ(other_owned, 0);
  mutex_exit(&m);
  EXPECT_FALSE(mutex_owned(&m));
  std::thread([&] {
    other_try = mutex_tryenter(&m);
    other_owned = mutex_owned(&m);
    if (other_try) mutex_exit(&m);
  }).join();
  EXPECT_NE(other_try, 0);
  EXPECT_NE(other_owned, 0);
  mutex_destroy(&m);
}

// A waiter that waits for a flag that is never set, as a driver thread
// waits for a busy flag; only a signal of its caller can end the wait.
class WaitSigTest : public testing::Test {
 protected:
  // Runs one interruptible wait in its own thread for `ctx`; returns
  // cv_wait_sig's result.  `ready` is set, under the mutex, just before the
  // wait, so a thread that takes the mutex and sees it knows the waiter is
  // inside cv_wait_sig.
  void waiter(plat::CallerContext* ctx, int* result) {
    plat::CallerScope scope(ctx);
    mutex_enter(&m_);
    ready_ = true;
    int rc = 1;
    while (!flag_ && rc != 0) rc = cv_wait_sig(&cv_, &m_);
    EXPECT_TRUE(mutex_owned(&m_));
    mutex_exit(&m_);
    *result = rc;
  }

  void await_waiter() { ddi_test::await_flag(&m_, &ready_); }

  // Ends the wait the ordinary way: the flag is set and the cv broadcast.
  void release_waiter() {
    mutex_enter(&m_);
    flag_ = true;
    cv_broadcast(&cv_);
    mutex_exit(&m_);
  }

  kmutex_t m_{};
  kcondvar_t cv_{};
  bool ready_ = false;
  bool flag_ = false;
};

TEST_F(WaitSigTest, SignalFromAnotherThreadEndsTheWaitWithZero) {
  plat::CallerContext ctx;
  int result = -1;
  std::thread t([&] { waiter(&ctx, &result); });
  await_waiter();
  ctx.signal();
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ctx.signalled());
}

TEST_F(WaitSigTest, AlreadySignalledCallerReturnsZeroAtOnce) {
  plat::CallerContext ctx;
  ctx.signal();
  int result = -1;
  std::thread([&] { waiter(&ctx, &result); }).join();
  EXPECT_EQ(result, 0);
}

TEST_F(WaitSigTest, OrdinaryWakeupReturnsPositiveAndClearSignalRearms) {
  plat::CallerContext ctx;
  ctx.signal();
  ctx.clear_signal();
  EXPECT_FALSE(ctx.signalled());
  int result = -1;
  std::thread t([&] { waiter(&ctx, &result); });
  await_waiter();
  release_waiter();
  t.join();
  EXPECT_GT(result, 0);
}

TEST_F(WaitSigTest, WithoutACallerItWaitsLikeCvWait) {
  int result = -1;
  std::thread t([&] { waiter(nullptr, &result); });
  await_waiter();
  release_waiter();
  t.join();
  EXPECT_EQ(result, 1);
}

// A signal that lands while the waiter is between its check and its wait
// must not be lost: without care this hangs.  The signaller spins on a flag
// the waiter raises just before cv_wait_sig, to land in that window often;
// after a short spin it yields, so a waiter that shares its processor (a
// loaded machine) runs at once instead of after the signaller's time slice.
TEST_F(WaitSigTest, SignalsAtAnyMomentAreNeverLost) {
  for (int round = 0; round < 2000; ++round) {
    plat::CallerContext ctx;
    std::atomic<bool> about_to_wait{false};
    int result = -1;
    std::thread t([&] {
      plat::CallerScope scope(&ctx);
      mutex_enter(&m_);
      about_to_wait.store(true);
      int rc = 1;
      while (rc != 0) rc = cv_wait_sig(&cv_, &m_);
      mutex_exit(&m_);
      result = rc;
    });
    for (int spins = 0; !about_to_wait.load(); ++spins)
      if (spins >= 1000) std::this_thread::yield();
    ctx.signal();
    t.join();
    ASSERT_EQ(result, 0) << "round " << round;
  }
}

TEST(CallerScopeTest, ScopesNestAndRestore) {
  EXPECT_EQ(plat::current_caller(), nullptr);
  plat::CallerContext a, b;
  {
    plat::CallerScope sa(&a);
    EXPECT_EQ(plat::current_caller(), &a);
    {
      plat::CallerScope sb(&b);
      EXPECT_EQ(plat::current_caller(), &b);
    }
    EXPECT_EQ(plat::current_caller(), &a);
    plat::CallerContext* seen = &a;
    std::thread([&] { seen = plat::current_caller(); }).join();
    EXPECT_EQ(seen, nullptr) << "the context belongs to its thread";
  }
  EXPECT_EQ(plat::current_caller(), nullptr);
}

TEST(DrvPrivTest, OnlyRootAndTheKernelArePrivileged) {
  cred_t root{0, 0, 1};
  cred_t user{1000, 1000, 2};
  cred_t group_root{1000, 0, 3};
  const struct {
    cred_t* cred;
    int expected;
  } cases[] = {{nullptr, 0}, {&root, 0}, {&user, EPERM}, {&group_root, EPERM}};
  for (const auto& c : cases) EXPECT_EQ(drv_priv(c.cred), c.expected);
}

}  // namespace
