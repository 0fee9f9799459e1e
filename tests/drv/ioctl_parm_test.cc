// Tape parameter ioctls against the emulated drive's mode and log pages:
// SET then GET of every parameter type, the refusals, a MODE SELECT the
// drive refuses and what it leaves in the unit, and the older group 'O'
// commands in both data models.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/access/mode_pages.h"
#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

constexpr int RW = FREAD | FWRITE;

class ParmTest : public IoctlFixture {
 protected:
  int set(dev_t dev, uint8_t type, uint32_t value) {
    stioc_parm_t p{type, {}, value};
    return ioctl(dev, STIOC_SET_PARM, p);
  }
  // The value, or ~0u when GET fails (with the errno in last_rc_).
  uint32_t get(dev_t dev, uint8_t type) {
    stioc_parm_t p{type, {}, 0xA5A5A5A5};
    last_rc_ = ioctl(dev, STIOC_GET_PARM, p);
    return last_rc_ == 0 ? p.value : ~0u;
  }
  // Page 0x23 of the drive with byte 10 set before anything is attached.
  static emul::ModePage page23(uint8_t flags) {
    for (emul::ModePage p : emul::standard_tape_pages()) {
      if (p.code == 0x23) {
        p.current[10] = flags;
        return p;
      }
    }
    return {};
  }
  int last_rc_ = 0;
};

// Parameters kept in the unit and the drive's pages alike: what SET stores
// is what GET reads, on an LTO 4 drive.
TEST_F(ParmTest, SetThenGetOfEveryParameterType) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  struct Case {
    uint8_t type;
    uint32_t value, read;
  } cases[] = {
      {1, 512, 512},     {1, 0, 0},       {2, 1, 1},       {2, 0, 0},       {3, 0, 0},
      {3, 1, 1},         {4, 1, 1},       {4, 2, 2},       {4, 3, 3},       {4, 5, 5},
      {4, 0, 0},         {5, 7, 1},       {5, 0, 0},       {9, 1, 1},       {10, 1, 1},
      {10, 0, 0},        {11, 300, 300},  {11, 0, 0},      {128, 7, 2},     {128, 1, 1},
      {128, 0, 0},       {129, 1, 1},     {132, 1, 1},     {133, 1, 1},     {136, 1, 1},
      {136, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " value " << c.value);
    ASSERT_EQ(set(dev, c.type, c.value), 0);
    EXPECT_EQ(get(dev, c.type), c.read);
  }
  EXPECT_EQ(get(dev, 138), un->max_block_size);
  EXPECT_EQ(get(dev, 7), drive(inst_).mode_byte(0x20, 0, 2));

  // What the drive holds after those settings.
  ASSERT_EQ(set(dev, 1, 1024), 0);
  EXPECT_EQ(drive(inst_).block_size(), 1024u);
  ASSERT_EQ(set(dev, 2, 1), 0);
  EXPECT_EQ(drive(inst_).mode_byte(0x10, 0, 14), 1);
  EXPECT_EQ(drive(inst_).mode_byte(0x0F, 0, 2) & 0x80, 0x80) << "DCE on an LTO 3 or later";
  ASSERT_EQ(set(dev, 10, 3), 0);
  EXPECT_EQ(drive(inst_).mode_byte(0x10, 0x01, 5) >> 4, 3);
  EXPECT_EQ(un->datasafe_mode, 3);
  ASSERT_EQ(set(dev, 11, 0x1234), 0);
  EXPECT_EQ(drive(inst_).mode_byte(0x10, 0x01, 6), 0x12);
  EXPECT_EQ(drive(inst_).mode_byte(0x10, 0x01, 7), 0x34);
  EXPECT_EQ(drive(inst_).mode_byte(0x10, 0x01, 5) >> 4, 3) << "the data safe mode sent along";
  EXPECT_EQ(un->xfer_limit, 0);
  ASSERT_EQ(set(dev, 11, 0), 0);
  EXPECT_EQ(un->xfer_limit, 1);
  EXPECT_EQ(pg_save, 0);
}

TEST_F(ParmTest, RefusedTypesAndValues) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  cdbs(inst_).clear();
  struct Case {
    uint8_t type;
    uint32_t value;
  } refused[] = {
      {4, 4}, {4, 6}, {7, 1}, {138, 1}, {134, 0}, {135, 0}, {137, 0}, {200, 0},
      {1, un->max_block_size + 1},  // above the drive's largest block
      {6, 1},                       // logical write protection on an LTO drive
      {8, 0}, {8, 101},             // capacity scaling outside 1..100
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " value " << c.value);
    EXPECT_EQ(set(dev, c.type, c.value), EINVAL);
  }
  EXPECT_TRUE(opcodes().empty()) << "nothing is sent";
  for (const uint8_t type : {uint8_t(12), uint8_t(134), uint8_t(255)}) {
    EXPECT_EQ(get(dev, type), ~0u);
    EXPECT_EQ(last_rc_, EINVAL);
  }
}

TEST_F(ParmTest, RecoveryLimitsAreSignedAndSentUnlessBothAreOff) {
  const dev_t dev = open_drive(model_spec("06419J1A"));  // model 20, an enterprise drive
  unit* un = unit_of(inst_);
  ASSERT_EQ(set(dev, 131, uint32_t(-1)), 0);
  cdbs(inst_).clear();
  ASSERT_EQ(set(dev, 130, uint32_t(-5)), 0);
  EXPECT_EQ(un->limit_read_recov.working, -1);
  EXPECT_EQ(get(dev, 130), uint32_t(-1));
  EXPECT_TRUE(sent(op::MODE_SELECT10).empty() && sent(op::MODE_SELECT6).empty())
      << "both off: no MODE SELECT";
  ASSERT_EQ(set(dev, 130, 9), 0);
  EXPECT_EQ(un->limit_read_recov.working, 1);
  EXPECT_EQ(drive(inst_).mode_byte(0x01, 0, 3), 5) << "read retries limited";
  ASSERT_EQ(set(dev, 131, 0), 0);
  EXPECT_EQ(drive(inst_).mode_byte(0x01, 0, 8), 0xFF);
  close(dev, RW);
  const dev_t lto = open_drive();
  EXPECT_EQ(set(lto, 130, 1), EINVAL) << "no recovery limits on this drive";
}

TEST_F(ParmTest, CapacityScalingBySetCapacityOrPage23) {
  const dev_t dev = open_drive(model_spec("KVX7720-TD5"));
  cdbs(inst_).clear();
  ASSERT_EQ(set(dev, 8, 50), 0);
  ASSERT_EQ(sent(op::SET_CAPACITY).size(), 1u);
  EXPECT_EQ(sent(op::SET_CAPACITY)[0], (std::vector<uint8_t>{0x0B, 0, 0, 0x7F, 0xFF, 0}));
  EXPECT_EQ(drive(inst_).capacity_proportion(), 32767);
  const uint64_t capacity = cartridge(inst_).capacity();
  EXPECT_EQ(get(dev, 8), uint32_t(capacity * 32767 / 65535 >> 20));
  EXPECT_EQ(unit_of(inst_)->lgsns_pc, 0x40u);
  close(dev, RW);

  const dev_t e = open_drive(model_spec("06419J1A"));
  ASSERT_EQ(set(e, 8, 0x1C0), 0);
  EXPECT_EQ(drive(inst_).mode_byte(0x23, 0, 11), 1);
  EXPECT_EQ(drive(inst_).mode_byte(0x23, 0, 12), 0xC0);
  EXPECT_EQ(get(e, 8), 0xC0u);
  close(e, RW);
  const dev_t ro = open_drive(model_spec("06419J1A"), FREAD);
  EXPECT_EQ(set(ro, 8, 10), EACCES) << "a new capacity needs a node open for writing";
}

TEST_F(ParmTest, WriteProtectionFlagsOfPage23) {
  struct Case {
    const char* what;
    uint8_t before;
    uint32_t value;
    int rc;
    uint8_t after;
  } cases[] = {
      {"16 over 0x40", 0x40, 16, 0, 0x30},
      {"64 over 0x10", 0x10, 64, 0, 0x48},
      {"1 over nothing", 0x00, 1, 0, 0x01},
      {"WORM medium", 0x01, 16, EACCES, 0x01},
      {"bad value", 0x00, 2, EINVAL, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeDeviceDesc spec = model_spec("06419J1A");
    const int inst = add_drive(spec);
    drive(inst).add_mode_page(page23(c.before));
    auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD);  // adding protection needs no FWRITE
    ASSERT_EQ(rc, 0);
    inst_ = inst;
    EXPECT_EQ(set(dev, 6, c.value), c.rc);
    EXPECT_EQ(drive(inst).mode_byte(0x23, 0, 10), c.after);
    if (c.rc == 0) {
      EXPECT_EQ(unit_of(inst)->medium_flags, c.after);
      EXPECT_EQ(get(dev, 6), c.after);
    }
    close(dev, FREAD);
  }
  // Lifting it needs a node open for writing.
  const dev_t ro = open_drive(model_spec("06419J1A"), FREAD);
  EXPECT_EQ(set(ro, 6, 0), EACCES);
}

TEST_F(ParmTest, GetWriteProtectByModel) {
  NodeDeviceDesc wp;
  wp.options.media.write_protected = true;
  const dev_t lto = open_drive(wp, FREAD);
  EXPECT_EQ(get(lto, 6), 1u) << "LTO: the header of page 0x01";
  close(lto, FREAD);
  NodeDeviceDesc one = model_spec("06251C01");
  one.options.media.write_protected = true;
  const dev_t m1 = open_drive(one, FREAD);
  EXPECT_EQ(get(m1, 6), 1u) << "model 1: the header of page 0x00";
  EXPECT_EQ(set(m1, 6, 1), EINVAL) << "MODE SELECT does not take page 0x00";
}

TEST_F(ParmTest, ARefusedModeSelectLeavesTheUnitAsTheCommandsBeforeIt) {
  NodeDeviceDesc spec;
  spec.options.refusals.push_back({0x0F, 0, 2, 0x80, 0x80});    // DCE on
  spec.options.refusals.push_back({0x10, 0x01, 5, 0xF0, 0x20});  // data safe mode 2
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);

  // Compression: page 0x10 is taken, page 0x0F refused; the working copy
  // keeps the new value, the drive page 0x10 too.
  EXPECT_EQ(set(dev, 2, 1), EINVAL);
  EXPECT_EQ(un->compression, 1);
  EXPECT_EQ(drive(inst_).mode_byte(0x10, 0, 14), 1);

  // Data safe mode: refused, the unit's copy stays, GET reads the drive.
  ASSERT_EQ(set(dev, 10, 1), 0);
  EXPECT_EQ(set(dev, 10, 2), EINVAL);
  EXPECT_EQ(un->datasafe_mode, 1);
  EXPECT_EQ(pg_save, 0);
  EXPECT_EQ(get(dev, 10), 1u);
}

TEST_F(ParmTest, SasDriveRefusesABlockSizeThatIsNoMultipleOfFour) {
  const dev_t dev = open_drive(model_spec("KVX7720-HH6"));
  unit* un = unit_of(inst_);
  ASSERT_EQ(un->iface_type, 3);
  un->trc[CL_BASE] = 1;
  plat::ScopedCapture cap;
  EXPECT_EQ(set(dev, 1, 514), EINVAL);
  EXPECT_TRUE(cap.sink().contains("The block size must be multiple of 4 for SAS drive!"));
  EXPECT_EQ(un->blksz.working, 514u) << "set before the refused command";
  EXPECT_EQ(drive(inst_).block_size(), 0u);
  EXPECT_EQ(set(dev, 1, 516), 0);
}

TEST_F(ParmTest, ParameterBlockInBothModels) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->trailer.working = 1;
  un->immediate.working = 1;
  parm_block_t p;
  std::memset(&p, 0xEE, sizeof p);
  ASSERT_EQ(ioctl(dev, STIOCQRYP, p), 0);
  EXPECT_EQ(p.block_size, 0u);
  EXPECT_EQ(p.buffering, 1);
  EXPECT_EQ(p.trailer, 1);
  EXPECT_EQ(p.immediate, 1);
  EXPECT_EQ(p.reserved[0], 0xEE);
  EXPECT_EQ(p.reserved2[70], 0xEE);

  parm_block32_t q{};
  q.block_size = 2048;
  q.buffering = 0;
  q.compression = 1;
  q.trailer = 0;
  q.immediate = 0;
  ASSERT_EQ(ioctl(dev, STIOCSETP_32, q, DATAMODEL_ILP32), 0);
  EXPECT_EQ(drive(inst_).block_size(), 2048u);
  EXPECT_EQ(drive(inst_).mode_byte(0x10, 0, 14), 1);
  EXPECT_EQ(un->trailer.working, 0);
  parm_block32_t r;
  std::memset(&r, 0xEE, sizeof r);
  ASSERT_EQ(ioctl(dev, STIOCQRYP_32, r, DATAMODEL_ILP32), 0);
  EXPECT_EQ(r.block_size, 2048u);
  EXPECT_EQ(r.buffering, 0);
  EXPECT_EQ(r.compression, 1);
  EXPECT_EQ(r.reserved[12], 0xEE);

  q.block_size = un->max_block_size + 1;
  EXPECT_EQ(ioctl(dev, STIOCSETP_32, q, DATAMODEL_ILP32), EINVAL);
  // Variable mode with the dummy length: the block size is 0.
  un->alt_vb_sili.working = 1;
  un->altvb_blksz.working = 4096;
  parm_block_t v{};
  ASSERT_EQ(ioctl(dev, STIOCSETP, v), 0);
  EXPECT_EQ(drive(inst_).block_size(), 4096u);
  ASSERT_EQ(ioctl(dev, STIOCQRYP, v), 0);
  EXPECT_EQ(v.block_size, 0u);
}

TEST_F(ParmTest, InquirySensePositionAndSync) {
  NodeDeviceDesc spec;
  spec.tape = {100, 100, 100, 0, 100};
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  qry_inquiry_t inq;
  std::memset(&inq, 0xEE, sizeof inq);
  ASSERT_EQ(ioctl(dev, STIOCQRYINQUIRY, inq), 0);
  EXPECT_EQ(std::memcmp(inq.inquiry, un->inq_data, sizeof inq.inquiry), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq.inquiry + 8), 3), "KOV");
  EXPECT_EQ(inq.reserved[0], 0xEE);

  qry_position_t pos{};
  pos.block_type = 1;
  pos.curpos = 4;
  ASSERT_EQ(ioctl(dev, STIOCSETPOS, pos), 0);
  EXPECT_EQ(drive(inst_).position(), 4u);
  qry_position_t q{};
  q.block_type = 1;
  ASSERT_EQ(ioctl(dev, STIOCQRYPOS, q), 0);
  EXPECT_EQ(q.curpos, 4u);
  EXPECT_EQ(q.lbot, 4u);
  EXPECT_EQ(q.eop, 0);

  // Saved sense is used for type 2 without a command; otherwise REQUEST SENSE.
  mtop past{MTFSR, {}, 5};
  EXPECT_NE(ioctl(dev, STIOC_TAPE_OP, past), 0);  // end of data: sense saved
  ASSERT_NE(un->curr_sns_bytes, 0u);
  cdbs(inst_).clear();
  qry_sense_t s{};
  s.sense_type = 2;
  ASSERT_EQ(ioctl(dev, STIOCQRYSENSE, s), 0);
  EXPECT_TRUE(sent(op::REQUEST_SENSE).empty());
  EXPECT_EQ(s.sense[2] & 0x0F, 0x08) << "BLANK CHECK";
  EXPECT_EQ(s.count, int32_t(un->curr_sns_bytes));
  s.sense_type = 0;
  ASSERT_EQ(ioctl(dev, STIOCQRYSENSE, s), 0);
  EXPECT_EQ(sent(op::REQUEST_SENSE).size(), 1u);
  un->curr_sns_bytes = 0;
  s.sense_type = 2;
  ASSERT_EQ(ioctl(dev, STIOCQRYSENSE, s), 0);
  EXPECT_EQ(sent(op::REQUEST_SENSE).size(), 2u) << "no saved sense: REQUEST SENSE";

  cdbs(inst_).clear();
  ASSERT_EQ(ioctl_at(dev, STIOCSYNC, nullptr, 0), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::WFM, op::READ_POSITION}));
  close(dev, RW);
  const dev_t ro = open_drive({}, FREAD);
  EXPECT_EQ(ioctl_at(ro, STIOCSYNC, nullptr, 0), EACCES);
}

}  // namespace
}  // namespace drvtest
