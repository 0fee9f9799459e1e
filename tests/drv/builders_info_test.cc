// The inquiry, sense, log, diagnostic and LUN builders against an emulated
// device that answers each command with the bytes a case gives (or as an
// emulated drive does when the case gives none) and keeps what the driver
// sent.  What lands in the unit is checked byte for byte, with the unit's
// areas filled with a pattern first so that a copy past what arrived shows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emul/library.h"
#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/engine/secondary.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/bench_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int INSTANCE = 9;
constexpr int TARGET = 4;
constexpr uint8_t LUN = 2;
// The LUN goes into the top three bits of CDB byte 1: 2 << 5 is 0x40. A flag in the same byte is
// ORed in, so a vital product data INQUIRY carries 0x41.
constexpr uint8_t L5 = LUN << 5;
// Not zero, so that a byte the driver cleared (0) can be told from one it never touched (0xEE).
constexpr uint8_t PATTERN = 0xEE;

// A device that sends the reply set for an opcode (cut to the data window,
// as the allocation length would), and records every data-out and the
// packet timeout each command carried.
class ScriptedDevice : public emul::Device {
 public:
  // The power-on unit attention is switched off so that a case's first command gets its scripted
  // answer.
  ScriptedDevice() : emul::Device(drvtest::drive_identity()) { set_power_on_attention(false); }

  // A reply is looked up by opcode alone and is not used up: it answers every later command with
  // that opcode, whatever page is asked for, until a case replaces it.
  std::map<uint8_t, Bytes> replies;
  std::map<uint8_t, Bytes> sent;  // last data-out by opcode
  std::function<void(const emul::Command&)> on_command;

 protected:
  // The callback runs first, so it sees the unit while the command is still in flight. A scripted
  // reply wins over the emulated answer. An opcode with neither gets no data, and builders such as
  // send_diag still return 0 then.
  void dispatch(emul::Command& cmd) override {
    if (on_command) on_command(cmd);
    const uint8_t op = cmd.opcode();
    // A command without data-out leaves the entry of an earlier one in place.
    if (!cmd.data_out.empty()) sent[op].assign(cmd.data_out.begin(), cmd.data_out.end());
    if (auto it = replies.find(op); it != replies.end()) {
      cmd.send(it->second, cmd.data_in.size());
      return;
    }
    if (op == 0x12) return inquiry(cmd);
    if (op == 0x03) return request_sense(cmd);
  }
};

// Joins a real BenchUnit to the scripted device through an emulated adapter. Each test calls a
// builder directly on un_, then looks at the device's log for what was sent and at the unit for
// what was stored.
class InfoBuilderTest : public ::testing::Test {
 protected:
  // The order matters: the driver is initialised and the device connected before the unit is built
  // on the adapter. The command log and the memory balance start last, so that nothing from the
  // setup counts against a test.
  void SetUp() override {
    kov_trace_reset();
    kov_tunables_reset();
    ASSERT_EQ(_init(), 0);
    adapter_ = &lib_.add_adapter("emhba", 0);
    ASSERT_EQ(lib_.connect(dev_, *adapter_, TARGET, 0), 0);
    bench_.emplace(*adapter_, TARGET, 0, INSTANCE);
    ASSERT_EQ(bench_->error(), "");
    un_ = bench_->get();
    // A LUN other than the 0 given to connect makes the LUN bits visible in the CDBs.
    un_->lun = LUN;
    // Several builders run their hook block on tape units alone, so the unit starts as an open
    // tape node; HookBlockScopeOfEachBuilder changes is_tape itself.
    un_->is_tape = 1;
    un_->tape_state = NODE_OPEN;
    dev_.log().clear();
    kmem_.start();
  }
  // An injected allocation failure is lifted before the teardown goes on. The balance is checked
  // while the bench unit still exists, so its own releases do not blur the count, and the unit
  // goes before _fini.
  void TearDown() override {
    plat::kmem_fail_clear();
    kmem_.expect_balanced();
    bench_.reset();
    EXPECT_EQ(_fini(), 0);
    kov_trace_reset();
    kov_tunables_reset();
  }

  std::vector<emul::CdbLogEntry> sent_cdbs() { return dev_.log().entries(); }
  Bytes cdb_of(const emul::CdbLogEntry& e) const {
    return Bytes(e.cdb.begin(), e.cdb.begin() + e.cdb_len);
  }
  // The one command the builder sent.
  Bytes only_cdb() {
    // With no command logged the result is an empty vector, so the caller's comparison fails
    // instead of an index running past the log. With several, the size check fails and the first
    // one is returned.
    const auto log = sent_cdbs();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? Bytes{} : cdb_of(log[0]);
  }
  void fail_next(uint8_t opcode) { drvtest::fail_next(dev_, opcode); }

  // Members are destroyed in reverse order, so the virtual clock outlives the device, the library
  // and the bench unit.
  plat::ScopedVirtualClock clock_;
  ScriptedDevice dev_;  // outlives the library, which stops its adapters first
  emul::Library lib_;
  emul::Adapter* adapter_ = nullptr;
  // Optional because the unit needs the adapter, which exists only once SetUp has run.
  std::optional<drvtest::BenchUnit> bench_;
  // Borrowed from bench_; not valid after TearDown resets it.
  unit* un_ = nullptr;
  drvtest::KmemBalance kmem_;
};

// Values wrap at 256: counting(3, 0xFF) gives FF 00 01. Neighbouring bytes differ, so a copy
// shifted by one shows.
Bytes counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// True for n = 0, which the cases that fill an area to its end rely on, such as 128 - 128 for full
// sense.
bool all_are(const uint8_t* p, size_t n, uint8_t v) {
  return std::all_of(p, p + n, [v](uint8_t b) { return b == v; });
}

// --- REQUEST SENSE ---

TEST_F(InfoBuilderTest, RequestSenseKeepsWhatTheSenseLengthAndTheTransferAllow) {
  struct Case {
    const char* name;
    size_t sent;         // bytes the device sends
    uint8_t additional;  // byte 7
    uint32_t valid;      // curr_sns_bytes
  };
  // The valid count is the smallest of the bytes that arrived, byte 7 plus 8, and 128. So 5 + 8
  // gives 13 of 40, 255 + 8 is cut to 128, and 100 + 8 is cut to the 20 that came. With 4 bytes,
  // byte 7 never arrived and the count is 4.
  const Case cases[] = {
      {"18 bytes, additional length 10", 18, 10, 18},
      {"40 bytes sent, additional length 5", 40, 5, 13},
      {"full sense", 128, 0xFF, 128},
      {"additional length above what arrived", 20, 100, 20},
      {"header only", 4, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sense = counting(c.sent, 0x40);
    sense[0] = 0x70;
    // The guards keep the writes inside the vector; the header-only case has neither byte 7 nor
    // bytes 12 and 13.
    if (c.sent > 7) sense[7] = c.additional;
    if (c.sent > 13) sense[12] = 0x3B, sense[13] = 0x0E;
    dev_.replies[0x03] = sense;
    std::memset(un_->sense_data, PATTERN, sizeof un_->sense_data);
    dev_.log().clear();

    ASSERT_EQ(request_sense(un_, 0), 0);
    EXPECT_EQ(only_cdb(), (Bytes{0x03, L5, 0, 0, 128, 0}));
    EXPECT_EQ(un_->curr_sns_bytes, c.valid);
    EXPECT_EQ(0, std::memcmp(un_->sense_data, sense.data(), c.valid));
    EXPECT_TRUE(all_are(un_->sense_data + c.valid, 128 - c.valid, 0)) << "tail not cleared";
    // Bytes 12 and 13 count only when they are valid: 18 bytes give 0x3B0E, 13 bytes end after
    // byte 12 and give 0x3B00, 4 bytes give 0.
    EXPECT_EQ(un_->last_ascq, (c.valid > 12 ? 0x3B00u : 0u) | (c.valid > 13 ? 0x0Eu : 0u));
    EXPECT_EQ(un_->scsi_data.set_flags, 0);
    EXPECT_EQ(un_->scsi_data.pkt_flags_ovr, 0u);
  }
}

TEST_F(InfoBuilderTest, RequestSenseRunsWithThePacketFlagOverrideForThatCommandOnly) {
  std::vector<std::pair<uint32_t, int>> seen;  // (flags override, set_flags) in flight
  // Sampled in flight, since the override is already gone when the builder returns.
  dev_.on_command = [&](const emul::Command&) {
    seen.emplace_back(un_->scsi_data.pkt_flags_ovr, un_->scsi_data.set_flags);
  };
  dev_.replies[0x03] = Bytes(18, 0);
  ASSERT_EQ(request_sense(un_, 0), 0);
  // An ordinary command straight after shows that the override does not leak into it. No reply is
  // scripted for it, and it still returns 0.
  ASSERT_EQ(read_block_limits(un_, POST_SNS), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(0x400u, 1));
  EXPECT_EQ(seen[1], std::make_pair(0u, 0));
}

TEST_F(InfoBuilderTest, SecondaryRequestSenseLeavesThePrimaryCommandIntact) {
  // A READ in flight.
  scsi_data& sd = un_->scsi_data;
  sd.cmd = 0x08;
  sd.cdblen = 6;
  sd.datalen = 4096;
  sd.bflags = B_READ;
  sd.snsmode = POST_SNS;
  sd.copy_cdb = 1;
  const uint8_t read_cdb[6] = {0, 0x01, 0x00, 0x10, 0x00, 0x00};
  std::memcpy(sd.pkt_cdbp, read_cdb, sizeof read_cdb);
  un_->resid = 512;
  // The descriptor holds only a pointer to the CDB area, so comparing the struct would miss
  // changed CDB bytes; the area gets its own copy on the next line.
  const scsi_data primary = sd;
  Bytes area(sd.pkt_cdbp, sd.pkt_cdbp + KOV_CDB_AREA);

  Bytes sense(18, 0);
  sense[0] = 0x70, sense[2] = 0x03, sense[7] = 10, sense[12] = 0x11, sense[13] = 0x00;
  dev_.replies[0x03] = sense;
  std::vector<int> cmd_type;
  dev_.on_command = [&](const emul::Command&) { cmd_type.push_back(un_->scsi_data.cmd_type); };
  {
    // The inner block ends the scope before the checks, because its destructor is what puts the
    // READ's descriptor, CDB and residual back. keep_sense exempts the sense results: the 18 bytes
    // and ASC/ASCQ 0x1100 must still be there afterwards.
    SecondaryScope scope(un_);
    ASSERT_TRUE(scope.allowed());
    scope.keep_sense();
    ASSERT_EQ(request_sense(un_, 1), 0);
  }
  EXPECT_EQ(cmd_type, std::vector<int>{1});
  EXPECT_EQ(0, std::memcmp(&sd, &primary, sizeof sd)) << "descriptor of the READ changed";
  EXPECT_EQ(Bytes(sd.pkt_cdbp, sd.pkt_cdbp + KOV_CDB_AREA), area);
  EXPECT_EQ(un_->resid, 512);
  EXPECT_EQ(un_->curr_sns_bytes, 18u);
  EXPECT_EQ(un_->last_ascq, 0x1100u);
  EXPECT_EQ(un_->sense_data[2], 0x03);
}

TEST_F(InfoBuilderTest, FailedRequestSenseCopiesNothing) {
  // The drive sends its sense, but every transport of the command fails.
  Bytes sense = counting(18, 0xA0);
  sense[7] = 10;
  dev_.replies[0x03] = sense;
  emul::FaultRule r;
  r.opcode = 0x03;
  r.kind = emul::FaultKind::Reason;
  r.reason = CMD_INCOMPLETE;
  // The fault strikes after the data has moved, so the sense bytes are on hand and the driver has
  // to decline them because of the completion reason.
  r.after = true;
  r.times = 0;
  dev_.faults().add(r);
  std::memset(un_->sense_data, PATTERN, sizeof un_->sense_data);
  EXPECT_NE(request_sense(un_, 0), 0);
  // This asks only that the drive's bytes were not taken over; it does not demand that the pattern
  // survived.
  EXPECT_NE(0, std::memcmp(un_->sense_data, sense.data(), sense.size()));
  // Bytes 12 and 13 of this sense are 0xAC and 0xAD, so a wrongly booked code would read 0xACAD.
  EXPECT_NE(un_->last_ascq, get_be(sense, 12, 2));
}

// --- INQUIRY ---

TEST_F(InfoBuilderTest, VitalProductDataPageIsBoundedByItsLengthAndTheImage) {
  struct Case {
    const char* name;
    uint8_t page;
    size_t sent;
    uint8_t length_byte;
    size_t stored;
  };
  // Stored is the smallest of the length byte plus 4 header bytes, what arrived, and 253. So 10 +
  // 4 gives 14, 250 + 4 = 254 is cut to 253, and 200 + 4 is cut to the 20 bytes sent.
  const Case cases[] = {
      {"length 10", 0x83, 60, 10, 14},
      {"length 250", 0xC0, 254, 250, 253},
      {"length 253", 0xC1, 254, 253, 253},
      {"length beyond what arrived", 0xC2, 20, 200, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = counting(c.sent, 0x20);
    p[1] = c.page;
    p[3] = c.length_byte;
    dev_.replies[0x12] = p;
    std::memset(un_->vpd_data, PATTERN, sizeof un_->vpd_data);
    dev_.log().clear();

    ASSERT_EQ(inquiry(un_, c.page, POST_SNS), 0);
    EXPECT_EQ(only_cdb(), (Bytes{0x12, uint8_t(L5 | 0x01), c.page, 0, 254, 0}));
    EXPECT_EQ(un_->vpd_page, c.page);
    EXPECT_EQ(0, std::memcmp(un_->vpd_data, p.data(), c.stored));
    // The rest of the first 253 bytes is cleared, so nothing of an earlier page stays behind; from
    // byte 253 on the area must keep the pattern.
    EXPECT_TRUE(all_are(un_->vpd_data + c.stored, 253 - c.stored, 0));
    EXPECT_TRUE(all_are(un_->vpd_data + 253, sizeof un_->vpd_data - 253, PATTERN))
        << "written past the 254-byte image";
  }
}

TEST_F(InfoBuilderTest, StandardInquiryFillsInquiryData) {
  // Page -1 selects standard inquiry data: the EVPD bit stays clear and 128 bytes are asked for.
  // No reply is scripted, so the device answers from its own identity, with the vendor at byte 8
  // and the product at byte 16.
  ASSERT_EQ(inquiry(un_, -1, POST_SNS), 0);
  EXPECT_EQ(only_cdb(), (Bytes{0x12, L5, 0, 0, 128, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(un_->inq_data) + 8, 8), "KOV     ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(un_->inq_data) + 16, 11), "KVX7720-TD4");
}

TEST_F(InfoBuilderTest, PageFFTimeoutOverrideLastsOneCommand) {
  std::vector<int> times;
  dev_.on_command = [&](const emul::Command&) {
    times.push_back(un_->scsi_data.cmd_pktp->pkt_time);
  };
  // This reply also answers the page 0x80 inquiry below, because replies are found by opcode.
  dev_.replies[0x12] = {0x01, 0xFF, 0x00, 0x04, 1, 2, 3, 4};
  ASSERT_EQ(inquiry(un_, 0xFF, POST_SNS), 0);
  ASSERT_EQ(inquiry(un_, 0x80, POST_SNS), 0);
  ASSERT_EQ(test_unit_ready(un_, POST_SNS), 0);
  // Page 0xFF runs with 180 seconds; the next inquiry and the TEST UNIT READY are back at 900, so
  // the override must be dropped after one command.
  EXPECT_EQ(times, (std::vector<int>{180, 900, 900}));
  EXPECT_EQ(un_->scsi_data.set_time, 0);
}

TEST_F(InfoBuilderTest, StandardInquiryMarksDrivesInsideAutomatedLibraries) {
  struct Case {
    uint8_t model;
    uint8_t byte52, byte54;
    bool library;
  };
  // Which byte counts depends on the model. Models 1, 3 and 10 are marked by byte 52 (0x04, 0x0C),
  // models 20, 25 and 34 by byte 54 (0x51, 0x0B, 0x01). Model 20 with only byte 52 set is not
  // marked, and models 42 and 29 are not marked even with both set.
  const Case cases[] = {
      {1, 0x04, 0, true},      {3, 0x04, 0, true},      {10, 0x0C, 0, true},
      {5, 0x03, 0, false},     {20, 0, 0x51, true},     {25, 0, 0x0B, true},
      {34, 0, 0x01, true},     {34, 0, 0x02, false},    {42, 0x04, 0x51, false},
      {29, 0x04, 0x01, false}, {20, 0x04, 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.model));
    Bytes inq = counting(128);
    // Both bytes are set in every case, because the counting pattern would leave 0x34 in byte 52,
    // which has the 0x04 bit on.
    inq[52] = c.byte52;
    inq[54] = c.byte54;
    dev_.replies[0x12] = inq;
    un_->model_code = c.model;
    // An arbitrary earlier value, so that "left alone" (7) differs from "marked" (99).
    un_->lib_type = 7;
    ASSERT_EQ(inquiry(un_, -1, POST_SNS), 0);
    EXPECT_EQ(un_->lib_type, c.library ? 99u : 7u);
    EXPECT_EQ(0, std::memcmp(un_->inq_data, inq.data(), 128));
  }
}

TEST_F(InfoBuilderTest, InquiryOfAPageOutsideTheCodesSendsNothing) {
  // A page code is one CDB byte; 0x100 does not fit and is refused before anything is sent.
  EXPECT_EQ(inquiry(un_, 0x100, POST_SNS), EINVAL);
  EXPECT_TRUE(sent_cdbs().empty());
}

// --- LOG SENSE ---

TEST_F(InfoBuilderTest, LogSenseCdbAndDataBoundedByTheAllocation) {
  struct Case {
    const char* name;
    uint16_t length;    // asked for
    uint32_t alloc;     // sent in the CDB
    uint16_t page_len;  // the page header's length
    size_t sent;        // bytes the device sends
    size_t stored;
  };
  // Stored is the smallest of the page length plus 4 header bytes, the allocation, and what
  // arrived: 60 + 4 gives 64, 0x1000 + 4 is cut to 16, 400 + 4 is cut to 100, and 1020 + 4 fills
  // log_data exactly.
  const Case cases[] = {
      {"length 0 asks for 1024", 0, 1024, 60, 64, 64},
      {"page longer than the allocation", 16, 16, 0x1000, 16, 16},
      {"page length beyond what arrived", 512, 512, 400, 100, 100},
      {"whole log_data", 1024, 1024, 1020, 1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page = counting(c.sent, 1);
    page[0] = 0x17;
    page[2] = uint8_t(c.page_len >> 8);
    page[3] = uint8_t(c.page_len);
    dev_.replies[0x4D] = page;
    std::memset(un_->log_data, PATTERN, sizeof un_->log_data);
    un_->lgsns_pc = 0x40;
    dev_.log().clear();

    ASSERT_EQ(log_sense(un_, 0, 0x57, 0x02, 0x1234, c.length, POST_SNS), 0);
    // Page 0x57 is page control 0x40 with page code 0x17. The subpage goes to byte 3, the
    // parameter pointer 0x1234 to bytes 5 and 6, and the allocation to bytes 7 and 8, so length 0
    // shows as 04 00.
    EXPECT_EQ(only_cdb(), (Bytes{0x4D, L5, 0x57, 0x02, 0, 0x12, 0x34, uint8_t(c.alloc >> 8),
                                 uint8_t(c.alloc), 0}));
    EXPECT_EQ(sent_cdbs()[0].data_len, c.alloc);
    EXPECT_EQ(0, std::memcmp(un_->log_data, page.data(), c.stored));
    // Clearing stops at the allocation: a 16-byte request leaves log_data from byte 16 on as it
    // was.
    EXPECT_TRUE(all_are(un_->log_data + c.stored, c.alloc - c.stored, 0));
    EXPECT_TRUE(all_are(un_->log_data + c.alloc, 1024 - c.alloc, PATTERN))
        << "beyond the allocation";
  }
}

TEST_F(InfoBuilderTest, LogSenseLongerThanLogDataIsRefused) {
  // One byte more than log_data holds, then the largest value the 16-bit length can carry.
  EXPECT_EQ(log_sense(un_, 0, 0x31, 0, 0, 1025, POST_SNS), EINVAL);
  EXPECT_EQ(log_sense(un_, 0, 0x31, 0, 0, 0xFFFF, POST_SNS), EINVAL);
  EXPECT_TRUE(sent_cdbs().empty());
}

TEST_F(InfoBuilderTest, SimMimPageIsSavedOnEnterpriseDrivesOnly) {
  struct Case {
    uint8_t model;
    int page;
    bool saved;
  };
  // Page 0x71 is 0x31 with the page control bit 0x40 on top, and it is saved like 0x31.
  const Case cases[] = {
      {43, 0x31, true}, {3, 0x31, true}, {20, 0x71, true}, {29, 0x31, false}, {43, 0x30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << int(c.model) << " page " << c.page);
    Bytes page = counting(200, 3);
    // The device answers with page code 0x31 even when 0x30 is asked for, so the last case shows
    // that the requested page decides.
    page[0] = 0x31;
    // 196 plus the 4 header bytes makes the whole 200-byte reply valid.
    page[2] = 0, page[3] = 196;
    dev_.replies[0x4D] = page;
    un_->model_code = c.model;
    un_->page31_valid = 0;
    std::memset(un_->page31_copy, PATTERN, sizeof un_->page31_copy);
    ASSERT_EQ(log_sense(un_, 0, c.page, 0, 0, 0, POST_SNS), 0);
    EXPECT_EQ(un_->page31_valid, c.saved ? 1 : 0);
    if (c.saved) {
      EXPECT_EQ(0, std::memcmp(un_->page31_copy, page.data(), page.size()));
      EXPECT_TRUE(all_are(un_->page31_copy + 200, 1024 - 200, 0));
    } else {
      EXPECT_TRUE(all_are(un_->page31_copy, 1024, PATTERN));
    }
  }
}

TEST_F(InfoBuilderTest, FailedLogSenseCopiesNothingIntoTheSavedPage) {
  un_->model_code = 43;
  fail_next(0x4D);
  EXPECT_NE(log_sense(un_, 1, 0x31, 0, 0, 0, POST_SNS), 0);
  EXPECT_EQ(un_->page31_valid, 0);
}

// --- SEND DIAGNOSTIC and DISPLAY MESSAGE ---

TEST_F(InfoBuilderTest, SendDiagnosticParameterLists) {
  struct Case {
    int flags;
    uint16_t id;
    Bytes list;
  };
  // Id 0x160 is sent as it is in bytes 4 and 5, whatever the flags. Ids 2 and 3 give a ten-byte
  // list whose last byte depends on both: with flags 1 it is 0x01 for id 2 and 0x00 for id 3, with
  // flags 0 it is 0x0F for either. Byte 3 is the list size less 4.
  const Case cases[] = {
      {0, 0x160, {0x80, 0, 0, 4, 0x01, 0x60, 0, 0}},
      {1, 0x160, {0x80, 0, 0, 4, 0x01, 0x60, 0, 0}},
      {1, 3, {0x80, 0, 0, 6, 0xE0, 0, 1, 0, 0x20, 0x00}},
      {1, 2, {0x80, 0, 0, 6, 0xE0, 0, 1, 0, 0x20, 0x01}},
      {0, 2, {0x80, 0, 0, 6, 0xE0, 0, 1, 0, 0x20, 0x0F}},
      {0, 3, {0x80, 0, 0, 6, 0xE0, 0, 1, 0, 0x20, 0x0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " flags " << c.flags);
    dev_.log().clear();
    ASSERT_EQ(send_diag(un_, c.flags, c.id), 0);
    EXPECT_EQ(only_cdb(), (Bytes{0x1D, uint8_t(L5 | 0x10), 0, 0, uint8_t(c.list.size()), 0}));
    EXPECT_EQ(dev_.sent[0x1D], c.list);
    EXPECT_EQ(un_->scsi_data.outdata, 0);
  }
}

TEST_F(InfoBuilderTest, SendDiagnosticWithoutMemorySendsNothing) {
  // The parameter list is allocated before the command goes out, so a failed allocation ends in
  // ENOMEM with nothing sent.
  plat::kmem_fail(0);
  EXPECT_EQ(send_diag(un_, 0, 0x160), ENOMEM);
  plat::kmem_fail_clear();
  EXPECT_TRUE(sent_cdbs().empty());
}

TEST_F(InfoBuilderTest, DisplayMessageList) {
  const uint8_t m0[8] = {'R', 'E', 'A', 'D', 'Y', ' ', ' ', ' '};
  // The 0x00 and 0xFF show that the messages are copied by count, not as strings.
  const uint8_t m1[8] = {'V', 'O', 'L', '0', '0', '1', 0x00, 0xFF};
  ASSERT_EQ(display_msg(un_, 0xFF, m0, m1), 0);
  EXPECT_EQ(only_cdb(), (Bytes{0xC0, L5, 0, 0, 24, 0}));
  // An 8-byte header, then two 8-byte messages: byte 7 says 16 and the CDB says 24. The low two
  // bits of the format byte are dropped, so 0xFF goes out as 0xFC and 0x23 below as 0x20.
  Bytes want = {0x80, 0xFC, 0, 0, 0, 0, 0, 16};
  want.insert(want.end(), m0, m0 + 8);
  want.insert(want.end(), m1, m1 + 8);
  EXPECT_EQ(dev_.sent[0xC0], want);
  ASSERT_EQ(display_msg(un_, 0x23, m0, m1), 0);
  EXPECT_EQ(dev_.sent[0xC0][1], 0x20);
}

// --- REPORT LUNS and MAINTENANCE IN ---

TEST_F(InfoBuilderTest, ReportLunsIntoItsOwnBufferOrTheCallers) {
  const Bytes luns = {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 1, 0, 0,  0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
  dev_.replies[0xA0] = luns;

  // A null pointer asks the builder to allocate. On success the buffer belongs to the caller.
  uint8_t* own = nullptr;
  ASSERT_EQ(report_luns(un_, &own, 64), 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(only_cdb(), (Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}));
  EXPECT_EQ(Bytes(own, own + luns.size()), luns);
  // All 32 bytes that arrived are kept, and the other half of the 64-byte buffer is zero.
  EXPECT_TRUE(all_are(own + luns.size(), 64 - luns.size(), 0));
  // Must be freed with the length that was asked for, or the balance check in TearDown fails.
  kmem_free(own, 64);

  // Exactly as long as the request: the caller's pointer stays, and the 32-byte reply is cut to
  // 24.
  Bytes mine(24, PATTERN);
  uint8_t* p = mine.data();
  ASSERT_EQ(report_luns(un_, &p, 24), 0);
  EXPECT_EQ(p, mine.data());
  EXPECT_EQ(mine, Bytes(luns.begin(), luns.begin() + 24));
}

TEST_F(InfoBuilderTest, ReportLunsFailuresLeaveNothingAllocated) {
  uint8_t* own = nullptr;
  EXPECT_EQ(report_luns(un_, &own, 0), EINVAL);
  EXPECT_EQ(report_luns(un_, nullptr, 16), EINVAL);
  // One byte above 1 MiB, the first length past the accepted range.
  EXPECT_EQ(report_luns(un_, &own, (1u << 20) + 1), EINVAL);
  EXPECT_TRUE(sent_cdbs().empty());

  plat::kmem_fail(0);
  EXPECT_EQ(report_luns(un_, &own, 16), ENOMEM);
  plat::kmem_fail_clear();
  EXPECT_EQ(own, nullptr);
  EXPECT_TRUE(sent_cdbs().empty());

  fail_next(0xA0);
  EXPECT_NE(report_luns(un_, &own, 16), 0);
  // After a failure the pointer must be null again, so that a caller does not use or free the
  // released buffer.
  EXPECT_EQ(own, nullptr) << "the builder's own buffer is freed";
  EXPECT_EQ(sent_cdbs().size(), 1u);
}

TEST_F(InfoBuilderTest, MaintenanceInSendsOnlyServiceAction19) {
  dev_.replies[0xA3] = counting(40, 9);
  Bytes dest(32, PATTERN);
  ASSERT_EQ(maint_in(un_, 0x19, 0, 0x0102, 77, 32, dest.data()), 0);
  // 0x0102 lands in bytes 4 and 5 and the length 32 in bytes 6 to 9; the argument 77 does not show
  // up in the CDB.
  EXPECT_EQ(only_cdb(), (Bytes{0xA3, 0x19, 0, 0, 0x01, 0x02, 0, 0, 0, 32, 0, 0}));
  EXPECT_EQ(dest, counting(32, 9));

  struct Case {
    int sa, second;
  };
  // Another service action, or 0x19 with a nonzero second argument, is refused before anything is
  // sent.
  for (const Case& c : {Case{0x1D, 0}, Case{0x19, 1}, Case{0x05, 0}}) {
    dev_.log().clear();
    EXPECT_EQ(maint_in(un_, c.sa, c.second, 0, 0, 32, dest.data()), EINVAL);
    EXPECT_TRUE(sent_cdbs().empty());
  }
  EXPECT_EQ(maint_in(un_, 0x19, 0, 0, 0, 32, nullptr), EINVAL);
}

// --- REPORT DENSITY SUPPORT and READ BLOCK LIMITS ---

TEST_F(InfoBuilderTest, ReportDensityStoresWholeDescriptorsThatFitTheRecord) {
  struct Case {
    const char* name;
    uint16_t length;  // bytes 0-1
    int descriptors;  // sent
    int count;
  };
  // The length counts what follows bytes 0-1: two more header bytes and 52 per descriptor, so two
  // descriptors give 106. The count is the smallest of what the length allows, the whole
  // descriptors that arrived, and the 4 the record holds. A length below 2 must count as none, not
  // wrap round.
  const Case cases[] = {
      {"two", 2 + 2 * 52, 2, 2},
      {"four", 2 + 4 * 52, 4, 4},
      {"six", 2 + 6 * 52, 6, 4},
      {"length below 2", 1, 2, 0},
      {"length says three, two arrive", 2 + 3 * 52, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = {uint8_t(c.length >> 8), uint8_t(c.length), 0, 0};
    for (int d = 0; d < c.descriptors; ++d) {
      const Bytes desc = counting(52, uint8_t(d * 52));
      reply.insert(reply.end(), desc.begin(), desc.end());
    }
    dev_.replies[0x44] = reply;
    dev_.log().clear();
    // The record alone on the heap: a copy past it shows.
    auto rec = std::make_unique<report_density_support_t>();
    std::memset(rec.get(), PATTERN, sizeof *rec);
    rec->media = 1;

    ASSERT_EQ(report_density(un_, rec.get()), 0);
    // The media flag becomes bit 0 of byte 1, and 212 is the 4-byte header plus 4 descriptors of
    // 52 bytes.
    EXPECT_EQ(only_cdb(), (Bytes{0x44, uint8_t(L5 | 1), 0, 0, 0, 0, 0, 0, 212, 0}));
    EXPECT_EQ(rec->count, c.count);
    const size_t n = size_t(c.count) * 52;
    EXPECT_EQ(0, std::memcmp(rec->desc, reply.data() + 4, n));
    // Unlike the unit's own areas, the caller's record is not cleared behind the stored
    // descriptors.
    EXPECT_TRUE(all_are(&rec->desc[0][0] + n, sizeof rec->desc - n, PATTERN));
  }
  EXPECT_EQ(report_density(un_, nullptr), EINVAL);
}

TEST_F(InfoBuilderTest, ReadBlockLimits) {
  dev_.replies[0x05] = {0x00, 0x7F, 0xFF, 0xFF, 0x00, 0x01};
  ASSERT_EQ(read_block_limits(un_, POST_SNS), 0);
  EXPECT_EQ(only_cdb(), (Bytes{0x05, L5, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(un_->blk_limits, un_->blk_limits + 6),
            (Bytes{0x00, 0x7F, 0xFF, 0xFF, 0x00, 0x01}));
  // Half a reply: the last three bytes must become zero, not keep the 00 01 of the reply before.
  dev_.replies[0x05] = {0x00, 0x01, 0x00};
  ASSERT_EQ(read_block_limits(un_, POST_SNS), 0);
  EXPECT_EQ(Bytes(un_->blk_limits, un_->blk_limits + 6), (Bytes{0x00, 0x01, 0x00, 0, 0, 0}));
  fail_next(0x05);
  EXPECT_NE(read_block_limits(un_, POST_SNS), 0);
  // A failed command leaves zeros, so older limits cannot be mistaken for current ones.
  EXPECT_EQ(Bytes(un_->blk_limits, un_->blk_limits + 6), Bytes(6, 0));
}

// --- the hook block ---

TEST_F(InfoBuilderTest, HookBlockScopeOfEachBuilder) {
  struct Case {
    const char* name;
    std::function<int(unit*)> call;
    bool tape_only;
  };
  const uint8_t msg[8] = {};
  const Case cases[] = {
      {"request_sense", [](unit* u) { return request_sense(u, 0); }, true},
      {"inquiry", [](unit* u) { return inquiry(u, -1, POST_SNS); }, true},
      {"log_sense", [](unit* u) { return log_sense(u, 0, 0x0C, 0, 0, 0, POST_SNS); }, true},
      {"send_diag", [](unit* u) { return send_diag(u, 0, 0x160); }, true},
      {"read_block_limits", [](unit* u) { return read_block_limits(u, POST_SNS); }, false},
      {"display_msg", [&](unit* u) { return display_msg(u, 0, msg, msg); }, false},
      {"report_density",
       [](unit* u) {
         report_density_support_t r{};
         return report_density(u, &r);
       },
       false},
      {"maint_in refused", [](unit* u) { return maint_in(u, 0x1D, 0, 0, 0, 0, nullptr); }, false},
  };
  // The drive asks for CHANGE DEFINITION while the builder's own command runs.
  bool raise = false;
  dev_.on_command = [&](const emul::Command&) {
    if (raise) un_->chgdef_pending = 1;
    // Raised once per call; otherwise the hook's own CHANGE DEFINITION would raise the request
    // again.
    raise = false;
  };
  for (const Case& c : cases) {
    for (uint8_t is_tape : {1, 0}) {
      SCOPED_TRACE(testing::Message() << c.name << " is_tape " << int(is_tape));
      un_->is_tape = is_tape;
      raise = true;
      if (std::string(c.name) == "maint_in refused") un_->chgdef_pending = 1;  // nothing is sent
      dev_.log().clear();
      c.call(un_);
      const auto log = sent_cdbs();
      // CHANGE DEFINITION (0x40) as the last command in the log is the sign that the hook block
      // ran.
      const bool hook_ran = !log.empty() && log.back().opcode() == 0x40;
      EXPECT_EQ(hook_ran, is_tape == 1 || !c.tape_only);
      // Where the hook block is skipped the request is still standing, and it would leak into the
      // next round.
      un_->chgdef_pending = 0;
    }
  }
}

// --- traces ---

TEST_F(InfoBuilderTest, TracesAndDumpsStayWithinWhatArrived) {
  plat::ScopedCapture capture;
  un_->trc[CL_BASE] = 12;
  un_->trc[CL_IOCTL] = 8;
  un_->trc[CL_2ND] = 3;
  un_->trc[CL_LGSNS] = 1;
  un_->model_code = 43;
  un_->post_sim.working = 2;
  std::snprintf(un_->sn_labels[3], sizeof un_->sn_labels[3], "KVX S/N 1013 SIM/MIM DATA:");
  // Only 40 bytes arrive while the header claims 0x4000. The trace reports 16384 + 4 = 16388 as
  // the drive stated it, beside the 1024 bytes asked for.
  Bytes page = counting(40);
  page[0] = 0x31, page[2] = 0x40, page[3] = 0x00;  // says 16K
  dev_.replies[0x4D] = page;
  ASSERT_EQ(log_sense(un_, 0, 0x31, 0, 0, 0, POST_SNS), 0);
  // The stated length is 0x7FFF = 32767, but only the 4 header bytes arrive, so no descriptor is
  // counted.
  Bytes density = {0x7F, 0xFF, 0, 0};  // says 32K
  dev_.replies[0x44] = density;
  report_density_support_t rec{};
  ASSERT_EQ(report_density(un_, &rec), 0);
  EXPECT_EQ(rec.count, 0);
  ASSERT_EQ(inquiry(un_, 0x80, POST_SNS), 0);
  ASSERT_EQ(request_sense(un_, 0), 0);

  for (const char* line :
       {"log_sense: log_data_len 16388 length 1024", "KVX S/N 1013 SIM/MIM DATA:",
        "RAW LOG PAGE DATA:", "rpt_dens: report length 32767, density descriptors 0",
        "INQUIRY PAGE DATA :", "inquiry: enter (Page 0x80)",
        "req_sense: unit->scsi_data.cmd_bufp 0x0,  unit->scsi_data.cmd_pktp 0x0 ... "}) {
    EXPECT_TRUE(capture.sink().contains(line)) << line;
  }
}

// --- against the emulated tape drive ---

class InfoOnTapeDriveTest : public drvtest::BenchUnitTest {
 protected:
  InfoOnTapeDriveTest() : BenchUnitTest(INSTANCE) {}
};

TEST_F(InfoOnTapeDriveTest, IdentificationLimitsAndDensities) {
  ASSERT_EQ(inquiry(un_, 0x80, POST_SNS), 0);
  EXPECT_EQ(un_->vpd_page, 0x80);
  // Byte 3 is the page length; the serial number starts at byte 4 and must begin with the expected
  // digits.
  const uint8_t n = un_->vpd_data[3];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(un_->vpd_data) + 4, n).find("1013000123"),
            0u);

  ASSERT_EQ(read_block_limits(un_, POST_SNS), 0);
  // Bytes 1 to 3 hold the largest block length and bytes 4 and 5 the smallest.
  EXPECT_EQ(get_be(un_->blk_limits, 1, 3), 0xFFFFFFu);
  EXPECT_EQ(get_be(un_->blk_limits, 4, 2), 1u);

  // Every density the drive knows (more than the record holds), then those
  // of the loaded cartridge.
  report_density_support_t all{};
  ASSERT_EQ(report_density(un_, &all), 0);
  // The drive may know more densities than the record holds, so the count stops at 4.
  EXPECT_EQ(all.count, std::min<size_t>(4, emul::TapeOptions{}.densities.size()));
  EXPECT_EQ(all.desc[0][0], emul::TapeOptions{}.densities[0].primary);
  report_density_support_t media{};
  media.media = 1;
  ASSERT_EQ(report_density(un_, &media), 0);
  EXPECT_GE(media.count, 1);
  EXPECT_LE(media.count, all.count);
}

TEST_F(InfoOnTapeDriveTest, LogPagesOfTheDrive) {
  std::memset(un_->log_data, PATTERN, sizeof un_->log_data);
  ASSERT_EQ(log_sense(un_, 0, 0x2E, 0, 0, 0, POST_SNS), 0);  // tape alerts
  // The low six bits are the page code; the mask drops the two bits above it.
  EXPECT_EQ(un_->log_data[0] & 0x3F, 0x2E);
  const size_t n = get_be(un_->log_data, 2, 2) + 4;
  // Has to stop the test: with a larger n, the size passed to all_are below would wrap round.
  ASSERT_LE(n, sizeof un_->log_data);
  EXPECT_TRUE(all_are(un_->log_data + n, sizeof un_->log_data - n, 0));

  un_->model_code = 43;
  ASSERT_EQ(log_sense(un_, 1, 0x31, 0, 0, 0, POST_SNS), 0);
  EXPECT_EQ(un_->page31_valid, 1);
  EXPECT_EQ(un_->page31_copy[0] & 0x3F, 0x31);
}

}  // namespace
