// Unit-attention recovery through the entry points: a drive reset or power
// cycled under an open tape session, or replaced by another drive, and
// what the next write's recovery sends: the identity check, the
// reservation made again as the reservation kind and the drive's state
// ask, the mode pages with the unit's settings, and the tape back where
// the data end, so that the close ends the file there.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emul/faults.h"
#include "src/access/builders.h"
#include "src/core/registry.h"
#include "tests/drv/node_fixture.h"

namespace {

using drvtest::NodeDeviceDesc;

constexpr uint32_t BLOCK = 512;

class UaRecoveryTest : public drvtest::NodeFixture {
 protected:
  int one_drive(const char* product = "KVX7720-TD4", std::vector<std::pair<std::string, int>> props = {}) {
    NodeDeviceDesc spec;
    spec.id = drvtest::drive_identity(product);
    spec.options.media.storage = emul::Cartridge::Storage::Memory;
    spec.props = std::move(props);
    return add_drive(spec);
  }


  // The commands the drive got since the log was cleared, the service
  // action of a persistent reservation command after its opcode.
  std::vector<int> sent(int inst) {
    std::vector<int> out;
    for (const emul::CdbLogEntry& e : cdbs(inst).entries()) {
      out.push_back(e.opcode());
      if (e.opcode() == 0x5E || e.opcode() == 0x5F) out.push_back(e.cdb[1] & 0x1F);
    }
    return out;
  }

  // The cartridge: 'B' for each block, 'F' for each filemark.
  std::string layout(int inst) {
    std::string out;
    const emul::Cartridge& c = cartridge(inst);
    for (size_t i = 0; i < c.objects(); ++i)
      out += c.object(i).kind == emul::Cartridge::Kind::Filemark ? 'F' : 'B';
    return out;
  }
};

// What the recovery of a write that met the reset sends, after the WRITE
// that met it: with a persistent reservation, after a power cycle (the
// registrations lost: READ RESERVATION shows generation 0, three times)
// the reservation is made again, after a device reset (registrations kept)
// nothing is sent for it; a SCSI-2 reservation is taken again in either
// case; an open without a reservation sends none.  The mode pages go
// again each time, and a tape the power cycle rewound goes back to the end
// of the data.
TEST_F(UaRecoveryTest, ReservationAndModePagesAfterAReset) {
  constexpr int VPD = 0x12, RES_IN = 0x5E, RES_OUT = 0x5F, SENSE = 0x5A, SELECT = 0x55, POS = 0x34;
  const std::vector<int> pages = {SENSE, SELECT};
  const struct {
    const char* name;
    const char* product;
    std::vector<std::pair<std::string, int>> props;
    const char* reset;
    std::vector<int> reservation;  // what goes for the reservation
    bool relocated;
    emul::ReservationKind kind;
  } cases[] = {
      {"power cycle, persistent", "KVX7720-TD4", {}, "power",
       {RES_IN, 1, RES_IN, 1, RES_IN, 1, RES_OUT, 6, RES_OUT, 1, RES_IN, 0}, true,
       emul::ReservationKind::Persistent},
      {"device reset, persistent", "KVX7720-TD4", {}, "device", {RES_IN, 1, RES_IN, 1, RES_IN, 1}, false,
       emul::ReservationKind::Persistent},
      {"device reset, SCSI-2", "KVX7720-TD1", {}, "device", {0x16}, false, emul::ReservationKind::Scsi2},
      {"power cycle, SCSI-2", "KVX7720-TD1", {}, "power", {0x16}, true, emul::ReservationKind::Scsi2},
      {"bus reset, no reservation", "KVX7720-TD4", {{"auto-reserve", 0}}, "bus", {}, false,
       emul::ReservationKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = one_drive(c.product, c.props);
    unit* un = unit_of(inst);
    auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(write(dev, bytes(BLOCK, 1)).rc, 0);
    ASSERT_EQ(write(dev, bytes(BLOCK, 2)).rc, 0);
    cdbs(inst).clear();
    fault(inst, std::string("op=0x0a reset=") + c.reset);
    EXPECT_EQ(write(dev, bytes(BLOCK, 3)).rc, EIO) << "the write that met the reset";
    EXPECT_EQ(un->ua_pending, 0) << "the recovery ran";

    std::vector<int> want = {0x0A, VPD};
    want.insert(want.end(), c.reservation.begin(), c.reservation.end());
    want.insert(want.end(), pages.begin(), pages.end());
    if (c.reset != std::string("other")) want.push_back(POS);
    if (c.relocated) want.insert(want.end(), {0x2B, POS});
    EXPECT_EQ(sent(inst), want);
    EXPECT_EQ(device(inst).reservations().kind, c.kind);
    if (c.kind != emul::ReservationKind::None) {
      EXPECT_EQ(device(inst).reservations().holder, 0);
    }
    EXPECT_EQ(drive(inst).position(), 2u) << "the tape where the data end";

    // The next program's data are a file of their own.
    ASSERT_EQ(close(dev, FREAD | FWRITE), 0);
    auto [rc2, dev2] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
    ASSERT_EQ(rc2, 0);
    ASSERT_EQ(write(dev2, bytes(BLOCK, 4)).rc, 0);
    ASSERT_EQ(close(dev2, FREAD | FWRITE), 0);
    EXPECT_EQ(layout(inst), "BBFBFF");
    force_closed(un);
  }
}

// The bytes of page 0x10 sent again: the block descriptor with the
// unit's block size (in variable-block mode the dummy length of
// "altvb-dummy-blksz" on an interface other than SAS, 0 on SAS), the
// compression of the node, the buffered mode.
TEST_F(UaRecoveryTest, PageTenCarriesTheUnitsSettings) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> props;
    minor_t node;
    uint8_t iface;
    uint32_t block;
    uint8_t compression;
  } cases[] = {
      {"variable", {{"altvb-dummy-blksz", 2}}, MINOR_NOREWIND, 2, 2, 0},
      {"variable on SAS", {{"altvb-dummy-blksz", 2}}, MINOR_NOREWIND, 3, 0, 0},
      {"fixed, compressing", {{"block_size", int(BLOCK)}}, MINOR_NOREWIND | MINOR_COMPRESS, 2, BLOCK, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int inst = one_drive("KVX7720-TD4", c.props);
    unit* un = unit_of(inst);
    auto [rc, dev] = open(inst, c.node, FREAD | FWRITE);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(write(dev, bytes(BLOCK, 1)).rc, 0);
    un->iface_type = c.iface;
    cdbs(inst).clear();
    fault(inst, "op=0x0a reset=device");
    EXPECT_EQ(write(dev, bytes(BLOCK, 2)).rc, EIO);
    std::span<const uint8_t> list;
    std::vector<emul::CdbLogEntry> selects = cdbs(inst).entries_for(0x55);
    for (const emul::CdbLogEntry& e : selects)
      if (e.data_out_len > 16 && (e.data_out[16] & 0x3F) == 0x10) list = e.sent();
    ASSERT_GE(list.size(), 8u + 8 + 16);
    EXPECT_EQ(list[3] & 0x70, 0x10) << "buffered mode";
    EXPECT_EQ(list[7], 8) << "one block descriptor";
    EXPECT_EQ(uint32_t(list[13]) << 16 | uint32_t(list[14]) << 8 | list[15], c.block);
    EXPECT_EQ(list[16] & 0x3F, 0x10) << "page 0x10";
    EXPECT_EQ(list[16 + 14], c.compression);
    EXPECT_EQ(drive(inst).block_size(), c.block) << "the drive took it";
    ASSERT_EQ(close(dev, FREAD | FWRITE), 0);
    force_closed(un);
  }
}

// A drive replaced by another (a serial number of its own) is reported
// and left alone: no reservation and no mode page goes to it, and the
// close writes no filemark on its tape, which the power-on rewound: the
// block written before stays the tape's first.
TEST_F(UaRecoveryTest, ReplacedDriveIsReportedAndNotReserved) {
  const int inst = one_drive();
  unit* un = unit_of(inst);
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(write(dev, bytes(BLOCK, 1)).rc, 0);
  emul::Identity other = device(inst).identity();
  other.serial = "9999000001";
  device(inst).replace(other);
  cdbs(inst).clear();
  un->trc[CL_BASE] = 1;
  plat::ScopedCapture cap;
  EXPECT_EQ(write(dev, bytes(BLOCK, 2)).rc, EIO);
  EXPECT_TRUE(cap.sink().contains("re_reservation: the device is replaced after the Unit Attention.\n"));
  for (const int op : sent(inst)) {
    EXPECT_NE(op, 0x5F);
    EXPECT_NE(op, 0x16);
    EXPECT_NE(op, 0x55);
    EXPECT_NE(op, 0x15);
  }
  EXPECT_EQ(device(inst).reservations().kind, emul::ReservationKind::None);
  EXPECT_EQ(un->ua_pending, 1) << "the request stays for the close";
  EXPECT_EQ(close(dev, FREAD | FWRITE), 0);
  for (const int op : sent(inst)) {
    EXPECT_NE(op, 0x10) << "no filemark";
    EXPECT_NE(op, 0x11) << "no motion";
  }
  EXPECT_EQ(layout(inst), "B");
}

// The caller's sense stays the unit attention's, as long as it was.
TEST_F(UaRecoveryTest, CallersSenseStays) {
  const int inst = one_drive();
  unit* un = unit_of(inst);
  auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
  ASSERT_EQ(rc, 0);
  fault(inst, "op=0x0a reset=device");
  EXPECT_EQ(write(dev, bytes(BLOCK, 1)).rc, EIO);
  EXPECT_EQ(un->sense_data[2] & 0x0F, 0x06);
  EXPECT_EQ(un->sense_data[12], 0x29);
  EXPECT_EQ(un->sense_data[13], 0x03);
  EXPECT_EQ(un->curr_sns_bytes, 18u);
  EXPECT_EQ(un->cur_cmd, 0x0A);
  EXPECT_EQ(un->re_reserving, 0);
  ASSERT_EQ(close(dev, FREAD | FWRITE), 0);
}

}  // namespace
