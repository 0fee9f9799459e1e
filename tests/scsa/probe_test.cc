// scsi_probe/scsi_unslave against the fake adapter, and the capability and
// reset calls that pass through to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/ddi/ddi_host.h"
#include "tests/scsa/fake_adapter.h"

namespace scsa_test {
namespace {

// Runs scsi_probe, scsi_unslave and the capability and reset calls against a fake adapter that is
// told its answer in advance and records what it receives. A probe sends one INQUIRY, whose
// outcome decides both the return code and sd_inq, which holds data when the device exists and is
// null otherwise. The answers built here have the given first byte and then values from 0x20 to
// 0x79, never 0, so copied bytes stand out from a zeroed tail; the length must be at least 1. The
// adapter's settings and logs last through a test, so the loops clear them or count from a
// starting value.
std::vector<uint8_t> inquiry_data(uint8_t byte0, size_t len) {
  std::vector<uint8_t> d(len);
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(0x20 + i % 90);
  d[0] = byte0;
  return d;
}

class ScsaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_.sd_address.a_hba_tran = &adapter_;
    dev_.sd_address.a_target = 4;
    dev_.sd_address.a_lun = 1;
  }
  void TearDown() override {
    // Frees INQUIRY data that a test still holds before the balance is checked. The out-of-memory
    // test, for one, leaves its loop right after a successful probe.
    scsi_unslave(&dev_);
    plat::kmem_fail_clear();
    kmem_.expect_balanced("probe fixture");
  }

  KmemBalance kmem_;
  FakeAdapter adapter_;
  scsi_device dev_{};
};

struct ProbeCase {
  const char* what;
  // When set, the adapter turns the packet away with this code and the reply is not used.
  std::optional<int> refusal;
  Reply reply;
  int expected;
  size_t copied;  // INQUIRY bytes expected in sd_inq
};

// The residual is held to the 255 bytes asked for: 10000 leaves nothing to copy, while -50 takes
// nothing away, so all 36 bytes arrive. A first byte of 0x7F still gives SCSIPROBE_EXISTS, so a
// caller has to look at the data itself to find that there is no LUN.
const ProbeCase kProbeCases[] = {
    {"a tape drive", {}, {CMD_CMPLT, STATUS_GOOD, inquiry_data(0x01, 36)}, SCSIPROBE_EXISTS, 36},
    {"a full answer", {}, {CMD_CMPLT, STATUS_GOOD, inquiry_data(0x08, 255)}, SCSIPROBE_EXISTS, 255},
    {"no LUN (qualifier and type 0x7F)", {}, {CMD_CMPLT, STATUS_GOOD, inquiry_data(0x7F, 36)},
     SCSIPROBE_EXISTS, 36},
    {"a residual beyond the window", {},
     {CMD_CMPLT, STATUS_GOOD, inquiry_data(0x01, 36), 10000}, SCSIPROBE_EXISTS, 0},
    {"a negative residual", {}, {CMD_CMPLT, STATUS_GOOD, inquiry_data(0x01, 36), -50},
     SCSIPROBE_EXISTS, 36},
    {"selection timeout", {}, {CMD_INCOMPLETE, STATUS_GOOD, {}}, SCSIPROBE_NORESP, 0},
    {"command timeout", {}, {CMD_TIMEOUT, STATUS_GOOD, {}}, SCSIPROBE_NORESP, 0},
    {"device gone", {}, {CMD_DEV_GONE, STATUS_GOOD, {}}, SCSIPROBE_NORESP, 0},
    {"check condition", {}, {CMD_CMPLT, STATUS_CHECK, {}}, SCSIPROBE_FAILURE, 0},
    {"reservation conflict", {}, {CMD_CMPLT, STATUS_RESERVATION_CONFLICT, {}},
     SCSIPROBE_FAILURE, 0},
    {"busy device", {}, {CMD_CMPLT, STATUS_BUSY, {}}, SCSIPROBE_BUSY, 0},
    {"busy adapter", TRAN_BUSY, {}, SCSIPROBE_BUSY, 0},
    {"adapter refuses", TRAN_FATAL_ERROR, {}, SCSIPROBE_FAILURE, 0},
};

TEST_F(ScsaProbe, InquiryOutcomeDecidesTheResult) {
  for (const ProbeCase& c : kProbeCases) {
    SCOPED_TRACE(c.what);
    KmemBalance kmem;
    // The adapter's log goes on from case to case, so the packets of this probe are counted from
    // here.
    const size_t sent = adapter_.seen().size();
    if (c.refusal) {
      adapter_.refuse_next(*c.refusal);
    } else {
      adapter_.reply(c.reply);
    }

    EXPECT_EQ(scsi_probe(&dev_, NULL_FUNC), c.expected);

    const std::vector<Seen> seen = adapter_.seen();
    // Exactly one packet, even when the device or the adapter is busy: the probe does not retry,
    // which leaves that to its caller.
    ASSERT_EQ(seen.size(), sent + 1);
    // 0x12 is INQUIRY, and 0xFF in byte 4 asks for 255 bytes, the same as the buffer's b_bcount
    // below.
    const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 0xFF, 0};
    EXPECT_EQ(seen.back().cdb, inquiry);
    EXPECT_EQ(seen.back().bcount, 255u);
    EXPECT_NE(seen.back().bflags & B_READ, 0);
    if (c.expected == SCSIPROBE_EXISTS) {
      ASSERT_NE(dev_.sd_inq, nullptr);
      const size_t n = std::min(c.copied, c.reply.data.size());
      EXPECT_TRUE(std::equal(dev_.sd_inq, dev_.sd_inq + n, c.reply.data.begin()));
      // What the device did not deliver must read as 0, up to the full SCSI_INQ_LEN.
      EXPECT_TRUE(std::all_of(dev_.sd_inq + n, dev_.sd_inq + SCSI_INQ_LEN,
                              [](uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(dev_.sd_inq, nullptr);
    }
    // Also called after failed probes, where sd_inq is null already.
    scsi_unslave(&dev_);
    EXPECT_EQ(dev_.sd_inq, nullptr);
    kmem.expect_balanced();
  }
}

TEST_F(ScsaProbe, ProbeAgainRefreshesTheDataWithoutLeaking) {
  adapter_.reply({CMD_CMPLT, STATUS_GOOD, inquiry_data(0x01, 36)});
  ASSERT_EQ(scsi_probe(&dev_, SLEEP_FUNC), SCSIPROBE_EXISTS);
  // The amount held after one successful probe is the baseline; a second probe may replace the
  // data but not add to it.
  const int64_t held = plat::kmem_stats().outstanding_count;
  adapter_.reply({CMD_CMPLT, STATUS_GOOD, inquiry_data(0x08, 36)});
  ASSERT_EQ(scsi_probe(&dev_, SLEEP_FUNC), SCSIPROBE_EXISTS);
  EXPECT_EQ(plat::kmem_stats().outstanding_count, held);
  EXPECT_EQ(dev_.sd_inq[0], 0x08);
  // A probe that finds nothing releases the old data.
  adapter_.reply({CMD_INCOMPLETE, STATUS_GOOD, {}});
  EXPECT_EQ(scsi_probe(&dev_, SLEEP_FUNC), SCSIPROBE_NORESP);
  EXPECT_EQ(dev_.sd_inq, nullptr);
  scsi_unslave(&dev_);  // nothing left to release: harmless
}

TEST_F(ScsaProbe, NoMemoryGivesNomemAndLeavesNothing) {
  // Moves the failure one allocation further on each pass, until the probe needs no more than the
  // number let through.
  for (uint64_t skip = 0;; ++skip) {
    SCOPED_TRACE(testing::Message() << "allocation " << skip << " fails");
    ASSERT_LT(skip, 10u);
    KmemBalance kmem;
    adapter_.reply({CMD_CMPLT, STATUS_GOOD, inquiry_data(0x01, 36)});
    plat::kmem_fail(skip);
    const int rc = scsi_probe(&dev_, NULL_FUNC);
    plat::kmem_fail_clear();
    if (rc == SCSIPROBE_EXISTS) {
      EXPECT_GT(skip, 0u);
      break;
    }
    // Whichever allocation fails, the caller sees the same code, with no packet, buffer or INQUIRY
    // data left over.
    EXPECT_EQ(rc, SCSIPROBE_NOMEM);
    EXPECT_EQ(dev_.sd_inq, nullptr);
    kmem.expect_balanced();
  }
}

TEST_F(ScsaProbe, DeviceWithoutAdapterIsNotProbed) {
  // Its adapter pointer is null, so there is nothing to send a packet through.
  scsi_device lone{};
  EXPECT_EQ(scsi_probe(&lone, NULL_FUNC), SCSIPROBE_FAILURE);
  EXPECT_EQ(lone.sd_inq, nullptr);
  EXPECT_EQ(scsi_probe(nullptr, NULL_FUNC), SCSIPROBE_FAILURE);
  scsi_unslave(nullptr);
}

TEST_F(ScsaProbe, CapabilitiesPassThroughToTheAdapter) {
  adapter_.set_cap("auto-rqsense", 1);
  adapter_.set_cap("max-cdb-length", 16);
  scsi_address* ap = &dev_.sd_address;
  struct Call {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and take the address
    // as an argument.
    int (*call)(scsi_address*);
    int expected;
    // Null means that the call must be answered without reaching the adapter.
    const char* adapter_saw;
  };
  // The rows depend on their order: "set" changes the 1 stored above to 0, and "get after set"
  // must read that 0 back. A successful set returns 1, not the new value, and an undefined
  // capability gives -1 for get and set alike.
  const Call calls[] = {
      {"get", [](scsi_address* a) { return scsi_ifgetcap(a, "auto-rqsense", 1); }, 1,
       "get auto-rqsense whom 1 target 4"},
      {"get for the adapter", [](scsi_address* a) { return scsi_ifgetcap(a, "max-cdb-length", 0); },
       16, "get max-cdb-length whom 0 target 4"},
      {"get undefined", [](scsi_address* a) { return scsi_ifgetcap(a, "no-such-cap", 1); }, -1,
       "get no-such-cap whom 1 target 4"},
      {"set", [](scsi_address* a) { return scsi_ifsetcap(a, "auto-rqsense", 0, 1); }, 1,
       "set auto-rqsense=0 whom 1 target 4"},
      {"get after set", [](scsi_address* a) { return scsi_ifgetcap(a, "auto-rqsense", 1); }, 0,
       "get auto-rqsense whom 1 target 4"},
      {"set undefined", [](scsi_address* a) { return scsi_ifsetcap(a, "lun-reset", 1, 1); }, -1,
       "set lun-reset=1 whom 1 target 4"},
      {"get without a name", [](scsi_address* a) { return scsi_ifgetcap(a, nullptr, 1); }, -1,
       nullptr},
      {"set without a name", [](scsi_address* a) { return scsi_ifsetcap(a, nullptr, 1, 1); }, -1,
       nullptr},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    adapter_.cap_calls.clear();
    EXPECT_EQ(c.call(ap), c.expected);
    if (c.adapter_saw != nullptr) {
      EXPECT_EQ(adapter_.cap_calls, std::vector<std::string>{c.adapter_saw});
    } else {
      EXPECT_TRUE(adapter_.cap_calls.empty());
    }
  }
  // With no adapter behind the address, the answer is the same -1 as for an undefined capability.
  scsi_address none{};
  EXPECT_EQ(scsi_ifgetcap(&none, "auto-rqsense", 1), -1);
  EXPECT_EQ(scsi_ifsetcap(&none, "auto-rqsense", 1, 1), -1);
  EXPECT_EQ(scsi_ifgetcap(nullptr, "auto-rqsense", 1), -1);
}

TEST_F(ScsaProbe, ResetPassesTheLevelAndReportsSuccessAsOne) {
  struct Case {
    int level;
    int adapter_rc;
    int expected;
  };
  // An adapter result of -1 must come out as 0, so passing on any nonzero value as success would
  // be wrong.
  const Case cases[] = {{RESET_TARGET, 1, 1}, {RESET_ALL, 1, 1}, {RESET_LUN, 1, 1},
                        {RESET_LUN, 0, 0},    {RESET_ALL, -1, 0}};
  for (const Case& c : cases) {
    adapter_.resets.clear();
    adapter_.set_reset_result(c.adapter_rc);
    EXPECT_EQ(scsi_reset(&dev_.sd_address, c.level), c.expected);
    // One reset at the level asked for; a LUN reset that fails is not followed by a wider one.
    EXPECT_EQ(adapter_.resets, std::vector<int>{c.level});
  }
  scsi_address none{};
  EXPECT_EQ(scsi_reset(&none, RESET_ALL), 0);
  EXPECT_EQ(scsi_reset(nullptr, RESET_ALL), 0);
}

}  // namespace
}  // namespace scsa_test
