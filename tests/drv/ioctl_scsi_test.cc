// The generic SCSI ioctls through the entry, against the emulated drive:
// records at their byte layouts in both data models, the commands sent,
// and the bounds of what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

// Sends the generic SCSI ioctls to an emulated drive and checks three things: the return code, the
// bytes of the record or caller buffer, and the CDBs the drive logged. A test opens a node first,
// which sets inst_, and looks up the unit, the drive, the faults and the log by it. Records are
// often filled with 0xEE beforehand, so a byte the driver left alone differs from one it zeroed.
// Memory a record points at is passed to reach before the ioctl that uses it, and the log is
// cleared just before the step whose commands are examined.
constexpr uint8_t OP_READ_BUFFER = 0x3C, OP_WRITE_BUFFER = 0x3B;

class ScsiIoctlTest : public IoctlFixture {};

TEST_F(ScsiIoctlTest, InquiryPageReturnsThePageAndLeavesTheRestToTheCaller) {
  const dev_t dev = open_drive();
  inquiry_page_t rec;
  std::memset(&rec, 0xEE, sizeof rec);
  rec.page_code = 0x80;
  ASSERT_EQ(ioctl(dev, IOC_INQUIRY_PAGE, rec), 0);
  // Byte 3 of the page counts what follows the four header bytes, so n is the whole page and
  // data[n] the first byte behind it. A serial of 12 characters gives data[3] = 12 and n = 16.
  const size_t n = rec.data[3] + 4u;
  EXPECT_EQ(rec.data[1], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data) + 4, n - 4), unit_of(inst_)->serial);
  EXPECT_EQ(rec.data[n], 0xEE) << "nothing past the page";
  // A page longer than the record: its first 253 bytes.
  rec.page_code = 0x86;
  ASSERT_EQ(ioctl(dev, IOC_INQUIRY_PAGE, rec), 0);
  EXPECT_EQ(rec.data[3], 60);
  inquiry_t inq{};
  ASSERT_EQ(ioctl(dev, IOC_INQUIRY, inq), 0);
  // In standard INQUIRY data the product identification starts at byte 16, behind 8 header bytes
  // and the 8-byte vendor. Only 11 of its characters are compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq.data) + 16, 11), "KVX7720-TD4");
}

TEST_F(ScsiIoctlTest, RequestSenseGivesTheSavedSenseOnceThenAsksTheDrive) {
  NodeDeviceDesc spec;
  // The tape holds a single filemark, so the first read meets it at once and leaves its sense
  // saved in the driver.
  spec.tape = {0};
  const dev_t dev = open_drive(spec);
  EXPECT_EQ(read(dev, 512).rc, 0);  // the filemark's CHECK CONDITION
  cdbs(inst_).clear();
  request_sense_t rs{};
  ASSERT_EQ(ioctl(dev, IOC_REQUEST_SENSE, rs), 0);
  EXPECT_EQ(rs.sense[2] & 0x80, 0x80) << "the filemark";
  EXPECT_TRUE(opcodes().empty()) << "nothing sent";
  // rs still holds the filemark's sense here, so a zero in byte 2 afterwards can only come from
  // the second call.
  ASSERT_EQ(ioctl(dev, IOC_REQUEST_SENSE, rs), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::TUR, op::REQUEST_SENSE}));
  EXPECT_EQ(rs.sense[2], 0) << "no sense";
  // A drive that is not ready: TEST UNIT READY's own sense, and 0.
  std::unique_ptr<emul::Cartridge> cart = drive(inst_).remove();
  cdbs(inst_).clear();
  // TEST UNIT READY fails, yet the ioctl returns 0 because the sense it was asked for was
  // obtained. No REQUEST SENSE follows, as the failed command brought its own.
  ASSERT_EQ(ioctl(dev, IOC_REQUEST_SENSE, rs), 0);
  EXPECT_EQ(rs.sense[2] & 0x0F, 2) << "NOT READY";
  EXPECT_EQ(rs.sense[12], 0x3A);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{op::TUR}));
  // While the cartridge is out of the drive the test owns it, and the move hands it back.
  drive(inst_).insert(std::move(cart));
}

// Two flags with different rules: res_retained is dropped as soon as a release is asked for,
// reserved only once the drive has accepted it. A failed release thus leaves 0 and 1, and a second
// release can still free the drive.
TEST_F(ScsiIoctlTest, ReservationRetainedUntilReleaseWhichClearsItEvenWhenItFails) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  ASSERT_EQ(ioctl_at(dev, IOC_RESERVE, nullptr, 0), 0);
  EXPECT_EQ(un->res_retained, 1u);
  EXPECT_EQ(un->reserved, 1u);
  // The rule must hit the command the unit really uses: 0x5F is PERSISTENT RESERVE OUT, 0x17 is
  // RELEASE(6). A rule on the other opcode would let the release succeed.
  fault(inst_, un->use_pr != 0 ? "op=0x5f times=0 sense=5/24/00" : "op=0x17 times=0 sense=5/24/00");
  EXPECT_NE(ioctl_at(dev, IOC_RELEASE, nullptr, 0), 0);
  EXPECT_EQ(un->res_retained, 0u) << "cleared first, whatever follows";
  EXPECT_EQ(un->reserved, 1u);
  device(inst_).faults().clear();
  EXPECT_EQ(ioctl_at(dev, IOC_RELEASE, nullptr, 0), 0);
  EXPECT_EQ(un->reserved, 0u);
}

// The four log sense forms over a SIM/MIM page longer than the driver's
// 1024-byte log areas.
TEST_F(ScsiIoctlTest, LogSenseFormsNeverPassTheirBuffers) {
  NodeDeviceDesc spec;
  spec.options.page31 = emul::Page31::SimMim;
  const dev_t dev = open_drive(spec);
  // 2000 bytes of SIM data push page 0x31 past the 1024-byte area, so the cut is really exercised.
  drive(inst_).announce_sim(std::vector<uint8_t>(2000, 0x33));

  log_sense10_page_t ten{};
  ten.page_code = 0x31;
  ten.length = 4000;
  ASSERT_EQ(ioctl(dev, SIOC_LOG_SENSE10_PAGE, ten), 0);
  // length goes in as the caller's limit and comes back as the bytes delivered: 4000 in, 1024 out.
  EXPECT_EQ(ten.length, 1024) << "the page cut to the log area";
  EXPECT_EQ(ten.data[0], 0x31);
  // The local vector hides the fixture's method of the same name even in its own initializer,
  // hence this->.
  const std::vector<std::vector<uint8_t>> sent = this->sent(op::LOG_SENSE);
  ASSERT_FALSE(sent.empty());
  // CDB bytes 7 and 8 are the allocation length, high byte first; 0x04 and 0x00 make 1024.
  EXPECT_LE(sent.back()[7] << 8 | sent.back()[8], 1024) << "no allocation past the area";

  old_log_sense_page_t old;
  std::memset(&old, 0xEE, sizeof old);
  old.page_code = 0x2E;
  ASSERT_EQ(ioctl(dev, IOC_OLD_LOG_SENSE_PAGE, old), 0);
  EXPECT_EQ(old.data[0], 0x2E);
  EXPECT_EQ(old.data[249], 0) << "250 bytes of the 324-byte page";

  std::vector<uint8_t> buf(4000 + 16, 0xEE);
  reach(buf.data(), buf.size());
  enh_log_sense_page_t enh{};
  enh.page_code = 0x2E;
  enh.length = 4000;
  enh.buffer = reinterpret_cast<uintptr_t>(buf.data());
  ASSERT_EQ(ioctl(dev, IOC_ENH_LOG_SENSE_PAGE, enh), 0);
  // Bytes 2 and 3 hold the page length without the four header bytes. For the 324-byte page they
  // are 0x01 and 0x40, so 320 + 4 = 324 and buf[324] must still be fill.
  const size_t page = (buf[2] << 8 | buf[3]) + 4u;
  EXPECT_EQ(enh.length, page);
  EXPECT_EQ(buf[page], 0xEE) << "the page's bytes only";
  enh.buffer = 0;
  EXPECT_EQ(ioctl(dev, IOC_ENH_LOG_SENSE_PAGE, enh), EINVAL);
}

TEST_F(ScsiIoctlTest, ModeSenseFormsAndTheSubpageAnswerBehindItsHeader) {
  const dev_t dev = open_drive();
  mode_sense_t ms{};
  ms.page_code = 0x10;
  ASSERT_EQ(ioctl(dev, IOC_MODE_SENSE, ms), 0);
  // command reports which CDB form the driver chose: 0x5A is MODE SENSE(10), 0x1A is MODE
  // SENSE(6).
  EXPECT_EQ(ms.command, unit_of(inst_)->use_md_sns_10 ? 0x5A : 0x1A);

  // 16 bytes of header, then exactly the answer's M bytes.
  std::vector<uint8_t> out(16 + 1024, 0xEE);
  mode_sense_subpage_t head{};
  head.page_code = 0x10;
  head.subpage_code = 0x01;
  // Request and answer share one buffer: the header goes in at the front and the mode data comes
  // back at offset 16. ioctl_at is used because the buffer is larger than the record.
  std::memcpy(out.data(), &head, sizeof head);
  ASSERT_EQ(ioctl_at(dev, IOC_MODE_SENSE_SUBPAGE, out.data(), out.size()), 0);
  EXPECT_EQ(out[2], 0x5A);
  // The mode data length does not count its own two bytes. A value of 38 gives m = 40, which makes
  // out[56] the first byte that must stay untouched.
  const size_t m = (out[16] << 8 | out[17]) + 2u;
  // The mode header takes 8 bytes. Masking bit 7 leaves 0x50, which is the subpage format bit 0x40
  // plus page 0x10.
  EXPECT_EQ(out[16 + 8] & 0x7F, 0x50) << "the subpage after the mode header";
  EXPECT_EQ(out[16 + m], 0xEE) << "16 + M bytes, no more";
  head.subpage_code = 0;
  std::memcpy(out.data(), &head, sizeof head);
  EXPECT_EQ(ioctl_at(dev, IOC_MODE_SENSE_SUBPAGE, out.data(), out.size()), EINVAL);
  // The unit holds a pointer to the subpage buffer between steps, so it has to be null again after
  // the refusal as well as after the success.
  EXPECT_EQ(unit_of(inst_)->subpage_bufp, nullptr) << "no buffer left behind";

  sioc_mode_sense_t sm;
  std::memset(&sm, 0xEE, sizeof sm);
  sm.page_code = 0x0A;
  sm.subpage_code = 0xF0;
  ASSERT_EQ(ioctl(dev, SIOC_MODE_SENSE, sm), 0);
  EXPECT_EQ(sm.command, 0x5A);
  EXPECT_EQ(sm.data[8], 0x4A) << "the control data protection subpage";
  EXPECT_EQ(sm.data[254], 0) << "zero behind the bytes returned";
}

TEST_F(ScsiIoctlTest, PathsAreListedAndSwitchedByTheEnableWord) {
  NodeDeviceDesc spec;
  spec.paths = 2;
  const dev_t dev = open_drive(spec);
  unit* un = unit_of(inst_);
  check_paths_t cp;
  std::memset(&cp, 0xEE, sizeof cp);
  ASSERT_EQ(ioctl(dev, IOC_CHECK_PATHS, cp), 0);
  EXPECT_EQ(cp.number_paths, 2u);
  EXPECT_EQ(cp.paths[1].path_no, un->scsi_path[1].path_no);
  EXPECT_EQ(cp.paths[2].path_no, 0u) << "the other entries are zero";
  // Index 1 with enable 0. The two codes are then used against their names: ENABLE switches the
  // path off and DISABLE switches it on.
  path_enable_t pe{1, 0};
  ASSERT_EQ(ioctl(dev, IOC_ENABLE_PATH, pe), 0) << "the word decides, not the code";
  EXPECT_EQ(un->scsi_path[1].enabled, 0u);
  pe.enable = 1;
  ASSERT_EQ(ioctl(dev, IOC_DISABLE_PATH, pe), 0);
  EXPECT_EQ(un->scsi_path[1].enabled, 1u);
  // With two paths the valid indexes are 0 and 1, so 2 is the first one too high. enable is still
  // 1, which leaves the index as the only reason to refuse.
  for (int32_t bad : {-1, 2, 16}) {
    pe.path_index = bad;
    EXPECT_EQ(ioctl(dev, IOC_ENABLE_PATH, pe), EINVAL) << bad;
  }
  std::vector<uint8_t> paths(sizeof(device_paths_t), 0xEE);
  ASSERT_EQ(ioctl_at(dev, IOC_DEVICE_PATHS, paths.data(), paths.size()), 0);
  device_paths_t dp;
  std::memcpy(&dp, paths.data(), sizeof dp);
  EXPECT_EQ(dp.number_paths, 2u);
  EXPECT_EQ(dp.paths[1].instance, un->scsi_path[1].instance);
  // Both serials are bounded by 32, since a full field has no terminating zero.
  EXPECT_EQ(std::string(dp.paths[0].serial, strnlen(dp.paths[0].serial, 32)),
            std::string(un->scsi_path[0].serial, strnlen(un->scsi_path[0].serial, 32)));
  EXPECT_EQ(dp.paths[2].instance, 0u);
  expect_free(un);
}

// WRITE BUFFER from the caller's data and READ BUFFER back into it, from
// callers of both data models; the microcode modes are the privileged
// caller's.
TEST_F(ScsiIoctlTest, BufferDataMovesAtTheCallersPointerInBothModels) {
  const dev_t dev = open_drive();
  Low32 low(8192);
  ASSERT_NE(low.p, MAP_FAILED);
  // The pattern is i * 3 cut to eight bits, so byte 100 is 300 - 256 = 44. It repeats only after
  // 256 bytes, which exposes a shifted copy.
  for (size_t i = 0; i < 4096; ++i) low.p[i] = uint8_t(i * 3);
  reach(low.p, 8192);
  buffer_io32_t w32{2, 2, {}, 0, 4096, low.addr()};
  ASSERT_EQ(ioctl(dev, IOC_WRITE_BUFFER_32, w32, DATAMODEL_ILP32), 0);
  EXPECT_EQ(drive(inst_).received(OP_WRITE_BUFFER).size(), 4096u);
  std::vector<uint8_t> back(4096 + 8, 0xEE);
  reach(back.data(), back.size());
  buffer_io_t r64{2, 2, {}, 0, 4096, {}, reinterpret_cast<uintptr_t>(back.data())};
  ASSERT_EQ(ioctl(dev, IOC_READ_BUFFER, r64), 0);
  // The 64-bit read returns what the 32-bit write stored, so both layouts reached the same drive
  // buffer with the right count and pointer.
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4096, low.p));
  EXPECT_EQ(back[4096], 0xEE);
  const std::vector<std::vector<uint8_t>> reads = sent(OP_READ_BUFFER);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0][1] & 0x0F, 2);
  EXPECT_EQ(reads[0][2], 2);
  // A count the CDB cannot carry is refused with nothing sent.
  cdbs(inst_).clear();
  // The count field of the CDB is 24 bits wide, so 0x1000000 is one more than it can hold.
  r64.count = 0x1000000;
  EXPECT_EQ(ioctl(dev, IOC_READ_BUFFER, r64), EINVAL);
  EXPECT_TRUE(opcodes().empty());
  caller().cred.cr_uid = 1000;
  buffer_io_t download{5, 0, {}, 0, 16, {}, reinterpret_cast<uintptr_t>(back.data())};
  EXPECT_EQ(ioctl(dev, IOC_WRITE_BUFFER, download), EPERM);
  download.mode = 2;
  download.buffer_id = 2;
  EXPECT_EQ(ioctl(dev, IOC_WRITE_BUFFER, download), 0) << "a data buffer is anyone's";
  caller().cred.cr_uid = 0;
}

TEST_F(ScsiIoctlTest, DriverDescriptionTraceLevelsAndGatewayAddress) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  driver_info_t di;
  std::memset(&di, 0xEE, sizeof di);
  ASSERT_EQ(ioctl(dev, IOC_DRIVER_INFO, di), 0);
  EXPECT_STREQ(di.name, "Mirvane");
  EXPECT_STREQ(di.os_release, "Solaris 10");
  EXPECT_STREQ(di.arch, "x64");
  // An exact match needs a clock that stands still between the ioctl and this line.
  EXPECT_EQ(di.ticks, uint32_t(qticks()));
  EXPECT_EQ(di.reserved[0], 0xEE);

  kov_trc_t t{};
  t.request = {2, CL_IOCTL, 5, {}};
  caller().cred.cr_uid = 1000;
  EXPECT_EQ(ioctl(dev, IOC_KOV_TRC, t), EPERM) << "setting a level is privileged";
  t.request.op = 1;
  EXPECT_EQ(ioctl(dev, IOC_KOV_TRC, t), 0) << "asking is not";
  caller().cred.cr_uid = 0;
  // Op 2 sets a level and op 1 asks for it. The request is written out in full again because the
  // query used the same record.
  t.request = {2, CL_IOCTL, 5, {}};
  ASSERT_EQ(ioctl(dev, IOC_KOV_TRC, t), 0);
  EXPECT_EQ(un->trc[CL_IOCTL], 5);
  t.request.op = 9;
  EXPECT_EQ(ioctl(dev, IOC_KOV_TRC, t), EIO);

  sdg_lun_t g{};
  ASSERT_EQ(ioctl(dev, IOC_KOV_SDG_LUN, g), 0);
  EXPECT_EQ(g.instance, un->instance);
  EXPECT_EQ(g.gw_bus, 0u) << "not behind a gateway";
  EXPECT_EQ(g.gw_target, un->target);
  EXPECT_EQ(g.gw_lun, un->lun);
}

TEST_F(ScsiIoctlTest, LunReportAndMaintenanceInAtTheCallersBuffer) {
  const dev_t dev = open_drive();
  std::vector<uint8_t> buf(64, 0xEE);
  reach(buf.data(), buf.size());
  // The list is an 8-byte header and one 8-byte LUN, so 16 bytes hold it all and buf[16] lies just
  // behind.
  report_luns_t rl{16, {}, reinterpret_cast<uintptr_t>(buf.data())};
  ASSERT_EQ(ioctl(dev, IOC_REPORT_LUNS, rl), 0);
  EXPECT_EQ(buf[3], 8) << "one LUN";
  EXPECT_EQ(buf[16], 0xEE) << "the length asked for";
  rl.buffer = 0;
  EXPECT_EQ(ioctl(dev, IOC_REPORT_LUNS, rl), EFAULT);
  // The pointer is restored first, so the zero length alone causes the ENOMEM.
  rl.buffer = reinterpret_cast<uintptr_t>(buf.data());
  rl.length = 0;
  EXPECT_EQ(ioctl(dev, IOC_REPORT_LUNS, rl), ENOMEM) << "no buffer left after the builder";
  // Both layouts ask the same of the drive (a drive has no LUN routes to
  // report: its answer, alike for both).
  Low32 low;
  ASSERT_NE(low.p, MAP_FAILED);
  reach(low.p, 4096);
  cdbs(inst_).clear();
  maint_in32_t mi{0x19, 0, 0, 0, {}, 70, low.addr()};
  // The result is kept, not required to be 0: the point is that both layouts give the same result
  // and the same CDB.
  const int rc32 = ioctl(dev, IOC_MAINT_IN_32, mi, DATAMODEL_ILP32);
  maint_in_t mi64{0x19, 0, 0, 0, {}, 70, {}, reinterpret_cast<uintptr_t>(buf.data())};
  EXPECT_EQ(ioctl(dev, IOC_MAINT_IN, mi64), rc32);
  const std::vector<std::vector<uint8_t>> maint = sent(0xA3);
  ASSERT_EQ(maint.size(), 2u);
  EXPECT_EQ(maint[0], maint[1]);
  EXPECT_EQ(maint[0][9], 70) << "the allocation length";
  mi.buffer = 0;
  EXPECT_EQ(ioctl(dev, IOC_MAINT_IN_32, mi, DATAMODEL_ILP32), EFAULT);
}

TEST_F(ScsiIoctlTest, PseudoNodesHaveNoDeviceForTheDeviceCommands) {
  const int control = add_pseudo(KOV_CONTROL_INSTANCE);
  // The device number is put together by hand, since a pseudo node does not come from open_drive.
  const dev_t ctl = makedevice(unit_of(control)->major, kov_base_minor(KOV_CONTROL_INSTANCE));
  for (uint32_t code : {IOC_TEST_UNIT_READY, IOC_RESERVE, IOC_FORCE_DUMP})
    EXPECT_EQ(ioctl_at(ctl, code, nullptr, 0), ENXIO) << std::hex << code;
  driver_info_t di{};
  EXPECT_EQ(ioctl(ctl, IOC_DRIVER_INFO, di), 0) << "the driver's own description is there";
  expect_free(unit_of(control));
}

}  // namespace
}  // namespace drvtest
