// Reservations against the emulated drive: the CDBs and parameter lists of
// the reservation builders, the choice of the registration key and the key
// generator, the persistent reserve and release sequences, the decoding of
// READ RESERVATION, CLEAR, the conflict hook over well-formed and malformed
// READ FULL STATUS replies, and the reservation lifecycle of our host and
// another host that shares the drive through a second adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emul/library.h"
#include "emul/reservations.h"
#include "platform/bytes/bytes.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/access/reservations.h"
#include "tests/drv/emul_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using drvtest::TempDir;

// Both adapters reach the drive under this same target number, so a test tells the two hosts apart
// by initiator id, not by address.
constexpr int TARGET = 3;
constexpr int OUR_PATH = 5;  // the initiator id of our adapter

// The width comes from n, not from the value: be(24, 4) gives 00 00 00 18.
Bytes be(uint64_t v, size_t n) {
  Bytes b(n);
  put_be(b, v);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Keys are byte arrays in the driver; reading them big-endian gives one number that can be
// compared with the constants in the tests and with the keys the drive reports.
uint64_t key_value(const uint8_t* k) { return get_be(std::span(k, PR_KEY_LEN)); }
void set_key(uint8_t* k, uint64_t v) { put_be(std::span(k, PR_KEY_LEN), v); }

// ---------------------------------------------------------------------------
// Our adapter: the emulated adapter that also keeps the parameter list of
// every PERSISTENT RESERVE OUT it carries, for the test to read.
// ---------------------------------------------------------------------------
class TapAdapter : public emul::Adapter {
 public:
  TapAdapter() : Adapter(OUR_PATH, "emhba", 0) {}

  // Returns a copy made under the lock, so the caller can go through it while tran_start may still
  // add lists.
  std::vector<Bytes> pr_out_lists() {
    std::lock_guard<std::mutex> g(lock_);
    return lists_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    lists_.clear();
  }

  // The list is copied before the packet goes on to the base adapter. It is therefore kept even
  // when a fault rule makes the drive refuse the command, and it shows the bytes as sent, whatever
  // the driver does with its buffer later. Other opcodes, and packets without a buffer, pass
  // through unrecorded.
  int tran_start(scsi_pkt* pkt) override {
    const buf* bp = pkt->pkt_bp;
    if (pkt->pkt_cdbp != nullptr && pkt->pkt_cdbp[0] == 0x5F && bp != nullptr) {
      const auto* data = reinterpret_cast<const uint8_t*>(bp->b_un.b_addr);
      std::lock_guard<std::mutex> g(lock_);
      lists_.emplace_back(data, data + bp->b_bcount);
    }
    return Adapter::tran_start(pkt);
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> lists_;
};

// PR IN replies: the header (generation, additional length) and the data.
Bytes pr_in_reply(uint32_t generation, const Bytes& data, std::optional<uint32_t> addlen = {}) {
  // The additional length follows the real data size unless addlen overrides it. That lets a reply
  // claim more or less than it carries: a 48-byte descriptor with addlen 96 promises a second one
  // that is not there, and with addlen 40 the first one is cut.
  return cat({be(generation, 4), be(addlen.value_or(static_cast<uint32_t>(data.size())), 4), data});
}
// A READ RESERVATION descriptor.
Bytes reservation_desc(uint64_t key, uint8_t type) {
  // The descriptor has 16 bytes: the key in 0-7 and scope and type in byte 13. The scope half
  // stays 0, so byte 13 equals the type.
  Bytes d = cat({be(key, 8), Bytes(8, 0)});
  d[13] = type;
  return d;
}
// A READ FULL STATUS descriptor with its 24-byte transport identifier.
Bytes full_status_desc(uint64_t key, bool holder, uint8_t protocol, uint64_t address) {
  // The result has 48 bytes, 24 of fixed fields and 24 of transport identifier. Tests rely on
  // these offsets when they damage a descriptor: byte 12 bit 0 marks the holder, bytes 20-23 hold
  // the length of the identifier.
  Bytes d = cat({be(key, 8), Bytes(16, 0)});
  d[12] = holder ? 0x01 : 0x00;
  d[13] = PR_TYPE_EXCLUSIVE;
  Bytes tid(24, 0);
  tid[0] = protocol;
  // Writes the address big-endian into the identifier. Its place and width depend on the protocol:
  // 8 bytes at 8 for FC, 8 bytes at 4 for SAS, 2 bytes at 2 for SPI.
  const auto put = [&](size_t at, size_t n) {
    const Bytes a = be(address, n);
    std::copy(a.begin(), a.end(), tid.begin() + static_cast<long>(at));
  };
  if (protocol == emul::protocol::FC) put(8, 8);
  if (protocol == emul::protocol::SAS) put(4, 8);
  if (protocol == emul::protocol::SPI) put(2, 2);
  // Bytes 20-23 become 00 00 00 18, the 24 bytes of the identifier. Setting byte 20 to 0xFF later
  // turns this into 0xFF000018.
  const Bytes len = be(tid.size(), 4);
  std::copy(len.begin(), len.end(), d.begin() + 20);
  return cat({d, tid});
}

// ---------------------------------------------------------------------------
// The fixture: one emulated drive at target 3, seen through our adapter
// (a bench unit of the loaded driver, tape node open) and through a second
// adapter that plays another host.
// ---------------------------------------------------------------------------
class ReservationTest : public ::testing::Test {
 protected:
  // The order matters: the driver is loaded before a unit is made, and the drive is connected to
  // both adapters before the bench unit probes it through ours. The memory baseline is taken last,
  // so it includes what the unit itself holds, and the logs are emptied so that each test sees
  // just its own commands.
  void SetUp() override {
    kov_trace_reset();
    kov_tunables_reset();
    ASSERT_EQ(_init(), 0);
    emul::TapeOptions opts;
    opts.power_on_attention = false;
    std::string error;
    drive_ = lib_.add_tape_drive(drvtest::drive_identity(), dir_.path(), "cart0", opts, &error);
    ASSERT_NE(drive_, nullptr) << error;
    other_ = &lib_.add_adapter("emhba", 1);
    ASSERT_EQ(lib_.connect(*drive_, tap_, TARGET, 0), 0);
    ASSERT_EQ(lib_.connect(*drive_, *other_, TARGET, 0), 0);
    bench_.emplace(tap_, TARGET, 0, 0);
    ASSERT_EQ(bench_->error(), "");
    un_ = bench_->get();
    // No open runs here, so the state that an open would leave is set by hand; tests that need
    // another state overwrite it.
    un_->tape_state = NODE_OPEN;
    kmem_before_ = plat::kmem_stats().outstanding_bytes;
    clear_logs();  // the probe's INQUIRY
  }
  // Injected allocation failures are lifted first, so that teardown itself can allocate. The
  // second unit was made after the baseline and must go before the comparison, while the first
  // unit belongs to the baseline and must still exist during it. Both units are gone before the
  // driver is unloaded.
  void TearDown() override {
    plat::kmem_fail_clear();
    second_.reset();
    EXPECT_EQ(plat::kmem_stats().outstanding_bytes, kmem_before_) << "memory left behind";
    bench_.reset();
    EXPECT_EQ(_fini(), 0);
    kov_trace_reset();
    kov_tunables_reset();
  }

  // The drive's log and the adapter's lists are emptied together, so that the CDBs and parameter
  // lists a test reads come from the same commands.
  void clear_logs() {
    drive_->log().clear();
    tap_.clear();
  }
  // The CDBs our adapter carried to the drive, in order.
  std::vector<Bytes> our_cdbs() const {
    // The drive logs the commands of both hosts in one list, so entries are picked by initiator
    // id. Each CDB is cut to its real length, which lets a test compare a 6-byte command with a
    // 6-byte vector.
    std::vector<Bytes> out;
    for (const emul::CdbLogEntry& e : drive_->log().entries()) {
      if (e.initiator == OUR_PATH) out.emplace_back(e.cdb.begin(), e.cdb.begin() + e.cdb_len);
    }
    return out;
  }
  std::vector<uint8_t> our_opcodes() const {
    std::vector<uint8_t> ops;
    for (const Bytes& c : our_cdbs()) ops.push_back(c[0]);
    return ops;
  }
  // PR OUT service actions we sent, in order.
  std::vector<int> our_pr_out_actions() const {
    // Byte 1 of a PERSISTENT RESERVE OUT carries the service action. The whole byte is taken, so
    // stray bits above the low five would show up as a different number.
    std::vector<int> sa;
    for (const Bytes& c : our_cdbs()) {
      if (c[0] == 0x5F) sa.push_back(c[1]);
    }
    return sa;
  }
  // Adds one rule, written as text: op picks the command, status or sense the answer, nth the
  // occurrence and times the number of answers. Rules add up within a test, and a line that does
  // not parse fails the test and adds nothing.
  void fault(const std::string& line) {
    std::optional<emul::FaultRule> rule;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(line, &rule, &error)) << error;
    drive_->faults().add(*rule);
  }
  // PERSISTENT RESERVE IN of `sa` answers `reply` (empty: the drive's own
  // state again).
  void canned(int sa, Bytes reply) {
    drive_->set_persistent_in_reply(static_cast<uint8_t>(sa), std::move(reply));
  }
  // PR OUT answered GOOD without running: only the bytes we send matter.
  void pr_out_always_good() { fault("op=0x5F times=0 status=0"); }

  // A command of the other host, straight to the drive as its initiator.
  uint8_t other_command(const Bytes& cdb, const Bytes& out = {}) {
    // The command goes straight to the drive under the other adapter's id and bypasses the driver.
    // It therefore appears in the drive's log but not in our_cdbs(), and the raw SCSI status comes
    // back instead of an errno.
    emul::Command cmd(cdb, other_->id());
    cmd.data_out = out;
    Bytes in(1024);
    cmd.data_in = in;
    drive_->execute(cmd);
    return cmd.status;
  }
  uint8_t other_pr_out(uint8_t sa, uint64_t key, uint64_t service_key, uint8_t type = 3) {
    // Byte 8 is the list length, 24: the registered key, the service action key and 8 zero bytes.
    // With PR_REGISTER, key 0 makes a first registration and service key 0 removes one.
    return other_command({0x5F, sa, type, 0, 0, 0, 0, 0, 24, 0},
                         cat({be(key, 8), be(service_key, 8), Bytes(8, 0)}));
  }

  // A second unit of the driver on the other host's adapter.
  unit* second_unit() {
    // The unit is kept in second_ and lives until TearDown, so the returned pointer holds for the
    // whole test. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
    // returns a value.
    second_.emplace(*other_, TARGET, 0, 1);
    EXPECT_EQ(second_->error(), "");
    unit* u = second_->get();
    u->tape_state = NODE_OPEN;
    return u;
  }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the library,
  // the adapter and the units.
  plat::ScopedVirtualClock clock_;
  TempDir dir_;
  emul::Library lib_;
  TapAdapter tap_;  // goes before the library's devices
  // drive_ and other_ point to objects that lib_ holds, and un_ points into bench_; none of the
  // three is freed through these pointers.
  emul::TapeDrive* drive_ = nullptr;
  emul::Adapter* other_ = nullptr;
  std::optional<drvtest::BenchUnit> bench_;
  std::optional<drvtest::BenchUnit> second_;
  unit* un_ = nullptr;
  int64_t kmem_before_ = 0;
};

// ---------------------------------------------------------------------------
// The builders' commands.
// ---------------------------------------------------------------------------

TEST_F(ReservationTest, BuildersSendTheirCdbsAndParameterLists) {
  // The keys and the service action below are invented and fit no registration, so the drive must
  // not judge them.
  pr_out_always_good();
  // The LUN goes into the top three bits of byte 1: 1 << 5 is the 0x20 expected for RESERVE and
  // RELEASE, while the PR commands must show nothing but their service action there.
  un_->lun = 1;  // RESERVE and RELEASE carry it, the PR commands do not
  pr_out_request req{};
  // 0xE6 & 0x1F is 0x06, and the type 0xF3 & 0x0F is 0x03; these are bytes 1 and 2 of the expected
  // CDB.
  req.service_action = 0xE6;  // masked to 5 bits
  req.type = 0xF3;            // masked to 4 bits: scope 0
  set_key(req.key, 0x1122334455667788);
  set_key(req.sa_key, 0x99AABBCCDDEEFF01);
  pr_in_image img{};
  // 0x21 masked to five bits gives the 0x01 in byte 1. The length 0x03C8 in that CDB is 968, the
  // 8-byte header and 960 bytes of data.
  img.service_action = 0x21;
  const struct {
    const char* name;
    std::function<int()> call;
    Bytes cdb;
    std::optional<Bytes> list;
  } cases[] = {
      {"reserve", [&] { return reserve(un_, POST_SNS); }, {0x16, 0x20, 0, 0, 0, 0}, {}},
      {"release", [&] { return release(un_); }, {0x17, 0x20, 0, 0, 0, 0}, {}},
      {"persist_reserve_in",
       [&] { return persist_reserve_in(un_, &img.service_action, POST_SNS); },
       {0x5E, 0x01, 0, 0, 0, 0, 0x00, 0x03, 0xC8, 0},
       {}},
      {"persist_reserve_out",
       [&] { return persist_reserve_out(un_, &req.service_action, POST_SNS); },
       {0x5F, 0x06, 0x03, 0, 0, 0, 0, 0, 24, 0},
       Bytes(&req.key[0], &req.key[0] + PR_OUT_LIST_LEN)},
  };
  // The rows run in order and share one unit: RELEASE has to follow RESERVE, because the check
  // after the loop expects the kind that RESERVE set to be back at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(our_cdbs(), std::vector<Bytes>{c.cdb});
    if (c.list) {
      EXPECT_EQ(tap_.pr_out_lists(), std::vector<Bytes>{*c.list});
    }
  }
  EXPECT_EQ(un_->reserve_kind, 0) << "RELEASE after RESERVE";
}

TEST_F(ReservationTest, ReserveAndReleaseKeepTheKindOfReservation) {
  EXPECT_EQ(reserve(un_, POST_SNS), 0);
  EXPECT_EQ(un_->reserve_kind, 1);
  EXPECT_EQ(drive_->reservations().kind, emul::ReservationKind::Scsi2);
  EXPECT_EQ(drive_->reservations().holder, OUR_PATH);
  // The rule answers one RELEASE with RESERVATION CONFLICT (0x18), which the driver reports as
  // EBUSY. The next RELEASE reaches the drive and succeeds, so the same call shows both outcomes.
  fault("op=0x17 status=0x18");
  EXPECT_EQ(release(un_), EBUSY);
  EXPECT_EQ(un_->reserve_kind, 1) << "a failed RELEASE leaves the reservation";
  EXPECT_EQ(release(un_), 0);
  EXPECT_EQ(un_->reserve_kind, 0);
  EXPECT_EQ(drive_->reservations().kind, emul::ReservationKind::None);
}

// The image keeps the header at 1 and the data at 16, as far as the
// device sent them and the image holds them; other bytes stay.
TEST_F(ReservationTest, PersistReserveInFillsTheImageWithinWhatArrived) {
  const Bytes keys = cat({be(0x0102030405060708, 8), be(0x1112131415161718, 8)});
  // Each row sets a different limit on the copy: the service action, the bytes that arrived, or
  // the size of the data area. For example, a length of 400 with 16 bytes of data must yield 16,
  // and a length of 5000 with 960 bytes must stop at PR_IN_DATA_MAX.
  const struct {
    const char* name;
    int sa;
    Bytes reply;
    size_t data_bytes;  // expected in the data area
  } cases[] = {
      {"read keys", PR_READ_KEYS, pr_in_reply(7, keys), 16},
      {"report capabilities: header only", PR_REPORT_CAPABILITIES, pr_in_reply(7, keys), 0},
      {"length beyond what arrived", PR_READ_KEYS, pr_in_reply(7, keys, 400), 16},
      {"length beyond the data area", PR_READ_KEYS, pr_in_reply(7, Bytes(968 - 8, 0x5A), 5000),
       PR_IN_DATA_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pr_in_image img;
    // The 0xEE pattern makes each byte that was not written recognizable. The service action lies
    // inside the image, so it has to be set after the fill.
    std::memset(&img, 0xEE, sizeof img);
    img.service_action = static_cast<uint8_t>(c.sa);
    canned(c.sa, c.reply);
    ASSERT_EQ(persist_reserve_in(un_, &img.service_action, POST_SNS), 0);
    // Data starts at byte 8 of the reply but has its own place in the image, so header and data
    // are compared separately. What follows the expected data, the pad and the tail must still
    // hold the pattern.
    EXPECT_TRUE(std::equal(img.header, img.header + 8, c.reply.begin()));
    EXPECT_TRUE(std::equal(img.data, img.data + c.data_bytes, c.reply.begin() + 8));
    EXPECT_TRUE(std::all_of(img.data + c.data_bytes, img.data + PR_IN_DATA_MAX,
                            [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(
        std::all_of(img.pad, img.pad + sizeof img.pad, [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(
        std::all_of(img.tail, img.tail + sizeof img.tail, [](uint8_t b) { return b == 0xEE; }));
  }
}

// Every service action: the keys of its parameter list, key_in_use while
// a path switch runs (it says the list carries our own key), and the
// bookkeeping of the keys.
TEST_F(ReservationTest, EachServiceActionSendsItsKeys) {
  // The drive would refuse most of these keys because they were not registered; answering GOOD
  // lets each row look purely at the bytes sent and at the keys kept afterwards.
  pr_out_always_good();
  constexpr uint64_t OWN = 0x0A0B0C0D0E0F1011, PATH = 0x5152535455565758;
  constexpr uint64_t K = 0x6162636465666768, S = 0x7172737475767778, DFLT = 0x4142434445464748;
  uint8_t k[8], s[8];
  set_key(k, K);
  set_key(s, S);
  // A null key means our own registered key. A key passed with PR_REGISTER_IGNORE asks for a new
  // registration, but its value is not sent: the list carries 0 and the configured key. For a
  // preempt, the keys passed count just when user_key_set is 1; otherwise our own key and the
  // path's key are sent.
  const struct {
    const char* name;
    int sa;
    const uint8_t* key;
    const uint8_t* skey;
    int user_key_set;
    uint64_t list_key, list_skey;
    int key_in_use;
    uint64_t reserve_key_after, path_key_after;
  } cases[] = {
      {"unregister", PR_REGISTER, nullptr, nullptr, 0, OWN, 0, 1, 0, PATH},
      {"register a new key", PR_REGISTER_IGNORE, k, nullptr, 0, 0, DFLT, 0, DFLT, PATH},
      {"reserve", PR_RESERVE, nullptr, nullptr, 0, OWN, 0, 1, OWN, OWN},
      {"release", PR_RELEASE, nullptr, nullptr, 0, OWN, 0, 1, OWN, PATH},
      {"clear under our key", PR_CLEAR, nullptr, nullptr, 0, OWN, 0, 1, OWN, PATH},
      {"clear under a key given", PR_CLEAR, k, nullptr, 0, K, 0, 0, OWN, PATH},
      {"preempt the path's key", PR_PREEMPT, k, s, 0, OWN, PATH, 1, OWN, PATH},
      {"preempt and abort, user keys", PR_PREEMPT_ABORT, k, s, 1, K, S, 0, OWN, PATH},
      {"preempt, user key, no service key", PR_PREEMPT, k, nullptr, 1, K, 0, 0, OWN, PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every key is set again for each row, because the calls change them: a reserve copies our key
    // to the path, an unregistration zeroes our key, and a registration replaces it.
    set_key(un_->reserve_key, OWN);
    set_key(un_->scsi_path[un_->cur_path].reserve_key, PATH);
    set_key(un_->dflt_reserve_key, DFLT);
    // This value is in no expected list: with user_key_set, a preempt takes the keys of the call,
    // not the stored user key.
    set_key(un_->user_key, 0x0102030405060708);
    un_->user_key_set = static_cast<int8_t>(c.user_key_set);
    // key_in_use keeps its value after the command just while a path switch runs, so the flag is
    // set to make it visible. The second call below repeats the row without it.
    un_->doing_failover = 1;
    un_->key_in_use = 0;
    clear_logs();
    EXPECT_EQ(handle_reservation(un_, c.sa, PR_TYPE_EXCLUSIVE, c.key, c.skey, POST_SNS), 0);
    // An ASSERT, because the next lines index the first CDB.
    ASSERT_EQ(our_cdbs().size(), 1u);
    EXPECT_EQ(our_cdbs()[0][1], c.sa);
    EXPECT_EQ(our_cdbs()[0][2], PR_TYPE_EXCLUSIVE);
    ASSERT_EQ(tap_.pr_out_lists().size(), 1u);
    EXPECT_EQ(tap_.pr_out_lists()[0], cat({be(c.list_key, 8), be(c.list_skey, 8), Bytes(8, 0)}));
    EXPECT_EQ(un_->key_in_use, c.key_in_use);
    EXPECT_EQ(key_value(un_->reserve_key), c.reserve_key_after);
    EXPECT_EQ(key_value(un_->scsi_path[un_->cur_path].reserve_key), c.path_key_after);

    un_->doing_failover = 0;
    // The return value is left out on purpose: the first call has already changed the keys, and
    // this one is made to see key_in_use fall back to 0.
    handle_reservation(un_, c.sa, PR_TYPE_EXCLUSIVE, c.key, c.skey, POST_SNS);
    EXPECT_EQ(un_->key_in_use, 0) << "cleared after the command outside a path switch";
  }
}

TEST_F(ReservationTest, UnknownServiceActionIsRefusedWithoutACommand) {
  // 7 is a service action that SCSI defines but the driver does not offer. -1 would become 0x1F if
  // it were masked to five bits, and 0x1F itself is tried too; each must be refused before a CDB
  // is built.
  for (int sa : {7, -1, 0x1F}) {
    clear_logs();
    EXPECT_EQ(handle_reservation(un_, sa, PR_TYPE_EXCLUSIVE, nullptr, nullptr, POST_SNS), EINVAL);
    EXPECT_TRUE(our_cdbs().empty());
  }
}

// A registration is tried three times, the other service actions once.
TEST_F(ReservationTest, OnlyRegistrationIsTriedAgain) {
  // The limit is three tries in all, not three repeats: two failures end in success with the third
  // command, three failures end in EBUSY with no fourth command.
  const struct {
    const char* name;
    int sa;
    uint32_t failures;
    int rc;
    size_t sent;
  } cases[] = {
      {"register, two failures", PR_REGISTER_IGNORE, 2, 0, 3},
      {"register, three failures", PR_REGISTER_IGNORE, 3, EBUSY, 3},
      {"reserve, one failure", PR_RESERVE, 1, EBUSY, 1},
      {"clear, one failure", PR_CLEAR, 1, EBUSY, 1},
  };
  uint8_t scratch[8] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The GOOD rule of the row before has no end and would answer ahead of new failures, so the
    // rules are dropped first. The failures are then added before the new GOOD rule and are used
    // up first.
    drive_->faults().clear();
    fault("op=0x5F status=0x18 times=" + std::to_string(c.failures));
    pr_out_always_good();
    // Starting from 0 makes a key that was stored by mistake after a failed registration visible.
    std::memset(un_->reserve_key, 0, 8);
    clear_logs();
    EXPECT_EQ(handle_reservation(un_, c.sa, PR_TYPE_EXCLUSIVE, scratch, nullptr, POST_SNS), c.rc);
    EXPECT_EQ(our_pr_out_actions(), std::vector<int>(c.sent, c.sa));
    if (c.sa == PR_REGISTER_IGNORE) {
      EXPECT_EQ(key_value(un_->reserve_key) != 0, c.rc == 0) << "the key only on success";
    }
  }
}

// ---------------------------------------------------------------------------
// The registration key.
// ---------------------------------------------------------------------------

TEST_F(ReservationTest, RegistrationKeyComesFromTheConfigurationTheUserOrTheGenerator) {
  constexpr uint64_t DFLT = 0x4B45590000000000, USER = 0x7573657200000001;
  // The user key wins over the configured one, which wins over a generated one. A configured key
  // counts as set by its first byte, so 0x00FFFFFFFFFFFFFF is treated as no key although its other
  // bytes are not zero.
  const struct {
    const char* name;
    uint64_t dflt;
    int user_key_set;
    std::optional<uint64_t> key;  // nothing: a generated one
  } cases[] = {
      {"configured key", DFLT, 0, DFLT},
      {"user key over the configured one", DFLT, 1, USER},
      {"user key", 0, 1, USER},
      {"nothing configured", 0, 0, {}},
      {"configured key with a zero first byte", 0x00FFFFFFFFFFFFFF, 0, {}},
  };
  uint8_t scratch[8] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_key(un_->dflt_reserve_key, c.dflt);
    set_key(un_->user_key, USER);
    un_->user_key_set = static_cast<int8_t>(c.user_key_set);
    // The drive carries out this command, and PR_REGISTER_IGNORE replaces an earlier registration,
    // so the rows need no unregistration between them.
    ASSERT_EQ(handle_reservation(un_, PR_REGISTER_IGNORE, 3, scratch, nullptr, POST_SNS), 0);
    // The key is read from the drive's own table, which shows what was really registered; at()
    // throws if we are not registered at all.
    const uint64_t registered = drive_->reservations().keys.at(OUR_PATH);
    EXPECT_EQ(key_value(un_->reserve_key), registered);
    if (c.key) {
      EXPECT_EQ(registered, *c.key);
    } else {
      // A generated key cannot be predicted here, so the test just rules out the two keys it could
      // have been mistaken for.
      EXPECT_NE(registered, c.dflt);
      EXPECT_NE(registered, USER);
    }
  }
}

TEST_F(ReservationTest, GeneratedKeysHaveBytesBelow255AndDiffer) {
  pr_out_always_good();
  uint8_t scratch[8] = {};
  std::vector<uint64_t> keys;
  for (int i = 0; i < 50; ++i) {
    // Ten keys are made at each clock value before it moves on by a second, so keys must differ
    // both within one second and from one second to the next.
    if (i % 10 == 0) clock_->advance_ns(1'000'000'000);
    ASSERT_EQ(handle_reservation(un_, PR_REGISTER_IGNORE, 3, scratch, nullptr, POST_SNS), 0);
    // Bytes come from 0 to 254, the range of a remainder modulo 255, so a byte of 0xFF in a key
    // points to a step that was skipped.
    EXPECT_TRUE(
        std::all_of(un_->reserve_key, un_->reserve_key + 8, [](uint8_t b) { return b < 255; }));
    keys.push_back(key_value(un_->reserve_key));
  }
  // Sorting puts equal keys side by side, where adjacent_find would see them.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "every key is new";
}

// Two hosts' units register in the same second: they get different keys.
TEST_F(ReservationTest, TwoUnitsGetDifferentGeneratedKeys) {
  unit* second = second_unit();
  // This reserve and release leave the unit with a used generator but no registration. The empty
  // table checked below then makes the later count of two mean one fresh key for each host.
  EXPECT_EQ(persistent_reserve(un_, POST_SNS), 0);
  EXPECT_EQ(persistent_release(un_), 0);
  const emul::ReservationView before = drive_->reservations();
  EXPECT_TRUE(before.keys.empty());
  uint8_t scratch[8] = {};
  ASSERT_EQ(handle_reservation(un_, PR_REGISTER_IGNORE, 3, scratch, nullptr, POST_SNS), 0);
  ASSERT_EQ(handle_reservation(second, PR_REGISTER_IGNORE, 3, scratch, nullptr, POST_SNS), 0);
  const emul::ReservationView v = drive_->reservations();
  ASSERT_EQ(v.keys.size(), 2u);
  EXPECT_NE(v.keys.at(OUR_PATH), v.keys.at(other_->id()));
}

// The generator is drand48's step: the C library's jrand48 on the same
// state gives the same numbers (its state words run low to high).
TEST(KeyGenerator, StepsAsTheLibraryGeneratorDoes) {
  // The driver keeps the 48-bit state high word first, the C library low word first, so both
  // arrays hold the same state in opposite order.
  uint32_t x[3] = {0x1234, 0xABCD, 0x330E};
  unsigned short ref[3] = {0x330E, 0xABCD, 0x1234};
  for (int i = 0; i < 100; ++i) {
    // jrand48 returns a signed 32-bit value; the cast keeps its bits, so that the remainder below
    // is taken of an unsigned number.
    const auto expected = static_cast<uint32_t>(jrand48(ref));
    constexpr uint32_t ns[] = {255, 0, 0x80000000};  // 0 and "negative": no modulo
    // The three limits take turns on one running state. A limit that changed how far the state
    // moves would put the two generators out of step in the next round.
    const uint32_t n = ns[i % 3];
    EXPECT_EQ(gen_rand(x, n), n == 255 ? expected % 255 : expected) << i;
    EXPECT_EQ(x[0], ref[2]);
    EXPECT_EQ(x[1], ref[1]);
    EXPECT_EQ(x[2], ref[0]);
  }
}

// ---------------------------------------------------------------------------
// Persistent reserve and release.
// ---------------------------------------------------------------------------

TEST_F(ReservationTest, PersistentReserveRegistersReservesAndReadsTheKeys) {
  // A reservation takes three commands: register a key, reserve under it, then READ KEYS, from
  // which the unit takes the generation. The key must also reach the current path, since a later
  // preempt sends the path's key as the one to remove.
  ASSERT_EQ(persistent_reserve(un_, POST_SNS), 0);
  EXPECT_EQ(un_->reserve_kind, 3);
  EXPECT_EQ(our_pr_out_actions(), (std::vector<int>{PR_REGISTER_IGNORE, PR_RESERVE}));
  EXPECT_EQ(our_opcodes().back(), 0x5E);
  EXPECT_EQ(our_cdbs().back()[1], PR_READ_KEYS);
  const emul::ReservationView v = drive_->reservations();
  EXPECT_EQ(v.kind, emul::ReservationKind::Persistent);
  EXPECT_EQ(v.holder, OUR_PATH);
  EXPECT_EQ(v.type, PR_TYPE_EXCLUSIVE);
  EXPECT_EQ(v.keys.at(OUR_PATH), key_value(un_->reserve_key));
  EXPECT_EQ(key_value(un_->scsi_path[un_->cur_path].reserve_key), key_value(un_->reserve_key));
  EXPECT_EQ(un_->pr_generation, v.generation);

  clear_logs();
  // Release sends a single PR OUT, the registration with service key 0. The drive drops a holder's
  // reservation together with its registration, so no PR_RELEASE is needed, and READ KEYS then
  // refreshes the generation.
  ASSERT_EQ(persistent_release(un_), 0);
  EXPECT_EQ(un_->reserve_kind, 0);
  EXPECT_EQ(key_value(un_->reserve_key), 0u);
  EXPECT_EQ(our_pr_out_actions(), std::vector<int>{PR_REGISTER}) << "unregistering releases";
  EXPECT_EQ(our_cdbs().back()[0], 0x5E);
  EXPECT_EQ(our_cdbs().back()[1], PR_READ_KEYS);
  EXPECT_EQ(drive_->reservations().kind, emul::ReservationKind::None);
  EXPECT_TRUE(drive_->reservations().keys.empty());
  EXPECT_EQ(un_->pr_generation, drive_->reservations().generation);
}

TEST_F(ReservationTest, FailedPersistentReserveUnregistersAgain) {
  // nth=2 leaves the registration alone and hits the second PR OUT. The driver must take back the
  // key it has just registered, or the drive would go on listing a host that holds nothing.
  fault("op=0x5F nth=2 status=0x18");  // the RESERVE conflicts
  EXPECT_EQ(persistent_reserve(un_, POST_SNS), EBUSY);
  EXPECT_EQ(un_->reserve_kind, 0);
  EXPECT_EQ(our_pr_out_actions(), (std::vector<int>{PR_REGISTER_IGNORE, PR_RESERVE, PR_REGISTER}));
  EXPECT_EQ(our_opcodes().back(), 0x5E) << "READ KEYS after the unregistration";
  EXPECT_TRUE(drive_->reservations().keys.empty());
  EXPECT_EQ(key_value(un_->reserve_key), 0u);
}

TEST_F(ReservationTest, PersistentReserveStopsWhenNoKeyIsRegistered) {
  // Three conflicts use up all three tries of the registration. With no key on the drive there is
  // nothing to reserve under and nothing to undo, so neither a reserve nor READ KEYS may follow.
  fault("op=0x5F times=3 status=0x18");
  EXPECT_EQ(persistent_reserve(un_, POST_SNS), EBUSY);
  EXPECT_EQ(our_pr_out_actions(), std::vector<int>(3, PR_REGISTER_IGNORE));
  EXPECT_EQ(our_opcodes(), std::vector<uint8_t>(3, 0x5F));
}

// READ KEYS after a reserve or release is tried up to three times.
TEST_F(ReservationTest, ReadKeysAfterTheReleaseIsTriedThreeTimes) {
  ASSERT_EQ(persistent_reserve(un_, POST_SNS), 0);
  clear_logs();
  // Five failures are offered but three are expected to be used, which shows that the driver's own
  // count ends the loop and not the end of the faults.
  fault("op=0x5E times=5 sense=4/44/00");
  EXPECT_EQ(persistent_release(un_), 0) << "the unregistration's result";
  std::vector<uint8_t> expected = {0x5F, 0x5E, 0x5E, 0x5E};
  std::vector<uint8_t> sent;
  // Just the two PR opcodes are compared, so other commands that a failure may bring with it do
  // not matter here.
  for (uint8_t op : our_opcodes()) {
    if (op == 0x5F || op == 0x5E) sent.push_back(op);
  }
  EXPECT_EQ(sent, expected);
}

TEST_F(ReservationTest, RetainedReservationIsNotReleased) {
  ASSERT_EQ(reserve(un_, POST_SNS), 0);
  // With this flag set, both releases report success without sending a release, and the drive
  // keeps the SCSI-2 reservation.
  un_->res_retained = 1;
  un_->trc[CL_ENTER] = 3;
  // These two flags give the hooks work to do, which makes their commands and enter messages
  // visible although nothing is released.
  un_->ua_pending = 1;
  un_->chgdef_pending = 1;
  clear_logs();
  plat::ScopedCapture capture;
  EXPECT_EQ(release(un_), 0);
  EXPECT_EQ(persistent_release(un_), 0);
  EXPECT_EQ(un_->reserve_kind, 1);
  EXPECT_EQ(drive_->reservations().kind, emul::ReservationKind::Scsi2);
  // RELEASE still runs hooks A and B: the recovery's commands are A's
  // (INQUIRY 0x80, the mode pages read and page 0x10 sent), the CHANGE
  // DEFINITION is B's.
  EXPECT_EQ(our_opcodes(), (std::vector<uint8_t>{0x12, 0x5A, 0x55, 0x40}));
  EXPECT_TRUE(capture.sink().contains("re_reservation: enter"));
  EXPECT_TRUE(capture.sink().contains("change_def: enter"));
}

// ---------------------------------------------------------------------------
// READ RESERVATION.
// ---------------------------------------------------------------------------

TEST_F(ReservationTest, ReadReservationDecodesTheReservation) {
  constexpr uint64_t OWN = 0x0102030405060708, FOREIGN = 0x2122232425262728;
  // A reservation is ours if both key and type fit: our key with type 1 is still EBUSY. One
  // descriptor is expected, so 32 bytes give EIO, as do 13 bytes under a length of 16. A missing
  // reservation is made again just while the driver itself is opening; an application's is left
  // alone, and its absence is EIO once the drive is open. Generation 0 sets power_reset, except in
  // the application's row.
  const struct {
    const char* name;
    uint8_t tape_state;
    int app;
    Bytes reply;
    int rc;
    uint8_t my_key;
    uint32_t power_reset;
    bool re_reserves;
  } cases[] = {
      {"no reservation while opening", NODE_OPENING, 0, pr_in_reply(4, {}), 0, 0, 0, true},
      {"no reservation while open", NODE_OPEN, 0, pr_in_reply(4, {}), 0, 0, 0, false},
      {"no reservation, application's, opening", NODE_OPENING, 1, pr_in_reply(4, {}), 0, 0, 0,
       false},
      {"no reservation, application's, open", NODE_OPEN, 1, pr_in_reply(4, {}), EIO, 0, 0, false},
      {"our key, exclusive access", NODE_OPEN, 0, pr_in_reply(4, reservation_desc(OWN, 3)), 0, 1, 0,
       false},
      {"our key, write exclusive", NODE_OPEN, 0, pr_in_reply(4, reservation_desc(OWN, 1)), EBUSY, 0,
       0, false},
      {"another key", NODE_OPEN, 0, pr_in_reply(4, reservation_desc(FOREIGN, 3)), EBUSY, 0, 0,
       false},
      {"two descriptors", NODE_OPEN, 0,
       pr_in_reply(4, cat({reservation_desc(OWN, 3), reservation_desc(FOREIGN, 3)})), EIO, 0, 0,
       false},
      {"generation 0", NODE_OPEN, 0, pr_in_reply(0, reservation_desc(OWN, 3)), 0, 1, 1, false},
      {"generation 0, application's", NODE_OPEN, 1, pr_in_reply(0, {}), EIO, 0, 0, false},
      {"descriptor cut short", NODE_OPEN, 0, pr_in_reply(4, Bytes(13, 0x01), 16), EIO, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that reserves again leaves a new key and reserve_kind 3 behind, so all of this state
    // is set anew before each row.
    set_key(un_->reserve_key, OWN);
    un_->my_key = 0;
    un_->power_reset = 0;
    un_->reserve_kind = 0;
    un_->app_reservation = static_cast<int8_t>(c.app);
    un_->tape_state = c.tape_state;
    clear_logs();
    canned(PR_READ_RESERVATION, c.reply);
    EXPECT_EQ(read_reservation(un_, PR_READ_RESERVATION, nullptr, POST_SNS), c.rc);
    EXPECT_EQ(un_->my_key, c.my_key);
    EXPECT_EQ(un_->power_reset, c.power_reset);
    // Reserving again is the full persistent sequence, hence two PR OUT commands and kind 3; in
    // the other rows READ RESERVATION must not change anything on the drive.
    EXPECT_EQ(our_pr_out_actions(), c.re_reserves
                                        ? (std::vector<int>{PR_REGISTER_IGNORE, PR_RESERVE})
                                        : std::vector<int>{});
    EXPECT_EQ(un_->reserve_kind, c.re_reserves ? 3 : 0);
  }
}

// Without a registration of ours (key 0) no reservation is ours, not even
// one a device reports under key 0.
TEST_F(ReservationTest, ZeroKeyIsNeverOurs) {
  std::memset(un_->reserve_key, 0, PR_KEY_LEN);
  un_->my_key = 0;
  // The reported key and our key are both zero here, so a plain comparison would match. The
  // expected EBUSY shows that a zero key is ruled out separately.
  canned(PR_READ_RESERVATION, pr_in_reply(4, reservation_desc(0, PR_TYPE_EXCLUSIVE)));
  EXPECT_EQ(read_reservation(un_, PR_READ_RESERVATION, nullptr, POST_SNS), EBUSY);
  EXPECT_EQ(un_->my_key, 0);
}

TEST_F(ReservationTest, ReadReservationHandsTheKeyToTheApplication) {
  // The reservation read here has a foreign key and type 1, which is EBUSY for the driver's own
  // reservations. For an application the call succeeds and hands the key over, leaving the
  // judgement to the application.
  un_->app_reservation = 1;
  uint8_t key[8] = {};
  canned(PR_READ_RESERVATION, pr_in_reply(9, reservation_desc(0x2122232425262728, 1)));
  EXPECT_EQ(read_reservation(un_, PR_READ_RESERVATION, key, POST_SNS), 0);
  EXPECT_EQ(key_value(key), 0x2122232425262728u);
}

TEST_F(ReservationTest, ReadKeysRecordsTheGeneration) {
  // The four generation bytes differ, so a wrong byte order would show.
  canned(PR_READ_KEYS, pr_in_reply(0x01020304, be(0x1111, 8)));
  EXPECT_EQ(read_reservation(un_, PR_READ_KEYS, nullptr, POST_SNS), 0);
  EXPECT_EQ(un_->pr_generation, 0x01020304u);
  fault("op=0x5E sense=4/44/00");
  EXPECT_EQ(read_reservation(un_, PR_READ_KEYS, nullptr, POST_SNS), EIO);
  EXPECT_EQ(un_->pr_generation, 0x01020304u) << "kept when the command fails";
}

// ---------------------------------------------------------------------------
// CLEAR.
// ---------------------------------------------------------------------------

TEST_F(ReservationTest, ClearRegistersANewKeyAndClearsEverything) {
  // The other host first registers its key (old key 0) and then reserves under it, so the drive
  // holds a reservation and a registration that are not ours.
  ASSERT_EQ(other_pr_out(PR_REGISTER, 0, 0x0B0B0B0B0B0B0B0B), STATUS_GOOD);
  ASSERT_EQ(other_pr_out(PR_RESERVE, 0x0B0B0B0B0B0B0B0B, 0), STATUS_GOOD);
  // A drive accepts CLEAR just from a registered host, so the driver registers first, even though
  // another host holds the reservation. CLEAR then removes every key, ours included, and the
  // unit's copy is zeroed to match.
  ASSERT_EQ(clear_persist_reserve(un_), 0);
  EXPECT_EQ(our_pr_out_actions(), (std::vector<int>{PR_REGISTER_IGNORE, PR_CLEAR}));
  const std::vector<Bytes> lists = tap_.pr_out_lists();
  ASSERT_EQ(lists.size(), 2u);
  // Bytes 8-15 of the first list are the new key being registered; bytes 0-7 of the second are the
  // key CLEAR is sent under. The two must be equal or the drive would refuse the CLEAR.
  EXPECT_TRUE(std::equal(lists[0].begin() + 8, lists[0].begin() + 16, lists[1].begin()))
      << "CLEAR under the key just registered";
  EXPECT_EQ(key_value(un_->reserve_key), 0u);
  EXPECT_EQ(drive_->reservations().kind, emul::ReservationKind::None);
  EXPECT_TRUE(drive_->reservations().keys.empty());
}

TEST_F(ReservationTest, ClearStopsWhenTheRegistrationFails) {
  // All three tries of the registration fail, so no CLEAR may be sent without a key.
  fault("op=0x5F times=3 status=0x18");
  EXPECT_EQ(clear_persist_reserve(un_), EBUSY);
  EXPECT_EQ(our_pr_out_actions(), std::vector<int>(3, PR_REGISTER_IGNORE));
}

// ---------------------------------------------------------------------------
// Allocation failures: ENOMEM, nothing sent, nothing left, the conflict
// flags cleared.
// ---------------------------------------------------------------------------

TEST_F(ReservationTest, AllocationFailuresSendNothing) {
  pr_out_request req{};
  // Each row enters at a different level, from the single builder to the whole reserve sequence,
  // so ENOMEM has to travel up unchanged through each caller.
  const struct {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"persist_reserve_out",
       [&] { return persist_reserve_out(un_, &req.service_action, POST_SNS); }},
      {"handle_reservation",
       [&] { return handle_reservation(un_, PR_RESERVE, 3, nullptr, nullptr, POST_SNS); }},
      {"read_reservation", [&] { return read_reservation(un_, PR_READ_KEYS, nullptr, POST_SNS); }},
      {"clear_persist_reserve", [&] { return clear_persist_reserve(un_); }},
      {"log_reservation_conflict", [&] { return log_reservation_conflict(un_); }},
      {"persistent_reserve", [&] { return persistent_reserve(un_, POST_SNS); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    // Pending work is left on the unit on purpose: it shows that the conflict hook clears its
    // flags even when it fails, and that a command that was not sent starts no follow-up.
    un_->resconf_pending = 1;
    un_->dump_avail = 1;  // a hook that would run after a command
    un_->trc[CL_ENTER] = 3;
    plat::ScopedCapture capture;
    // From here the next allocation fails. It is lifted right after the call, before the checks.
    plat::kmem_fail(0);
    EXPECT_EQ(c.call(), ENOMEM);
    plat::kmem_fail_clear();
    EXPECT_TRUE(our_cdbs().empty());
    EXPECT_FALSE(capture.sink().contains("dump_retrieval: enter")) << "no hook block";
    // The conversion to std::string makes this a comparison of the text; two const char pointers
    // would be compared by address.
    if (std::string(c.name) == "log_reservation_conflict") {
      EXPECT_EQ(un_->resconf_pending, 0);
      EXPECT_EQ(un_->resconf_busy, 0);
    }
  }
  un_->dump_avail = 0;
}

// Keys of our own never reach a message whole.
TEST_F(ReservationTest, OwnKeysAreMaskedInDumps) {
  pr_out_always_good();
  // Distinct bytes in both keys let the search below tell whose key leaked and from which
  // position.
  set_key(un_->dflt_reserve_key, 0xC1C2C3C4C5C6C7C8);
  set_key(un_->scsi_path[un_->cur_path].reserve_key, 0xD1D2D3D4D5D6D7D8);
  un_->trc[CL_BASE] = 10;
  un_->trc[CL_FAILOVER] = 3;
  plat::ScopedCapture capture;
  uint8_t scratch[8] = {};
  // The registration puts the C1 key into the service action field. The preempt then sends it as
  // our key, with the D1 key of the path beside it, so both fields of the list are covered for
  // both keys.
  ASSERT_EQ(handle_reservation(un_, PR_REGISTER_IGNORE, 3, scratch, nullptr, POST_SNS), 0);
  ASSERT_EQ(handle_reservation(un_, PR_PREEMPT, 3, nullptr, nullptr, POST_SNS), 0);
  // The dump of READ FULL STATUS, which lists our registration too.
  canned(PR_READ_FULL_STATUS,
         pr_in_reply(3, cat({full_status_desc(0xC1C2C3C4C5C6C7C8, false, emul::protocol::FC, 1),
                             full_status_desc(0x0B, true, emul::protocol::FC, 2)})));
  ASSERT_EQ(log_reservation_conflict(un_), 0);
  bool saw_masked = false;
  for (const plat::Message& m : capture.sink().take()) {
    // The pairs are searched with and without a space, because a dump separates the bytes and a
    // message may print a key in one piece.
    for (const char* whole :
         {"C1 C2", "C3 C4", "C5 C6", "D1 D2", "D3 D4", "D5 D6", "C1C2", "D1D2"}) {
      EXPECT_EQ(m.text.find(whole), std::string::npos) << m.text;
    }
    // The last two bytes stay readable so that keys can be told apart. Seeing this text also
    // proves that a dump was printed; without it the search above would pass on no output at all.
    if (m.text.find("** ** ** ** ** ** C7 C8") != std::string::npos) saw_masked = true;
  }
  EXPECT_TRUE(saw_masked);
}

// A masked dump is laid out as any other dump, line for line, with "**"
// in place of the hidden key bytes.
TEST_F(ReservationTest, MaskedDumpLinesAreOrdinaryDumpLines) {
  pr_out_always_good();
  pr_out_request req{};
  set_key(req.key, 0x1122334455667788);
  set_key(req.sa_key, 0x99AABBCCDDEEFF01);
  un_->trc[CL_BASE] = 9;
  // Returns the two messages after each one that contains the label. That is the whole dump, since
  // 24 bytes at 16 a line make two lines.
  const auto dump_lines = [](std::vector<plat::Message> msgs, const char* label) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i].text.find(label) == std::string::npos) continue;
      for (size_t j = i + 1; j < msgs.size() && j <= i + 2; ++j) lines.push_back(msgs[j].text);
    }
    return lines;
  };
  std::vector<std::string> masked, plain;
  {
    plat::ScopedCapture capture;
    ASSERT_EQ(persist_reserve_out(un_, &req.service_action, POST_SNS), 0);
    masked = dump_lines(capture.sink().take(), "PER_RES_OUT PARM:");
  }
  {
    plat::ScopedCapture capture;
    // The same 24 bytes go through the ordinary dump, which gives the layout that the masked one
    // must match.
    dump_bytes(un_, "PLAIN:", req.key, PR_OUT_LIST_LEN);
    plain = dump_lines(capture.sink().take(), "PLAIN:");
  }
  ASSERT_EQ(plain.size(), 2u) << "24 bytes, 16 a line";
  // Bytes 0-5 and 8-13 of the list are hidden.
  for (size_t byte : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}) {
    std::string& line = plain[byte / 16];
    // Each byte takes three characters, a space and two digits, at the end of its line. For byte 8
    // the position is 48 characters from the end plus 24. The hidden bytes all fall on the first
    // line; the second holds the 8 bytes after the keys and must come out unchanged.
    const size_t at = line.size() - 3 * (byte < 16 ? 16 : 8) + 3 * (byte % 16);
    line.replace(at, 3, " **");
  }
  EXPECT_EQ(masked, plain);
}

// A descriptor the walk cannot take whole still has its key hidden in
// the dump of the reply.
TEST_F(ReservationTest, KeyOfACutDescriptorIsMaskedInTheDump) {
  const Bytes desc = full_status_desc(0xC1C2C3C4C5C6C7C8, true, emul::protocol::FC, 1);
  Bytes huge_add = desc;
  // The top byte of the length makes the descriptor claim about 4 GB, although its key lies within
  // the data that arrived.
  huge_add[20] = 0xFF;
  const struct {
    const char* name;
    Bytes reply;
  } cases[] = {
      {"descriptor past the length", pr_in_reply(3, desc, 40)},
      {"descriptor length far beyond", pr_in_reply(3, huge_add)},
      {"second descriptor past the length",
       pr_in_reply(3, cat({full_status_desc(0xD1D2D3D4D5D6D7D8, false, emul::protocol::FC, 2),
                           desc}),
                   72)},
  };
  un_->trc[CL_BASE] = 9;
  // Each reply ends the walk early with EINVAL, but the dump still prints all the bytes. In the
  // third row, the length 72 is one whole descriptor of 48 bytes plus the 24 fixed bytes of the
  // next, so the cut descriptor is the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    canned(PR_READ_FULL_STATUS, c.reply);
    plat::ScopedCapture capture;
    EXPECT_EQ(log_reservation_conflict(un_), EINVAL);
    bool saw_masked = false;
    for (const plat::Message& m : capture.sink().take()) {
      for (const char* whole : {"C1 C2", "C3 C4", "C5 C6", "D1 D2", "D3 D4", "D5 D6"}) {
        EXPECT_EQ(m.text.find(whole), std::string::npos) << m.text;
      }
      if (m.text.find("** ** ** ** ** ** C7 C8") != std::string::npos) saw_masked = true;
    }
    EXPECT_TRUE(saw_masked);
  }
}

// ---------------------------------------------------------------------------
// The conflict hook over READ FULL STATUS replies.
// ---------------------------------------------------------------------------

struct ConflictCase {
  const char* name;
  Bytes reply;
  int rc;
  std::vector<std::string> lines;  // conflict lines logged, in order
};

std::vector<std::string> conflict_lines(plat::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const plat::Message& m : capture.sink().take()) {
    // A message counts if it has one of the three marks, and the break keeps it from being added
    // twice. The text before "log_reserve: " is dropped; a marked message without that word would
    // make substr throw, which fails the test.
    for (const char* mark : {"Reserving host", "Reservation Conflict", ": i "}) {
      if (m.text.find(mark) != std::string::npos) {
        out.push_back(m.text.substr(m.text.find("log_reserve: ")));
        break;
      }
    }
  }
  return out;
}

TEST_F(ReservationTest, ConflictHookLogsTheHolder) {
  // The log shows the last two bytes of the key: twelve stars for the first six bytes, then 6789.
  constexpr uint64_t KEY = 0xABCDEF0123456789;
  const Bytes fc_other = full_status_desc(0x11, false, emul::protocol::FC, 0x2100000000000001);
  const Bytes fc_holder = full_status_desc(KEY, true, emul::protocol::FC, 0x21000024FF3A5B7C);
  const Bytes sas_holder = full_status_desc(KEY, true, emul::protocol::SAS, 0x500104F000A1B2C3);
  const Bytes spi_holder = full_status_desc(KEY, true, emul::protocol::SPI, 7);
  Bytes spi_short = spi_holder;  // a transport id too short for its address
  // The identifier is now one byte long and the descriptor 24 + 1 = 25 bytes. The lengths agree,
  // so the walk can take it, but the SPI address in bytes 2-3 of the identifier is missing.
  spi_short[23] = 1;
  spi_short.resize(25);
  const ConflictCase cases[] = {
      {"fibre channel",
       pr_in_reply(3, fc_holder),
       0,
       {"log_reserve: Reserving host key ************6789  WWPN 21000024FF3A5B7C"}},
      {"fibre channel, then the SAS holder",
       pr_in_reply(3, cat({fc_other, sas_holder})),
       0,
       {"log_reserve: Reserving host key ************6789 SAS Address 500104F000A1B2C3"}},
      {"parallel SCSI",
       pr_in_reply(3, spi_holder),
       0,
       {"log_reserve: Reserving host key ************6789 SCSI Address 7"}},
      {"nobody",
       pr_in_reply(3, {}),
       EINVAL,
       {"log_reserve: Reservation Conflict: No reserving host information is available.\n"}},
      {"no holder", pr_in_reply(3, fc_other), EINVAL, {}},
      {"holder without an address", pr_in_reply(3, spi_short), EINVAL, {}},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook remembers the last holder it logged. Without this reset, a row whose holder equals
    // the remembered one would log nothing.
    un_->resconf_logged = 0;
    un_->resconf_last_addr = 0;
    un_->resconf_last_key = 0;
    un_->resconf_pending = 1;
    canned(PR_READ_FULL_STATUS, c.reply);
    plat::ScopedCapture capture;
    EXPECT_EQ(log_reservation_conflict(un_), c.rc);
    EXPECT_EQ(conflict_lines(capture), c.lines);
    EXPECT_EQ(un_->resconf_pending, 0);
    EXPECT_EQ(un_->resconf_busy, 0);
  }
}

TEST_F(ReservationTest, ConflictHookLogsAHolderOnce) {
  const Bytes a =
      pr_in_reply(3, full_status_desc(0xA1, true, emul::protocol::FC, 0x2100000000000A));
  const Bytes a_new_key =
      pr_in_reply(3, full_status_desc(0xA2, true, emul::protocol::FC, 0x2100000000000A));
  const Bytes b =
      pr_in_reply(3, full_status_desc(0xA2, true, emul::protocol::FC, 0x2100000000000B));
  const struct {
    const Bytes* reply;
    bool logged;
  } steps[] = {{&a, true}, {&a, false}, {&a_new_key, true}, {&b, true}, {&b, false}, {&a, true}};
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    canned(PR_READ_FULL_STATUS, *s.reply);
    plat::ScopedCapture capture;
    EXPECT_EQ(log_reservation_conflict(un_), 0);
    EXPECT_EQ(conflict_lines(capture).size(), s.logged ? 1u : 0u);
  }
}

TEST_F(ReservationTest, ConflictHookReportsAFailedReadFullStatus) {
  // The drive refuses the command as an illegal request; the driver turns that into EINVAL, the rc
  // 22 in the message.
  fault("op=0x5E sense=5/24/00");
  plat::ScopedCapture capture;
  un_->resconf_pending = 1;
  EXPECT_EQ(log_reservation_conflict(un_), EINVAL);
  EXPECT_EQ(conflict_lines(capture),
            std::vector<std::string>{
                "log_reserve: Reservation Conflict: read full status failure (rc 22).\n"});
  EXPECT_EQ(un_->resconf_pending, 0);
}

TEST_F(ReservationTest, ConflictHookDoesNotRunWithinItself) {
  // The hook sends a command of its own, and a conflict on that command could start it again. The
  // busy flag breaks this circle: the inner call returns 0, sends nothing and leaves the pending
  // flag to the outer one.
  un_->resconf_busy = 1;
  un_->resconf_pending = 1;
  EXPECT_EQ(log_reservation_conflict(un_), 0);
  EXPECT_TRUE(our_cdbs().empty());
  EXPECT_EQ(un_->resconf_pending, 1) << "left for the running hook";
  un_->resconf_busy = 0;
}

// Replies whose lengths run past the data: the walk reads nothing beyond
// what the image holds and what arrived (run under the address sanitizer).
TEST_F(ReservationTest, ConflictHookStaysWithinMalformedReplies) {
  const Bytes holder = full_status_desc(0xA1, true, emul::protocol::FC, 0x2100000000000A);
  // The image holds 960 bytes of data, which is exactly 20 descriptors. The holder is the 21st, so
  // it is cut off and the walk must end with EINVAL instead of naming it.
  std::vector<Bytes> many;  // 21 descriptors of 48 bytes: 1008 bytes, more than the image holds
  for (int i = 0; i < 20; ++i)
    many.push_back(full_status_desc(0x100 + i, false, emul::protocol::FC, i));
  many.push_back(holder);
  Bytes all;
  for (const Bytes& d : many) all.insert(all.end(), d.begin(), d.end());
  Bytes huge_add = holder;
  // Read as a signed number, 0xFF000018 is -16777192, the add_len in the expected line. Adding it
  // to a position would move the walk backwards, so it has to be refused.
  huge_add[20] = 0xFF;  // additional descriptor length 0xFF000018
  Bytes odd = holder;
  // 0x17 is 23, so the walk steps 24 + 23 = 47 bytes and one byte of the 48 is left, too few for
  // another descriptor.
  odd[23] = 0x17;  // one byte less than it has
  // Each line gives the index where the walk stopped, the bytes still claimed there and the
  // descriptor's own length, or 0 if it was not read. For the first row, 1008 - 20 * 48 leaves
  // length 48 at i 20; for the last, a length of 0xFFFFFFFF is shown as -1.
  const ConflictCase cases[] = {
      {"more than the image holds",
       pr_in_reply(3, all),
       EINVAL,
       {"log_reserve: i 20 length 48 add_len 0"}},
      {"descriptor length far beyond",
       pr_in_reply(3, huge_add),
       EINVAL,
       {"log_reserve: i 0 length 48 add_len -16777192"}},
      {"length beyond what arrived",
       pr_in_reply(3, holder, 96),
       EINVAL,
       {"log_reserve: i 1 length 48 add_len 0"}},
      {"descriptor past the length",
       pr_in_reply(3, holder, 40),
       EINVAL,
       {"log_reserve: i 0 length 40 add_len 24"}},
      {"descriptors out of step",
       pr_in_reply(3, odd),
       EINVAL,
       {"log_reserve: i 1 length 1 add_len 0"}},
      {"header only",
       pr_in_reply(3, {}, 0xFFFFFFFF),
       EINVAL,
       {"log_reserve: i 0 length -1 add_len 0"}},
  };
  un_->trc[CL_BASE] = 9;  // the dump of the reply too
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    canned(PR_READ_FULL_STATUS, c.reply);
    plat::ScopedCapture capture;
    EXPECT_EQ(log_reservation_conflict(un_), c.rc);
    EXPECT_EQ(conflict_lines(capture), c.lines);
  }
}

// ---------------------------------------------------------------------------
// Two hosts on one drive.
// ---------------------------------------------------------------------------

// Our host reserves (SCSI-2, then persistent) while another host, on a
// second adapter of the same drive, is kept out; then the other host holds
// a persistent reservation: our command gets RESERVATION CONFLICT and the
// hook names the holder once, and again only when the holder changes;
// once the other host lets go, we reserve again.
TEST_F(ReservationTest, TwoHostsShareTheDrive) {
  conf_flag = 0;
  // The tests above call the hook directly; here it has to start by itself after a command of ours
  // meets a conflict.
  un_->log_reserve = 1;
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  const Bytes rewind_cdb = {0x01, 0, 0, 0, 0, 0};

  ASSERT_EQ(reserve(un_, POST_SNS), 0);
  EXPECT_EQ(other_command(tur), STATUS_RESERVATION_CONFLICT);
  // Under a SCSI-2 reservation the other host cannot even register a key. Under the persistent one
  // below it can, but it still cannot reserve.
  EXPECT_EQ(other_pr_out(PR_REGISTER, 0, 0x0B), STATUS_RESERVATION_CONFLICT);
  ASSERT_EQ(release(un_), 0);

  ASSERT_EQ(persistent_reserve(un_, POST_SNS), 0);
  EXPECT_EQ(other_command(rewind_cdb), STATUS_RESERVATION_CONFLICT);
  EXPECT_EQ(other_pr_out(PR_REGISTER, 0, 0x0B), STATUS_GOOD) << "registering is allowed";
  EXPECT_EQ(other_pr_out(PR_RESERVE, 0x0B, 0), STATUS_RESERVATION_CONFLICT);
  EXPECT_EQ(read_reservation(un_, PR_READ_RESERVATION, nullptr, POST_SNS), 0);
  EXPECT_EQ(un_->my_key, 1);
  // This takes away our key and reservation but not the other host's registration, so that host
  // can reserve next under 0x0B without registering again.
  ASSERT_EQ(persistent_release(un_), 0);

  // The other host holds the drive.
  ASSERT_EQ(other_pr_out(PR_RESERVE, 0x0B, 0), STATUS_GOOD);
  const auto holder_lines = [](plat::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const plat::Message& m : capture.sink().take()) {
      if (m.text.find("Reserving host key") != std::string::npos) out.push_back(m.text);
    }
    return out;
  };
  {
    plat::ScopedCapture capture;
    EXPECT_EQ(test_unit_ready(un_, POST_SNS), EBUSY);
    // A second command meets the same holder; its conflict starts the hook again, but no further
    // line may appear.
    EXPECT_EQ(rewind(un_, 0), EBUSY);
    const std::vector<std::string> lines = holder_lines(capture);
    ASSERT_EQ(lines.size(), 1u) << "one line for one holder";
    EXPECT_NE(lines[0].find("Reserving host key ************000B  WWPN 21000000"
                            "5A000000"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(un_->resconf_pending, 0);
  }
  {
    // The holder registers a new key: a new line.
    ASSERT_EQ(other_pr_out(PR_REGISTER, 0x0B, 0x0C), STATUS_GOOD);
    plat::ScopedCapture capture;
    // Changing the key keeps the reservation, so our commands still conflict. The first one logs
    // the new key and the second adds nothing.
    EXPECT_EQ(test_unit_ready(un_, POST_SNS), EBUSY);
    EXPECT_EQ(test_unit_ready(un_, POST_SNS), EBUSY);
    const std::vector<std::string> lines = holder_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("key ************000C  WWPN"), std::string::npos) << lines[0];
  }
  {
    // Another holder on another transport: SAS.
    ASSERT_EQ(
        drive_->set_initiator_transport(other_->id(), emul::protocol::SAS, 0x5000C50012345678), 0);
    plat::ScopedCapture capture;
    // The key is still 0x0C and just the address has changed, which is enough for a new line, now
    // in the SAS form.
    EXPECT_EQ(test_unit_ready(un_, POST_SNS), EBUSY);
    const std::vector<std::string> lines = holder_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("key ************000C SAS Address 5000C50012345678"), std::string::npos)
        << lines[0];
  }

  // The other host lets go; we reserve again.
  ASSERT_EQ(other_pr_out(PR_RELEASE, 0x0C, 0), STATUS_GOOD);
  // Service key 0 removes the registration, so the drive holds nothing of the other host when we
  // reserve again.
  ASSERT_EQ(other_pr_out(PR_REGISTER, 0x0C, 0), STATUS_GOOD);
  ASSERT_EQ(persistent_reserve(un_, POST_SNS), 0);
  EXPECT_EQ(drive_->reservations().holder, OUR_PATH);
  EXPECT_EQ(test_unit_ready(un_, POST_SNS), 0);
  // The other host is no longer registered and our reservation is exclusive, so even TEST UNIT
  // READY is refused. Once we release, the same command succeeds.
  EXPECT_EQ(other_command(tur), STATUS_RESERVATION_CONFLICT);
  ASSERT_EQ(persistent_release(un_), 0);
  EXPECT_EQ(other_command(tur), STATUS_GOOD);
}

// Another host's SCSI-2 reservation: READ FULL STATUS itself conflicts,
// and the hook says so.
TEST_F(ReservationTest, ConflictWithASimpleReservationIsReported) {
  conf_flag = 0;
  un_->log_reserve = 1;
  ASSERT_EQ(other_command({0x16, 0, 0, 0, 0, 0}), STATUS_GOOD);
  plat::ScopedCapture capture;
  // The rewind conflicts and starts the hook, whose READ FULL STATUS meets the same reservation.
  // The rc 16 in the message is EBUSY, unlike the EINVAL of a drive that rejects the command, and
  // both conflict flags must be clear afterwards.
  EXPECT_EQ(rewind(un_, 0), EBUSY);
  EXPECT_TRUE(capture.sink().contains(
      "log_reserve: Reservation Conflict: read full status failure (rc 16).\n"));
  EXPECT_EQ(un_->resconf_pending, 0);
  EXPECT_EQ(un_->resconf_busy, 0);
  // A SCSI-2 reservation can be released just by its holder, so the other host has to send the
  // RELEASE itself.
  EXPECT_EQ(other_command({0x17, 0, 0, 0, 0, 0}), STATUS_GOOD);
}

}  // namespace
