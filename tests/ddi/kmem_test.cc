// Kernel memory: accounting, injected failures and misuse detection.
#include <cstring>
#include <thread>

#include "tests/ddi/ddi_test_util.h"

namespace {

using KmemTest = ddi_test::NoLeakTest;

// Earlier tests may have left the running totals above zero, so the checks compare snapshots
// rather than absolute values. The two blocks of 100 and 28 bytes must raise outstanding bytes by
// 128 and outstanding blocks by 2.
TEST_F(KmemTest, AllocAndFreeAreAccounted) {
  const plat::KmemStats before = plat::kmem_stats();
  void* a = kmem_alloc(100, KM_SLEEP);
  void* b = kmem_zalloc(28, KM_NOSLEEP);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  plat::KmemStats mid = plat::kmem_stats();
  EXPECT_EQ(mid.allocs - before.allocs, 2u);
  EXPECT_EQ(mid.outstanding_bytes - before.outstanding_bytes, 128);
  EXPECT_EQ(mid.outstanding_count - before.outstanding_count, 2);
  kmem_free(a, 100);
  kmem_free(b, 28);
  const plat::KmemStats after = plat::kmem_stats();
  EXPECT_EQ(after.frees - before.frees, 2u);
  EXPECT_EQ(after.size_mismatches, before.size_mismatches);
  EXPECT_EQ(after.bad_frees, before.bad_frees);
}

// For kmem_alloc, not one of the 64 bytes may read as zero, so whatever fills a fresh block must
// itself hold no zero byte.
TEST_F(KmemTest, ZallocClearsAndAllocDoesNot) {
  constexpr size_t kSize = 64;
  auto* z = static_cast<unsigned char*>(kmem_zalloc(kSize, KM_SLEEP));
  auto* a = static_cast<unsigned char*>(kmem_alloc(kSize, KM_SLEEP));
  ASSERT_NE(z, nullptr);
  ASSERT_NE(a, nullptr);
  size_t zero_in_a = 0;
  for (size_t i = 0; i < kSize; ++i) {
    EXPECT_EQ(z[i], 0) << i;
    zero_in_a += a[i] == 0;
  }
  EXPECT_EQ(zero_in_a, 0u) << "kmem_alloc must not look cleared, or callers may rely on it";
  kmem_free(z, kSize);
  kmem_free(a, kSize);
}

// A request for 0 bytes still yields a real block with its own address. It has to be freed, with
// size 0, or the fixture reports it as leaked.
TEST_F(KmemTest, SizeZeroGivesUniqueBlocks) {
  void* a = kmem_alloc(0, KM_SLEEP);
  void* b = kmem_zalloc(0, KM_SLEEP);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  const plat::KmemStats before = plat::kmem_stats();
  kmem_free(a, 0);
  kmem_free(b, 0);
  EXPECT_EQ(plat::kmem_stats().size_mismatches, before.size_mismatches);
}

// Each outcome string is both the expectation and the loop length. With skip 2 and count 1,
// "oonoo" means two allocations succeed, the third fails and two more succeed. A string must reach
// at least skip + count characters, or failures stay armed for the next case and the injected
// count falls short.
TEST_F(KmemTest, InjectedFailuresHitSleepingAndNonSleepingCallsAlike) {
  const struct {
    uint64_t skip, count;
    const char* outcome;  // per allocation: o ok, n NULL
  } cases[] = {
      {0, 1, "noo"},
      {2, 1, "oonoo"},
      {1, 3, "onnnoo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    const plat::KmemStats before = plat::kmem_stats();
    plat::kmem_fail(c.skip, c.count);
    for (size_t i = 0; c.outcome[i] != '\0'; ++i) {
      // Even positions use the sleeping call and odd ones the non-sleeping call. "onnnoo"
      // therefore fails both kinds, showing that KM_SLEEP callers must handle NULL under injection
      // too.
      void* p = i % 2 == 0 ? kmem_alloc(16, KM_SLEEP) : kmem_zalloc(16, KM_NOSLEEP);
      EXPECT_EQ(p == nullptr, c.outcome[i] == 'n') << "allocation " << i;
      // p is NULL for an injected failure; freeing NULL does nothing, so no branch is needed.
      kmem_free(p, 16);
    }
    EXPECT_EQ(plat::kmem_stats().injected_failures - before.injected_failures, c.count);
  }
}

TEST_F(KmemTest, FailClearStopsInjection) {
  plat::kmem_fail(0, 5);
  plat::kmem_fail_clear();
  void* p = kmem_alloc(8, KM_NOSLEEP);
  EXPECT_NE(p, nullptr);
  kmem_free(p, 8);
}

// The block is released by its recorded size of 40, not the 32 passed in. Trusting the caller's
// size would leave 8 bytes outstanding and trip the fixture's leak check.
TEST_F(KmemTest, FreeWithTheWrongSizeIsCountedReportedAndStillFreed) {
  void* p = kmem_alloc(40, KM_SLEEP);
  const plat::KmemStats before = plat::kmem_stats();
  testing::internal::CaptureStderr();
  kmem_free(p, 32);
  const std::string err = testing::internal::GetCapturedStderr();
  const plat::KmemStats after = plat::kmem_stats();
  EXPECT_EQ(after.size_mismatches - before.size_mismatches, 1u);
  EXPECT_EQ(before.outstanding_bytes - after.outstanding_bytes, 40) << "accounted by the real size";
  EXPECT_NE(err.find("size 32, allocated 40"), std::string::npos) << err;
}

// A stack address was never handed out, so each of the two frees counts as bad, even the one with
// size 0. Freeing NULL afterwards must leave the count at 2.
TEST_F(KmemTest, FreeOfAnUnknownAddressIsCountedNotACrash) {
  char local[16];
  const plat::KmemStats before = plat::kmem_stats();
  testing::internal::CaptureStderr();
  kmem_free(local, sizeof(local));
  kmem_free(local, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(plat::kmem_stats().bad_frees - before.bad_frees, 2u);
  EXPECT_NE(err.find("was not allocated"), std::string::npos) << err;
  kmem_free(nullptr, 10);  // nothing at all
  EXPECT_EQ(plat::kmem_stats().bad_frees - before.bad_frees, 2u);
}

// A kmem allocation between the two frees could be given the same address, which would make the
// second free valid, so none may be added there.
TEST_F(KmemTest, DoubleFreeIsABadFree) {
  void* p = kmem_alloc(8, KM_SLEEP);
  kmem_free(p, 8);
  const plat::KmemStats before = plat::kmem_stats();
  testing::internal::CaptureStderr();
  kmem_free(p, 8);
  // The text is not checked, but the call is needed to end the capture and restore stderr.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(plat::kmem_stats().bad_frees - before.bad_frees, 1u);
}

TEST_F(KmemTest, ConcurrentUseKeepsTheAccount) {
  const plat::KmemStats before = plat::kmem_stats();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 1 to 97, and adding t makes the threads ask for different sizes in the
        // same round: in round 0, thread 0 asks for 1 byte and thread 7 for 8.
        const size_t size = static_cast<size_t>(1 + (i + t) % 97);
        void* p = kmem_alloc(size, KM_SLEEP);
        kmem_free(p, size);
      }
    });
  }
  // The final snapshot is exact only after all threads have ended: 8 threads of 2000 rounds give
  // 16000 allocations and as many frees.
  for (std::thread& t : threads) t.join();
  const plat::KmemStats after = plat::kmem_stats();
  EXPECT_EQ(after.allocs - before.allocs, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(after.frees - before.frees, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(after.size_mismatches, before.size_mismatches);
}

}  // namespace
