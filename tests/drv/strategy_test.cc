// The strategy path against the emulated drive: the READ(6)/WRITE(6) CDBs
// the drive receives, the pieces physio cuts with the driver's clamp, the
// residual and the position counter after full and short transfers (checked
// against where the drive really is), and the failures of a piece that
// never reaches the drive.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emul/cdb_log.h"
#include "emul/faults.h"
#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/core/registry.h"
#include "src/core/trace.h"
#include "tests/drv/emul_fixture.h"

namespace {

using drvtest::CommandDesc;
namespace cdb = labkit::cdb;
using drvtest::run_command;

constexpr int INSTANCE = 21;
constexpr uint32_t BLOCK = 512;

class StrategyTest : public drvtest::BenchUnitTest {
 protected:
  StrategyTest() : BenchUnitTest(INSTANCE) {}
  void SetUp() override {
    BenchUnitTest::SetUp();
    if (HasFatalFailure()) return;
    un_->major = ddi_name_to_major(KOV_MODULE_NAME);
    un_->base_minor = kov_base_minor(INSTANCE);
    un_->max_xfrsz = 0x200000;
    un_->poscnt_valid = 1;
  }
  void TearDown() override {
    plat::kmem_fail_clear();
    emu_.drive().faults().clear();
    BenchUnitTest::TearDown();
  }

  dev_t dev() const { return makedevice(un_->major, un_->base_minor); }

  // Puts the drive (and the unit) in fixed-block mode of `size` bytes, or
  // variable mode with 0.
  void set_block_size(uint32_t size) {
    uint8_t list[12] = {0, 0, 0x10, 8, 0, 0, 0, 0, 0, uint8_t(size >> 16), uint8_t(size >> 8),
                        uint8_t(size)};
    ASSERT_EQ(run_command(un_, {cdb::mode_select6(sizeof list), B_WRITE, sizeof list, list}).rc,
              0);
    un_->blksz.working = size;
  }

  // Lays objects on the tape from the beginning, the way the drive takes
  // them: 'B' a block of `block` bytes (fixed mode: one block of the
  // drive's size), 'F' a filemark.  The tape is left at the beginning, the
  // unit's position with it and the CDB log empty.
  void lay_tape(const char* layout, uint32_t block) {
    std::vector<uint8_t> data(block);
    const bool fixed = un_->blksz.working != 0;
    ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
    for (const char* p = layout; *p != 0; ++p) {
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + (p - layout));
      const CommandDesc write{cdb::write6(fixed ? 1 : block, fixed), B_WRITE, block,
                              data.data()};
      const CommandDesc mark{cdb::write_filemarks(1), B_WRITE};
      ASSERT_EQ(run_command(un_, *p == 'B' ? write : mark).rc, 0) << "object " << (p - layout);
    }
    ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
    un_->poscnt = 0;
    un_->poscnt_valid = 1;
    emu_.drive().log().clear();
  }

  // One transfer through physio with the driver's strategy routine and
  // clamp, from or into `data`, as one call of the read or write entry
  // (which starts each call's piece bookkeeping afresh).
  int transfer(int rw, std::vector<uint8_t>& data, size_t* moved = nullptr) {
    iovec_k iov{reinterpret_cast<caddr_t>(data.data()), data.size()};
    uio u{};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_resid = static_cast<ssize_t>(data.size());
    un_->xfer_moved = 0;
    un_->xfer_end = 0;
    const int rc = physio(io_strategy, nullptr, dev(), rw, KOV_minphys, &u);
    if (moved != nullptr) *moved = data.size() - static_cast<size_t>(u.uio_resid);
    return rc;
  }

  std::vector<emul::CdbLogEntry> sent(uint8_t opcode) { return emu_.drive().log().entries_for(opcode); }
};

// --- the CDBs ---

struct CdbCase {
  const char* name;
  uint32_t blksz;    // 0: variable mode
  bool read;
  bool sili;
  uint32_t lun;      // the unit's LUN, as the CDB carries it
  size_t bytes;
  uint8_t byte1;
  uint32_t count;    // bytes 2-4
};

constexpr CdbCase cdb_cases[] = {
    {"fixed 64 KiB write", BLOCK, false, false, 0, 64 * 1024, 0x01, 0x80},
    {"fixed write, LUN 1", BLOCK, false, false, 1, 64 * 1024, 0x21, 0x80},
    {"fixed read ignores SILI", BLOCK, true, true, 0, 4 * BLOCK, 0x01, 4},
    {"variable read of 300 with SILI", 0, true, true, 0, 300, 0x02, 0x12C},
    {"variable read of 200 with SILI", 0, true, true, 0, 200, 0x02, 0xC8},
    {"variable read without SILI", 0, true, false, 0, 300, 0x00, 0x12C},
    {"variable write never has SILI", 0, false, true, 0, 300, 0x00, 0x12C},
    {"variable write, LUN 2", 0, false, false, 2, 70000, 0x40, 70000},
};

TEST_F(StrategyTest, CdbOfEachPieceAsTheDriveReceivesIt) {
  for (const CdbCase& c : cdb_cases) {
    SCOPED_TRACE(c.name);
    set_block_size(c.blksz);
    lay_tape("BBBBBBBB", c.blksz != 0 ? c.blksz : uint32_t(c.bytes));
    un_->sili.working = c.sili;
    un_->lun = c.lun;
    std::vector<uint8_t> data(c.bytes, 0x33);
    ASSERT_EQ(transfer(c.read ? B_READ : B_WRITE, data), 0);
    const auto cdbs = sent(c.read ? 0x08 : 0x0A);
    ASSERT_EQ(cdbs.size(), 1u);
    const emul::CdbLogEntry& e = cdbs[0];
    EXPECT_EQ(e.cdb_len, 6);
    EXPECT_EQ(e.cdb[1], c.byte1);
    EXPECT_EQ(get_be(e.cdb, 2, 3), c.count);
    EXPECT_EQ(e.cdb[5], 0);
    EXPECT_EQ(e.data_len, c.bytes);  // the packet is bound to the caller's buffer
    EXPECT_EQ(un_->last_motion_cmd, c.read ? 0x08 : 0x0A);
    un_->lun = 0;
  }
}

TEST_F(StrategyTest, FixedWriteOf64KiBCountsItsBlocks) {
  set_block_size(BLOCK);
  lay_tape("", BLOCK);
  std::vector<uint8_t> data(64 * 1024, 0x5A);
  ASSERT_EQ(transfer(B_WRITE, data), 0);
  EXPECT_EQ(un_->poscnt, 128u);
  EXPECT_EQ(un_->poscnt_valid, 1u);
  EXPECT_EQ(un_->xfersz, 128u);
  EXPECT_EQ(emu_.drive().position(), 128u);
  ASSERT_NE(emu_.drive().cartridge(), nullptr);
  EXPECT_EQ(emu_.drive().cartridge()->objects(), 128u);
}

TEST_F(StrategyTest, PiecesOfTheTransferClamp) {
  un_->max_xfrsz = 256 * 1024;
  lay_tape("", 1);
  std::vector<uint8_t> data(1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  size_t moved = 0;
  ASSERT_EQ(transfer(B_WRITE, data, &moved), 0);
  EXPECT_EQ(moved, data.size());
  const auto cdbs = sent(0x0A);
  ASSERT_EQ(cdbs.size(), 4u);
  for (const emul::CdbLogEntry& e : cdbs) {
    EXPECT_EQ(get_be(e.cdb, 2, 3), 256u * 1024);
    EXPECT_EQ(e.transferred, 256u * 1024);
  }
  EXPECT_EQ(un_->poscnt, 4u);

  // The four blocks hold the caller's bytes in order.
  ASSERT_EQ(run_command(un_, {cdb::rewind()}).rc, 0);
  std::vector<uint8_t> back(256 * 1024);
  for (int piece = 0; piece < 4; ++piece) {
    ASSERT_EQ(transfer(B_READ, back), 0);
    EXPECT_EQ(std::memcmp(back.data(), data.data() + piece * back.size(), back.size()), 0)
        << "piece " << piece;
  }
}

// --- residual and position ---

struct PositionCase {
  const char* name;
  const char* layout;
  uint32_t blksz;       // 0: variable (blocks of BLOCK bytes)
  bool bsd;
  size_t request;       // bytes
  int rc;
  size_t moved;         // bytes the caller gets
  uint32_t position;    // where the drive is afterwards
  uint32_t counter;     // the unit's position counter afterwards
};

constexpr PositionCase position_cases[] = {
    {"fixed, all ten blocks", "BBBBBBBBBB", BLOCK, false, 10 * BLOCK, 0, 10 * BLOCK, 10, 10},
    {"fixed, a filemark after four", "BBBBFBB", BLOCK, false, 10 * BLOCK, 0, 4 * BLOCK, 4, 4},
    {"fixed BSD, a filemark after four", "BBBBFBB", BLOCK, true, 10 * BLOCK, 0, 4 * BLOCK, 5, 5},
    {"fixed, at a filemark", "FBB", BLOCK, false, 2 * BLOCK, 0, 0, 1, 1},
    // A failed piece counts the blocks the drive says it moved.
    {"fixed, end of data after two", "BB", BLOCK, false, 4 * BLOCK, EIO, 2 * BLOCK, 2, 2},
    {"variable, one block", "BB", 0, false, BLOCK, 0, BLOCK, 1, 1},
    {"variable, short block", "BB", 0, false, 4 * BLOCK, 0, BLOCK, 1, 1},
    {"variable, at a filemark", "FB", 0, false, BLOCK, 0, 0, 1, 1},
    {"variable, overlength block", "BB", 0, false, BLOCK / 4, ENOMEM, BLOCK / 4, 1, 1},
};

TEST_F(StrategyTest, PositionCounterFollowsTheDrive) {
  for (const PositionCase& c : position_cases) {
    SCOPED_TRACE(c.name);
    set_block_size(c.blksz);
    lay_tape(c.layout, c.blksz != 0 ? c.blksz : BLOCK);
    un_->bsd_mode = c.bsd;
    std::vector<uint8_t> data(c.request);
    size_t moved = 0;
    EXPECT_EQ(transfer(B_READ, data, &moved), c.rc);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(emu_.drive().position(), c.position);
    EXPECT_EQ(un_->poscnt, c.counter);
    EXPECT_EQ(un_->poscnt_valid, 1u);
    un_->bsd_mode = 0;
  }
}

// Without an information field in the sense, nothing tells how far the
// drive got: the counter stays, in either mode.
TEST_F(StrategyTest, FailedPieceLeavesThePositionCounter) {
  for (const uint32_t size : {0u, BLOCK}) {
    SCOPED_TRACE(size);
    set_block_size(size);
    lay_tape("BB", BLOCK);
    un_->poscnt = 7;
    std::optional<emul::FaultRule> rule;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line("op=8 sense=3/11/00", &rule, &error)) << error;
    emu_.drive().faults().add(*rule);
    std::vector<uint8_t> data(2 * BLOCK);
    EXPECT_EQ(transfer(B_READ, data), EIO);
    EXPECT_EQ(un_->poscnt, 7u);
    EXPECT_EQ(un_->last_errno, uint32_t(EIO));
    emu_.drive().faults().clear();
  }
}

// --- pieces that never reach the drive ---

TEST_F(StrategyTest, BufferWithoutUnitFailsWithEnxio) {
  emu_.drive().log().clear();
  KOV_trc[CL_BASE] = 1;
  buf* bp = getrbuf(KM_SLEEP);
  ASSERT_NE(bp, nullptr);
  std::vector<uint8_t> data(4096);
  bp->b_edev = makedevice(un_->major, kov_base_minor(INSTANCE + 1));
  bp->b_flags = B_BUSY | B_PHYS | B_WRITE;
  bp->b_bcount = data.size();
  bp->b_un.b_addr = reinterpret_cast<caddr_t>(data.data());

  plat::ScopedCapture capture;
  EXPECT_EQ(io_strategy(bp), 0);
  EXPECT_EQ(biowait(bp), ENXIO);
  EXPECT_NE(bp->b_flags & B_ERROR, 0);
  EXPECT_EQ(bp->b_resid, ssize_t(data.size()));
  EXPECT_TRUE(capture.sink().contains("ddi_get_soft_state failure"));

  // The clamp marks the piece the same way, so physio stops before it.
  bp->b_flags = B_BUSY | B_PHYS | B_WRITE;
  bp->b_error = 0;
  bp->b_bcount = data.size();
  KOV_minphys(bp);
  EXPECT_EQ(bp->b_bcount, 0u);
  EXPECT_EQ(geterror(bp), ENXIO);
  EXPECT_EQ(bp->b_resid, ssize_t(data.size()));
  freerbuf(bp);

  std::vector<uint8_t> more(4096);
  iovec_k iov{reinterpret_cast<caddr_t>(more.data()), more.size()};
  uio u{&iov, 1, 0, UIO_SYSSPACE, 0, ssize_t(more.size())};
  EXPECT_EQ(physio(io_strategy, nullptr, makedevice(un_->major, kov_base_minor(INSTANCE + 1)),
                   B_READ, KOV_minphys, &u),
            ENXIO);
  EXPECT_EQ(u.uio_resid, ssize_t(more.size()));
  EXPECT_TRUE(emu_.drive().log().entries().empty());
}

TEST_F(StrategyTest, NoPacketFailsThePieceWithEnomemAndLeavesNothing) {
  lay_tape("", BLOCK);
  std::vector<uint8_t> data(BLOCK, 1);
  buf* bp = getrbuf(KM_SLEEP);
  ASSERT_NE(bp, nullptr);
  bp->b_edev = dev();
  bp->b_flags = B_BUSY | B_PHYS | B_WRITE;
  bp->b_bcount = data.size();
  bp->b_un.b_addr = reinterpret_cast<caddr_t>(data.data());
  const plat::KmemStats before = plat::kmem_stats();
  plat::kmem_fail(0);
  EXPECT_EQ(io_strategy(bp), 0);
  plat::kmem_fail_clear();
  EXPECT_EQ(biowait(bp), ENOMEM);
  EXPECT_EQ(bp->b_resid, ssize_t(data.size()));
  EXPECT_EQ(un_->last_errno, uint32_t(ENOMEM));
  EXPECT_EQ(un_->scsi_data.cmd_bufp, nullptr);
  EXPECT_EQ(un_->scsi_data.cmd_pktp, nullptr);
  EXPECT_EQ(plat::kmem_stats().outstanding_count, before.outstanding_count);
  EXPECT_TRUE(emu_.drive().log().entries().empty());
  freerbuf(bp);
}

TEST_F(StrategyTest, CountBeyondTheCdbFieldIsRefusedNotCut) {
  lay_tape("", BLOCK);
  un_->max_xfrsz = 0x2000000;
  std::vector<uint8_t> data(0x1000000);  // one byte more than bytes 2-4 can say
  EXPECT_EQ(transfer(B_WRITE, data), EINVAL);
  EXPECT_TRUE(sent(0x0A).empty());
  EXPECT_EQ(un_->scsi_data.cmd_pktp, nullptr);
}

TEST_F(StrategyTest, EveryPieceFreesItsPacket) {
  lay_tape("", BLOCK);
  std::vector<uint8_t> data(8 * BLOCK, 2);
  un_->max_xfrsz = BLOCK;
  const plat::KmemStats before = plat::kmem_stats();
  ASSERT_EQ(transfer(B_WRITE, data), 0);
  EXPECT_EQ(sent(0x0A).size(), 8u);
  EXPECT_EQ(plat::kmem_stats().outstanding_count, before.outstanding_count);
  EXPECT_EQ(un_->scsi_data.cmd_bufp, nullptr);
  EXPECT_EQ(un_->scsi_data.cmd_pktp, nullptr);
}

TEST_F(StrategyTest, PieceRunsWithTheTimeoutOfItsDirection) {
  lay_tape("B", BLOCK);
  un_->timeouts[TO_READ] = 1200;
  un_->timeouts[TO_WRITE] = 3000;
  std::optional<emul::FaultRule> rule;
  std::string error;
  ASSERT_TRUE(emul::parse_fault_line("op=any times=0 timeout", &rule, &error)) << error;
  emu_.drive().faults().add(*rule);
  for (int rw : {B_READ, B_WRITE}) {
    const int64_t start = clock_->now_ns();
    std::vector<uint8_t> data(BLOCK);
    EXPECT_EQ(transfer(rw, data), ETIMEDOUT);
    EXPECT_EQ((clock_->now_ns() - start) / 1'000'000'000, rw == B_READ ? 1200 : 3000);
  }
}

}  // namespace
