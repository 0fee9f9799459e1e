// Kernel statistics: named and I/O kstats, queue accounting and listing.
#include <cstring>

#include "tests/ddi/ddi_test_util.h"

namespace {

// Builds kstats, fills their entries or drives their queue counters, and checks what lookup, list
// and text listing then show. A kstat is created, given its data and installed, and only
// installation makes it visible to lookup and listing. Those made through the fixture are
// remembered and deleted at the end, before the leak check. The queue test runs on a virtual
// clock, so its times are exact.
constexpr int64_t kSec = 1'000'000'000;

// Owns the kstats a test creates through make(), so a test that ends early on a failed assertion
// still releases them.
class KstatTest : public ddi_test::NoLeakTest {
 protected:
  // The deletes come first because the base TearDown compares the kmem account with its starting
  // value; in the other order each live kstat would look like a leak.
  void TearDown() override {
    for (kstat_t* ks : made_) kstat_delete(ks);
    NoLeakTest::TearDown();
  }
  // Returns NULL, and remembers nothing, when creation fails. A test must not delete what it got
  // from here, since TearDown would delete it a second time.
  kstat_t* make(const char* module, int instance, const char* name, const char* cls, uchar_t type,
                uint_t ndata) {
    kstat_t* ks = kstat_create(module, instance, name, cls, type, ndata, KSTAT_FLAG_PERSISTENT);
    if (ks != nullptr) made_.push_back(ks);
    return ks;
  }
  std::vector<kstat_t*> made_;
};

TEST_F(KstatTest, NamedKstatHoldsItsEntriesAndIsListedOnceInstalled) {
  kstat_t* ks = make("Mirvaneerr", 2, "Mirvane2,err", "device_error", KSTAT_TYPE_NAMED, 3);
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->ks_ndata, 3u);
  ASSERT_NE(ks->ks_data, nullptr);
  kstat_named_t* kn = KSTAT_NAMED_PTR(ks);
  kstat_named_init(&kn[0], "Soft Errors", KSTAT_DATA_UINT32);
  kstat_named_init(&kn[1], "Hard Errors", KSTAT_DATA_INT64);
  kstat_named_init(&kn[2], "Vendor", KSTAT_DATA_CHAR);
  kn[0].value.ui32 = 4;
  kn[1].value.i64 = -2;
  // Four bytes copy the three letters and their terminator.
  std::memcpy(kn[2].value.c, "KVX", 4);

  EXPECT_EQ(plat::kstat_lookup("Mirvaneerr", 2, "Mirvane2,err"), nullptr) << "not installed yet";
  EXPECT_EQ(plat::kstat_format("Mirvaneerr"), "");
  kstat_install(ks);
  EXPECT_EQ(plat::kstat_lookup("Mirvaneerr", 2, "Mirvane2,err"), ks);
  // Each line reads module:instance:name:statistic, a tab and the value. The class comes first,
  // then the entries in index order, each printed by its own data type.
  EXPECT_EQ(plat::kstat_format("Mirvaneerr"),
            "Mirvaneerr:2:Mirvane2,err:class\tdevice_error\n"
            "Mirvaneerr:2:Mirvane2,err:Soft Errors\t4\n"
            "Mirvaneerr:2:Mirvane2,err:Hard Errors\t-2\n"
            "Mirvaneerr:2:Mirvane2,err:Vendor\tKVX\n");
}

// A 60-character name keeps its first KSTAT_STRLEN - 1 characters and a terminator. The entry's
// data type must still read back correctly after its own name was cut.
TEST_F(KstatTest, NamesAreCutToTheField) {
  const std::string long_name(60, 'x');
  kstat_t* ks = make(long_name.c_str(), 0, long_name.c_str(), long_name.c_str(), KSTAT_TYPE_NAMED, 1);
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(std::strlen(ks->ks_module), static_cast<size_t>(KSTAT_STRLEN - 1));
  EXPECT_EQ(std::strlen(ks->ks_class), static_cast<size_t>(KSTAT_STRLEN - 1));
  kstat_named_t* kn = KSTAT_NAMED_PTR(ks);
  kstat_named_init(kn, long_name.c_str(), KSTAT_DATA_UINT64);
  EXPECT_EQ(kn->name[KSTAT_STRLEN - 1], '\0');
  EXPECT_EQ(kn->data_type, KSTAT_DATA_UINT64);
}

// Calls kstat_create directly because the test deletes the kstat itself, and make() would have
// TearDown delete it again.
TEST_F(KstatTest, DeleteUnpublishesAndFrees) {
  kstat_t* ks = kstat_create("Mirvane", 7, "Mirvane7", "tape", KSTAT_TYPE_IO, 1, 0);
  ASSERT_NE(ks, nullptr);
  kstat_install(ks);
  ASSERT_EQ(plat::kstat_lookup("Mirvane", 7, "Mirvane7"), ks);
  kstat_delete(ks);
  EXPECT_EQ(plat::kstat_lookup("Mirvane", 7, "Mirvane7"), nullptr);
  // Only the pointer value is compared; ks is already freed and must not be dereferenced.
  for (kstat_t* k : plat::kstat_list()) EXPECT_NE(k, ks);
}

TEST_F(KstatTest, CreateFailsCleanly) {
  EXPECT_EQ(make("m", 0, "n", "c", 42, 1), nullptr) << "unknown type";
  EXPECT_EQ(make("m", 0, "n", "c", KSTAT_TYPE_NAMED, 0), nullptr) << "no entries";
  // Skip 0 fails the first allocation of the create. Skip 1 lets the first succeed and fails the
  // second, so the create has to give the first block back, which the fixture's leak check
  // confirms.
  for (uint64_t skip : {0, 1}) {
    plat::kmem_fail(skip);
    EXPECT_EQ(make("m", 0, "n", "c", KSTAT_TYPE_NAMED, 2), nullptr) << "allocation " << skip;
  }
}

TEST_F(KstatTest, ListAndFilterKeepCreationOrder) {
  kstat_t* a = make("Mirvane", 0, "Mirvane0", "tape", KSTAT_TYPE_IO, 1);
  kstat_t* b = make("other", 0, "other0", "disk", KSTAT_TYPE_IO, 1);
  kstat_t* c = make("Mirvane", 1, "Mirvane1", "tape", KSTAT_TYPE_IO, 1);
  for (kstat_t* k : {a, b, c}) kstat_install(k);
  std::vector<kstat_t*> ours;
  for (kstat_t* k : plat::kstat_list()) {
    // The list covers all installed kstats, so the test picks out its own before comparing the
    // order.
    if (k == a || k == b || k == c) ours.push_back(k);
  }
  EXPECT_EQ(ours, (std::vector<kstat_t*>{a, b, c}));
  const std::string listing = plat::kstat_format("Mirvane");
  EXPECT_EQ(listing.find("other"), std::string::npos);
  EXPECT_LT(listing.find("Mirvane:0:"), listing.find("Mirvane:1:"));
}

// One step of queue accounting after `advance` seconds of virtual time.
struct QueueStep {
  // Seconds the clock moves before op runs, so the elapsed time is charged to the queue lengths
  // that op finds.
  int64_t advance;
  void (*op)(kstat_io_t*);
  // Queue lengths expected after op has run.
  uint32_t wcnt, rcnt;
  int64_t wtime, wlentime, rtime, rlentime;  // seconds
};

TEST_F(KstatTest, IoQueueAccountingFollowsTheClock) {
  plat::ScopedVirtualClock vc;
  vc->advance_ns(5 * kSec);  // lastupdate marks start away from 0
  kstat_t* ks = make("Mirvane", 3, "Mirvane3", "tape", KSTAT_TYPE_IO, 1);
  ASSERT_NE(ks, nullptr);
  kstat_io_t* io = KSTAT_IO_PTR(ks);
  // An operation charges the time since its queue was last updated: wtime grows by the elapsed
  // seconds while the queue is not empty, wlentime by seconds times length. In the third step two
  // requests have waited 1 s, so wtime goes from 1 to 2 and wlentime from 1 to 3. kstat_runq_exit
  // leaves the wait queue's totals alone, so the next wait exit charges 3 + 1 seconds at once,
  // taking wtime from 5 to 9.
  const QueueStep steps[] = {
      {0, kstat_waitq_enter, 1, 0, 0, 0, 0, 0},
      {1, kstat_waitq_enter, 2, 0, 1, 1, 0, 0},
      {1, kstat_waitq_to_runq, 1, 1, 2, 3, 0, 0},
      {2, kstat_runq_back_to_waitq, 2, 0, 4, 5, 2, 2},
      {1, kstat_waitq_to_runq, 1, 1, 5, 7, 2, 2},
      {3, kstat_runq_exit, 1, 0, 5, 7, 5, 5},
      {1, kstat_waitq_exit, 0, 0, 9, 11, 5, 5},
      {4, kstat_waitq_exit, 0, 0, 9, 11, 5, 5},  // unbalanced exit: no wrap
      {1, kstat_runq_enter, 0, 1, 9, 11, 5, 5},
      {2, kstat_runq_exit, 0, 0, 9, 11, 7, 7},
  };
  int n = 0;
  for (const QueueStep& s : steps) {
    SCOPED_TRACE(n++);
    vc->advance_ns(s.advance * kSec);
    s.op(io);
    EXPECT_EQ(io->wcnt, s.wcnt);
    EXPECT_EQ(io->rcnt, s.rcnt);
    EXPECT_EQ(io->wtime, s.wtime * kSec);
    EXPECT_EQ(io->wlentime, s.wlentime * kSec);
    EXPECT_EQ(io->rtime, s.rtime * kSec);
    EXPECT_EQ(io->rlentime, s.rlentime * kSec);
  }
}

// All ten values differ, so a counter printed under another's name shows up.
TEST_F(KstatTest, IoListingNamesEveryCounter) {
  kstat_t* ks = make("Mirvane", 9, "Mirvane9", "tape", KSTAT_TYPE_IO, 1);
  ASSERT_NE(ks, nullptr);
  kstat_io_t* io = KSTAT_IO_PTR(ks);
  io->nread = 1024;
  io->nwritten = 2048;
  io->reads = 3;
  io->writes = 4;
  io->wtime = 5;
  io->wlentime = 6;
  io->rtime = 7;
  io->rlentime = 8;
  io->wcnt = 1;
  io->rcnt = 2;
  kstat_install(ks);
  const std::string listing = plat::kstat_format("Mirvane");
  // Searched for as one block, which also fixes the order of the lines and rules out others
  // between them.
  const std::string expected =
      "Mirvane:9:Mirvane9:class\ttape\n"
      "Mirvane:9:Mirvane9:nread\t1024\n"
      "Mirvane:9:Mirvane9:nwritten\t2048\n"
      "Mirvane:9:Mirvane9:reads\t3\n"
      "Mirvane:9:Mirvane9:writes\t4\n"
      "Mirvane:9:Mirvane9:wtime\t5\n"
      "Mirvane:9:Mirvane9:wlentime\t6\n"
      "Mirvane:9:Mirvane9:rtime\t7\n"
      "Mirvane:9:Mirvane9:rlentime\t8\n"
      "Mirvane:9:Mirvane9:wcnt\t1\n"
      "Mirvane:9:Mirvane9:rcnt\t2\n";
  EXPECT_NE(listing.find(expected), std::string::npos) << listing;
}

}  // namespace
