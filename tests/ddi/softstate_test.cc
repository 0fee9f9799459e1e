// Soft state: records per item, zero-filled, and nothing left behind.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/ddi/ddi_test_util.h"

namespace {

// Allocates, looks up and frees fixed-size records by item number and checks that each starts
// zero-filled and stays in place until freed. The fixture creates the state before each test and
// releases it afterwards, then lets the leak check confirm that nothing is left. The record is 96
// bytes, and tests write to its first or last word to show that its contents survive other
// activity. One test runs lookups in several threads while another thread changes the table.
struct Record {
  uint64_t words[12];
};

class SoftStateTest : public ddi_test::NoLeakTest {
 protected:
  // The base SetUp comes first so that its snapshot predates whatever the init allocates.
  void SetUp() override {
    NoLeakTest::SetUp();
    ASSERT_EQ(ddi_soft_state_init(&state_, sizeof(Record), 0), 0);
  }
  // The fini has to precede the base TearDown, or records a test left allocated would be reported
  // as leaks. It must also reset the handle to null.
  void TearDown() override {
    ddi_soft_state_fini(&state_);
    EXPECT_EQ(state_, nullptr);
    NoLeakTest::TearDown();
  }
  void* state_ = nullptr;
};

TEST_F(SoftStateTest, RecordsAreZeroFilledPerItemAcrossTheInstanceRange) {
  // The numbers mix neighbours with wide gaps, so the table must grow between allocations.
  const int items[] = {0, 1, 63, 64, 1000, 16383, 20000};
  for (int item : items) {
    SCOPED_TRACE(item);
    ASSERT_EQ(ddi_get_soft_state(state_, item), nullptr);
    ASSERT_EQ(ddi_soft_state_zalloc(state_, item), DDI_SUCCESS);
    auto* rec = static_cast<Record*>(ddi_get_soft_state(state_, item));
    ASSERT_NE(rec, nullptr);
    const Record zero{};
    EXPECT_EQ(std::memcmp(rec, &zero, sizeof(Record)), 0);
    rec->words[11] = static_cast<uint64_t>(item);  // the whole size is usable
  }
  // A second pass, made once all items exist, catches a record lost or moved to another item
  // during growth.
  for (int item : items) {
    auto* rec = static_cast<Record*>(ddi_get_soft_state(state_, item));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->words[11], static_cast<uint64_t>(item)) << "growth must keep the records";
  }
  // Item 2 was never allocated although its neighbour 1 was, so it must still be absent.
  EXPECT_EQ(ddi_get_soft_state(state_, 2), nullptr);
}

// A refused call must leave the old record alone: same address, and 42 still in its first word.
TEST_F(SoftStateTest, ZallocRefusesAnItemThatHasARecord) {
  ASSERT_EQ(ddi_soft_state_zalloc(state_, 7), DDI_SUCCESS);
  void* first = ddi_get_soft_state(state_, 7);
  static_cast<Record*>(first)->words[0] = 42;
  EXPECT_EQ(ddi_soft_state_zalloc(state_, 7), DDI_FAILURE);
  EXPECT_EQ(ddi_get_soft_state(state_, 7), first);
  EXPECT_EQ(static_cast<Record*>(first)->words[0], 42u);
}

TEST_F(SoftStateTest, FreeReleasesTheRecordAndTheItemCanBeUsedAgain) {
  const plat::KmemStats before = plat::kmem_stats();
  ASSERT_EQ(ddi_soft_state_zalloc(state_, 3), DDI_SUCCESS);
  // The account grows by exactly the 96 bytes of the record, so any table bookkeeping done here
  // must not show up in it.
  EXPECT_EQ(plat::kmem_stats().outstanding_bytes - before.outstanding_bytes,
            static_cast<int64_t>(sizeof(Record)));
  ddi_soft_state_free(state_, 3);
  EXPECT_EQ(ddi_get_soft_state(state_, 3), nullptr);
  EXPECT_EQ(plat::kmem_stats().outstanding_count, before.outstanding_count);
  ddi_soft_state_free(state_, 3);  // absent: nothing happens
  ASSERT_EQ(ddi_soft_state_zalloc(state_, 3), DDI_SUCCESS);
}

TEST_F(SoftStateTest, FiniReleasesRecordsStillAllocated) {
  for (int item : {0, 5, 9000}) ASSERT_EQ(ddi_soft_state_zalloc(state_, item), DDI_SUCCESS);
  // TearDown's fini and leak check prove it.
}

TEST_F(SoftStateTest, ItemsOutsideTheTableAreRefused) {
  // Covers both ends, negative items and 1 << 20 (1048576). Freeing such an item must do nothing.
  for (int item : {-1, -16384, 1 << 20}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(ddi_soft_state_zalloc(state_, item), DDI_FAILURE);
    EXPECT_EQ(ddi_get_soft_state(state_, item), nullptr);
    ddi_soft_state_free(state_, item);
  }
}

TEST_F(SoftStateTest, ZallocFailsCleanlyWhenMemoryRunsOut) {
  // The first zalloc uses up the injected failure. It must leave the item empty, or the retry
  // would be refused as a duplicate.
  plat::kmem_fail(0);
  EXPECT_EQ(ddi_soft_state_zalloc(state_, 4), DDI_FAILURE);
  EXPECT_EQ(ddi_get_soft_state(state_, 4), nullptr);
  EXPECT_EQ(ddi_soft_state_zalloc(state_, 4), DDI_SUCCESS);
}

// Lookups take no lock: each reader finds its own record the whole time
// while another thread makes and frees records around it (blocks of the
// table made as it goes).
TEST_F(SoftStateTest, LookupsWhileOtherRecordsComeAndGo) {
  constexpr int kReaders = 4;
  // The readers own items 0, 3000, 6000 and 9000, which stay allocated throughout.
  for (int r = 0; r < kReaders; ++r) ASSERT_EQ(ddi_soft_state_zalloc(state_, r * 3000), DDI_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // Looked up before the thread starts; a record's address must not change while the table
    // grows.
    void* mine = ddi_get_soft_state(state_, r * 3000);
    readers.emplace_back([&, r, mine] {
      while (!stop.load())
        if (ddi_get_soft_state(state_, r * 3000) != mine) wrong.fetch_add(1);
    });
  }
  for (int round = 0; round < 3; ++round) {
    for (int item = 1; item < 12000; item += 7) {
      // Steps of 7 from 1 do reach 6000 (1 + 857 * 7), a reader's item. Allocating it would fail,
      // and freeing it would take the record from its reader.
      if (item % 3000 == 0) continue;
      ASSERT_EQ(ddi_soft_state_zalloc(state_, item), DDI_SUCCESS);
    }
    for (int item = 1; item < 12000; item += 7) {
      if (item % 3000 != 0) ddi_soft_state_free(state_, item);
    }
  }
  // Must come before the joins, as the readers loop until they see it.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Has no state of its own, since these tests call the init themselves.
class SoftStateInitTest : public ddi_test::NoLeakTest {};

TEST_F(SoftStateInitTest, BadArgumentsAndNoMemory) {
  void* state = nullptr;
  EXPECT_EQ(ddi_soft_state_init(&state, 0, 0), EINVAL);
  EXPECT_EQ(ddi_soft_state_init(nullptr, 8, 0), EINVAL);
  // Armed only after the two invalid calls, so that the failure meets an otherwise valid init. The
  // handle stays null, which fini accepts.
  plat::kmem_fail(0);
  EXPECT_EQ(ddi_soft_state_init(&state, 8, 0), ENOMEM);
  EXPECT_EQ(state, nullptr);
  ddi_soft_state_fini(&state);  // nothing to release
}

}  // namespace
