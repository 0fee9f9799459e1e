// The medium changer ioctls through KOV_ioctl on an emulated library whose
// robot moves the drives' cartridges: element information, moves and the
// exchange by model, audits, the door, inventories in both data models
// and in 1000-element chunks, drive identifiers and cartridge locations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/drv/library_fixture.h"

namespace {

using namespace drvtest;

// Cuts the blanks and NULs that pad a fixed-width field, from the end only, so "VOL012L2" padded
// to 36 bytes compares equal to the bare label. A field of nothing but padding gives an empty
// string.
std::string text(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

class ChangerIoctl : public LibraryIoctl {};

TEST_F(ChangerIoctl, ElementInfoReportsThePageAndCopiesNothingWhenItFails) {
  const dev_t dev = open_library();
  smc_element_info info;
  // The fill makes a field the driver leaves unwritten read as 0xEEEE, which a zeroed record would
  // not show for a value that may be 0.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(ioctl(dev, SMCIOC_ELEMENT_INFO, info), 0);
  EXPECT_EQ(info.robot_addr, ROBOT0);
  EXPECT_EQ(info.robot_count, 1);
  EXPECT_EQ(info.slot_addr, SLOT0);
  EXPECT_EQ(info.slot_count, 20);
  EXPECT_EQ(info.port_addr, PORT0);
  EXPECT_EQ(info.port_count, 1);
  EXPECT_EQ(info.drive_addr, DRIVE0);
  EXPECT_EQ(info.drive_count, 2);

  // MODE SENSE(6), the command behind the element information, now ends in a hardware error (sense
  // key 4, 44/00). The ioctl has to turn that into EIO.
  fail_with(0x1A, 0x04, 0x4400);
  smc_element_info kept;
  std::memset(&kept, 0xEE, sizeof kept);
  EXPECT_EQ(ioctl(dev, SMCIOC_ELEMENT_INFO, kept), EIO);
  // Two fill bytes read as one 16-bit count: the caller's record was not touched on the failing
  // path.
  EXPECT_EQ(kept.slot_count, 0xEEEE);
  expect_free(lib_unit());
}

TEST_F(ChangerIoctl, MovesPositionsAuditsAndTheDoor) {
  const dev_t dev = open_library();
  smc_move_medium mv{0, SLOT0, DRIVE0, 0, 0};
  ASSERT_EQ(ioctl(dev, SMCIOC_MOVE_MEDIUM, mv), 0);
  EXPECT_EQ(drive(drives_[0]).volume(), "VOL010L6");
  // Same command with a source that holds no cartridge. The library's refusal reaches the caller
  // as EINVAL, not as the EIO of a hardware error.
  mv = {0, SLOT0 + 4, DRIVE0 + 1, 0, 0};
  EXPECT_EQ(ioctl(dev, SMCIOC_MOVE_MEDIUM, mv), EINVAL) << "the slot is empty";

  smc_pos_to_elem pos{0, SLOT0 + 2, 0, 0};
  EXPECT_EQ(ioctl(dev, SMCIOC_POS_TO_ELEM, pos), 0);
  EXPECT_EQ(sent(0x2B).size(), 1u);
  // The audit of the whole library takes no record, hence the null argument of size 0; on the wire
  // it is INITIALIZE ELEMENT STATUS (0x07).
  EXPECT_EQ(ioctl_at(dev, SMCIOC_AUDIT, nullptr, 0), 0);
  EXPECT_EQ(sent(0x07).size(), 1u);
  smc_audit_range range{SLOT0, 20};
  EXPECT_EQ(ioctl(dev, SMCIOC_AUDIT_RANGE, range), 0);
  ASSERT_EQ(sent(0xE7).size(), 1u) << "the vendor form on this model";
  // Byte 1 is 0x01 for a range, bytes 2-3 hold the first address (SLOT0, 0x0400) and bytes 6-7 the
  // count, 20. Both are big-endian, so a byte swap would show here.
  EXPECT_EQ(sent(0xE7)[0], (std::vector<uint8_t>{0xE7, 0x01, 0x04, 0x00, 0, 0, 0, 20, 0, 0}));

  // Values 1 and 3 prevent removal, 2 and 0 allow it, so bit 0 decides. The order matters:
  // prevention alternates at each step, and the last value leaves the door unlocked for the
  // open_door() below.
  for (const auto& [value, prevented] : {std::pair{1, true}, {2, false}, {3, true}, {0, false}}) {
    smc_lock_door door{uint8_t(value)};
    ASSERT_EQ(ioctl(dev, SMCIOC_LOCK_DOOR, door), 0);
    EXPECT_EQ(lib().removal_prevented(), prevented) << value;
  }
  EXPECT_EQ(lib().open_door(), 0);
}

// One changer model and whether it gets the single EXCHANGE MEDIUM command or the pair of moves
// that stands in for it.
struct ExchangeModel {
  const char* product;
  bool one_command;
};
// Lets googletest print the product name for a parameter instead of its raw bytes.
void PrintTo(const ExchangeModel& m, std::ostream* os) { *os << m.product; }
class ExchangeIoctl : public LibraryIoctl, public ::testing::WithParamInterface<ExchangeModel> {};

TEST_P(ExchangeIoctl, OneCommandOnTheModelsThatHaveItAndTwoMovesElsewhere) {
  LibraryNodes spec;
  spec.product = GetParam().product;
  const bool one = GetParam().one_command;
  const dev_t dev = open_library(spec);
  // Source, first destination, second destination. The cartridge of SLOT0 goes to SLOT0 + 1, and
  // the one that was there goes on to SLOT0 + 9; the volume checks below hold for both ways of
  // doing it.
  smc_exchange_medium ex{0, SLOT0, SLOT0 + 1, SLOT0 + 9, 0, 0};
  ASSERT_EQ(ioctl(dev, SMCIOC_EXCHANGE_MEDIUM, ex), 0);
  EXPECT_EQ(volume_at(SLOT0 + 1), "VOL010L6");
  EXPECT_EQ(volume_at(SLOT0 + 9), "VOL011L4");
  if (one) {
    EXPECT_EQ(sent(0xA6).size(), 1u);
    EXPECT_EQ(sent(0xA5).size(), 0u);
  } else {
    const auto moves = sent(0xA5);
    ASSERT_EQ(moves.size(), 2u);
    // In MOVE MEDIUM, bytes 4-5 are the source and 6-7 the destination. SLOT0 + 1 has to be
    // emptied into SLOT0 + 9 first, or the second move would find its destination full.
    EXPECT_EQ(get_be(moves[0], 4, 2), SLOT0 + 1u) << "the first destination's cartridge first";
    EXPECT_EQ(get_be(moves[0], 6, 2), SLOT0 + 9u);
    EXPECT_EQ(get_be(moves[1], 4, 2), SLOT0);
    EXPECT_EQ(get_be(moves[1], 6, 2), SLOT0 + 1u);
  }
  // Invert bits go with their moves: the library refuses them, and a
  // first move that fails leaves the second unsent.
  lib().log().clear();
  // The last field asks for an inverted cartridge. On a two-move model it belongs to the move out
  // of SLOT0 + 9, which is sent first and refused, so the log holds one command on either kind of
  // model.
  ex = {0, SLOT0 + 1, SLOT0 + 9, SLOT0 + 5, 0, 1};
  EXPECT_EQ(ioctl(dev, SMCIOC_EXCHANGE_MEDIUM, ex), EINVAL);
  ASSERT_EQ(sent(one ? 0xA6 : 0xA5).size(), 1u);
  // Byte 10 carries the invert bits in both commands, but at different positions: 0x02 in the
  // exchange, 0x01 in the single move.
  EXPECT_EQ(sent(one ? 0xA6 : 0xA5)[0][10], one ? 0x02 : 0x01);
  EXPECT_EQ(volume_at(SLOT0 + 9), "VOL011L4");
}

INSTANTIATE_TEST_SUITE_P(Models, ExchangeIoctl,
                         ::testing::Values(ExchangeModel{"KVX7722-TL", false},
                                           ExchangeModel{"06533L20", true},
                                           ExchangeModel{"4857-TL", true}));

TEST_F(ChangerIoctl, InventoryOfEveryTypeOneTypeAndTwoTypesInBothDataModels) {
  const dev_t dev = open_library();
  unit* un = lib_unit();
  // With this set, the READ ELEMENT STATUS below is expected to ask for volume tags (bit 0x10 of
  // byte 1), and the label then opens the `rest` bytes of a record.
  un->force_barcode.working = 1;
  auto* robot = array<element_status_t>(1);
  auto* cells = array<element_status_t>(20);
  auto* ports = array<element_status_t>(1);
  auto* drives = array<element_status_t>(2);
  // The four array addresses go in the order robot, cells, ports, drives. An address of 0 means
  // the caller does not want that type.
  smc_inventory all{addr(robot), addr(cells), addr(ports), addr(drives)};
  ASSERT_EQ(ioctl(dev, SMCIOC_INVENTORY, all), 0);
  EXPECT_EQ(sent(0xB8).size(), 1u);
  EXPECT_EQ(sent(0xB8)[0][1], 0x10 | ELEM_ALL);
  EXPECT_EQ(robot[0].element_address, ROBOT0);
  EXPECT_EQ(cells[2].element_address, SLOT0 + 2);
  EXPECT_EQ(text(cells[2].rest, 36), "VOL012L2");
  EXPECT_EQ(cells[19].element_address, SLOT0 + 19);
  EXPECT_EQ(ports[0].element_address, PORT0);
  EXPECT_EQ(drives[1].element_address, DRIVE0 + 1);

  // Only the drive array: data transfer elements only.
  lib().log().clear();
  // Wipes the records of the first inventory, so the address check below cannot pass on old data.
  std::memset(drives, 0xEE, 2 * sizeof *drives);
  smc_inventory only{0, 0, 0, addr(drives)};
  ASSERT_EQ(ioctl(dev, SMCIOC_INVENTORY, only), 0);
  ASSERT_EQ(sent(0xB8).size(), 1u);
  // The low four bits of byte 1 are the element type; the mask drops the volume tag bit.
  EXPECT_EQ(sent(0xB8)[0][1] & 0x0F, ELEM_DATA_TRANSFER);
  EXPECT_EQ(get_be(sent(0xB8)[0], 4, 2), 2u) << "as many as the library has";
  EXPECT_EQ(drives[0].element_address, DRIVE0);

  // Cells and drives: all types, the others stored nowhere.
  lib().log().clear();
  std::memset(robot, 0xEE, sizeof *robot);
  smc_inventory two{0, addr(cells), 0, addr(drives)};
  ASSERT_EQ(ioctl(dev, SMCIOC_INVENTORY, two), 0);
  EXPECT_EQ(sent(0xB8)[0][1] & 0x0F, ELEM_ALL);
  EXPECT_EQ(robot[0].element_address, 0xEEEE);

  // A 32-bit caller, with either code.
  LowMemory low(22 * sizeof(element_status_t));
  ASSERT_NE(low.get(), nullptr);
  reach(low.get(), 22 * sizeof(element_status_t));
  for (const uint32_t code : {SMCIOC_INVENTORY_32, SMCIOC_INVENTORY}) {
    std::memset(low.get(), 0xEE, 22 * sizeof(element_status_t));
    // One block serves both arrays: 20 cell records, then 2 drive records. Record 19 is therefore
    // the last cell and record 21 the second drive, which is what the checks below read.
    const uint32_t cells32 = low.addr(), drives32 = low.addr() + 20 * sizeof(element_status_t);
    // The 64-bit code copies its 32 bytes; the record is read in the
    // caller's layout either way.
    struct {
      smc_inventory32 rec;
      uint8_t rest[16];
    } area{{0, cells32, 0, drives32}, {}};
    ASSERT_EQ(ioctl_at(dev, code, &area, ioc_size_byte(code), DATAMODEL_ILP32), 0)
        << std::hex << code;
    element_status_t e;
    std::memcpy(&e, low.get() + 21 * sizeof e, sizeof e);
    EXPECT_EQ(e.element_address, DRIVE0 + 1);
    std::memcpy(&e, low.get() + 19 * sizeof e, sizeof e);
    EXPECT_EQ(e.element_address, SLOT0 + 19);
  }
  unreach(low.get());
}

// The 2496 slots plus one robot, one port and two drives make 2500 elements. The first 1000 are
// those four and 996 slots, so the second command starts at SLOT0 + 996, the third at SLOT0 +
// 1996, with 500 left for it.
TEST_F(ChangerIoctl, AnInventoryOf2500ElementsInThreeChunksAndNoRecordPastAnArray) {
  LibraryNodes spec;
  spec.slots = 2496;
  const dev_t dev = open_library(spec);
  auto* robot = array<element_status_t>(1);
  auto* cells = array<element_status_t>(2496);
  auto* ports = array<element_status_t>(1);
  auto* drives = array<element_status_t>(2);
  smc_inventory all{addr(robot), addr(cells), addr(ports), addr(drives)};
  ASSERT_EQ(ioctl(dev, SMCIOC_INVENTORY, all), 0);
  const auto cdbs = sent(0xB8);
  ASSERT_EQ(cdbs.size(), 3u);
  EXPECT_EQ(get_be(cdbs[0], 2, 2), 0u);
  EXPECT_EQ(get_be(cdbs[1], 2, 2), SLOT0 + 996u);
  EXPECT_EQ(get_be(cdbs[2], 2, 2), SLOT0 + 1996u);
  // Samples one cell in 97. The last sample is 2425, so the final cell gets its own check.
  for (uint32_t k = 0; k < 2496; k += 97) ASSERT_EQ(cells[k].element_address, SLOT0 + k) << k;
  EXPECT_EQ(cells[2495].element_address, SLOT0 + 2495);

  // A library that reports more storage elements than its page: the cell
  // array takes its 2496 records and not one more.
  std::vector<uint8_t> reply(16 + 2600 * 12, 0);
  // Builds the reply by hand: an 8-byte header with the element count and a byte count of 8 +
  // 31200, an 8-byte page header with type, descriptor length 12 and 31200 bytes, then 2600
  // descriptors that begin with their address.
  put_be(reply, 2, 2600, 2);
  put_be(reply, 5, 8 + 2600 * 12, 3);
  reply[8] = ELEM_STORAGE;
  put_be(reply, 10, 12, 2);
  put_be(reply, 13, 2600 * 12, 3);
  for (uint32_t k = 0; k < 2600; ++k) put_be(reply, 16 + 12 * k, SLOT0 + k, 2);
  lib().set_element_status_reply(reply);
  ASSERT_EQ(ioctl(dev, SMCIOC_INVENTORY, all), 0);
  // Index 1 is the cells, as in the order of the record. The count stops at the array's 2496
  // although the reply offers 104 more.
  EXPECT_EQ(lib_unit()->inv_cursor.count[1], 2496u);
}

TEST_F(ChangerIoctl, DriveIdentifiersAndCartridgeLocationsInBothLayouts) {
  const dev_t dev = open_library();
  auto* ids = array<element_devids>(2);
  smc_read_element_devids q{DRIVE0, 2, {}, addr(ids)};
  ASSERT_EQ(ioctl(dev, SMCIOC_READ_ELEMENT_DEVIDS, q), 0);
  EXPECT_EQ(ids[1].element_address, DRIVE0 + 1);
  const std::string serial1 = drive(drives_[1]).identity().serial;
  // The 36 bytes are vendor (8), product (16) and the first 12 characters of the serial number.
  // The full serial is kept in the unit's own drive table, checked next.
  EXPECT_EQ(text(ids[1].identifier, 36), "KOV     KVX7720-TD4     " + serial1.substr(0, 12));
  EXPECT_EQ(std::string(lib_unit()->libinfo[1].serial, serial1.size()), serial1);

  auto* slots = array<cartridge_location_data>(3);
  // The trailing 1 to 8 are marker bytes; the whole-record compare below shows that they survive
  // the copy in and out.
  smc_read_cartridge_location loc{SLOT0, 3, {}, addr(slots), {1, 2, 3, 4, 5, 6, 7, 8}};
  const smc_read_cartridge_location before = loc;
  ASSERT_EQ(ioctl(dev, SMCIOC_READ_CARTRIDGE_LOCATION, loc), 0);
  EXPECT_EQ(std::memcmp(&loc, &before, sizeof loc), 0) << "the record comes back as it was";
  EXPECT_EQ(text(slots[1].volume_tag, 36), "VOL011L4");

  LowMemory low(3 * sizeof(cartridge_location_data) + 2 * sizeof(element_devids));
  ASSERT_NE(low.get(), nullptr);
  reach(low.get(), 3 * sizeof(cartridge_location_data) + 2 * sizeof(element_devids));
  smc_read_cartridge_location32 loc32{SLOT0, 3, low.addr(), {9, 9, 9, 9, 9, 9, 9, 9}};
  const smc_read_cartridge_location32 before32 = loc32;
  ASSERT_EQ(ioctl(dev, SMCIOC_READ_CARTRIDGE_LOCATION_32, loc32, DATAMODEL_ILP32), 0);
  EXPECT_EQ(std::memcmp(&loc32, &before32, sizeof loc32), 0);
  cartridge_location_data c;
  std::memcpy(&c, low.get() + 2 * sizeof c, sizeof c);
  EXPECT_EQ(text(c.volume_tag, 36), "VOL012L2");
  // The identifier array follows the three location records in the same low block.
  const uint32_t ids32 = low.addr() + 3 * sizeof(cartridge_location_data);
  smc_read_element_devids32 q32{DRIVE0, 2, ids32};
  ASSERT_EQ(ioctl(dev, SMCIOC_READ_ELEMENT_DEVIDS_32, q32, DATAMODEL_ILP32), 0);
  element_devids d;
  std::memcpy(&d, low.get() + 3 * sizeof(cartridge_location_data), sizeof d);
  EXPECT_EQ(d.element_address, DRIVE0);
  unreach(low.get());

  // An array that is not the caller's memory: EFAULT, and the busy pair
  // is free again.
  smc_read_element_devids bad{DRIVE0, 2, {}, 0x10};
  EXPECT_EQ(ioctl(dev, SMCIOC_READ_ELEMENT_DEVIDS, bad), EFAULT);
  expect_free(lib_unit());
}

TEST_F(ChangerIoctl, TheChangerCommandsAreTakenOnTheChangerNodeNotOnADrivesTapeNode) {
  const dev_t dev = open_library();
  smc_move_medium mv{0, SLOT0, DRIVE0, 0, 0};
  ASSERT_EQ(ioctl(dev, SMCIOC_MOVE_MEDIUM, mv), 0);
  // The cartridge moved in above is in this drive, so the tape node opens normally and the EINVAL
  // below comes from the command being sent to the wrong kind of node.
  auto [rc, tape] = open(drives_[0], MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  smc_element_info info{};
  EXPECT_EQ(ioctl(tape, SMCIOC_ELEMENT_INFO, info), EINVAL);
}

}  // namespace
