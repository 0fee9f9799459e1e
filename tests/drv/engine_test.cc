// The transport and completion loop against the emulated drive: the decode
// of every packet reason and status, the retry budgets and their pauses on
// the virtual clock, the secondary REQUEST SENSE and SIM log page, the
// statistics, the path-switch decision and malformed adapter replies.
#include "src/engine/engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emul/faults.h"
#include "platform/ddi/ddi_host.h"
#include "src/engine/command.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/registry.h"
#include "src/engine/secondary.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/fixtures.h"

namespace {

using drvtest::CommandResult;
using drvtest::CommandDesc;
namespace cdb = labkit::cdb;
using drvtest::run_command;

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr uint32_t BLOCK = 512;

int64_t ms(int64_t ns) { return ns / NS_PER_MS; }

class EngineTest : public drvtest::DriveUnitTest {
 protected:
  void SetUp() override {
    DriveUnitTest::SetUp();
    kov_ticks_init();
    un_->retry_delay = static_cast<int64_t>(ONE_QUARTER_SEC);
    for (int64_t& t : un_->timeouts) t = 900;

    io_ks_ = kstat_create("Mirvane", 0, "", "tape", KSTAT_TYPE_IO, 1, KSTAT_FLAG_PERSISTENT);
    err_ks_ = kstat_create("Mirvaneerr", 0, "Mirvane0,err", "device_error", KSTAT_TYPE_NAMED, 7,
                           KSTAT_FLAG_PERSISTENT);
    ASSERT_NE(io_ks_, nullptr);
    ASSERT_NE(err_ks_, nullptr);
    const char* names[] = {"Soft Errors", "Hard Errors", "Transport Errors", "Vendor",
                           "Product",     "Revision",    "Serial No"};
    for (int i = 0; i < 7; i++)
      kstat_named_init(&KSTAT_NAMED_PTR(err_ks_)[i], names[i],
                       i < 3 ? KSTAT_DATA_UINT32 : KSTAT_DATA_CHAR);
    un_->io_kstat = io_ks_;
    un_->err_kstat = err_ks_;
  }
  void TearDown() override {
    conf_flag = conf_flag_;
    drive_.drive().faults().clear();
    kstat_delete(io_ks_);
    kstat_delete(err_ks_);
    DriveUnitTest::TearDown();
  }

  // Replaces the drive's fault script with these rules.
  void script(const std::vector<const char*>& lines) {
    emul::FaultScript& faults = drive_.drive().faults();
    faults.clear();
    for (const char* line : lines) {
      std::optional<emul::FaultRule> rule;
      std::string error;
      ASSERT_TRUE(emul::parse_fault_line(line, &rule, &error)) << line << ": " << error;
      if (rule) faults.add(*rule);
    }
  }

  // A unit that may switch paths: two paths, failover on, position known.
  void allow_failover() {
    un_->dpf = 1;
    un_->failover_enabled = 1;
    un_->number_paths = 2;
    un_->poscnt_valid = 1;
  }

  // One variable block on the tape, the tape rewound.
  void put_block() {
    std::vector<uint8_t> data(BLOCK, 0xA5);
    ASSERT_EQ(run(CommandDesc{cdb::write6(BLOCK), B_WRITE, BLOCK, data.data()}), 0);
    ASSERT_EQ(run(CommandDesc{cdb::rewind()}), 0);
  }

  // A command in a builder's calling order; a READ or WRITE enters the
  // wait queue first, as the strategy routine does.
  int run(const CommandDesc& c) {
    if (c.cdb[0] == 0x08 || c.cdb[0] == 0x0A) kstat_waitq_enter(KSTAT_IO_PTR(io_ks_));
    last_ = run_command(un_.get(), c);
    return last_.rc;
  }
  CommandDesc spec_for(uint8_t op, int snsmode = POST_SNS) {
    switch (op) {
      case 0x08:
        return CommandDesc{cdb::read6(BLOCK), B_READ, BLOCK, nullptr, snsmode};
      case 0x0A:
        return CommandDesc{cdb::write6(BLOCK), B_WRITE, BLOCK, out_.data(), snsmode};
      default:
        return CommandDesc{cdb::make(op, 6), B_READ, 0, nullptr, snsmode};
    }
  }

  size_t cdbs() { return drive_.drive().log().entries().size(); }
  std::vector<uint8_t> opcodes() {
    std::vector<uint8_t> ops;
    for (const emul::CdbLogEntry& e : drive_.drive().log().entries()) ops.push_back(e.opcode());
    return ops;
  }
  kstat_io_t& io() { return *KSTAT_IO_PTR(io_ks_); }
  uint32_t counter(int i) { return KSTAT_NAMED_PTR(err_ks_)[i].value.ui32; }
  uint32_t transport_errors() { return counter(2); }

  std::vector<uint8_t> out_ = std::vector<uint8_t>(BLOCK, 0x3C);
  kstat_t* io_ks_ = nullptr;
  kstat_t* err_ks_ = nullptr;
  CommandResult last_;
  const int conf_flag_ = conf_flag;
};

// ---------------------------------------------------------------------------
// The decode table
// ---------------------------------------------------------------------------

struct DecodeCase {
  const char* fault;  // rule of the drive's fault script ("" none)
  uint8_t op;         // TEST UNIT READY, READ or WRITE (one 512-byte block)
  int snsmode;
  int rc;
  size_t attempts;    // CDBs the drive received
  uint32_t transport_errors;
  uint8_t do_failover;  // the decode asked for a path switch (which then ran)
  uint32_t last_reason;
  uint32_t last_status;
  uint32_t reads, writes;
};

// clang-format off
const DecodeCase kDecodeCases[] = {
    // fault           op    snsmode    rc          n  TE sw rsn sts   r  w
    {"",               0x00, POST_SNS,  0,          1, 0, 0,  0, 0x00, 0, 0},
    {"",               0x0A, POST_SNS,  0,          1, 0, 0,  0, 0x00, 0, 1},
    {"",               0x08, POST_SNS,  0,          1, 0, 0,  0, 0x00, 1, 0},
    {"status=0x08",    0x00, POST_SNS,  0,          2, 0, 0,  0, 0x00, 0, 0},
    {"status=0x08",    0x0A, POST_SNS,  0,          2, 0, 0,  0, 0x00, 0, 1},
    {"status=0x18",    0x00, POST_SNS,  EBUSY,      1, 1, 0,  0, 0x18, 0, 0},
    {"status=0x18",    0x08, NOCHK_SNS, EBUSY,      1, 1, 0,  0, 0x18, 0, 0},
    {"status=0x28",    0x00, POST_SNS,  EIO,        1, 0, 0,  0, 0x28, 0, 0},
    {"status=0x22",    0x0A, POST_SNS,  EIO,        1, 0, 0,  0, 0x22, 0, 0},
    {"sense=3/11/00",  0x00, NOCHK_SNS, 0,          1, 0, 0,  0, 0x00, 0, 0},
    {"reason=1",       0x00, POST_SNS,  EIO,        1, 1, 1,  1, 0x00, 0, 0},
    {"reason=2",       0x0A, POST_SNS,  EIO,        1, 1, 1,  2, 0x00, 0, 0},
    {"reason=3",       0x08, POST_SNS,  EIO,        1, 1, 1,  3, 0x00, 0, 0},
    {"reason=4",       0x00, POST_SNS,  ECONNRESET, 1, 1, 1,  4, 0x00, 0, 0},
    {"reason=5",       0x00, NOCHK_SNS, EIO,        1, 1, 1,  5, 0x00, 0, 0},
    {"timeout",        0x00, POST_SNS,  ETIMEDOUT,  1, 1, 1,  6, 0x00, 0, 0},
    {"reason=7",       0x00, POST_SNS,  0,          2, 0, 0,  0, 0x00, 0, 0},
    {"reason=8",       0x08, POST_SNS,  0,          2, 0, 0,  0, 0x00, 1, 0},
    {"reason=9",       0x0A, POST_SNS,  0,          2, 0, 0,  0, 0x00, 0, 1},
    {"reason=10",      0x00, POST_SNS,  EPROTO,     1, 1, 1, 10, 0x00, 0, 0},
    {"reason=24",      0x0A, POST_SNS,  EIO,        1, 1, 1, 24, 0x00, 0, 0},
    {"drop",           0x00, POST_SNS,  EIO,        1, 1, 1,  1, 0x00, 0, 0},
    {"reason=3 after", 0x0A, POST_SNS,  EIO,        1, 1, 1,  3, 0x00, 0, 0},
};
// clang-format on

TEST_F(EngineTest, EveryReasonAndStatusDecodesToItsRow) {
  allow_failover();
  un_->trc[CL_FAILOVER] = 3;
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string("fault '") + c.fault + "' op " + std::to_string(c.op) + " snsmode " +
                 std::to_string(c.snsmode));
    script({});
    if (c.op == 0x08) put_block();
    drive_.drive().log().clear();
    drive_.drive().faults().clear();
    script({c.fault});
    io() = kstat_io_t{};
    const uint32_t te0 = transport_errors();
    un_->last_pkt_reason = un_->last_status = 99;

    plat::ScopedCapture cap;
    EXPECT_EQ(run(spec_for(c.op, c.snsmode)), c.rc);
    EXPECT_EQ(cdbs(), c.attempts);
    EXPECT_EQ(transport_errors() - te0, c.transport_errors);
    // The unit has no other path that works: the switch the decode asks
    // for runs, takes the request and gives up.
    EXPECT_EQ(cap.sink().contains("change_path: Failed to change path!\n"), c.do_failover != 0);
    EXPECT_EQ(un_->do_failover, 0);
    EXPECT_EQ(un_->last_pkt_reason, c.last_reason);
    EXPECT_EQ(un_->last_status, c.last_status);
    EXPECT_EQ(un_->cur_cmd, c.op);
    if (c.snsmode == NOCHK_SNS) {
      EXPECT_EQ(un_->curr_sns_bytes, 0u);  // no sense taken
    }
    EXPECT_EQ(io().reads, c.reads);
    EXPECT_EQ(io().writes, c.writes);
    EXPECT_EQ(io().nread, uint64_t{c.reads} * BLOCK);
    EXPECT_EQ(io().nwritten, uint64_t{c.writes} * BLOCK);
    // The request left both queues, whatever the outcome.
    EXPECT_EQ(io().wcnt, 0u);
    EXPECT_EQ(io().rcnt, 0u);
  }
}

TEST_F(EngineTest, TransportErrorsAreCountedOnTapeUnitsOnly) {
  for (uint8_t is_tape : {1, 0}) {
    SCOPED_TRACE(int(is_tape));
    un_->is_tape = is_tape;
    script({"reason=3"});
    const uint32_t te0 = transport_errors();
    EXPECT_EQ(run(spec_for(0x00)), EIO);
    EXPECT_EQ(transport_errors() - te0, is_tape);
  }
}

TEST_F(EngineTest, UnknownReasonIsWarnedWithItsNames) {
  script({"reason=10"});
  plat::ScopedCapture cap;
  EXPECT_EQ(run(spec_for(0x00)), EPROTO);
  EXPECT_TRUE(cap.sink().contains("io_start: SCSI pkt completion err, reason 10 ("));
}

// The trace lines of one attempt and of the end, as an operator reads them.
TEST_F(EngineTest, TraceLinesOfAnAttempt) {
  un_->trc[CL_IOSTART] = 10;
  un_->trc[CL_RDTRC] = 4;
  un_->trc[CL_BASE] = 6;
  script({"status=0x28"});
  plat::ScopedCapture cap;
  const unsigned long long seq = cmd_seq + 1;
  EXPECT_EQ(run(spec_for(0x00)), EIO);
  char want[5][160];
  std::snprintf(want[0], sizeof want[0],
                "io_start: %5llx . Pkt issued, cmd 0x0(test unit ready), to 900, rt 302\n", seq);
  std::snprintf(want[1], sizeof want[1],
                "io_start: %5llx . Pkt return, cmd 0x0(test unit ready), rsn 0x0, stat 0x28\n", seq);
  std::snprintf(want[2], sizeof want[2],
                "io_start: %5llx D   900 302   0      0      0      0      0 17x  0x (test unit "
                "ready)\n",
                seq);
  std::snprintf(want[3], sizeof want[3], "io_start: %5llx E rc 5 rsn/sts 0/28 (cmplt/%s)\n", seq,
                scsi_sname(0x28));
  std::snprintf(want[4], sizeof want[4],
                "io_start: cmd 0x0(test unit ready), rsn 0x0(cmplt), stat 0x28(%s), rc 5",
                scsi_sname(0x28));
  for (const char* w : want) EXPECT_TRUE(cap.sink().contains(w)) << w;
}

TEST_F(EngineTest, GoodWriteClearsTheFilemarkCount) {
  un_->wfm_count = 3;
  EXPECT_EQ(run(spec_for(0x00)), 0);
  EXPECT_EQ(un_->wfm_count, 3);
  EXPECT_EQ(run(spec_for(0x0A)), 0);
  EXPECT_EQ(un_->wfm_count, 0);
}

// A refused transport is not waited for; it asks for a path switch only on
// a unit that may switch.
TEST_F(EngineTest, RefusedTransport) {
  struct Case {
    bool failover;
    uint8_t do_failover;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.failover);
    un_->dpf = c.failover;
    un_->failover_enabled = c.failover;
    un_->number_paths = c.failover ? 2 : 1;
    un_->poscnt_valid = 1;
    un_->trc[CL_FAILOVER] = 3;
    scsi_data& sd = un_->scsi_data;
    ASSERT_EQ(create_cmd(un_.get(), 0, &sd.cmd_bufp, &sd.cmd_pktp, 0x0A, 6, B_WRITE, BLOCK), 0);
    sd.cmd_pktp->pkt_address.a_hba_tran = nullptr;  // no adapter takes it
    kstat_waitq_enter(&io());
    const uint32_t te0 = transport_errors();
    const int64_t t0 = clock_->now_ns();
    {
      plat::ScopedCapture cap;
      EXPECT_EQ(io_start(un_.get(), sd.cmd_pktp, POST_SNS), EIO);
      EXPECT_TRUE(cap.sink().contains("io_start: scsi_xport failure 0xfffffffe for write(0xa) cmd\n"));
      // The switch it asked for ran (and found no other working path).
      EXPECT_EQ(cap.sink().contains("change_path: Failed to change path!\n"), c.do_failover != 0);
    }
    EXPECT_EQ(clock_->now_ns(), t0);
    EXPECT_EQ(transport_errors() - te0, 1u);
    EXPECT_EQ(un_->do_failover, 0);
    EXPECT_EQ(io().wcnt, 0u);
    EXPECT_EQ(io().rcnt, 0u);
    EXPECT_TRUE(drive_.drive().log().entries().empty());
    destroy_cmd(un_.get(), &sd.cmd_bufp, &sd.cmd_pktp);
  }
}

// ---------------------------------------------------------------------------
// Budgets and pauses
// ---------------------------------------------------------------------------

struct BudgetCase {
  const char* name;
  std::vector<const char*> faults;
  uint32_t max_busy, max_drv, max_smc;  // working settings (0: the property default)
  bool changer_node;
  int rc;
  size_t attempts;
  int64_t pause_ms;  // virtual time the command took
};

// Pauses: ONE_TENTH_SEC after BUSY, retry_delay (a quarter second) after
// any other retry, and ONE_TWENTIETH_SEC before waiting for every hundredth
// retry and the last one.
const BudgetCase kBudgetCases[] = {
    {"busy forever", {"status=8 times=0"}, 0, 0, 0, false, EBUSY, 3003, 300'200 + 31 * 50},
    {"busy forever, budget 5", {"status=8 times=0"}, 5, 0, 0, false, EBUSY, 6, 500 + 50},
    {"overrun forever", {"reason=7 times=0"}, 0, 0, 0, false, EPROTO, 303, 302 * 250 + 4 * 50},
    {"overrun forever, budget 3", {"reason=7 times=0"}, 0, 3, 0, false, EPROTO, 4, 750 + 50},
    {"overrun forever, changer node", {"reason=7 times=0"}, 0, 0, 0, true, EPROTO, 153,
     152 * 250 + 2 * 50},
    {"overrun forever, changer node, budget 2", {"reason=7 times=0"}, 0, 0, 2, true, EPROTO, 3,
     500 + 50},
    {"changer budget on a tape node", {"reason=7 times=0"}, 0, 3, 2, false, EPROTO, 4, 750 + 50},
    {"busy does not use the normal budget",
     {"status=8 times=3", "reason=7 times=0"}, 0, 3, 0, false, EPROTO, 7, 300 + 750 + 100},
    {"busy then good", {"status=8 times=2"}, 0, 0, 0, false, 0, 3, 200},
    // A retryable sense: the analysis lowers the budget before the loop
    // looks at it, so each attempt is one the budget expected.
    {"not ready, becoming ready", {"sense=2/04/01 times=2"}, 0, 0, 0, false, 0, 3, 2 * 250},
    {"not ready forever", {"sense=2/04/01 times=0"}, 0, 0, 0, false, EIO, 302, 301 * 250},
    {"not ready forever, changer node", {"sense=2/04/01 times=0"}, 0, 0, 0, true, EIO, 152,
     151 * 250},
    {"busy while becoming ready", {"sense=2/04/01 times=1", "status=8 times=2"}, 0, 0, 0, false, 0,
     4, 250 + 200},
};

TEST_F(EngineTest, RetriesStayWithinTheirBudgets) {
  for (const BudgetCase& c : kBudgetCases) {
    SCOPED_TRACE(c.name);
    script(c.faults);
    drive_.drive().log().clear();
    un_->max_busy_retry.working = c.max_busy;
    un_->max_drv_retry.working = c.max_drv;
    un_->max_smc_retry.working = c.max_smc;
    un_->devno = makedevice(1, kov_base_minor(0) | (c.changer_node ? MINOR_CHANGER : 0));
    const int64_t t0 = clock_->now_ns();
    EXPECT_EQ(run(spec_for(0x00)), c.rc);
    EXPECT_EQ(cdbs(), c.attempts);
    EXPECT_EQ(ms(clock_->now_ns() - t0), c.pause_ms);
  }
}

// ---------------------------------------------------------------------------
// Secondary commands
// ---------------------------------------------------------------------------

// A command run by hand through create_cmd and io_start, so that the
// descriptor can be looked at before its teardown.
struct InFlight {
  buf* bp;
  scsi_pkt* pkt;
  int rc;
};

class NoArqTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    drive_.adapter().configure_cap("auto-rqsense", 0, true);
    un_->arq = 0;
  }

  // MODE SENSE(6) of every page, 255 bytes.
  InFlight mode_sense() {
    scsi_data& sd = un_->scsi_data;
    sd.cmd = 0x1A;
    sd.cdblen = 6;
    sd.bflags = B_READ;
    sd.datalen = 255;
    sd.snsmode = POST_SNS;
    std::memset(cdb_area_, 0, sizeof cdb_area_);
    const uint8_t cdb[6] = {0x1A, 0x00, 0x3F, 0x00, 0xFF, 0x00};
    std::memcpy(cdb_area_, cdb, sizeof cdb);
    cdb_area_[100] = 0x5E;  // a mark far into the area
    InFlight f{};
    f.rc = create_cmd(un_.get(), 0, &sd.cmd_bufp, &sd.cmd_pktp, 0x1A, 6, B_READ, 255);
    if (f.rc != 0) return f;
    std::memcpy(sd.cmd_pktp->pkt_cdbp, cdb, sizeof cdb);
    f.bp = sd.cmd_bufp;
    f.pkt = sd.cmd_pktp;
    f.rc = io_start(un_.get(), f.pkt, POST_SNS);
    return f;
  }
};

TEST_F(NoArqTest, RequestSenseFetchesTheSenseAndLeavesTheCommandIntact) {
  script({"op=0x1a sense=5/24/00"});
  drive_.drive().log().clear();
  const InFlight f = mode_sense();
  EXPECT_EQ(f.rc, EINVAL);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x1A, 0x03}));
  // The sense the REQUEST SENSE fetched is the unit's.
  EXPECT_GE(un_->curr_sns_bytes, 14u);
  EXPECT_EQ(un_->sense_data[2] & 0x0F, 0x05);
  EXPECT_EQ(un_->sense_data[12], 0x24);
  // The MODE SENSE still owns the descriptor.
  const scsi_data& sd = un_->scsi_data;
  EXPECT_EQ(sd.cmd_bufp, f.bp);
  EXPECT_EQ(sd.cmd_pktp, f.pkt);
  EXPECT_EQ(sd.cmd, 0x1A);
  EXPECT_EQ(sd.datalen, 255u);
  EXPECT_EQ(sd.snsmode, POST_SNS);
  EXPECT_EQ(cdb_area_[0], 0x1A);
  EXPECT_EQ(cdb_area_[2], 0x3F);
  EXPECT_EQ(cdb_area_[4], 0xFF);
  EXPECT_EQ(cdb_area_[100], 0x5E);
  EXPECT_EQ(f.pkt->pkt_cdbp[0], 0x1A);
  EXPECT_EQ(un_->cur_cmd, 0x1A);
  EXPECT_EQ(un_->rqsns_2nd_busy, 0);
  destroy_cmd(un_.get(), &un_->scsi_data.cmd_bufp, &un_->scsi_data.cmd_pktp);
}

// The secondary REQUEST SENSE with every trace class at its highest level:
// a retryable sense fetched twice, then the command succeeds.
TEST_F(NoArqTest, RequestSenseWithEveryTraceClassRaised) {
  for (int8_t& level : un_->trc) level = 20;
  plat::ScopedCapture cap;
  script({"op=0 sense=2/04/01 times=2"});
  drive_.drive().log().clear();
  EXPECT_EQ(run(spec_for(0x00)), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x00, 0x03, 0x00, 0x03, 0x00}));
}

TEST_F(NoArqTest, SenseThatCannotBeFetchedFailsTheCommand) {
  struct Case {
    const char* name;
    const char* request_sense_fault;  // "" none
    int rqsns_busy;                   // the REQUEST SENSE slot is taken
    std::vector<uint8_t> opcodes;
    const char* message;
  };
  const Case cases[] = {
      {"request sense fails", "op=3 reason=3", 0, {0x1A, 0x03},
       "io_start: 2nd request_sense failed!  Breaking...\n"},
      {"request sense in use", "", 1, {0x1A}, "io_start: Persistent request sense error.\n"},
  };
  un_->trc[CL_2ND] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script({"op=0x1a sense=5/24/00", c.request_sense_fault});
    drive_.drive().log().clear();
    un_->rqsns_2nd_busy = c.rqsns_busy;
    plat::ScopedCapture cap;
    const InFlight f = mode_sense();
    EXPECT_EQ(f.rc, EIO);
    EXPECT_EQ(opcodes(), c.opcodes);
    EXPECT_TRUE(cap.sink().contains(c.message));
    EXPECT_EQ(un_->rqsns_2nd_busy, c.rqsns_busy);
    EXPECT_EQ(un_->scsi_data.cmd_pktp, f.pkt);
    destroy_cmd(un_.get(), &un_->scsi_data.cmd_bufp, &un_->scsi_data.cmd_pktp);
  }
}

// A REQUEST SENSE that itself ends in CHECK CONDITION is not analysed.
TEST_F(EngineTest, RequestSenseEndingInCheckConditionIsEio) {
  script({"op=3 sense=5/24/00"});
  EXPECT_EQ(run(CommandDesc{cdb::request_sense(false, 128), B_READ, 128}), EIO);
  EXPECT_EQ(cdbs(), 1u);
  EXPECT_EQ(un_->curr_sns_bytes, 0u);
}

TEST_F(EngineTest, SimLogPageIsReadWhenTheDriveAnnouncesIt) {
  struct Case {
    const char* name;
    uint8_t model;
    uint8_t sim_avail, post_sim, no_recovery;
    int lgsns_busy;
    const char* fault;  // "" none
    bool read;          // LOG SENSE of page 0x31 sent
    uint8_t sim_avail_after;
    const char* message;  // "" none
  };
  // clang-format off
  const Case cases[] = {
      {"announced",          43, 1, 3, 0, 0, "",              true,  0, ""},
      {"posting level 4",    20, 1, 4, 0, 0, "",              true,  0, ""},
      {"posting level 2",    43, 1, 2, 0, 0, "",              false, 1, ""},
      {"not announced",      43, 0, 3, 0, 0, "",              false, 0, ""},
      {"not an enterprise",  31, 1, 3, 0, 0, "",              false, 1, ""},
      {"without recovery",   43, 1, 3, 1, 0, "",              false, 1, ""},
      {"log sense fails",    43, 1, 3, 0, 0, "op=0x4d reason=3", true, 1,
       "io_start: Secondary log sense failure.\n"},
      {"log sense in use",   43, 1, 3, 0, 1, "",              false, 1,
       "io_start: Persistent log sense error.\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    un_->model_code = c.model;
    un_->sim_avail = c.sim_avail;
    un_->post_sim.working = c.post_sim;
    un_->no_recovery = c.no_recovery;
    un_->lgsns_2nd_busy = c.lgsns_busy;
    script({c.fault});
    drive_.drive().log().clear();
    plat::ScopedCapture cap;
    // READ BLOCK LIMITS asked for 64 bytes gets 6: its residual is 58.
    EXPECT_EQ(run(CommandDesc{cdb::read_block_limits(), B_READ, 64, nullptr, POST_SNS}), 0);
    EXPECT_EQ(un_->resid, 58);
    EXPECT_EQ(un_->cur_cmd, 0x05);
    EXPECT_EQ(last_.data.size(), 64u);
    const auto log = drive_.drive().log().entries();
    ASSERT_EQ(log.size(), c.read ? 2u : 1u);
    EXPECT_EQ(log[0].opcode(), 0x05);
    if (c.read) {
      EXPECT_EQ(log[1].opcode(), 0x4D);
      EXPECT_EQ(log[1].cdb[2], 0x40 | 0x31);
    }
    EXPECT_EQ(un_->sim_avail, c.sim_avail_after);
    EXPECT_EQ(un_->lgsns_2nd_busy, c.lgsns_busy);
    if (*c.message != 0) {
      EXPECT_TRUE(cap.sink().contains(c.message));
    }
  }
  un_->no_recovery = 0;
}

// The SIM log page read between the decode and the path-switch decision is
// a command of its own: it leaves the command in flight its request for a
// switch (and everything else it had), so a path fault on an enterprise
// drive that announced SIM data still leads to the switch.  The drive's
// announcement is the drive-dump detection's to note; here it is noted on
// the unit.
TEST_F(EngineTest, SimLogPageLeavesThePathSwitchPending) {
  allow_failover();
  un_->model_code = 43;
  un_->post_sim.working = 3;
  un_->trc[CL_FAILOVER] = 3;
  for (const bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "SIM data announced" : "no SIM data");
    un_->sim_avail = announced ? 1 : 0;
    script({"op=0 reason=3"});
    drive_.drive().log().clear();
    plat::ScopedCapture cap;
    EXPECT_EQ(run(spec_for(0x00)), EIO);
    EXPECT_EQ(cdbs(), announced ? 2u : 1u) << "the command, then the log page";
    EXPECT_EQ(un_->sim_avail, 0);
    EXPECT_TRUE(cap.sink().contains("change_path: Failed to change path!\n"))
        << "the request for the switch stood";
    EXPECT_EQ(un_->do_failover, 0) << "the switch took it";
    EXPECT_EQ(un_->cur_cmd, 0x00);
  }
}

// The recovery paths of the loop with every trace class at its highest
// level: retries after BUSY, an overrun and a retryable sense, a transport
// error that asks for a path switch, the SIM log page, a filemark met by a
// READ; each with its trace records (run under the sanitizers, a record
// that reads what a recovery step freed shows).  The WRITEs here carry
// their data through the descriptor, as a MODE SELECT or WRITE BUFFER
// does: the SIM log page sent after them takes none of it.
TEST_F(EngineTest, RecoveryPathsWithEveryTraceClassRaised) {
  struct Case {
    const char* name;
    const char* fault;
    uint8_t op;
    int rc;
  };
  const Case cases[] = {
      {"busy twice", "status=8 times=2", 0x00, 0},
      {"overrun twice", "reason=7 times=2", 0x00, 0},
      {"becoming ready twice", "sense=2/04/01 times=2", 0x00, 0},
      {"transport error", "reason=3", 0x0A, EIO},
      {"filemark on a read", "op=0x08 sense=0/00/01 fm info=512", 0x08, 0},
      {"medium error on a write", "op=0x0a sense=3/0c/00", 0x0A, EIO},
  };
  allow_failover();
  un_->model_code = 43;  // an enterprise drive: the SIM log page after each command
  un_->post_sim.working = 3;
  for (int8_t& level : un_->trc) level = 20;
  plat::ScopedCapture cap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script({});
    put_block();
    un_->sim_avail = 1;
    script({c.fault});
    EXPECT_EQ(run(spec_for(c.op)), c.rc);
  }
  EXPECT_TRUE(cap.sink().contains(" E rc ")) << "the end records were written";
}

// Without recovery every command gets one attempt; inside a path switch no
// further switch is decided.  Either way the last attempt's reason and
// status are the unit's.
TEST_F(EngineTest, NoRecoveryAndPathSwitchMakeOneAttempt) {
  struct Case {
    const char* name;
    uint8_t no_recovery, doing_failover;
    const char* fault;
    int rc;
    size_t attempts;
    uint8_t do_failover;
    uint32_t last_reason, last_status;
  };
  const Case cases[] = {
      {"busy without recovery", 1, 0, "status=8 times=0", EBUSY, 1, 0, 0, 0x08},
      {"overrun without recovery", 1, 0, "reason=7 times=0", EPROTO, 1, 0, 7, 0},
      {"transport error inside a switch", 0, 1, "reason=3", EIO, 1, 1, 3, 0},
      {"busy inside a switch", 0, 1, "status=8 times=1", 0, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    un_->no_recovery = c.no_recovery;
    un_->doing_failover = c.doing_failover;
    script({c.fault});
    drive_.drive().log().clear();
    EXPECT_EQ(run(spec_for(0x00)), c.rc);
    EXPECT_EQ(cdbs(), c.attempts);
    EXPECT_EQ(un_->do_failover, c.do_failover);
    EXPECT_EQ(un_->last_pkt_reason, c.last_reason);
    EXPECT_EQ(un_->last_status, c.last_status);
  }
  un_->no_recovery = 0;
  un_->doing_failover = 0;
}

// ---------------------------------------------------------------------------
// The path-switch decision
// ---------------------------------------------------------------------------

struct FailoverCase {
  const char* name;
  uint8_t op;
  uint8_t cpf, dpf, enabled, app_reservation;
  uint32_t paths;
  uint8_t poscnt_valid, close_motion_cmd;
  bool switch_tried;
};

// clang-format off
const FailoverCase kFailoverCases[] = {
    {"all set",                 0x00, 0, 1, 1, 0, 2, 1, 0x00, true},
    {"changer path failover",   0x00, 1, 0, 1, 0, 2, 1, 0x00, true},
    {"feature off",             0x00, 0, 0, 1, 0, 2, 1, 0x00, false},
    {"not enabled",             0x00, 0, 1, 0, 0, 2, 1, 0x00, false},
    {"application reservation", 0x00, 0, 1, 1, 1, 2, 1, 0x00, false},
    {"one path",                0x00, 0, 1, 1, 0, 1, 1, 0x00, false},
    {"read without position",   0x08, 0, 1, 1, 0, 2, 0, 0x00, false},
    {"write without position",  0x0A, 0, 1, 1, 0, 2, 0, 0x00, false},
    {"rewind without position", 0x01, 0, 1, 1, 0, 2, 0, 0x00, false},
    {"read with position",      0x08, 0, 1, 1, 0, 2, 1, 0x00, true},
    {"tur without position",    0x00, 0, 1, 1, 0, 2, 0, 0x00, true},
    {"after an erase",          0x00, 0, 1, 1, 0, 2, 1, 0x19, false},
};
// clang-format on

TEST_F(EngineTest, PathSwitchIsTriedOnlyWhenNothingForbidsIt) {
  un_->trc[CL_FAILOVER] = 3;
  for (const FailoverCase& c : kFailoverCases) {
    SCOPED_TRACE(c.name);
    un_->cpf = c.cpf;
    un_->dpf = c.dpf;
    un_->failover_enabled = c.enabled;
    un_->app_reservation = static_cast<int8_t>(c.app_reservation);
    un_->number_paths = c.paths;
    un_->poscnt_valid = c.poscnt_valid;
    un_->close_motion_cmd = c.close_motion_cmd;
    un_->cur_path = 1;
    un_->scsi_path[1].hba_index = 7;
    un_->scsi_path[0].check = un_->scsi_path[1].check = 1;
    un_->cur_hba_index = 0;
    script({"reason=3"});
    plat::ScopedCapture cap;
    EXPECT_EQ(run(spec_for(c.op)), EIO);
    EXPECT_EQ(cap.sink().contains("change_path: Failed to change path!\n"), c.switch_tried);
    // The switch takes the request, a veto clears it.
    EXPECT_EQ(un_->do_failover, 0);
    EXPECT_EQ(un_->cur_hba_index, c.switch_tried ? 7u : 0u);
    EXPECT_EQ(un_->scsi_path[1].check, c.switch_tried ? 0u : 1u);
  }
}

// ---------------------------------------------------------------------------
// Reservation conflict
// ---------------------------------------------------------------------------

TEST_F(EngineTest, ReservationConflictAsksForTheHolderToBeLogged) {
  struct Case {
    const char* name;
    int configuring;  // conf_flag
    uint32_t log_reserve;
    uint8_t doing_failover;
    int8_t app_reservation, app_preempted;
    uint8_t is_smc;
    uint8_t tape_state;
    uint8_t resconf_pending;
    bool switch_tried;
  };
  const Case cases[] = {
      {"logged", 0, 1, 0, 0, 0, 0, NODE_OPEN, 1, false},
      {"not configured", 0, 0, 0, 0, 0, 0, NODE_OPEN, 0, false},
      {"while configuring", 1, 1, 0, 0, 0, 0, NODE_OPEN, 0, false},
      {"application reservation", 0, 1, 0, 1, 0, 0, NODE_OPEN, 0, false},
      {"preempted while open", 0, 1, 0, 0, 1, 0, NODE_OPEN, 0, false},
      {"preempted while opening", 0, 1, 0, 0, 1, 0, NODE_OPENING, 0, true},
      {"changer", 0, 1, 0, 0, 0, 1, NODE_OPEN, 0, false},
      {"changer preempted while opening", 0, 1, 0, 0, 1, 1, NODE_OPENING, 0, true},
      {"during a path switch", 0, 1, 1, 0, 0, 0, NODE_OPEN, 0, false},
  };
  allow_failover();
  un_->trc[CL_FAILOVER] = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf_flag = c.configuring;
    un_->log_reserve = c.log_reserve;
    un_->doing_failover = c.doing_failover;
    un_->app_reservation = c.app_reservation;
    un_->app_preempted = c.app_preempted;
    un_->is_smc = c.is_smc;
    un_->tape_state = c.tape_state;
    un_->resconf_pending = 0;
    script({"status=0x18"});
    plat::ScopedCapture cap;
    EXPECT_EQ(run(spec_for(0x00)), EBUSY);
    EXPECT_EQ(un_->resconf_pending, c.resconf_pending);
    EXPECT_EQ(cap.sink().contains("change_path: Failed to change path!\n"), c.switch_tried);
  }
}

// ---------------------------------------------------------------------------
// Residuals and malformed replies
// ---------------------------------------------------------------------------

// A command that moved less than asked for: the residual is the packet's,
// or the buffer's with KOV_alt_resid.
TEST_F(EngineTest, GoodCommandKeepsTheResidualOfTheTransfer) {
  const CommandDesc blimits{cdb::read_block_limits(), B_READ, 64, nullptr, POST_SNS};
  ASSERT_EQ(run(blimits), 0);
  EXPECT_EQ(un_->resid, 64 - 6);  // READ BLOCK LIMITS returns six bytes
  EXPECT_EQ(un_->pkt_resid, 0);

  KOV_alt_resid = 1;
  ASSERT_EQ(run(blimits), 0);
  EXPECT_EQ(un_->resid, 0);  // nobody set the buffer's residual
  EXPECT_EQ(un_->pkt_resid, 64 - 6);
}

// An adapter in front of the emulated one that spoils each completed packet
// as a test tells it, before the driver sees it.
class SpoilingAdapter : public scsi_hba_tran {
 public:
  explicit SpoilingAdapter(emul::Adapter& inner) : inner_(inner) { self_ = this; }
  ~SpoilingAdapter() override { self_ = nullptr; }

  std::function<void(scsi_pkt*)> spoil;

  int tran_start(scsi_pkt* pkt) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      comp_[pkt] = pkt->pkt_comp;
    }
    pkt->pkt_comp = &SpoilingAdapter::complete;
    pkt->pkt_address.a_hba_tran = &inner_;
    const int rc = inner_.tran_start(pkt);
    pkt->pkt_address.a_hba_tran = this;
    return rc;
  }
  int tran_getcap(const scsi_address* ap, const std::string& cap, int whom) override {
    return inner_.tran_getcap(ap, cap, whom);
  }
  int tran_setcap(const scsi_address* ap, const std::string& cap, int value, int whom) override {
    return inner_.tran_setcap(ap, cap, value, whom);
  }
  int tran_reset(const scsi_address* ap, int level) override { return inner_.tran_reset(ap, level); }
  const char* tran_driver_name() const override { return inner_.tran_driver_name(); }
  int tran_instance() const override { return inner_.tran_instance(); }

 private:
  static void complete(scsi_pkt* pkt) {
    SpoilingAdapter* self = self_;
    void (*comp)(scsi_pkt*);
    {
      std::lock_guard<std::mutex> g(self->lock_);
      comp = self->comp_[pkt];
      self->comp_.erase(pkt);
    }
    pkt->pkt_comp = comp;
    if (self->spoil) self->spoil(pkt);
    comp(pkt);
  }

  static inline SpoilingAdapter* self_ = nullptr;
  emul::Adapter& inner_;
  std::mutex lock_;
  std::map<scsi_pkt*, void (*)(scsi_pkt*)> comp_;
};

// The unit reaches the drive through a SpoilingAdapter.
class SpoiledReplyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    dev_ = *drive_.device();
    dev_.sd_address.a_hba_tran = &spoiling_;
    un_->devp = &dev_;
  }
  void TearDown() override {
    spoiling_.spoil = nullptr;
    un_->devp = drive_.device();
    EngineTest::TearDown();
  }

  SpoilingAdapter spoiling_{drive_.adapter()};
  scsi_device dev_{};
};

TEST_F(SpoiledReplyTest, MalformedRepliesStayWithinTheirAreas) {
  struct Case {
    const char* name;
    const char* fault;
    std::function<void(scsi_pkt*)> spoil;
    int rc;  // -1: any failure
    int64_t resid;
  };
  const Case cases[] = {
      {"residual above the request", "", [](scsi_pkt* p) { p->pkt_resid = ssize_t{1} << 40; }, 0,
       64},
      {"negative residual", "", [](scsi_pkt* p) { p->pkt_resid = -5; }, 0, 0},
      {"sense residual above the sense area", "sense=3/11/00",
       [](scsi_pkt* p) { reinterpret_cast<scsi_arq_status*>(p->pkt_scbp)->sts_rqpkt_resid = 200; },
       -1, 0},
      {"unknown reason", "", [](scsi_pkt* p) { p->pkt_reason = 200; }, EPROTO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script({c.fault});
    spoiling_.spoil = c.spoil;
    un_->resid = -1;
    const int rc = run(CommandDesc{cdb::read_block_limits(), B_READ, 64, nullptr, POST_SNS});
    if (c.rc < 0) {
      EXPECT_NE(rc, 0);
    } else {
      EXPECT_EQ(rc, c.rc);
    }
    if (c.rc == 0) {
      EXPECT_EQ(un_->resid, c.resid);
    }
    // No sense byte comes from a block that reports none.
    EXPECT_EQ(un_->curr_sns_bytes, 0u);
  }
}

// A packet with a one-byte status area that claims auto request sense: the
// block is not read past the area.
TEST_F(SpoiledReplyTest, ShortStatusAreaWithAutoRequestSenseFails) {
  spoiling_.spoil = [](scsi_pkt* p) {
    p->pkt_scbp[0] = STATUS_CHECK;
    p->pkt_state |= STATE_ARQ_DONE;
  };
  un_->arq = 0;  // the packet gets a status area of one byte
  scsi_data& sd = un_->scsi_data;
  ASSERT_EQ(create_cmd(un_.get(), 0, &sd.cmd_bufp, &sd.cmd_pktp, 0x00, 6, B_READ, 0), 0);
  ASSERT_EQ(sd.cmd_pktp->pkt_scblen, 1);
  un_->arq = 1;
  {
    plat::ScopedCapture cap;
    EXPECT_EQ(io_start(un_.get(), sd.cmd_pktp, POST_SNS), EIO);
    EXPECT_TRUE(cap.sink().contains("io_start: Auto-request sense failed.\n"));
  }
  EXPECT_EQ(un_->curr_sns_bytes, 0u);
  destroy_cmd(un_.get(), &sd.cmd_bufp, &sd.cmd_pktp);
}

// ---------------------------------------------------------------------------
// The save-and-restore scope of secondary commands
// ---------------------------------------------------------------------------

TEST_F(EngineTest, SecondaryScopeRestoresTheCommandInFlight) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    scsi_data& sd = un_->scsi_data;
    sd.cmd = 0x1A;
    sd.datalen = 200;
    std::memset(cdb_area_, 0, sizeof cdb_area_);
    cdb_area_[0] = 0x1A;
    cdb_area_[127] = 0x77;
    un_->cur_cmd = 0x1A;
    un_->resid = 11;
    un_->pkt_resid = 12;
    un_->sense_data[2] = 0x05;
    un_->curr_sns_bytes = 18;
    un_->last_ascq = 0x2400;
    un_->ua_pending = 1;
    un_->chgdef_pending = 0;
    un_->resconf_pending = 0;
    un_->dump_avail = 0;
    {
      SecondaryScope scope(un_.get());
      EXPECT_TRUE(scope.allowed());
      EXPECT_EQ(SecondaryScope::depth(un_.get()), 1);
      if (keep) scope.keep_sense();
      {
        SecondaryScope nested(un_.get());
        EXPECT_FALSE(nested.allowed());
      }
      EXPECT_EQ(SecondaryScope::depth(un_.get()), 1);
      sd.cmd = 0x03;
      sd.datalen = 128;
      std::memset(cdb_area_, 0xEE, sizeof cdb_area_);
      un_->cur_cmd = 0x03;
      un_->resid = 0;
      un_->pkt_resid = 0;
      un_->sense_data[2] = 0x06;
      un_->curr_sns_bytes = 20;
      un_->last_ascq = 0x2900;
      un_->ua_pending = 0;  // a nested entry clears it
      un_->chgdef_pending = 1;
      un_->resconf_pending = 1;
      un_->dump_avail = 1;
    }
    EXPECT_EQ(SecondaryScope::depth(un_.get()), 0);
    EXPECT_EQ(sd.cmd, 0x1A);
    EXPECT_EQ(sd.datalen, 200u);
    EXPECT_EQ(cdb_area_[0], 0x1A);
    EXPECT_EQ(cdb_area_[1], 0x00);
    EXPECT_EQ(cdb_area_[127], 0x77);
    EXPECT_EQ(un_->cur_cmd, 0x1A);
    EXPECT_EQ(un_->resid, 11);
    EXPECT_EQ(un_->pkt_resid, 12);
    EXPECT_EQ(un_->sense_data[2], keep ? 0x06 : 0x05);
    EXPECT_EQ(un_->curr_sns_bytes, keep ? 20u : 18u);
    EXPECT_EQ(un_->last_ascq, keep ? 0x2900u : 0x2400u);
    // Requests raised by either command survive.
    EXPECT_EQ(un_->ua_pending, 1);
    EXPECT_EQ(un_->chgdef_pending, 1);
    EXPECT_EQ(un_->resconf_pending, 1);
    EXPECT_EQ(un_->dump_avail, 1u);
  }
}

}  // namespace
