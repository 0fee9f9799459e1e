// Tape operation and status ioctls against the emulated drive: every tape
// operation with its counts (CDBs sent, position afterwards, errno), the
// immediate erase polled on the virtual clock, the status record and the
// drive-type description at the byte layout of both data models, and the
// medium, density, flush, display, density support, block limit, device
// number and format commands.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

using Cdb = std::vector<uint8_t>;

// Blocks of 100 bytes and filemarks (0): positions 0 b, 1 b, 2 FM, 3 b,
// 4 b, 5 b, 6 FM, 7 b, 8 FM, end of data at 9.
const std::vector<uint32_t> kTape = {100, 100, 0, 100, 100, 100, 0, 100, 0};

// Builds a SPACE(6) CDB, with code 0 for blocks, 1 for filemarks and 3 for end of data. The count
// is a 24-bit two's complement number, high byte first, so -1 becomes FF FF FF. The upper eight
// bits of the argument are dropped without a check.
Cdb space(uint8_t code, int32_t count) {
  const auto c = static_cast<uint32_t>(count);
  return {0x11, code, uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0};
}

// One row of the operation table. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores.
struct OpCase {
  const char* name;
  int16_t op;
  // 64 bits wide, so that a row can hold a count that does not fit in 32. (1 << 32) + 1 cut to 32
  // bits would be 1 and would move the tape by a block instead of being refused.
  int64_t count;
  size_t start;     // position before the operation
  int flags;        // the open
  int rc;
  std::vector<Cdb> cdbs;  // what the operation sends, before the TEST UNIT READY of a success
  size_t end;       // position afterwards
};
// The test library finds this by the type's namespace and prints the name for a failed row;
// without it the row would appear as raw bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

constexpr int RW = FREAD | FWRITE;
const Cdb kRewind = {0x01, 0, 0, 0, 0, 0};
// READ POSITION ends every successful operation, and a filemark write also sends it at the start,
// even when its count is then refused.
const Cdb kReadPos = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The end positions follow from kTape. fsf1 from 0 stops behind the filemark at 2, so at 3; bsf1
// from 3 stops in front of it, at 2. nbsf1 from 7 goes back over the filemarks at 6 and 2, then
// forward over the one at 2, and ends at 3, the start of the previous file. A space count is
// signed, so 1 << 23 is the first too large; a filemark count is unsigned and fails at 1 << 24.
// Rows refused with EINVAL or EACCES leave the tape where it was.
const OpCase kOps[] = {
    {"fsf1", MTFSF, 1, 0, RW, 0, {space(1, 1)}, 3},
    {"fsf0", MTFSF, 0, 0, RW, 0, {space(1, 0)}, 0},
    {"fsf2", MTFSF, 2, 0, RW, 0, {space(1, 2)}, 7},
    {"bsf1", MTBSF, 1, 3, RW, 0, {space(1, -1)}, 2},
    {"fsr2", MTFSR, 2, 3, RW, 0, {space(0, 2)}, 5},
    {"bsr1", MTBSR, 1, 5, RW, 0, {space(0, -1)}, 4},
    {"fsf_negative_moves_back", MTFSF, -1, 3, RW, 0, {space(1, -1)}, 2},
    {"rew", MTREW, 0, 5, RW, 0, {kRewind}, 0},
    {"reten_only_rewinds", MTRETEN, 0, 5, RW, 0, {kRewind}, 0},
    {"nop", MTNOP, 0, 4, RW, 0, {{0, 0, 0, 0, 0, 0}}, 4},
    {"eom", MTEOM, 0, 0, RW, 0, {space(3, 0)}, 9},
    {"nbsf1", MTNBSF, 1, 7, RW, 0, {space(1, -1), space(1, -1), space(1, 1)}, 3},
    {"nbsf0", MTNBSF, 0, 7, RW, 0, {space(1, 0), space(1, -1), space(1, 1)}, 7},
    {"erase", MTERASE, 0, 7, RW, 0, {{0x19, 0x01, 0, 0, 0, 0}, kRewind}, 0},
    {"weof2", MTWEOF, 2, 9, RW, 0, {kReadPos, {0x10, 0, 0, 0, 2, 0}}, 11},
    {"load", MTLOAD, 0, 5, RW, 0, {{0x1B, 0, 0, 0, 1, 0}}, 0},
    {"stload", STLOAD, 0, 5, RW, 0, {{0x1B, 0, 0, 0, 1, 0}}, 0},
    // Refused counts: past the builders' fields, or past 32 bits.
    {"weof_negative", MTWEOF, -1, 9, RW, EINVAL, {kReadPos}, 9},
    {"weof_past_24_bits", MTWEOF, 1 << 24, 9, RW, EINVAL, {kReadPos}, 9},
    {"fsf_past_24_bits", MTFSF, 1 << 23, 0, RW, EINVAL, {}, 0},
    {"fsr_past_32_bits", MTFSR, (int64_t{1} << 32) + 1, 0, RW, EINVAL, {}, 0},
    {"bsf_most_negative", MTBSF, INT32_MIN, 3, RW, EINVAL, {}, 3},
    {"srsz_negative", MTSRSZ, -512, 0, RW, EINVAL, {}, 0},
    {"srsz_above_max", MTSRSZ, 0x1000000, 0, RW, EINVAL, {}, 0},
    // Operations that do not exist.
    {"op15", 15, 1, 0, RW, EINVAL, {}, 0},
    {"op19", 19, 1, 0, RW, EINVAL, {}, 0},
    {"op22", 22, 1, 0, RW, EINVAL, {}, 0},
    {"op_negative", -1, 1, 0, RW, EINVAL, {}, 0},
    // Writing operations on a node opened for reading.
    {"weof_read_only", MTWEOF, 1, 9, FREAD, EACCES, {}, 9},
    {"erase_read_only", MTERASE, 0, 7, FREAD, EACCES, {}, 7},
    // Ends of the tape: the drive's answer passes through.
    {"fsf_past_the_end", MTFSF, 5, 0, RW, EIO, {space(1, 5)}, 9},
};

class TapeOpTest : public IoctlFixture, public testing::WithParamInterface<OpCase> {};

// Puts the tape at the start position, runs one operation and compares the whole CDB list, so an
// extra or missing command fails the row as much as a wrong one.
TEST_P(TapeOpTest, SendsItsCommandsAndLeavesTheTapeWhereItSays) {
  const OpCase& c = GetParam();
  NodeDeviceDesc spec;
  spec.tape = kTape;
  const dev_t dev = open_drive(spec, c.flags);
  unit* un = unit_of(inst_);
  // Positioning goes through the driver, and the assertion on the drive's own position makes sure
  // the row starts where it says.
  qry_position_t at{};
  at.block_type = 1;
  at.curpos = uint32_t(c.start);
  ASSERT_EQ(ioctl(dev, STIOCSETPOS, at), 0);
  ASSERT_EQ(drive(inst_).position(), c.start);
  // Set after the positioning and before the operation, so that the check at the end can tell a
  // cleared flag from an untouched one.
  un->prev_read_fm = 1;
  cdbs(inst_).clear();

  mtop m{c.op, {}, c.count};
  EXPECT_EQ(ioctl(dev, STIOC_TAPE_OP, m), c.rc);
  std::vector<Cdb> got;
  // Only the first cdb_len bytes of a log entry belong to the command, so the comparison also
  // covers the CDB's length.
  for (const emul::CdbLogEntry& e : cdbs(inst_).entries()) got.emplace_back(e.cdb.begin(), e.cdb.begin() + e.cdb_len);
  std::vector<Cdb> want = c.cdbs;
  // A refused or failed operation ends with its own commands: neither of these two follows it.
  if (c.rc == 0) {  // a success is followed by TEST UNIT READY and READ POSITION
    want.push_back({0, 0, 0, 0, 0, 0});
    want.push_back(kReadPos);
    EXPECT_EQ(un->medium_ready, 1);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(drive(inst_).position(), c.end);
  // A row that fails with EIO still counts as moving: fsf_past_the_end runs to position 9 and
  // clears the flag. MTNOP and MTWEOF are left out, so nothing is claimed about the flag for them.
  const bool moves = c.op != MTNOP && c.op != MTWEOF && c.rc != EINVAL && c.rc != EACCES;
  // True for the operations whose count does not decide about the flag, such as MTREW, which
  // clears it with count 0. For the five listed here the flag survives a count of 0: nbsf0 sends
  // three commands and still leaves it at 1.
  const bool counted = c.op != MTFSF && c.op != MTBSF && c.op != MTFSR && c.op != MTBSR && c.op != MTNBSF;
  if (moves) {
    EXPECT_EQ(un->prev_read_fm, counted || c.count != 0 ? 0 : 1) << "prev_read_fm";
  }
  expect_free(un);
}

INSTANTIATE_TEST_SUITE_P(Ops, TapeOpTest, testing::ValuesIn(kOps),
                         [](const testing::TestParamInfo<OpCase>& i) { return std::string(i.param.name); });

class TapeIoctlTest : public IoctlFixture {};

TEST_F(TapeIoctlTest, UnloadAndTheUnloadedTapeAfterIt) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  cdbs(inst_).clear();
  mtop m{MTOFFL, {}, 0};
  EXPECT_EQ(ioctl(dev, STIOC_TAPE_OP, m), 0) << "the failed TEST UNIT READY after it is not its result";
  // The drive is empty after the unload, so TEST UNIT READY fails and the READ POSITION that
  // follows a success is not sent. Byte 4 of the LOAD UNLOAD CDB is 0 to unload and 1 to load.
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::LOAD, op::TUR}));
  EXPECT_EQ(sent(op::LOAD)[0], (Cdb{0x1B, 0, 0, 0, 0, 0}));
  EXPECT_EQ(un->medium_ready, 0);
  EXPECT_FALSE(drive(inst_).loaded());
  // Loading works on a node whose medium_ready is 0, and it sets the flag again.
  m.mt_op = STLOAD;
  EXPECT_EQ(ioctl(dev, STIOC_TAPE_OP, m), 0);
  EXPECT_TRUE(drive(inst_).loaded());
  EXPECT_EQ(un->medium_ready, 1);
}

TEST_F(TapeIoctlTest, ImmediateSettingsChooseTheImmediateBits) {
  NodeDeviceDesc spec;
  spec.tape = kTape;
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  struct Case {
    uint8_t immediate, wfm_immediate;
    int count;
    uint8_t imm_bit;
  } cases[] = {{0, 1, 1, 1}, {0, 1, 2, 0}, {1, 0, 2, 1}, {0, 0, 1, 0}};
  // wfm_immediate sets the bit for a single filemark only: count 1 gives 1 and count 2 gives 0.
  // immediate sets it for two as well, and with both off it is 0.
  for (const Case& c : cases) {
    un->immediate.working = c.immediate;
    un->wfm_immediate.working = c.wfm_immediate;
    cdbs(inst_).clear();
    mtop m{MTWEOF, {}, c.count};
    ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, m), 0);
    EXPECT_EQ(sent(op::WFM)[0][1], c.imm_bit) << int(c.immediate) << int(c.wfm_immediate) << c.count;
  }
  // immediate is switched off first, so the bit in the REWIND can come from rew_immediate alone.
  un->immediate.working = 0;
  un->rew_immediate.working = 1;
  cdbs(inst_).clear();
  mtop rew{MTREW, {}, 0};
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, rew), 0);
  EXPECT_EQ(sent(op::REWIND)[0][1], 1) << "rew_immediate";
}

TEST_F(TapeIoctlTest, ImmediateErasePollsTheDriveToItsEnd) {
  NodeDeviceDesc spec;
  spec.tape = kTape;
  // 61 seconds is no multiple of the five-second poll. The poll at 60 still finds the drive
  // erasing and the one at 65 finds it done, which gives 65 / 5 = 13 polls and a time between 61
  // and 70 seconds.
  spec.options.erase_seconds = 61;
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  un->immediate.working = 1;
  cdbs(inst_).clear();
  const int64_t start = plat::clock().now_ns();
  mtop m{MTERASE, {}, 0};
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, m), 0);
  const int64_t took = plat::clock().now_ns() - start;
  EXPECT_GE(took, 61'000'000'000);
  EXPECT_LT(took, 70'000'000'000) << "five seconds a poll";
  // Byte 1 is the long erase bit 0x01 plus the immediate bit 0x02. Without the latter the drive
  // would answer only at the end and there would be nothing to poll.
  EXPECT_EQ(sent(op::ERASE)[0], (Cdb{0x19, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(sent(op::REQUEST_SENSE).size(), 13u) << "polls at 5, 10, ... 65 s";
  EXPECT_EQ(sent(op::REWIND)[0][1], 1) << "rewound with the immediate bit";
  // No block or filemark is left, so the erase has really finished by the time the ioctl returns.
  EXPECT_EQ(cartridge(inst_).objects(), 0u);
  expect_free(un);
}

TEST_F(TapeIoctlTest, ImmediateEraseEndsAtTheEraseTimeoutOrAFailedRequestSense) {
  NodeDeviceDesc spec;
  // Far longer than the 30-second limit set below, so the erase cannot finish before the wait
  // gives up.
  spec.options.erase_seconds = 10000;
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  un->immediate.working = 1;
  un->timeouts[TO_ERASE] = 30;
  mtop m{MTERASE, {}, 0};
  EXPECT_EQ(ioctl(dev, STIOC_TAPE_OP, m), ETIMEDOUT);
  // After a timeout the closing rewind is left out.
  EXPECT_TRUE(sent(op::REWIND).empty());

  // Still erasing: a REQUEST SENSE that fails ends the wait with EIO.
  un->timeouts[TO_ERASE] = 100000;
  // The rule makes the REQUEST SENSE command itself fail with BUSY, which is different from a
  // REQUEST SENSE that succeeds and reports an erase in progress. The limit is now 100000 seconds,
  // above the erase time of 10000, so a timeout cannot be the cause of the error.
  emul::FaultRule r;
  r.opcode = op::REQUEST_SENSE;
  r.kind = emul::FaultKind::Status;
  r.status = STATUS_BUSY;
  r.times = 0;
  device(inst_).faults().add(r);
  EXPECT_EQ(ioctl(dev, STIOC_TAPE_OP, m), EIO);
  device(inst_).faults().clear();
  expect_free(un);
}

TEST_F(TapeIoctlTest, BlockSizeSetAndGet) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  mtop m{MTSRSZ, {}, 512};
  // The size has to arrive in two places: the drive's block descriptor and the driver's own
  // setting.
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, m), 0);
  EXPECT_EQ(drive(inst_).block_size(), 512u);
  EXPECT_EQ(un->blksz.working, 512u);
  mtop g{MTGRSZ, {}, 0};
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, g), 0);
  EXPECT_EQ(g.mt_count, 512);
  // The platform request returns the count itself; an ILP32 caller's
  // record has it at offset 4.
  mtop32 g32{MTGRSZ, {}, 0};
  ASSERT_EQ(ioctl(dev, MTIOCTOP, g32, DATAMODEL_ILP32), 0);
  EXPECT_EQ(g32.mt_count, 512);

  // Variable mode with the dummy length on a drive that is not SAS: 0,
  // without looking at the block descriptor.
  m.mt_count = 0;
  un->alt_vb_sili.working = 1;
  un->altvb_blksz.working = 1024;
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, m), 0);
  EXPECT_EQ(drive(inst_).block_size(), 1024u) << "the dummy length in the descriptor";
  // 77 is a mark: the answer has to be written as 0, although the drive's descriptor now says
  // 1024.
  g.mt_count = 77;
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, g), 0);
  EXPECT_EQ(g.mt_count, 0);
}

TEST_F(TapeIoctlTest, EomOnAModelWithoutItIsRefused) {
  const dev_t dev = open_drive(model_spec("06251C01"));
  // The identity string decides the model, and the rest of the test depends on the model, so it is
  // checked before going on.
  ASSERT_EQ(unit_of(inst_)->model_code, 1);
  mtop ok{MTEOM, {}, 0};
  EXPECT_EQ(ioctl(dev, STIOC_TAPE_OP, ok), 0);
  // Opening the next drive makes inst_ refer to that one, so the first node is closed while its
  // number is at hand.
  close(dev, RW);
  NodeDeviceDesc two;
  two.id = drive_identity("06251E01");
  const dev_t d2 = open_drive(two);
  ASSERT_EQ(unit_of(inst_)->model_code, 2);
  cdbs(inst_).clear();
  // The same record that model 1 accepted is refused on model 2, before any command goes out.
  EXPECT_EQ(ioctl(d2, STIOC_TAPE_OP, ok), EINVAL);
  EXPECT_TRUE(opcodes().empty());
}

// Byte offsets of the status record, LP64 and ILP32.
template <class T>
T at(const std::vector<uint8_t>& b, size_t off) {
  // Copied byte by byte, so the offset need not be aligned for T. b has to hold off + sizeof v
  // bytes; this is not checked.
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

TEST_F(TapeIoctlTest, StatusRecordInBothLayouts) {
  NodeDeviceDesc spec = model_spec("06419E05");  // model 25: flags 0x01 | 0x20
  spec.tape = kTape;
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  mtop m{MTFSF, {}, 1};
  // One filemark forward from the start gives file number 1 and position 3, the two values
  // expected below.
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP, m), 0);
  un->mt_bf.working = 20;
  // The low four bits are the key, 3. The bits of 0x60 above it must not show up in the record's
  // field at offset 4.
  un->sense_data[2] = 0x63;  // key 3 of the saved sense

  // LP64 through the platform request: 40 bytes out, nothing past them.
  std::vector<uint8_t> b(48, 0xEE);
  ASSERT_EQ(ioctl_at(dev, MTIOCGET, b.data(), b.size()), 0);
  EXPECT_EQ(at<int16_t>(b, 0), 0x24);
  EXPECT_EQ(at<int16_t>(b, 2), 0);
  EXPECT_EQ(at<int16_t>(b, 4), 3);
  EXPECT_EQ(at<int64_t>(b, 16), 1) << "file number";
  EXPECT_EQ(at<int64_t>(b, 24), 3) << "block of the READ POSITION data";
  EXPECT_EQ(at<uint16_t>(b, 32), 0x21);
  EXPECT_EQ(at<int16_t>(b, 34), 20);
  EXPECT_EQ(b[40], 0xEE);

  // ILP32 through the driver's _32 code: 24 bytes, the entry copies; the
  // bytes the handler does not write are the caller's.
  std::vector<uint8_t> c(24, 0xEE);
  ASSERT_EQ(ioctl_at(dev, STIOC_GET_DEV_STAT_32, c.data(), c.size(), DATAMODEL_ILP32), 0);
  // The 64-bit fields at 16 and 24 are 32 bits wide here and sit at 12 and 16, which moves the two
  // last fields from 32 and 34 to 20 and 22.
  EXPECT_EQ(at<int32_t>(c, 12), 1);
  EXPECT_EQ(at<int32_t>(c, 16), 3);
  EXPECT_EQ(at<uint16_t>(c, 20), 0x21);
  EXPECT_EQ(at<int16_t>(c, 22), 20);
  EXPECT_EQ(c[6], 0xEE);
  EXPECT_EQ(c[7], 0xEE);
  std::vector<uint8_t> d(24, 0xEE);
  // The platform's code gives a 32-bit caller the same layout as the driver's own _32 code.
  ASSERT_EQ(ioctl_at(dev, MTIOCGET, d.data(), d.size(), DATAMODEL_ILP32), 0);
  EXPECT_EQ(at<uint16_t>(d, 20), 0x21);
}

TEST_F(TapeIoctlTest, DriveTypeByPointerInBothModelsAndItsBounds) {
  const dev_t dev = open_drive(model_spec("06419E08"));  // model 43, medium density 0x75
  unit* un = unit_of(inst_);
  un->blksz.working = 0;
  Low32 low;
  ASSERT_NE(low.p, MAP_FAILED);
  std::memset(low.p, 0xEE, 4096);
  reach(low.p, 4096);
  // size is an upper limit. 200 is more than the record has, so the copy must stop at sizeof r and
  // leave the next byte as fill.
  mtdrivetype_request32 q32{200, low.addr()};  // more than the record: the record
  ASSERT_EQ(ioctl(dev, MTIOCGETDRIVETYPE, q32, DATAMODEL_ILP32), 0);
  mt_drtype r;
  std::memcpy(&r, low.p, sizeof r);
  // vendor_product is bounded by 17 characters here in case it has no terminating zero.
  EXPECT_EQ(std::string(r.name), std::string(un->vendor_product, strnlen(un->vendor_product, 17)));
  EXPECT_EQ(std::string(r.vid), "KOV ");
  EXPECT_EQ(r.type, 0x24);
  EXPECT_EQ(r.densities[0], 0x74);
  EXPECT_EQ(r.densities[1], 0x75);
  EXPECT_EQ(r.default_density, 1);
  EXPECT_EQ(r.erase_timeout, 46020);
  EXPECT_EQ(r.unload_timeout, 720);
  EXPECT_EQ(low.p[sizeof r], 0xEE) << "nothing past the record";

  // LP64, a short size: only those bytes.
  std::vector<uint8_t> buf(200, 0xEE);
  reach(buf.data(), buf.size());
  mtdrivetype_request q{10, {}, reinterpret_cast<uintptr_t>(buf.data())};
  ASSERT_EQ(ioctl(dev, MTIOCGETDRIVETYPE, q), 0);
  // Ten bytes were asked for, so byte 9 is the last one written and byte 10 is still fill.
  EXPECT_EQ(buf[9], uint8_t(un->vendor_product[9]));
  EXPECT_EQ(buf[10], 0xEE);
  // The size is signed, and a negative one has to be refused: taken as unsigned it would be a huge
  // length.
  q.size = -1;
  EXPECT_EQ(ioctl(dev, MTIOCGETDRIVETYPE, q), EINVAL);
  // A valid size is put back first, so that the bad pointer is the only cause of the EFAULT.
  q.size = 132;
  q.mtdtp = 16;  // no caller memory there
  EXPECT_EQ(ioctl(dev, MTIOCGETDRIVETYPE, q), EFAULT);
  expect_free(un);

  // The driver's own description: other name, 24 bytes of identification,
  // its own density set.
  mt_drtype di;
  ASSERT_EQ(ioctl(dev, STIOC_GET_DEVICE_INFO, di), 0);
  EXPECT_EQ(std::string(di.name), "KOV SCSI Tape & Medium Changer Device Driver");
  EXPECT_EQ(std::string(di.vid, 11), "KOV     064");
  EXPECT_EQ(di.densities[0], 0x74);
  // 660 here against 720 above for the same drive: the two descriptions do not share their
  // timeouts.
  EXPECT_EQ(di.unload_timeout, 660);
}

TEST_F(TapeIoctlTest, DriveInfoDensitiesFollowPage23) {
  NodeDeviceDesc spec = model_spec("06419E08");
  // The model is the one that reports 0x74 and 0x75 with its usual medium, so 0x54 and 0x55 can
  // only come from the medium's density.
  spec.options.medium_density = 0x55;
  const dev_t dev = open_drive(spec);
  mt_drtype di;
  ASSERT_EQ(ioctl(dev, STIOC_GET_DEVICE_INFO, di), 0);
  EXPECT_EQ(di.densities[0], 0x54);
  EXPECT_EQ(di.densities[1], 0x55);
  // The driver reports the failure and does not fall back on densities it knows for the model.
  fail_next(device(inst_), op::MODE_SENSE10);
  EXPECT_EQ(ioctl(dev, STIOC_GET_DEVICE_INFO, di), EIO) << "a failed MODE SENSE is the result";
}

TEST_F(TapeIoctlTest, DeviceNumberFromTheSerial) {
  NodeDeviceDesc spec;
  spec.id.serial = "X00A2B";  // the fixture appends the instance: "X00A2B1"
  const dev_t dev = open_drive(spec);
  uint32_t v = 7;
  ASSERT_EQ(ioctl(dev, MTDEVICE, v), 0);
  // The last five characters, 0A2B1, are read as hexadecimal digits and moved up by one digit:
  // 0x0A2B1 becomes 0x0A2B10.
  EXPECT_EQ(v, 0x0A2B10u);
  ASSERT_EQ(ioctl(dev, STIOC_DEVICE_SN, v), 0);
  EXPECT_EQ(v, 0x0A2B10u);
  // Four bytes, to include the terminating zero; without it the rest of the old serial would still
  // follow. v holds the earlier number, so the 0 below has to be written by the driver.
  std::memcpy(unit_of(inst_)->serial, "ab1", 4);
  ASSERT_EQ(ioctl(dev, MTDEVICE, v), 0);
  EXPECT_EQ(v, 0u) << "fewer than five characters";
}

TEST_F(TapeIoctlTest, DensityOnlyOnTheModelsWithPage25) {
  const dev_t dev = open_drive(model_spec("06419E05"));
  density_t d{};
  d.default_write = 0x51;
  d.pending_write = 0x52;
  ASSERT_EQ(ioctl(dev, STIOC_SET_DENSITY, d), 0);
  // The two values travel to the drive in bytes 9 and 10 of mode page 0x25, and the driver keeps
  // its own copy in enc_saved_25.
  EXPECT_EQ(drive(inst_).mode_byte(0x25, 0, 9), 0x51);
  EXPECT_EQ(drive(inst_).mode_byte(0x25, 0, 10), 0x52);
  EXPECT_EQ(unit_of(inst_)->enc_saved_25[0], 0x51);
  // A fresh zeroed record, so the values checked below come from the driver and not from what was
  // set.
  density_t g{};
  ASSERT_EQ(ioctl(dev, STIOC_GET_DENSITY, g), 0);
  EXPECT_EQ(g.default_write, 0x51);
  EXPECT_EQ(g.pending_write, 0x52);
  EXPECT_EQ(g.density_code, 0x72);
  close(dev, RW);
  const dev_t lto = open_drive();
  // The default drive refuses both directions. d still holds the values the other model accepted,
  // so only the model can be the reason.
  EXPECT_EQ(ioctl(lto, STIOC_GET_DENSITY, g), EINVAL);
  EXPECT_EQ(ioctl(lto, STIOC_SET_DENSITY, d), EINVAL);
}

TEST_F(TapeIoctlTest, FlushDisplayDensitySupportBlockLimitsAndFormat) {
  const dev_t dev = open_drive(model_spec("KVX7720-TD6"));
  cdbs(inst_).clear();
  ASSERT_EQ(ioctl_at(dev, STIOC_SYNC_BUFFER, nullptr, 0), 0);
  // WRITE FILEMARKS with a count of 0 writes no mark but makes the drive put its buffered data on
  // tape.
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::WFM, op::READ_POSITION}));
  EXPECT_EQ(sent(op::WFM)[0], (Cdb{0x10, 0, 0, 0, 0, 0}));

  display_msg_t msg{0x80, {'H', 'E', 'L', 'L', 'O', ' ', ' ', ' '}, {'W', 'O', 'R', 'L', 'D', ' ', ' ', ' '}};
  ASSERT_EQ(ioctl(dev, STIOC_DISPLAY_MSG, msg), 0);
  const std::vector<uint8_t> shown = drive(inst_).received(op::DISPLAY);
  ASSERT_FALSE(shown.empty());
  // The two halves are eight characters each and follow one another without a gap, so HELLO keeps
  // its three blanks before WORLD. The text is searched for because other bytes come with it.
  EXPECT_NE(std::string(shown.begin(), shown.end()).find("HELLO   WORLD"), std::string::npos);
  ASSERT_EQ(ioctl(dev, STIOCDM, msg), 0);

  // Six densities on the drive: the record holds four.
  report_density_support_t rd{};
  ASSERT_EQ(ioctl(dev, STIOC_REPORT_DENSITY_SUPPORT, rd), 0);
  EXPECT_EQ(rd.count, 4);
  EXPECT_EQ(rd.desc[0][0], 0x5A);
  EXPECT_EQ(rd.desc[3][0], 0x44);
  // The record is used again with its count at 4, so the 1 below shows that the count is replaced.
  rd.media = 1;
  ASSERT_EQ(ioctl(dev, STIOC_REPORT_DENSITY_SUPPORT, rd), 0);
  EXPECT_EQ(rd.count, 1) << "only the medium's";

  block_limits_t bl{};
  ASSERT_EQ(ioctl(dev, STIOC_READ_BLKLIM, bl), 0);
  // Byte 1 is the top byte of the 24-bit maximum block length and byte 5 the low byte of the
  // 16-bit minimum, so the smallest block is one byte.
  EXPECT_EQ(bl.data[1], 0xFF);
  EXPECT_EQ(bl.data[5], 1);

  cdbs(inst_).clear();
  format_tape_t f{0, 1};
  ASSERT_EQ(ioctl(dev, STIOC_FORMAT_TAPE, f), 0);
  // FORMAT MEDIUM is accepted only at the beginning of the tape, so the rewind has to come before
  // it. The format number ends up in byte 2 of the CDB.
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::REWIND, op::FORMAT, op::READ_POSITION}));
  EXPECT_EQ(sent(op::FORMAT)[0], (Cdb{0x04, 0, 1, 0, 0, 0}));
  EXPECT_EQ(f.format, 1) << "an out-only record comes back as the caller wrote it";
}

TEST_F(TapeIoctlTest, MediumInformationByModel) {
  const dev_t dev = open_drive(model_spec("06251C01"));
  media_info_t mi{};
  ASSERT_EQ(ioctl(dev, STIOC_GET_MEDIA_INFO, mi), 0);
  EXPECT_EQ(mi.media_type, 400);
  EXPECT_EQ(mi.density, 0x2000000) << "page 0x10 byte 14: no compression on this node";
  // Parameter 2 set to 1 turns compression on. The cartridge stays the same and the reported
  // density doubles, from 0x2000000 to 0x4000000.
  stioc_parm_t on{2, {}, 1};
  ASSERT_EQ(ioctl(dev, STIOC_SET_PARM, on), 0);
  ASSERT_EQ(ioctl(dev, STIOC_GET_MEDIA_INFO, mi), 0);
  EXPECT_EQ(mi.density, 0x4000000);
  close(dev, RW);
  NodeDeviceDesc wp;
  wp.options.media.write_protected = true;
  // Opened for reading only, to match the write-protected cartridge. Its density is a small code,
  // 0x5E, where the first model reported a large number, so the field's meaning depends on the
  // model.
  const dev_t ro = open_drive(wp, FREAD);
  ASSERT_EQ(ioctl(ro, STIOC_GET_MEDIA_INFO, mi), 0);
  EXPECT_EQ(mi.write_protect, 1);
  EXPECT_EQ(mi.density, 0x5E);
}

}  // namespace
}  // namespace drvtest
