// CDB set-up: every group's layout byte for byte, its limits and refusals;
// the sequential-access 6-byte form.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/scsa/scsa.h"

namespace scsa_test {
namespace {

// Runs two tables of commands through scsi_setup_cdb and makecom_g0_s and compares the whole
// target area, not just the command bytes. Each area is first filled with this marker, which
// occurs in no expected CDB, so a byte that was skipped, including one that should be zero, and a
// byte written too far both show up as mismatches.
constexpr uint8_t kUntouched = 0xEE;

struct CdbCase {
  uint8_t cmd;
  uint_t addr;
  uint_t cnt;
  int rc;
  std::vector<uint8_t> bytes;  // the group's whole CDB; empty when refused
};

// The top three bits of the command choose the group: 0x12 >> 5 is 0, 0x3B gives 1, 0x88 gives 4.
// The rows go up to each limit and one past it, such as count 255 against 256 and address 0x1FFFFF
// against 0x200000.
const CdbCase kCdbCases[] = {
    // Group 0: 21-bit address in bytes 1-3, count in byte 4.
    {0x00, 0, 0, 1, {0x00, 0, 0, 0, 0, 0}},
    {0x08, 0x1FFFFF, 255, 1, {0x08, 0x1F, 0xFF, 0xFF, 0xFF, 0}},
    {0x12, 0x012345, 0x24, 1, {0x12, 0x01, 0x23, 0x45, 0x24, 0}},
    {0x08, 0, 256, 0, {}},
    {0x0A, 0x200000, 1, 0, {}},
    {0x1F, 7, 1, 1, {0x1F, 0, 0, 7, 1, 0}},
    // Groups 1 and 2: 32-bit address in bytes 2-5, count in bytes 7-8.
    {0x28, 0x12345678, 0xABCD, 1, {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0xAB, 0xCD, 0}},
    {0x3B, 0xFFFFFFFF, 0xFFFF, 1, {0x3B, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0}},
    {0x5F, 1, 2, 1, {0x5F, 0, 0, 0, 0, 1, 0, 0, 2, 0}},
    {0x2B, 0, 0x10000, 0, {}},
    {0x4D, 0, 0x10000, 0, {}},
    // Group 5: 32-bit address in bytes 2-5, count in bytes 6-9.
    {0xA0, 0x01020304, 0x0A0B0C0D, 1, {0xA0, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0}},
    {0xB8, 0, 0xFFFFFFFF, 1, {0xB8, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
    // Group 4: 64-bit address in bytes 2-9, count in bytes 10-13.
    {0x88, 0xDEADBEEF, 0x11223344,
     1, {0x88, 0, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44, 0, 0}},
    {0x92, 0, 0, 1, {0x92, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // Groups 3, 6 and 7 are not standard groups.
    {0x60, 0, 0, 0, {}},
    {0x7F, 0, 0, 0, {}},
    {0xC0, 0, 0, 0, {}},
    {0xE7, 0, 0, 0, {}},
    {0xFF, 0, 0, 0, {}},
};

TEST(ScsaCdb, SetupWritesTheGroupLayoutAndNothingElse) {
  for (const CdbCase& c : kCdbCases) {
    SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << int(c.cmd) << " addr 0x" << c.addr
                                    << " cnt 0x" << c.cnt);
    // Twenty bytes leave four guard bytes behind the longest CDB, which has 16. A refused case has
    // no expected bytes, so all twenty must keep the marker.
    std::array<uint8_t, 20> cdb;
    cdb.fill(kUntouched);
    EXPECT_EQ(scsi_setup_cdb(cdb.data(), c.cmd, c.addr, c.cnt, 0), c.rc);
    for (size_t i = 0; i < cdb.size(); ++i) {
      const uint8_t want = i < c.bytes.size() ? c.bytes[i] : kUntouched;
      EXPECT_EQ(cdb[i], want) << "byte " << i;
    }
  }
  EXPECT_EQ(scsi_setup_cdb(nullptr, 0x00, 0, 0, 0), 0);
}

struct G0sCase {
  int cmd, cnt, fixbit, flags;
  std::array<uint8_t, 6> bytes;
};

// The count is big-endian in bytes 2 to 4: 300 is 0x00012C, giving 00 01 2C. Only the lowest bit
// of fixbit reaches byte 1, so 3 gives 1 and 2 gives 0.
const G0sCase kG0sCases[] = {
    {0x08, 300, 0, 0, {0x08, 0x00, 0x00, 0x01, 0x2C, 0}},
    {0x0A, 128, 1, FLAG_NOINTR, {0x0A, 0x01, 0x00, 0x00, 0x80, 0}},
    {0x08, 0xFFFFFF, 3, FLAG_SILENT | FLAG_NODISCON, {0x08, 0x01, 0xFF, 0xFF, 0xFF, 0}},
    {0x10, 0x123456, 2, 0, {0x10, 0x00, 0x12, 0x34, 0x56, 0}},
    {0x11, 0, 0, FLAG_HEAD, {0x11, 0, 0, 0, 0, 0}},
};

TEST(ScsaCdb, SequentialGroup0FormHasFixedBitAndA24BitCount) {
  scsi_pkt pkt{};
  std::array<uint8_t, 12> area;
  pkt.pkt_cdbp = area.data();
  pkt.pkt_cdblen = static_cast<int>(area.size());
  for (const G0sCase& c : kG0sCases) {
    SCOPED_TRACE(testing::Message() << "cmd " << c.cmd << " cnt " << c.cnt << " fix " << c.fixbit);
    area.fill(kUntouched);
    // Starting with all bits set proves that the flags are replaced and not merely ORed in.
    pkt.pkt_flags = 0xFFFFFFFF;
    makecom_g0_s(&pkt, nullptr, c.flags, c.cmd, c.cnt, c.fixbit);
    EXPECT_EQ(pkt.pkt_flags, static_cast<uint32_t>(c.flags));
    for (size_t i = 0; i < area.size(); ++i) {
      const uint8_t want = i < c.bytes.size() ? c.bytes[i] : kUntouched;
      EXPECT_EQ(area[i], want) << "byte " << i;
    }
  }
}

TEST(ScsaCdb, SequentialFormNeverWritesPastAShortCdbArea) {
  std::array<uint8_t, 8> area;
  area.fill(kUntouched);
  scsi_pkt pkt{};
  pkt.pkt_cdbp = area.data();
  pkt.pkt_cdblen = 4;
  // Four bytes cannot hold the six-byte form, so not even the part that would fit is written, yet
  // the flags are still set.
  makecom_g0_s(&pkt, nullptr, FLAG_NOINTR, 0x08, 1, 1);
  EXPECT_EQ(pkt.pkt_flags, FLAG_NOINTR);
  for (uint8_t b : area) EXPECT_EQ(b, kUntouched);
}

}  // namespace
}  // namespace scsa_test
