// The command descriptor: timeout classes, creation, issue and teardown.
#include "src/engine/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ddi/ddi_host.h"
#include "src/engine/engine.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/engine/opcodes.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/fixtures.h"

namespace {

using drvtest::CommandDesc;
namespace cdb = labkit::cdb;
using drvtest::run_command;

// A distinct timeout per class, so that a packet's timeout names its class.
constexpr int64_t class_timeout(int cls) { return 100 + 7 * cls; }

// The CDB length of an opcode's group (groups 3, 6 and 7: 10 for 0xE7 and
// 0x7F, else 6).
uint8_t group_length(uint8_t op) {
  // The top three bits of the opcode select the entry: 0x92 >> 5 is 4 and gives 16, 0xA3 >> 5 is 5
  // and gives 12. A 0 marks a group without a fixed length, which falls through to the last line.
  constexpr uint8_t by_group[8] = {6, 10, 10, 0, 16, 12, 0, 0};
  if (by_group[op >> 5] != 0) return by_group[op >> 5];
  return op == 0xE7 || op == 0x7F ? 10 : 6;
}

// A running count of kmem allocations not yet freed. It is only useful as a difference, so the
// tests compare it with a value taken earlier.
int64_t outstanding() { return plat::kmem_stats().outstanding_count; }

// Fixture that gives every timeout class its own value and holds each test to a balanced
// allocation count. A test that creates a command must destroy it before it ends, or the check in
// TearDown fails.
class CommandTest : public drvtest::DriveUnitTest {
 protected:
  void SetUp() override {
    DriveUnitTest::SetUp();
    // Class 0 gets 100 seconds, class 1 gets 107 and so on, so no two classes agree and a packet
    // given the wrong class cannot pass by chance.
    for (int c = 0; c < NUM_TIMEOUT_CLASSES; ++c) un_->timeouts[c] = class_timeout(c);
    // Taken after the base SetUp, so whatever the fixture itself holds is part of the baseline and
    // only the test's own allocations show up as a difference.
    base_ = outstanding();
  }
  void TearDown() override {
    // Failure injection is disarmed first, because a test that stopped at a failed ASSERT may have
    // left it armed and the base teardown should not run into it.
    plat::kmem_fail_clear();
    // This has to run before the base TearDown: base_ includes the fixture's own allocations, so
    // the numbers match only while those are still held.
    EXPECT_EQ(outstanding(), base_) << "kmem left allocated";
    DriveUnitTest::TearDown();
  }

  // create_cmd into the descriptor's pointers.
  int create(uint8_t op, uint8_t cdblen, uint64_t bflags = B_READ, uint32_t datalen = 0) {
    // The addresses of the unit's own pointers are passed, so the new buffer and packet land where
    // destroy(), bufp() and pktp() look for them. A second create without a destroy in between
    // would overwrite the pointers and leak the first pair.
    scsi_data& sd = un_->scsi_data;
    return create_cmd(un_.get(), 0, &sd.cmd_bufp, &sd.cmd_pktp, op, cdblen, bflags, datalen);
  }
  // Goes through destroy_cmd, which may free nothing when a skip flag is set on the unit;
  // otherwise both pointers are NULL afterwards.
  void destroy() { destroy_cmd(un_.get(), &un_->scsi_data.cmd_bufp, &un_->scsi_data.cmd_pktp); }
  buf* bufp() { return un_->scsi_data.cmd_bufp; }
  scsi_pkt* pktp() { return un_->scsi_data.cmd_pktp; }

  int64_t base_ = 0;
};

// ---------------------------------------------------------------------------
// Timeout classes
// ---------------------------------------------------------------------------

struct ClassCase {
  // One opcode with the class expected on each of two model families, and whether issuing it must
  // be recorded in last_motion_cmd.
  uint8_t opcode;
  int cls_43;  // on model 43 (current enterprise family)
  int cls_31;  // on model 31 (LTO)
  bool motion;
};

// The two model columns differ only for the reservation opcodes 0x16 and 0x5F. Motion does not
// follow from the class: 0x01 and 0xA5 are both TO_REWIND, yet only 0x01 counts as motion.
const ClassCase kClassCases[] = {
    {0x08, TO_READ, TO_READ, true},
    {0x0A, TO_WRITE, TO_WRITE, true},
    {0x10, TO_WRITE, TO_WRITE, true},
    {0x16, TO_WRITE, TO_INFO, false},  // RESERVE
    {0x5F, TO_WRITE, TO_INFO, false},  // PERSISTENT RESERVE OUT
    {0x3B, TO_WRBUF, TO_WRBUF, false},
    {0x3C, TO_WRBUF, TO_WRBUF, false},
    {0x19, TO_ERASE, TO_ERASE, true},
    {0x04, TO_FORMAT, TO_FORMAT, true},
    {0x14, TO_MSPG23, TO_MSPG23, false},
    {0x00, TO_INFO, TO_INFO, false},
    {0x03, TO_INFO, TO_INFO, false},
    {0x05, TO_INFO, TO_INFO, false},
    {0x12, TO_INFO, TO_INFO, false},
    {0x15, TO_INFO, TO_INFO, false},
    {0x17, TO_INFO, TO_INFO, false},
    {0x1A, TO_INFO, TO_INFO, false},
    {0x1C, TO_INFO, TO_INFO, false},
    {0x34, TO_INFO, TO_INFO, false},
    {0x40, TO_INFO, TO_INFO, false},
    {0x4C, TO_INFO, TO_INFO, false},
    {0x4D, TO_INFO, TO_INFO, false},
    {0x55, TO_INFO, TO_INFO, false},
    {0x5A, TO_INFO, TO_INFO, false},
    {0x5E, TO_INFO, TO_INFO, false},
    {0x82, TO_INFO, TO_INFO, false},
    {0x8C, TO_INFO, TO_INFO, false},
    {0x8D, TO_INFO, TO_INFO, false},
    {0xA2, TO_INFO, TO_INFO, false},
    {0xA3, TO_INFO, TO_INFO, false},
    {0xA4, TO_INFO, TO_INFO, false},
    {0xB5, TO_INFO, TO_INFO, false},
    {0xD2, TO_INFO, TO_INFO, false},
    {0xD3, TO_INFO, TO_INFO, false},
    {0x07, TO_IESTAT, TO_IESTAT, false},
    {0xB8, TO_RESTAT, TO_RESTAT, false},
    {0x01, TO_REWIND, TO_REWIND, true},
    {0xA5, TO_REWIND, TO_REWIND, false},
    {0xA6, TO_REWIND, TO_REWIND, false},
    {0x1B, TO_LOAD, TO_LOAD, true},
    {0x11, TO_LONG, TO_LONG, true},
    {0x2B, TO_LONG, TO_LONG, true},
    {0x2F, TO_LONG, TO_LONG, true},
    {0x91, TO_LONG, TO_LONG, true},
    {0x92, TO_LONG, TO_LONG, true},
    {0x1D, TO_SNDDIAG, TO_SNDDIAG, false},
    {0x0B, TO_SETCAP, TO_SETCAP, false},
    // Not listed: misc.
    {0x44, TO_MISC, TO_MISC, false},  // REPORT DENSITY SUPPORT
    {0x37, TO_MISC, TO_MISC, false},  // goes through the platform's CDB set-up
    {0xE7, TO_MISC, TO_MISC, false},  // byte 0 written directly
    {0x1E, TO_MISC, TO_MISC, false},
    {0x7F, TO_MISC, TO_MISC, false},  // group 3
    {0x88, TO_MISC, TO_MISC, false},
    {0xA0, TO_MISC, TO_MISC, false},
    {0xC0, TO_MISC, TO_MISC, false},
    {0xFF, TO_MISC, TO_MISC, false},
};

TEST_F(CommandTest, EveryPacketCarriesTheTimeoutOfItsOpcodesClass) {
  struct Model {
    uint8_t code;
    // A pointer to member picks the expected column of ClassCase, so one loop body serves both
    // model families.
    int ClassCase::*cls;
  };
  // Two model codes for each column: 43 and 20 must agree with each other, and so must 31 and 5.
  const Model models[] = {{43, &ClassCase::cls_43},
                          {20, &ClassCase::cls_43},
                          {31, &ClassCase::cls_31},
                          {5, &ClassCase::cls_31}};
  for (const Model& m : models) {
    un_->model_code = m.code;
    for (const ClassCase& c : kClassCases) {
      SCOPED_TRACE(testing::Message()
                   << "model " << int(m.code) << " opcode 0x" << std::hex << int(c.opcode));
      // The class is checked twice, here from the lookup function and below through pkt_time, so a
      // failure shows whether the lookup or its use in create_cmd is wrong.
      EXPECT_EQ(kov_timeout_class(c.opcode, m.code), c.*m.cls);
      // A marker for "not touched": an opcode that is no motion must leave 0xFF in place, while a
      // motion opcode replaces it with itself.
      un_->last_motion_cmd = 0xFF;
      const uint8_t len = group_length(c.opcode);
      // A failed creation leaves no packet, so this must be an ASSERT: the lines below dereference
      // pktp() and bufp().
      ASSERT_EQ(create(c.opcode, len), 0);
      EXPECT_EQ(pktp()->pkt_time, class_timeout(c.*m.cls));
      EXPECT_EQ(un_->last_motion_cmd, c.motion ? c.opcode : 0xFF);
      EXPECT_EQ(kov_motion_cmd(c.opcode), c.motion);
      // The opcode is in byte 0 and the rest of the CDB is zero, whether the
      // platform laid it out, refused the group or the driver wrote it.
      ASSERT_EQ(pktp()->pkt_cdblen, len);
      EXPECT_EQ(pktp()->pkt_cdbp[0], c.opcode);
      for (int i = 1; i < len; ++i) EXPECT_EQ(pktp()->pkt_cdbp[i], 0) << "byte " << i;
      EXPECT_EQ(pktp()->pkt_comp, io_done);
      // Buffer and packet point at each other, so code that is handed either one can reach the
      // other.
      EXPECT_EQ(pktp()->pkt_private, bufp());
      EXPECT_EQ(bufp()->b_private, pktp());
      destroy();
    }
  }
}

TEST_F(CommandTest, UnitsWithoutTheTapeFunctionGet900SecondsAndStillRecordMotion) {
  // With is_tape off, the per-class timeouts set in SetUp no longer count and all opcodes share
  // KOV_NOTAPE_TIMEOUT. Recording of motion depends on the opcode alone and must not change.
  un_->is_tape = 0;
  un_->is_smc = 1;
  un_->model_code = 14;
  for (const ClassCase& c : kClassCases) {
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(c.opcode));
    un_->last_motion_cmd = 0xFF;
    ASSERT_EQ(create(c.opcode, group_length(c.opcode)), 0);
    EXPECT_EQ(pktp()->pkt_time, KOV_NOTAPE_TIMEOUT);
    EXPECT_EQ(un_->last_motion_cmd, c.motion ? c.opcode : 0xFF);
    destroy();
  }
}

TEST_F(CommandTest, StatusAreaFollowsAutoRequestSense) {
  struct Case {
    uint8_t arq;
    uint32_t sscbsz;
    int scblen;
  };
  // With auto request sense on, the status area is 140 bytes although sscbsz asks for 1. With it
  // off, sscbsz decides, but never below one byte: 64 stays 64 and 0 becomes 1.
  const Case cases[] = {{1, 1, 140}, {0, 1, 1}, {0, 64, 64}, {0, 0, 1}};
  for (const Case& c : cases) {
    un_->arq = c.arq;
    un_->sscbsz.working = c.sscbsz;
    ASSERT_EQ(create(0x00, 6), 0);
    EXPECT_EQ(pktp()->pkt_scblen, c.scblen) << "arq " << int(c.arq) << " sscbsz " << c.sscbsz;
    destroy();
  }
}

// ---------------------------------------------------------------------------
// Buffers and data-out
// ---------------------------------------------------------------------------

TEST_F(CommandTest, CommandWithoutDataGetsTheZeroBufferSizeButNoTransfer) {
  struct Case {
    uint32_t zero_bufsz;
    uint32_t datalen;
    size_t allocated;
    size_t bcount;
  };
  // Without data, the buffer takes the zero-buffer size while b_bcount stays 0, so memory exists
  // but nothing is to be moved. A real length wins even when it is smaller: 96 gives a 96-byte
  // buffer although zero_bufsz is 512.
  const Case cases[] = {{512, 0, 512, 0}, {0, 0, 0, 0}, {512, 96, 96, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "zero-bufsz " << c.zero_bufsz << " datalen " << c.datalen);
    un_->zero_bufsz.working = c.zero_bufsz;
    un_->devno = makedevice(77, 0x11);
    ASSERT_EQ(create(0x00, 6, B_READ, c.datalen), 0);
    EXPECT_EQ(bufp()->b_bufsize, c.allocated);
    EXPECT_EQ(bufp()->b_bcount, c.bcount);
    EXPECT_EQ(bufp()->b_edev, makedevice(77, 0x11));
    // The whole allocation must read as zero, including the part that b_bcount does not cover. In
    // the row that allocates nothing the loop does not run, so b_addr is not touched.
    for (size_t i = 0; i < c.allocated; ++i) ASSERT_EQ(bufp()->b_un.b_addr[i], 0);
    destroy();
  }
}

TEST_F(CommandTest, ResidualsAreClearedAtCreation) {
  // Nonzero values left over from an imagined earlier command, so that the zeros checked below can
  // only come from the creation.
  un_->resid = 77;
  un_->pkt_resid = 88;
  ASSERT_EQ(create(0x00, 6), 0);
  EXPECT_EQ(un_->resid, 0);
  EXPECT_EQ(un_->pkt_resid, 0);
  destroy();
}

TEST_F(CommandTest, ModeSelectCopiesKernelDataOut) {
  const uint8_t page[12] = {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 0x02, 0};
  // outdata asks create_cmd to fill the new buffer from bufferp. No caller memory is installed in
  // this test, so the source has to be read as an ordinary kernel address.
  un_->scsi_data.outdata = 1;
  un_->scsi_data.bufferp = const_cast<uint8_t*>(page);
  ASSERT_EQ(create(0x15, 6, B_WRITE, sizeof page), 0);
  EXPECT_EQ(std::memcmp(bufp()->b_un.b_addr, page, sizeof page), 0);
  destroy();
}

TEST_F(CommandTest, WriteBufferCopiesFromTheCallersMemory) {
  uint8_t image[64];
  // The bytes run from 1 to 190 without repeating and none is 0, so neither a buffer left zeroed
  // nor a shifted copy can match.
  for (size_t i = 0; i < sizeof image; ++i) image[i] = uint8_t(i * 3 + 1);
  plat::InProcessUserMemory mem;
  mem.add(image, sizeof image);
  plat::CallerContext caller;
  caller.mem = &mem;
  // Makes this caller the current one until the end of the test. The copy from a user address is
  // resolved against its memory, which holds just the range added above.
  plat::CallerScope scope(&caller);

  un_->scsi_data.outdata = 1;
  un_->scsi_data.bufferp = image;
  un_->scsi_data.copyin_mode = 0;  // a user address
  ASSERT_EQ(create(0x3B, 10, B_WRITE, sizeof image), 0);
  EXPECT_EQ(std::memcmp(bufp()->b_un.b_addr, image, sizeof image), 0);
  destroy();
}

TEST_F(CommandTest, BadUserAddressGivesEfaultAfterOneRetryNinetySecondsLater) {
  uint8_t image[64] = {};
  plat::InProcessUserMemory mem;  // `image` is not part of the caller's memory
  plat::CallerContext caller;
  caller.mem = &mem;
  plat::CallerScope scope(&caller);
  plat::ScopedCapture capture;

  scsi_data& sd = un_->scsi_data;
  sd.cmd = 0x3B;
  sd.cdblen = 10;
  sd.bflags = B_WRITE;
  sd.datalen = sizeof image;
  sd.outdata = 1;
  sd.bufferp = image;
  sd.copyin_mode = 0;
  // Time is read from the fixture's clock, which is why the wait between the two tries can be
  // checked to the nanosecond.
  const int64_t t0 = clock_->now_ns();
  EXPECT_EQ(issue_cmd(un_.get()), EFAULT);
  // One wait of 90 seconds means exactly two tries; a second wait would show as 180 seconds.
  EXPECT_EQ(clock_->now_ns() - t0, 90'000'000'000LL);
  // After a failed issue nothing is left for the caller to free, so this test has no destroy().
  EXPECT_EQ(sd.cmd_bufp, nullptr);
  EXPECT_EQ(sd.cmd_pktp, nullptr);
  EXPECT_TRUE(drive_.drive().log().entries().empty()) << "nothing reaches the device";

  int copyin_failures = 0;
  for (const plat::Message& m : capture.sink().snapshot()) {
    if (m.text.find("create_cmd: ddi_copyin failure\n") != std::string::npos) ++copyin_failures;
  }
  // One line per try, which confirms the retry independently of the clock.
  EXPECT_EQ(copyin_failures, 2);
  EXPECT_TRUE(capture.sink().contains("issue_cmd: create_cmd failure\n"));
}

TEST_F(CommandTest, FailedCreationReturnsItsErrnoExceptForMaintenanceIn) {
  struct Case {
    uint8_t opcode;
    uint8_t cdblen;
    int rc;
  };
  // The first row keeps the ENOMEM of the failed allocation, while 0xA3 reports EINVAL for the
  // same failure. The last row has a CDB length of 0, which is EINVAL by itself, and it too waits
  // and tries again.
  const Case cases[] = {{0x12, 6, ENOMEM}, {0xA3, 12, EINVAL}, {0x00, 0, EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(c.opcode));
    scsi_data& sd = un_->scsi_data;
    sd.cmd = c.opcode;
    sd.cdblen = c.cdblen;
    sd.bflags = B_READ;
    sd.datalen = 32;
    // Skips no allocation and fails the next two. A try ends at its first failed allocation, so
    // each of the two tries uses up one.
    plat::kmem_fail(0, 2);  // the first allocation of both tries
    const int64_t t0 = clock_->now_ns();
    EXPECT_EQ(issue_cmd(un_.get()), c.rc);
    EXPECT_EQ(clock_->now_ns() - t0, 90'000'000'000LL);
    EXPECT_EQ(sd.cmd_bufp, nullptr);
    EXPECT_EQ(sd.cmd_pktp, nullptr);
    // Disarmed before the next row, so that failures left unused cannot carry over into it.
    plat::kmem_fail_clear();
  }
}

// Each allocation of a creation failing in turn: ENOMEM, both pointers
// NULL, nothing left allocated.
TEST_F(CommandTest, EveryAllocationFailureLeavesNothingBehind) {
  plat::ScopedCapture capture;
  un_->trc[CL_BASE] = 7;
  // Both kinds of creation are walked, with a data length of 256 and with none, since the buffer
  // is sized differently in each.
  for (const bool with_data : {true, false}) {
    int failures = 0;
    // Each pass lets skip allocations through and fails the one after. The first pass that
    // succeeds made no more than skip allocations, so by then every one of them has been failed
    // once.
    for (uint64_t skip = 0;; ++skip) {
      // A bound against looping forever if creation fails for a reason other than the injected
      // one.
      ASSERT_LT(skip, 16u) << "creation never succeeded";
      plat::kmem_fail(skip, 1);
      const int rc = create(0x92, 16, B_READ, with_data ? 256 : 0);
      plat::kmem_fail_clear();
      if (rc == 0) {
        destroy();
        break;
      }
      ++failures;
      EXPECT_EQ(rc, ENOMEM) << "allocation " << skip;
      EXPECT_EQ(bufp(), nullptr);
      EXPECT_EQ(pktp(), nullptr);
      // Compared on every pass and not just in TearDown, so a leak is tied to the allocation whose
      // failure caused it.
      EXPECT_EQ(outstanding(), base_) << "allocation " << skip;
    }
    // A lower bound, so creation may allocate more than these three without breaking the test.
    EXPECT_GE(failures, 3) << "buffer, packet and scratch CDB";
  }
  EXPECT_TRUE(capture.sink().contains("create_cmd: scsi_alloc_consistent_buf failure\n"));
  EXPECT_TRUE(capture.sink().contains("create_cmd: scsi_init_pkt failure\n"));
  EXPECT_TRUE(capture.sink().contains("create_cmd: Failed to allocate memory for scsi_cdbp\n"));
}

TEST_F(CommandTest, CdbLengthMustFitTheBuildArea) {
  // Both ends are refused: no CDB at all, one byte more than the area, and the largest length a
  // uint8_t can carry. Neither pointer may be set.
  for (const int len : {0, int(KOV_CDB_AREA) + 1, 255}) {
    EXPECT_EQ(create(0x00, uint8_t(len)), EINVAL) << "cdblen " << len;
    EXPECT_EQ(bufp(), nullptr);
    EXPECT_EQ(pktp(), nullptr);
  }
  // The limit is inclusive, so a CDB that fills the build area exactly is accepted.
  ASSERT_EQ(create(0x7F, uint8_t(KOV_CDB_AREA)), 0);
  EXPECT_EQ(pktp()->pkt_cdbp[0], 0x7F);
  destroy();
}

// A sixteen-byte CDB after an attach that set a twelve-byte driver-wide
// maximum: laid out whole, nothing read or written past the scratch area.
TEST_F(CommandTest, SixteenByteCdbWithATwelveByteDriverMaximum) {
  const uint32_t saved = MAX_CDB_SIZE;
  MAX_CDB_SIZE = 12;
  ASSERT_EQ(create(0x92, 16), 0);
  ASSERT_EQ(pktp()->pkt_cdblen, 16);
  EXPECT_EQ(pktp()->pkt_cdbp[0], 0x92);
  // Bytes 12 to 15 lie beyond the lowered maximum; they are the ones that would hold stray data if
  // the CDB were sized by the global instead of by cdblen.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(pktp()->pkt_cdbp[i], 0);
  destroy();
  MAX_CDB_SIZE = saved;
}

// ---------------------------------------------------------------------------
// Issue
// ---------------------------------------------------------------------------

// A group-3 opcode refused by the platform's CDB set-up still goes out with
// its own opcode: the drive rejects it instead of running TEST UNIT READY.
TEST_F(CommandTest, GroupThreeOpcodeReachesTheDeviceAsItself) {
  plat::ScopedCapture capture;
  un_->trc[CL_BASE] = 7;
  const drvtest::CommandResult r =
      run_command(un_.get(), CommandDesc{cdb::make(0x7F, 10, {{8, 0x1234, 2}})});
  EXPECT_EQ(r.rc, EINVAL);  // ILLEGAL REQUEST
  ASSERT_EQ(r.packet_cdb.size(), 10u);
  EXPECT_EQ(r.packet_cdb[0], 0x7F);
  EXPECT_EQ(r.packet_cdb[8], 0x12);
  const auto log = drive_.drive().log().entries();
  // A single entry also shows that the rejected command was not sent again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].opcode(), 0x7F);
  EXPECT_EQ(log[0].status, STATUS_CHECK);
  EXPECT_TRUE(capture.sink().contains(
      "create_cmd: scsi_setup_cdb failed or unknown SCSI op code group CDB_GROUP10 cmd 0x7F\n"));
}

TEST_F(CommandTest, OverridesApplyToThePacket) {
  struct Case {
    int set_time;
    int set_flags;
    int pkt_time;
    uint32_t pkt_flags;
  };
  // The override values 7 and FLAG_STAG | FLAG_SILENT are present in all four rows, and only
  // set_time and set_flags decide whether they apply, each on its own. Class timeouts start at
  // 100, so a 7 can only be the override.
  const Case cases[] = {
      {0, 0, int(class_timeout(TO_INFO)), 0},
      {1, 0, 7, 0},
      {0, 1, int(class_timeout(TO_INFO)), FLAG_STAG | FLAG_SILENT},
      {1, 1, 7, FLAG_STAG | FLAG_SILENT},
  };
  for (const Case& c : cases) {
    scsi_data& sd = un_->scsi_data;
    sd.pkt_time_ovr = 7;
    sd.set_time = c.set_time;
    sd.pkt_flags_ovr = FLAG_STAG | FLAG_SILENT;
    sd.set_flags = c.set_flags;
    sd.cmd = 0x00;
    sd.cdblen = 6;
    sd.bflags = B_READ;
    sd.datalen = 0;
    sd.snsmode = POST_SNS;
    // Unlike a failed creation, a successful issue leaves the buffer and packet in scsi_data. They
    // can be inspected here, and the caller has to destroy them.
    ASSERT_EQ(issue_cmd(un_.get()), 0);
    EXPECT_EQ(pktp()->pkt_time, c.pkt_time);
    EXPECT_EQ(pktp()->pkt_flags, c.pkt_flags);
    destroy();
    sd.set_time = sd.set_flags = 0;
  }
}

TEST_F(CommandTest, CopyCdbTakesBytesOneOnwardsFromTheBuildArea) {
  // INQUIRY of VPD page 0x80: EVPD, page code and allocation length come
  // from the build area; byte 0 stays the descriptor's opcode.
  const drvtest::CommandResult r =
      run_command(un_.get(), CommandDesc{cdb::inquiry(true, 0x80, 64), B_READ, 64});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.packet_cdb, (std::vector<uint8_t>{0x12, 0x01, 0x80, 0, 64, 0}));
  // The page code comes back in byte 1 of the reply, so the drive really acted on the bytes copied
  // from the build area.
  EXPECT_EQ(r.data[1], 0x80);
  const auto log = drive_.drive().log().entries();
  ASSERT_EQ(log.size(), 1u);
  // Only the first six bytes of the logged CDB are compared, since that is the length of this
  // command.
  EXPECT_EQ(std::vector<uint8_t>(log[0].cdb.begin(), log[0].cdb.begin() + 6), r.packet_cdb);
}

// The outcome of an issued command as the transport loop settles it: a
// BUSY answer is tried again, a failure keeps the reason and status of its
// last attempt, a success leaves both 0.
TEST_F(CommandTest, TransportOutcomeDecodesToAnErrno) {
  struct Case {
    const char* fault;  // a rule of the drive's fault script; "" none
    int snsmode;
    int rc;
    uint32_t reason;
    uint32_t status;
    size_t cdbs;  // commands the drive received
  };
  // BUSY is sent twice and ends in success, while a reservation conflict is final after one
  // command. With NOCHK_SNS a CHECK CONDITION counts as success, so the sense row returns 0 and
  // leaves STATUS_GOOD.
  const Case cases[] = {
      {"", POST_SNS, 0, CMD_CMPLT, STATUS_GOOD, 1},
      {"status=0x08", POST_SNS, 0, CMD_CMPLT, STATUS_GOOD, 2},
      {"status=0x18", NOCHK_SNS, EBUSY, CMD_CMPLT, STATUS_RESERVATION_CONFLICT, 1},
      {"sense=3/11/00", NOCHK_SNS, 0, CMD_CMPLT, STATUS_GOOD, 1},
      {"reason=4", POST_SNS, ECONNRESET, CMD_RESET, STATUS_GOOD, 1},
      {"drop", NOCHK_SNS, EIO, CMD_INCOMPLETE, STATUS_GOOD, 1},
      {"timeout", POST_SNS, ETIMEDOUT, CMD_TIMEOUT, STATUS_GOOD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("fault '") + c.fault + "' snsmode " + std::to_string(c.snsmode));
    emul::FaultScript& faults = drive_.drive().faults();
    // Rules and log entries of the previous row are dropped, so that the count compared with cdbs
    // belongs to this row alone.
    faults.clear();
    drive_.drive().log().clear();
    std::optional<emul::FaultRule> rule;
    std::string error;
    // The empty string parses without error but yields no rule, which is how the fault-free row
    // passes through the same code.
    ASSERT_TRUE(emul::parse_fault_line(c.fault, &rule, &error)) << error;
    if (rule) faults.add(*rule);
    // 99 is not an expected result in any row, so a reason or status of 0 afterwards must have
    // been written by this command.
    un_->last_pkt_reason = 99;
    un_->last_status = 99;
    const int64_t t0 = clock_->now_ns();
    const drvtest::CommandResult r =
        run_command(un_.get(), CommandDesc{cdb::tur(), B_READ, 0, nullptr, c.snsmode});
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(un_->last_pkt_reason, c.reason);
    EXPECT_EQ(un_->last_status, c.status);
    EXPECT_EQ(un_->cur_cmd, 0x00);
    EXPECT_EQ(drive_.drive().log().entries().size(), c.cdbs);
    if (c.reason == CMD_TIMEOUT) {
      // The drive held the packet for the timeout of its class.
      EXPECT_EQ(clock_->now_ns() - t0, class_timeout(TO_INFO) * 1'000'000'000LL);
    }
  }
  drive_.drive().faults().clear();
}

TEST_F(CommandTest, RefusedTransportIsEio) {
  ASSERT_EQ(create(0x00, 6), 0);
  // The packet has to be altered between creation and transport, so the test calls create() and
  // io_start() itself instead of going through issue_cmd.
  pktp()->pkt_address.a_hba_tran = nullptr;  // no adapter takes it
  EXPECT_EQ(io_start(un_.get(), pktp(), POST_SNS), EIO);
  EXPECT_TRUE(drive_.drive().log().entries().empty());
  destroy();
}

// A variable-block READ longer than the block on tape, with CHECK
// CONDITION taken as success: the data of the block arrive and the command
// succeeds.
TEST_F(CommandTest, ShortReadTakenAsSuccessKeepsTheBlocksData) {
  std::vector<uint8_t> block(1000, 0x5A);
  const CommandDesc write{cdb::write6(1000), B_WRITE, 1000, block.data()};
  ASSERT_EQ(run_command(un_.get(), write).rc, 0);
  // The write leaves the tape positioned behind the block; without the rewind the read would not
  // start at it.
  ASSERT_EQ(run_command(un_.get(), CommandDesc{cdb::rewind()}).rc, 0);
  const drvtest::CommandResult r = run_command(
      un_.get(), CommandDesc{cdb::read6(4000), B_READ, 4000, nullptr, NOCHK_SNS});
  EXPECT_EQ(r.rc, 0);
  // The result still shows the CHECK CONDITION of the packet, while the unit's last_status follows
  // the decision to treat it as success.
  EXPECT_EQ(r.status, STATUS_CHECK);
  EXPECT_EQ(un_->last_status, STATUS_GOOD);  // a success leaves the status 0
  // The buffer keeps the requested 4000 bytes although the block has only 1000, so the comparison
  // below covers just the first 1000.
  ASSERT_EQ(r.data.size(), 4000u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), r.data.begin()));
}

TEST(OpcodeNames, EachHalfHasItsTable) {
  struct Case {
    uint8_t opcode;
    const char* name;
  };
  // Known names come from both halves, and so do the unknown ones: 0x60 from the low half, 0xC1
  // and 0xFF from the high half.
  const Case cases[] = {
      {0x00, "test unit ready"}, {0x34, "read position"},       {0x5F, "persistent reserve out"},
      {0x92, "locate(16)"},      {0xB8, "read element status"}, {0xA3, "maintenance in"},
      {0x60, "<unknown>"},       {0xC1, "<unknown>"},           {0xFF, "<unknown>"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(kov_cmd_name(c.opcode), c.name) << "opcode 0x" << std::hex << int(c.opcode);
  }
  // The high half is indexed without its high bit.
  EXPECT_STREQ(hi_scsi_command[0x92 & 0x7F], "locate(16)");
  // The low table has no name at a high opcode, so using the full value as its index would give
  // NULL instead of a name.
  EXPECT_EQ(scsi_command[0x92], nullptr);
}

// The checks on the attribute table refuse an opcode twice or out of order,
// a length against the command group, and a positioning command that is no
// motion.
TEST(OpcodeTableChecks, RefuseBrokenTables) {
  using opcode_table::in_opcode_order;
  using opcode_table::lengths_fit_groups;
  using opcode_table::position_implies_motion;
  const opcode_row read = {0x08, "read", 6, TO_READ, true, position_move::by_count,
                           retry_class::from_start, false};
  const opcode_row locate = {0x2B, "locate", 10, TO_LONG, true, position_move::to_place,
                             retry_class::plain, false};
  // 0xD2 is in group 6, which has no fixed length, so 12 bytes pass the length check here.
  const opcode_row vendor = {0xD2, "vendor d2", 12, TO_INFO, false, position_move::none,
                             retry_class::plain, false};
  const std::vector<opcode_row> good = {read, locate, vendor};
  EXPECT_TRUE(in_opcode_order(good));
  EXPECT_TRUE(lengths_fit_groups(good));
  EXPECT_TRUE(position_implies_motion(good));

  // The order must be strict: the same opcode twice fails just as a descending pair does.
  EXPECT_FALSE(in_opcode_order(std::vector<opcode_row>{read, read, vendor}));
  EXPECT_FALSE(in_opcode_order(std::vector<opcode_row>{locate, read}));
  opcode_row short_locate = locate;
  // 0x2B is in group 1, whose commands are 10 bytes long, so 6 contradicts the opcode.
  short_locate.cdb_len = 6;
  EXPECT_FALSE(lengths_fit_groups(std::vector<opcode_row>{read, short_locate}));
  opcode_row still = locate;
  // The row still says position_move::to_place, so it now claims to position the tape without
  // being a motion.
  still.motion = false;
  EXPECT_FALSE(position_implies_motion(std::vector<opcode_row>{still}));
}

// ---------------------------------------------------------------------------
// Teardown
// ---------------------------------------------------------------------------

TEST_F(CommandTest, SkipFlagsAreConsumedOneTeardownEach) {
  struct Case {
    uint8_t invalid1;
    uint8_t invalid2;
    int skipped;  // teardowns that free nothing
  };
  // Each flag pays for one teardown, so with both set two calls pass before anything is freed.
  const Case cases[] = {{1, 0, 1}, {0, 1, 1}, {1, 1, 2}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "invalid1 " << int(c.invalid1) << " invalid2 " << int(c.invalid2));
    ASSERT_EQ(create(0x00, 6, B_READ, 32), 0);
    buf* const bp = bufp();
    scsi_pkt* const pkt = pktp();
    // Taken while the command is alive; a skipped teardown must leave this count and both pointers
    // exactly as they were.
    const int64_t held = outstanding();
    un_->destroy_pkt_invalid1 = c.invalid1;
    un_->destroy_pkt_invalid2 = c.invalid2;
    for (int i = 0; i < c.skipped; ++i) {
      destroy();
      EXPECT_EQ(bufp(), bp);
      EXPECT_EQ(pktp(), pkt);
      EXPECT_EQ(outstanding(), held);
    }
    EXPECT_EQ(un_->destroy_pkt_invalid1, 0);
    EXPECT_EQ(un_->destroy_pkt_invalid2, 0);
    // With both flags used up, the next call is an ordinary teardown that frees the pair and
    // clears the pointers.
    destroy();
    EXPECT_EQ(bufp(), nullptr);
    EXPECT_EQ(pktp(), nullptr);
    EXPECT_EQ(outstanding(), base_);
  }
}

TEST_F(CommandTest, DestroyingNothingIsTracedAndHarmless) {
  plat::ScopedCapture capture;
  un_->trc[CL_BASE] = 3;
  buf* no_buf = nullptr;
  scsi_pkt* no_pkt = nullptr;
  // Two kinds of nothing are covered for each function: no pointer variable at all, and a variable
  // that holds NULL. Each has its own trace line.
  kov_destroy_buf(un_.get(), nullptr);
  kov_destroy_buf(un_.get(), &no_buf);
  kov_destroy_pkt(un_.get(), nullptr);
  kov_destroy_pkt(un_.get(), &no_pkt);
  EXPECT_EQ(outstanding(), base_);
  for (const char* line : {"destroy_buf: Zero bufpp \n", "destroy_buf: Zero *bufpp \n",
                           "kov_destroy_pkt: Zero pktpp \n", "kov_destroy_pkt: Zero *pktpp \n"}) {
    EXPECT_TRUE(capture.sink().contains(line)) << line;
  }
  // Below level 3 the lines are not produced.
  capture.sink().take();
  un_->trc[CL_BASE] = 2;
  kov_destroy_buf(un_.get(), nullptr);
  kov_destroy_pkt(un_.get(), &no_pkt);
  // The sink was emptied after the level 3 lines, so anything found here would come from the two
  // calls at level 2.
  EXPECT_TRUE(capture.sink().snapshot().empty());
}

TEST_F(CommandTest, DestroyingAPacketTracesItsOpcodeName) {
  plat::ScopedCapture capture;
  // This trace belongs to CL_CRCMD, whose level is set separately from the CL_BASE level used for
  // the lines about missing pointers.
  un_->trc[CL_CRCMD] = 3;
  ASSERT_EQ(create(0x34, 10, B_READ, 20), 0);
  destroy();
  EXPECT_TRUE(capture.sink().contains("kov_destroy_pkt: cmd 0x34 (read position)\n"));
}

}  // namespace
