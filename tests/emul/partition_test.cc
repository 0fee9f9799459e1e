// The emulated drive's partitions (page 0x11, FORMAT MEDIUM, LOCATE and
// READ POSITION by partition, each partition's end of data kept in the
// cartridge across a restart) and its logical block protection (VPD page
// 0x86, subpage 0x0A/0xF0, blocks kept with their CRC32C and checked on
// every read and VERIFY).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "emul/bytes.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

constexpr uint8_t OP_FORMAT = 0x04, OP_ALLOW_OVERWRITE = 0x82;

// A MODE SELECT(10) list of one page (or subpage) as MODE SENSE(10) gave
// it, with `edit` applied; the header's mode data length is zero.
Bytes select_list(const Reply& sensed, size_t header_and_descriptor,
                  const std::function<void(Bytes& page)>& edit) {
  Bytes list(sensed.data.begin(), sensed.data.begin() + header_and_descriptor);
  list[0] = list[1] = 0;
  const size_t at = header_and_descriptor;
  const bool sub = (sensed.data[at] & 0x40) != 0;
  const size_t len = sub ? be(sensed.data, at + 2, 2) + 4 : sensed.data[at + 1] + 2u;
  Bytes page(sensed.data.begin() + long(at), sensed.data.begin() + long(at + len));
  page[0] &= 0x7F;  // PS is reserved in MODE SELECT
  edit(page);
  list.insert(list.end(), page.begin(), page.end());
  return list;
}

Reply select(Rig& rig, const Bytes& list) {
  return rig.on(0, {cdb::mode_select10(uint16_t(list.size())), 0, list});
}

// The page's block descriptor length from a MODE SENSE(10) reply.
size_t front(const Reply& r) { return 8 + be(r.data, 6, 2); }

Bytes format(uint8_t how) { return cdb::make(OP_FORMAT, 6, {{2, how}}); }

RigOptions partitioned() {
  RigOptions o;
  o.paths = 1;
  o.capacity = 4 << 20;
  o.early_warning = 64 << 10;
  o.tape.partitions = 2;
  return o;
}

void write_blocks(Rig& rig, uint32_t seed, int n) {
  for (int i = 0; i < n; ++i) {
    const Bytes b = pattern(seed + uint32_t(i), 1000);
    ASSERT_EQ(rig.on(0, {cdb::write6(1000), 0, b}).status, 0) << seed;
  }
}

TEST(Partitions, FormattedFromPage11EachWithItsOwnEndOfDataKeptAcrossARestart) {
  TempDir state;
  RigOptions o = partitioned();
  o.state_dir = state.path();
  {
    Rig rig(o);
    Reply page = rig.on(0, {cdb::mode_sense10(0x11), 255});
    ASSERT_EQ(page.status, 0);
    size_t at = front(page);
    EXPECT_EQ(page.data[at + 2], 2) << "two more partitions at most";
    EXPECT_EQ(page.data[at + 3], 0) << "one partition defined";
    // Three would be more than the drive makes.
    Reply too_many = select(rig, select_list(page, at, [](Bytes& p) { p[3] = 3; }));
    EXPECT_EQ(too_many.sense.key, 5);
    EXPECT_EQ(too_many.sense.code, 0x2600);
    // Two partitions of the same size (SDP), then the format.
    ASSERT_EQ(select(rig, select_list(page, at, [](Bytes& p) {
                p[3] = 1;
                p[4] = 0x40 | 0x18;
              })).status, 0);
    ASSERT_EQ(rig.on(0, {format(1)}).status, 0);
    page = rig.on(0, {cdb::mode_sense10(0x11), 255});
    at = front(page);
    EXPECT_EQ(page.data[at + 3], 1) << "two partitions now";

    write_blocks(rig, 100, 3);
    ASSERT_EQ(rig.on(0, {cdb::write_filemarks(1)}).status, 0);
    ASSERT_EQ(rig.on(0, {cdb::locate16(0, 0, true, 1)}).status, 0);
    Reply pos = rig.on(0, {cdb::read_position(0), 20});
    EXPECT_EQ(pos.data[1], 1) << "in partition 1";
    EXPECT_EQ(be(pos.data, 4, 4), 0u) << "at its beginning";
    write_blocks(rig, 200, 2);
    // A partition the cartridge does not have.
    Reply none = rig.on(0, {cdb::locate10(0, true, 2)});
    EXPECT_EQ(none.sense.key, 5);
    EXPECT_EQ(none.sense.code, 0x2400);
    // Overwrite permission names the current partition.
    EXPECT_EQ(rig.on(0, {cdb::make(OP_ALLOW_OVERWRITE, 16, {{2, 1}, {3, 1}, {4, 2, 8}})}).status, 0);
    EXPECT_EQ(rig.on(0, {cdb::make(OP_ALLOW_OVERWRITE, 16, {{2, 1}, {3, 0}, {4, 2, 8}})}).sense.code,
              0x2400);
    Reply l = rig.on(0, {cdb::read_position(6), 32});
    EXPECT_EQ(be(l.data, 4, 4), 1u) << "the long form's partition";
    EXPECT_EQ(be(l.data, 8, 8), 2u);
  }
  // Another drive process: both partitions as they were written.
  Rig rig(o);
  const Reply page = rig.on(0, {cdb::mode_sense10(0x11), 255});
  EXPECT_EQ(page.data[front(page) + 3], 1) << "still two partitions";
  ASSERT_EQ(rig.on(0, {cdb::locate16(3, 0, true, 0)}).status, 0);  // end of data of partition 0
  EXPECT_EQ(be(rig.on(0, {cdb::read_position(0), 20}).data, 4, 4), 4u) << "3 blocks and a filemark";
  ASSERT_EQ(rig.on(0, {cdb::locate16(3, 0, true, 1)}).status, 0);
  EXPECT_EQ(be(rig.on(0, {cdb::read_position(0), 20}).data, 4, 4), 2u);
  ASSERT_EQ(rig.on(0, {cdb::locate16(0, 1, true, 1)}).status, 0);
  Reply r = rig.on(0, {cdb::read6(1000), 1000});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, pattern(201, 1000)) << "partition 1's second block";
  // Rewind: the beginning of partition 0.
  ASSERT_EQ(rig.on(0, {cdb::rewind()}).status, 0);
  EXPECT_EQ(rig.on(0, {cdb::read_position(0), 20}).data[1], 0);
  EXPECT_EQ(rig.on(0, {cdb::read6(1000), 1000}).data, pattern(100, 1000));
  // Formatting in one partition again leaves one partition.
  ASSERT_EQ(rig.on(0, {cdb::rewind()}).status, 0);
  ASSERT_EQ(rig.on(0, {format(0)}).status, 0);
  EXPECT_EQ(rig.on(0, {cdb::locate10(0, true, 1)}).sense.code, 0x2400);
}

TEST(Partitions, InitiatorSizesAndWhatTheMediumCannotHold) {
  Rig rig(partitioned());
  Reply page = rig.on(0, {cdb::mode_sense10(0x11), 255});
  const size_t at = front(page);
  // 1 MB and the rest (size 0), in units of 10^6 bytes.
  ASSERT_EQ(select(rig, select_list(page, at, [](Bytes& p) {
              p[3] = 1;
              p[4] = 0x20 | 0x18;
              p[6] = 6;
              p[8] = 0, p[9] = 1, p[10] = 0, p[11] = 0;
            })).status, 0);
  ASSERT_EQ(rig.on(0, {format(1)}).status, 0);
  EXPECT_EQ(rig.drive->cartridge()->partitions(), 2u);
  EXPECT_EQ(rig.drive->cartridge()->partition(0).capacity(), 1'000'000u);
  EXPECT_EQ(rig.drive->cartridge()->partition(1).capacity(), (4u << 20) - 1'000'000u);
  // More than the cartridge holds is refused and changes nothing.
  page = rig.on(0, {cdb::mode_sense10(0x11), 255});
  ASSERT_EQ(select(rig, select_list(page, at, [](Bytes& p) { p[8] = 0, p[9] = 9; })).status, 0);
  Reply big = rig.on(0, {format(1)});
  EXPECT_EQ(big.sense.key, 5);
  EXPECT_EQ(rig.drive->cartridge()->partitions(), 2u);
  // Away from the beginning of partition 0 the format is a sequence error.
  write_blocks(rig, 1, 1);
  EXPECT_EQ(rig.on(0, {format(1)}).sense.code, 0x2C00);
}

// --- logical block protection ---

Bytes protected_block(uint32_t seed, size_t data_len) {
  Bytes b = pattern(seed, data_len);
  b.resize(data_len + 4);
  put_be(std::span(b).subspan(data_len, 4), emul::crc32c(std::span(b).first(data_len)));
  return b;
}

// Method 1 (CRC32C, 4 bytes) with the given LBP_W / LBP_R bits.
void set_protection(Rig& rig, uint8_t flags) {
  Reply sub = rig.on(0, {cdb::mode_sense10_sub(0x0A, 0xF0), 1024});
  ASSERT_EQ(sub.status, 0);
  ASSERT_EQ(select(rig, select_list(sub, front(sub), [flags](Bytes& p) {
              p[4] = 1;
              p[5] = 4;
              p[6] = flags;
            })).status, 0);
}

TEST(Protection, BlocksKeepTheirCrcAndACorruptedOneIsNeverReturnedAsGood) {
  TempDir state;
  RigOptions o = partitioned();
  o.state_dir = state.path();
  Rig rig(o);
  EXPECT_EQ(rig.on(0, {cdb::inquiry(true, 0x86), 255}).data[4], 0x08) << "protection offered";
  set_protection(rig, 0x80 | 0x40);  // LBP_W, LBP_R

  Bytes bad = protected_block(1, 996);
  bad[10] ^= 0x01;
  Reply refused = rig.on(0, {cdb::write6(1000), 0, bad});
  EXPECT_EQ(refused.sense.key, 0x0B);
  EXPECT_EQ(refused.sense.code, 0x1001);
  EXPECT_EQ(rig.drive->cartridge()->objects(), 0u) << "nothing written";
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(rig.on(0, {cdb::write6(1000), 0, protected_block(i, 996)}).status, 0);
  ASSERT_EQ(rig.on(0, {cdb::write_filemarks(1)}).status, 0);

  // Read back with the protection information, then without it.
  ASSERT_EQ(rig.on(0, {cdb::rewind()}).status, 0);
  EXPECT_EQ(rig.on(0, {cdb::read6(1000), 1000}).data, protected_block(0, 996));
  set_protection(rig, 0x00);
  Reply plain = rig.on(0, {cdb::read6(996), 996});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.data, pattern(1, 996));
  EXPECT_EQ(rig.on(0, {cdb::verify6(0x20, 0)}).status, 0) << "every block sound";

  // The medium goes bad under the third block (its payload at 2000).
  const std::string data = state.path() + "/VOL001/data";
  const int fd = ::open(data.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t x = 0;
  ASSERT_EQ(pread(fd, &x, 1, 2100), 1);
  x ^= 0x40;
  ASSERT_EQ(pwrite(fd, &x, 1, 2100), 1);
  ::close(fd);
  ASSERT_EQ(rig.on(0, {cdb::rewind()}).status, 0);
  Reply v = rig.on(0, {cdb::verify6(0x20, 0)});
  EXPECT_EQ(v.sense.key, 3) << "VERIFY finds it";
  EXPECT_EQ(v.sense.code, 0x1001);
  ASSERT_EQ(rig.on(0, {cdb::locate10(2)}).status, 0);
  Reply r = rig.on(0, {cdb::read6(996), 996});
  EXPECT_EQ(r.sense.key, 3) << "and so does READ";
  EXPECT_EQ(r.sense.code, 0x1001);
  EXPECT_EQ(r.data, Bytes(996, 0)) << "none of its bytes come back";
}

TEST(Protection, ADriveWithoutItOffersNoneAndRefusesTheMethod) {
  RigOptions o;
  o.paths = 1;
  o.tape.protection = false;
  Rig rig(o);
  EXPECT_EQ(rig.on(0, {cdb::inquiry(true, 0x86), 255}).data[4], 0x00);
  Reply sub = rig.on(0, {cdb::mode_sense10_sub(0x0A, 0xF0), 1024});
  ASSERT_EQ(sub.status, 0);
  Reply r = select(rig, select_list(sub, front(sub), [](Bytes& p) { p[4] = 1; }));
  EXPECT_EQ(r.sense.key, 5);
  EXPECT_EQ(r.sense.code, 0x2600);
}

}  // namespace
}  // namespace emul_test
