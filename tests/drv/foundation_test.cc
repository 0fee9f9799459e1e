// End to end through the driver's foundation: module load, a unit for an
// emulated tape drive, commands built the way the command builders build
// them, sent through the transport to the drive and read back, and module
// unload with nothing left allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/engine/command.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/core/registry.h"
#include "tests/drv/emul_fixture.h"

namespace {

using drvtest::CommandDesc;
namespace cdb = labkit::cdb;
using drvtest::run_command;

constexpr int INSTANCE = 5;
// Each class gets a value of its own, so the packet time alone shows which class a command was
// given: class 0 gives 60, class 1 gives 71, class 2 gives 82.
constexpr int64_t class_timeout(int cls) { return 60 + 11 * cls; }

std::string text(const std::vector<uint8_t>& bytes, size_t off, size_t len) {
  return std::string(bytes.begin() + long(off), bytes.begin() + long(off + len));
}

TEST(Foundation, CommandsRunThroughTheDescriptorToAnEmulatedDrive) {
  plat::ScopedVirtualClock clock;
  drvtest::EmulatedDrive emu(drvtest::drive_identity("KVX7720-TD4"));
  // The baseline comes before _init, so whatever loading the module allocates must be back after
  // _fini for the comparison at the end to hold.
  const plat::KmemStats before = plat::kmem_stats();

  ASSERT_EQ(_init(), 0);

  // The drive's node under its adapter, with the SCSI device record as the
  // node's driver private data.
  dev_info_t* hba = plat::node_create(plat::node_root(), "emhba", 0, "emhba");
  dev_info_t* dip = plat::node_create(hba, "tape", INSTANCE, "Mirvane");
  plat::node_set_prop_int(dip, "target", drvtest::EmulatedDrive::TARGET);
  plat::node_set_prop_int(dip, "lun", drvtest::EmulatedDrive::LUN);
  scsi_device* sd = emu.device();
  sd->sd_dev = dip;
  // Node and record point at each other: the unit setup below finds the record through the node's
  // private data, as a driver would.
  ddi_set_driver_private(dip, sd);

  // The unit, filled as far as the command descriptor needs it.
  ASSERT_EQ(ddi_soft_state_zalloc(KOV_state, INSTANCE), DDI_SUCCESS);
  auto* un = static_cast<unit*>(ddi_get_soft_state(KOV_state, INSTANCE));
  ASSERT_NE(un, nullptr);
  scsi_device* devp = static_cast<scsi_device*>(ddi_get_driver_private(dip));
  un->devp = devp;
  un->dip = dip;
  un->instance = INSTANCE;
  un->devno = makedevice(ddi_name_to_major("Mirvane"), kov_base_minor(INSTANCE));
  // Seven characters go in without a terminator. Whatever follows them in the field is already
  // zero, because the soft state was allocated zero-filled.
  std::memcpy(un->drv_name, "Mirvane", 7);
  kov_unit_trace_init(un);
  // scsi_ifgetcap can also answer -1 for a capability it does not know, so the comparison with 1
  // turns that into 0 as well.
  un->arq = scsi_ifgetcap(&devp->sd_address, "auto-rqsense", 1) == 1 ? 1 : 0;
  EXPECT_EQ(un->arq, 1);
  un->sscbsz.working = 1;
  ASSERT_EQ(scsi_probe(devp, NULL_FUNC), SCSIPROBE_EXISTS);
  const uint8_t* inq_data = devp->sd_inq;
  // The product identification is 16 characters at offset 16 of the standard INQUIRY data, padded
  // with blanks and not terminated, so the view is given its length.
  un->model_code =
      kov_model_code(std::string_view(reinterpret_cast<const char*>(inq_data) + 16, 16));
  // The low five bits of byte 0 are the device type, and bit 3 of byte 6 tells of an attached
  // medium changer.
  kov_set_class(un, un->model_code, inq_data[0] & 0x1F, (inq_data[6] & 0x08) != 0);
  // This releases what the probe set up, so inq_data must not be read after this point.
  scsi_unslave(devp);
  EXPECT_EQ(un->model_code, 29);
  // The log is compared with the steps index by index at the end, so it has to start empty.
  emu.drive().log().clear();  // the probe's INQUIRY
  EXPECT_EQ(un->is_tape, 1);
  for (int c = 0; c < NUM_TIMEOUT_CLASSES; ++c) un->timeouts[c] = class_timeout(c);
  // None of the steps has this opcode, so the first two steps show that a command without tape
  // motion leaves the field alone.
  un->last_motion_cmd = 0xFF;
  un->scsi_data.pkt_cdbp = static_cast<uint8_t*>(kmem_zalloc(KOV_CDB_AREA, KM_SLEEP));
  ASSERT_NE(un->scsi_data.pkt_cdbp, nullptr);

  std::vector<uint8_t> block(4096);
  // The second term shifts the pattern in each run of 256 bytes: byte 0 is 0 and byte 256 is 1.
  // Data displaced by 256 bytes would therefore not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + i / 256);

  struct Step {
    const char* name;
    CommandDesc spec;
    int cls;
    uint8_t motion;  // last_motion_cmd afterwards
  };
  // Order matters here. The rewind takes the tape back in front of the written block, the read
  // returns that block, and the position asked for last is then 1.
  const Step steps[] = {
      {"test unit ready", {cdb::tur(), B_READ, 0}, TO_INFO, 0xFF},
      {"inquiry", {cdb::inquiry(false, 0, 96), B_READ, 96}, TO_INFO, 0xFF},
      {"write", {cdb::write6(4096), B_WRITE, 4096, block.data()}, TO_WRITE, 0x0A},
      {"rewind", {cdb::rewind(), B_READ, 0}, TO_REWIND, 0x01},
      {"read", {cdb::read6(4096), B_READ, 4096}, TO_READ, 0x08},
      {"read position", {cdb::read_position(0), B_READ, 20}, TO_INFO, 0x08},
  };
  std::vector<drvtest::CommandResult> results;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    results.push_back(run_command(un, s.spec));
    const drvtest::CommandResult& r = results.back();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.pkt_time, class_timeout(s.cls));
    ASSERT_FALSE(r.packet_cdb.empty());
    EXPECT_EQ(r.packet_cdb[0], s.spec.cdb[0]);
    EXPECT_EQ(un->last_motion_cmd, s.motion);
    EXPECT_EQ(un->last_pkt_reason, CMD_CMPLT);
    EXPECT_EQ(un->last_status, STATUS_GOOD);
    EXPECT_EQ(un->resid, 0);
    // Once a command is done the unit must hold neither its buffer nor its packet, or the next
    // step would start with stale pointers.
    EXPECT_EQ(un->scsi_data.cmd_bufp, nullptr);
    EXPECT_EQ(un->scsi_data.cmd_pktp, nullptr);
    EXPECT_EQ(un->scsi_data.copy_cdb, 0);
  }

  const std::vector<uint8_t>& inq = results[1].data;
  ASSERT_EQ(inq.size(), 96u);
  EXPECT_EQ(inq[0] & 0x1F, 0x01);
  EXPECT_EQ(text(inq, 8, 8), "KOV     ");
  EXPECT_EQ(text(inq, 16, 16), "KVX7720-TD4     ");
  EXPECT_EQ(results[4].data, block) << "the block read back differs from the block written";
  const std::vector<uint8_t>& pos = results[5].data;
  ASSERT_EQ(pos.size(), 20u);
  // Bytes 4 to 7 hold the position, high byte first. The write moves it from 0 to 1, the rewind to
  // 0 and the read to 1 again.
  EXPECT_EQ(get_be(pos, 4, 4), 1u)
      << "after one block read from the beginning";

  // What the drive received, in order, with the CDBs the builders laid out.
  const auto log = emu.drive().log().entries();
  // Equal sizes also show that no step caused a retry or any other extra command.
  ASSERT_EQ(log.size(), std::size(steps));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].opcode(), steps[i].spec.cdb[0]) << steps[i].name;
    EXPECT_EQ(log[i].cdb_len, steps[i].spec.cdb.size()) << steps[i].name;
    EXPECT_EQ(log[i].data_len, steps[i].spec.datalen) << steps[i].name;
  }
  // A six-byte WRITE carries its length in bytes 2 to 4, high byte first, so 4096 has its one
  // nonzero digit in byte 3.
  EXPECT_EQ(log[2].cdb[4], 0x00);
  EXPECT_EQ(log[2].cdb[3], 0x10);  // 4096 = 0x001000

  // The CDB area goes first, since its pointer lives in the soft state freed next. kmem_free needs
  // the size given at allocation.
  kmem_free(un->scsi_data.pkt_cdbp, KOV_CDB_AREA);
  ddi_soft_state_free(KOV_state, INSTANCE);
  plat::node_destroy(hba);
  ASSERT_EQ(_fini(), 0);

  const plat::KmemStats after = plat::kmem_stats();
  // The counters are compared with the baseline and not with zero, so what earlier tests in the
  // same process left in them has no effect.
  EXPECT_EQ(after.outstanding_count, before.outstanding_count) << "allocations leaked";
  EXPECT_EQ(after.outstanding_bytes, before.outstanding_bytes);
  EXPECT_EQ(after.size_mismatches, before.size_mismatches);
  EXPECT_EQ(after.bad_frees, before.bad_frees);
}

}  // namespace
