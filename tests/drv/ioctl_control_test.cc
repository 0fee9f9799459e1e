// The control node's commands against attached emulated devices: the
// instance records and drive rows as attached, in both data models; the
// names the utility gives back; the adapter table with its usage update;
// the SCSI reset at each level reaching exactly the devices it names; the
// state reset, the reservation clear, the staged trace level and the
// detach trigger; and who may send which of them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/abi/control_ioctl.h"
#include "src/core/trace.h"
#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

// Sets up the control node, changers with a ready drive table and the two caller identities. Tests
// attach their devices first, open the node with control(), and put the caller back to
// privileged() after each refusal they provoke.
class ControlNodeTest : public IoctlFixture {
 protected:
  // The control node, open; its messages at `level`.
  dev_t control(int level = 1) {
    // The pseudo instance has to exist before it can be opened. The open is for reading only, yet
    // the state-changing commands work through it: the caller's uid decides, not the open mode.
    add_pseudo(int(KOV_CONTROL_INSTANCE));
    auto [rc, dev] = open(int(KOV_CONTROL_INSTANCE), 0, FREAD);
    EXPECT_EQ(rc, 0);
    unit_of(int(KOV_CONTROL_INSTANCE))->trc[CL_BASE] = int8_t(level);
    return dev;
  }
  // Changes nothing but the uid, and it stays changed until privileged() is called.
  void unprivileged() { caller().cred.cr_uid = 1000; }
  void privileged() { caller().cred.cr_uid = 0; }

  // A changer whose drive table holds `n` rows (as element status left
  // it): row k names element 0x100 + k.
  int changer_with_drives(uint32_t n) {
    const int inst = add_changer();
    unit* u = unit_of(inst);
    // The unit claims all `n` drives even when the table is smaller; the loop fills no more than
    // KOV_MAX_LIBINFO rows. With 300 this gives the overlong count that the bounds test needs.
    u->num_drives = uint16_t(n);
    for (uint32_t k = 0; k < std::min<uint32_t>(n, KOV_MAX_LIBINFO); ++k) {
      ElementDevidRecord& r = u->libinfo[k];
      r = {};
      r.instance = uint32_t(inst);
      r.element = uint16_t(0x100 + k);
      std::memcpy(r.product, "KVX7720-TD4     ", 16);
      char serial[24];
      // Instance and row make the serial, so row 3 of instance 2 is "0203" and a row copied from
      // the wrong changer is noticed. It goes in without its NUL; the bytes after it are zero from
      // the reset of the row.
      const int n = std::snprintf(serial, sizeof serial, "%02d%02u", inst, unsigned(k));
      std::memcpy(r.serial, serial, std::min(size_t(n), sizeof r.serial));
    }
    return inst;
  }

  // IOC_NEW_GET_INST_INFO in the caller's model into arrays of `records`
  // and `rows` entries (rows 0: a NULL devid_ptr): the request's
  // devid_count, or -1 with the errno in *rc.
  struct InstInfo {
    // What one request brought back: the errno, the total row count and copies of both arrays at
    // full length, including entries the driver left at the 0xEE fill.
    int rc = 0;
    uint32_t devid_count = 0;
    std::vector<InstanceInfo> records;
    std::vector<ElementDevidRecord> rows;
  };
  // Both arrays lie in low memory in either model, so the same buffers serve 32-bit and 64-bit
  // pointers. They are copied into vectors at the end because the blocks last no longer than this
  // call.
  InstInfo get_inst_info(dev_t dev, size_t records, size_t rows, int model = DATAMODEL_LP64) {
    InstInfo out;
    Low32 rec_mem(records * sizeof(InstanceInfo) + 1), row_mem(rows * sizeof(ElementDevidRecord) + 1);
    std::memset(rec_mem.p, 0xEE, rec_mem.n);
    std::memset(row_mem.p, 0xEE, row_mem.n);
    // Just the array itself is opened to the driver's copies, not the spare byte behind it.
    reach(rec_mem.p, records * sizeof(InstanceInfo));
    if (rows != 0) reach(row_mem.p, rows * sizeof(ElementDevidRecord));
    if (model == DATAMODEL_ILP32) {
      // 0xDEAD is a count no test expects, so a driver that forgets to write devid_count is
      // caught, also where the right answer is 0.
      InstInfoRequest32 q{rec_mem.addr(), rows != 0 ? row_mem.addr() : 0, 0xDEAD};
      out.rc = ioctl(dev, IOC_NEW_GET_INST_INFO_32, q, model);
      out.devid_count = q.devid_count;
    } else {
      InstInfoRequest q{};
      q.info_ptr = reinterpret_cast<uintptr_t>(rec_mem.p);
      q.devid_ptr = rows != 0 ? reinterpret_cast<uintptr_t>(row_mem.p) : 0;
      q.devid_count = 0xDEAD;
      out.rc = ioctl(dev, IOC_NEW_GET_INST_INFO, q, model);
      out.devid_count = q.devid_count;
    }
    // Closed again before the blocks go away at the return.
    unreach(rec_mem.p);
    if (rows != 0) unreach(row_mem.p);
    out.records.resize(records);
    if (records != 0) std::memcpy(out.records.data(), rec_mem.p, records * sizeof(InstanceInfo));
    out.rows.resize(rows);
    if (rows != 0) std::memcpy(out.rows.data(), row_mem.p, rows * sizeof(ElementDevidRecord));
    return out;
  }

  uint32_t inst_count(dev_t dev) {
    // A start value no test expects, as a count left unwritten must not look right.
    uint32_t n = 0xFFFF;
    EXPECT_EQ(ioctl(dev, IOC_INST_COUNT, n), 0);
    return n;
  }
};

// Stops at the first NUL or after `n` characters, so a field that fills its whole width without a
// terminator is still read within bounds.
std::string text(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// ---------------------------------------------------------------------------
// Instance records.
// ---------------------------------------------------------------------------
TEST_F(ControlNodeTest, InstanceRecordsAndDriveRowsAsAttachedInBothModels) {
  NodeDeviceDesc two;
  two.paths = 2;
  const int drive = add_drive(two);                  // slots 0 and 1
  const int lib4 = changer_with_drives(4);           // slot 2
  const int lib6 = changer_with_drives(6);           // slot 3
  NodeDeviceDesc loader = model_spec("06407B01");    // a drive with a loader
  loader.id.changer = true;
  const int both = add_drive(loader);                // slot 4
  // A count the drive should not report: its record has to show devid_count 0 because it is a
  // drive, not because this field happens to be 0.
  unit_of(both)->num_drives = 3;                     // has no drive rows of its own
  const dev_t dev = control();
  // Two for the drive, since each path is an instance of its own, then the two changers and the
  // loader drive.
  ASSERT_EQ(inst_count(dev), 5u);

  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    SCOPED_TRACE(model == DATAMODEL_ILP32 ? "ILP32" : "LP64");
    // Room for 20 rows where 10 are due, so the driver's stopping point is visible in row 10.
    const InstInfo got = get_inst_info(dev, 5, 20, model);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.devid_count, 10u) << "4 and 6 rows";
    const InstanceInfo& p0 = got.records[0];
    const InstanceInfo& p1 = got.records[1];
    // One drive on two paths: two records of one serial number.
    const unit* u = unit_of(drive);
    EXPECT_EQ(p0.instance, uint32_t(drive));
    EXPECT_EQ(p1.instance, uint32_t(drive + 1));
    EXPECT_EQ(text(p0.serial, 32), "1013000123" + std::to_string(drive));
    EXPECT_EQ(text(p1.serial, 32), text(p0.serial, 32));
    // The product field is 16 bytes wide and keeps one for the terminator, so the last of the 16
    // padded characters is lost.
    EXPECT_EQ(text(p0.product, 16), "KVX7720-TD4    ") << "15 characters";
    EXPECT_EQ(text(p0.revision, 64), "B7Q1");
    EXPECT_EQ(p0.path_type, 0u);
    EXPECT_EQ(p1.path_type, 1u);
    // Both records give the path in use of the one drive behind them, whichever path the record
    // itself describes.
    EXPECT_EQ(p0.cur_path, u->cur_path);
    EXPECT_EQ(p1.cur_path, u->cur_path);
    EXPECT_EQ(p0.target, u->scsi_path[0].target);
    EXPECT_EQ(p0.lun, 0u);
    EXPECT_EQ(p0.minor, kov_base_minor(uint32_t(drive)));
    EXPECT_EQ(p1.minor, kov_base_minor(uint32_t(drive + 1)));
    // rfind with position 0 tests for a prefix: the result is 0 when the path starts with
    // "/devices/".
    EXPECT_EQ(text(p0.phys_path, 256).rfind("/devices/", 0), 0u) << text(p0.phys_path, 256);
    EXPECT_NE(text(p0.phys_path, 256), text(p1.phys_path, 256));
    EXPECT_EQ(text(p0.dsf, 32), "") << "no name given yet";
    EXPECT_EQ(p0.device_kind, INST_KIND_TAPE);
    EXPECT_EQ(p0.devid_count, 0);
    // The changers: their own row counts and their rows, in slot order.
    EXPECT_EQ(got.records[2].instance, uint32_t(lib4));
    EXPECT_EQ(got.records[2].device_kind, INST_KIND_CHANGER);
    EXPECT_EQ(got.records[2].devid_count, 4);
    EXPECT_EQ(got.records[2].library_type, unit_of(lib4)->lib_type);
    EXPECT_EQ(got.records[3].devid_count, 6);
    for (size_t k = 0; k < 10; ++k) {
      const ElementDevidRecord& r = got.rows[k];
      // Rows of all changers lie end to end without gaps. Rows 0-3 belong to the first changer and
      // 4-9 to the second, so row 5 is the second changer's row 1, element 0x101.
      const int owner = k < 4 ? lib4 : lib6;
      EXPECT_EQ(r.instance, uint32_t(owner)) << k;
      EXPECT_EQ(r.element, 0x100 + (k < 4 ? k : k - 4)) << k;
      EXPECT_EQ(std::memcmp(&r, &unit_of(owner)->libinfo[k < 4 ? k : k - 4], sizeof r), 0) << k;
    }
    // Four bytes of the fill read as one number, so the driver wrote no eleventh row.
    EXPECT_EQ(got.rows[10].instance, 0xEEEEEEEEu) << "nothing past the rows";
    // A drive with a loader is a drive, with no rows.
    EXPECT_EQ(got.records[4].instance, uint32_t(both));
    EXPECT_EQ(got.records[4].device_kind, INST_KIND_TAPE);
    EXPECT_EQ(got.records[4].devid_count, 0);
    // Every byte not named is zero.
    for (const InstanceInfo& r : got.records) {
      EXPECT_EQ(std::memcmp(r.reserved, "\0\0\0\0", 4), 0);
      EXPECT_EQ(r.reserved2, 0);
      EXPECT_EQ(std::memcmp(r.reserved3, "\0\0\0\0", 4), 0);
      EXPECT_EQ(std::count(r.revision + 32, r.revision + 64, 0), 32);
    }
  }
}

TEST_F(ControlNodeTest, DriveRowsBoundedAndOptional) {
  // 300 drives against a table of 256: the record, the total and the rows must all stop at 256.
  const int big = changer_with_drives(300);
  const int none = changer_with_drives(0);
  // Level 0, and the message about the table limit is still expected below: it does not depend on
  // the trace level.
  const dev_t dev = control(0);
  plat::ScopedCapture cap;
  InstInfo got = get_inst_info(dev, 2, 512);
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.records[0].devid_count, 256);
  EXPECT_EQ(got.devid_count, 256u);
  EXPECT_EQ(got.rows[255].element, 0x100 + 255);
  EXPECT_EQ(got.rows[256].instance, 0xEEEEEEEEu) << "the 256 rows only";
  EXPECT_EQ(got.records[1].instance, uint32_t(none));
  EXPECT_EQ(got.records[1].devid_count, 0);
  EXPECT_TRUE(cap.sink().contains("out of max libinfo support 256"));

  // Without a row array: no rows, the request says 0, the records their own.
  got = get_inst_info(dev, 2, 0);
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.devid_count, 0u);
  EXPECT_EQ(got.records[0].devid_count, 256);
  (void)big;
}

TEST_F(ControlNodeTest, LegacyRecordsInBothModels) {
  NodeDeviceDesc two;
  two.paths = 2;
  const int drive = add_drive(two);
  const dev_t dev = control();
  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    // The 8 bytes behind the two records stay at the fill and are not opened to the driver. A
    // record size that is too large would then fail the copy or change the byte checked last.
    Low32 mem(2 * sizeof(LegacyInstanceInfo) + 8);
    std::memset(mem.p, 0xEE, mem.n);
    reach(mem.p, 2 * sizeof(LegacyInstanceInfo));
    int rc;
    if (model == DATAMODEL_ILP32) {
      // The legacy command's argument is the array pointer itself, 4 or 8 bytes wide by the
      // caller's model, not a request record.
      uint32_t p = mem.addr();
      rc = ioctl(dev, IOC_GET_INST_INFO_32, p, model);
    } else {
      uint64_t p = reinterpret_cast<uintptr_t>(mem.p);
      rc = ioctl(dev, IOC_GET_INST_INFO, p, model);
    }
    unreach(mem.p);
    ASSERT_EQ(rc, 0);
    LegacyInstanceInfo r[2];
    std::memcpy(r, mem.p, sizeof r);
    EXPECT_EQ(r[0].instance, uint32_t(drive));
    EXPECT_EQ(r[1].instance, uint32_t(drive + 1));
    EXPECT_EQ(r[1].path_type, 1u);
    EXPECT_EQ(text(r[0].product, 16), "KVX7720-TD4    ");
    EXPECT_EQ(std::memcmp(r[1].reserved2, "\0\0\0\0", 4), 0);
    EXPECT_EQ(mem.p[2 * sizeof(LegacyInstanceInfo)], 0xEE) << "408 bytes a record";
  }
}

TEST_F(ControlNodeTest, NamesGivenBackByPositionAndInstance) {
  NodeDeviceDesc two;
  two.paths = 2;
  const int drive = add_drive(two);
  const int lib = add_changer();
  unit* u = unit_of(drive);
  u->scsi_path[1].wwnn = 0x5005076300000001;  // known already: kept
  const dev_t dev = control();
  std::vector<InstanceInfo> in(3);
  for (size_t i = 0; i < 3; ++i) {
    // The position in the array selects the slot, and the instance number has to agree with it.
    // Records 0 and 1 are the drive's two paths, record 2 the changer.
    in[i].instance = uint32_t(i < 2 ? drive + int(i) : lib);
    in[i].wwnn = 0x5005076300000100 + i;
    in[i].wwpn = 0x5005076300000200 + i;
    std::snprintf(in[i].dsf, sizeof in[i].dsf, "/dev/rmt/%zust", i);
  }
  in[2].instance = uint32_t(lib) + 100;           // not the slot's: skipped
  // All 32 bytes are 'x' with no NUL. The driver has to end the name itself, which leaves 31
  // characters.
  std::memset(in[1].dsf, 'x', sizeof in[1].dsf);  // unterminated
  reach(in.data(), in.size() * sizeof(InstanceInfo));
  InstInfoRequest q{};
  q.info_ptr = reinterpret_cast<uintptr_t>(in.data());

  unprivileged();
  // An unprivileged caller is refused before a name is stored, as the empty name in the next check
  // shows.
  EXPECT_EQ(ioctl(dev, IOC_SET_INST_INFO, q), EPERM);
  EXPECT_EQ(text(u->scsi_path[0].dsf, 32), "");
  privileged();
  ASSERT_EQ(ioctl(dev, IOC_SET_INST_INFO, q), 0);
  EXPECT_EQ(text(u->scsi_path[0].dsf, 32), "/dev/rmt/0st");
  EXPECT_EQ(text(u->scsi_path[1].dsf, 32), std::string(31, 'x')) << "terminated";
  EXPECT_EQ(u->scsi_path[0].wwnn, 0x5005076300000100u);
  EXPECT_EQ(u->scsi_path[1].wwnn, 0x5005076300000001u) << "a known name stays";
  // The two names of a path are judged separately: its known wwnn stays while the wwpn, still 0,
  // is filled from the same record.
  EXPECT_EQ(u->scsi_path[1].wwpn, 0x5005076300000201u);
  EXPECT_EQ(text(unit_of(lib)->scsi_path[0].dsf, 32), "") << "skipped";

  // The special-file name is replaced every time, the names never.
  std::snprintf(in[0].dsf, sizeof in[0].dsf, "/dev/rmt/9st");
  in[0].wwnn = 0x1234;
  ASSERT_EQ(ioctl(dev, IOC_SET_INST_INFO, q), 0);
  EXPECT_EQ(text(u->scsi_path[0].dsf, 32), "/dev/rmt/9st");
  EXPECT_EQ(u->scsi_path[0].wwnn, 0x5005076300000100u);

  // An ILP32 caller, and what the records then report.
  Low32 mem(in.size() * sizeof(InstanceInfo));
  std::snprintf(in[0].dsf, sizeof in[0].dsf, "/dev/rmt/7stn");
  std::memcpy(mem.p, in.data(), in.size() * sizeof(InstanceInfo));
  reach(mem.p, in.size() * sizeof(InstanceInfo));
  InstInfoRequest32 q32{mem.addr(), 0, 0};
  ASSERT_EQ(ioctl(dev, IOC_SET_INST_INFO_32, q32, DATAMODEL_ILP32), 0);
  unreach(mem.p);
  // Reads the records back through the other command, so the stored names are seen as the utility
  // would see them.
  const InstInfo got = get_inst_info(dev, 3, 0);
  EXPECT_EQ(text(got.records[0].dsf, 32), "/dev/rmt/7stn");
  EXPECT_EQ(got.records[1].wwnn, 0x5005076300000001u);

  // A record that cannot be read ends the command; slots before keep theirs.
  unreach(in.data());
  // Opens the first of three records alone. The driver copies and applies one record at a time, so
  // slot 0 takes its new name before the second record gives EFAULT.
  reach(in.data(), sizeof(InstanceInfo));
  std::snprintf(in[0].dsf, sizeof in[0].dsf, "/dev/rmt/5st");
  EXPECT_EQ(ioctl(dev, IOC_SET_INST_INFO, q), EFAULT);
  EXPECT_EQ(text(u->scsi_path[0].dsf, 32), "/dev/rmt/5st");
  unreach(in.data());
  // The error path must not leave the control node busy, or the next command would wait.
  expect_free(unit_of(int(KOV_CONTROL_INSTANCE)));
}

// ---------------------------------------------------------------------------
// The adapter table.
// ---------------------------------------------------------------------------
TEST_F(ControlNodeTest, AdapterTableReadUpdatedAndMerged) {
  NodeDeviceDesc two;
  two.paths = 2;
  add_drive(two);
  const dev_t dev = control();
  // One drive on two paths adds two adapters; the array of 4 below is larger than the table on
  // purpose.
  ASSERT_EQ(hba_count, 2u);
  std::vector<HbaEntry> rows(4);
  reach(rows.data(), rows.size() * sizeof(HbaEntry));
  // Sends one adapter table request and returns its errno with the count. The rows land in `rows`
  // in both models, by way of a low block for the 32-bit caller.
  auto get = [&](uint32_t update, uint32_t index, uint32_t usage, int model = DATAMODEL_LP64) {
    // Emptied before each request, so rows of an earlier one cannot satisfy a check.
    std::fill(rows.begin(), rows.end(), HbaEntry{});
    if (model == DATAMODEL_ILP32) {
      Low32 mem(rows.size() * sizeof(HbaEntry));
      reach(mem.p, mem.n);
      HbaInfoRequest32 q{0, mem.addr(), update, index, usage};
      const int rc = ioctl(dev, IOC_GET_HBA_INFO_32, q, model);
      unreach(mem.p);
      std::memcpy(rows.data(), mem.p, mem.n);
      return std::pair{rc, q.count};
    }
    HbaInfoRequest q{};
    q.rows = reinterpret_cast<uintptr_t>(rows.data());
    q.update = update;
    q.index = index;
    q.usage = usage;
    const int rc = ioctl(dev, IOC_GET_HBA_INFO, q, model);
    return std::pair{rc, q.count};
  };

  for (int model : {DATAMODEL_LP64, DATAMODEL_ILP32}) {
    auto [rc, count] = get(0, 0, 0, model);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::memcmp(&rows[0], &hbas[0], sizeof(HbaEntry)), 0);
    EXPECT_EQ(std::memcmp(&rows[1], &hbas[1], sizeof(HbaEntry)), 0);
    EXPECT_EQ(text(rows[1].hba_driver, 16), "emhba");
    EXPECT_EQ(rows[1].instance, 1u);
  }
  // The usage update: row 1 comes back with it.
  EXPECT_EQ(get(1, 1, 9).first, 0);
  // The update is made before the rows are copied out: the caller's row and the driver's table
  // both show 9.
  EXPECT_EQ(rows[1].usage, 9u);
  EXPECT_EQ(hbas[1].usage, 9u);
  // Refused: past the table, or from an unprivileged caller; a plain read
  // stays open to anyone.
  const HbaEntry before = hbas[0];
  // The first index past the table, whose rows run from 0 to KOV_MAX_HBAS - 1.
  EXPECT_EQ(get(1, KOV_MAX_HBAS, 5).first, EINVAL);
  unprivileged();
  EXPECT_EQ(get(1, 0, 5).first, EPERM);
  EXPECT_EQ(get(0, 0, 0).first, 0);
  privileged();
  // Row 0 is unchanged, although the unprivileged request named it with a usage of 5.
  EXPECT_EQ(std::memcmp(&before, &hbas[0], sizeof before), 0);

  // The merge: a row of the same driver and instance fills what is 0.
  hbas[0].wwpn = 0x77;
  std::vector<HbaEntry> in(3);
  for (HbaEntry& r : in) std::memcpy(r.hba_driver, "emhba", 5);
  in[0].instance = 0;
  in[0].wwnn = 0x500;
  in[0].wwpn = 0x501;
  in[0].port = 4;
  in[0].usage = 99;                            // never taken
  in[1].instance = 7;                          // no such row
  in[1].wwnn = 0x600;
  // Differs from a matching row in the driver name alone: instance 1 exists, so taking it would
  // put 0x500 into row 1. Both driver and instance have to match.
  in[2] = in[0];
  std::memcpy(in[2].hba_driver, "other", 5);   // another driver
  in[2].instance = 1;
  reach(in.data(), in.size() * sizeof(HbaEntry));
  HbaInfoRequest q{};
  // For the set command the count is input, the number of rows to read; for the get command it is
  // output.
  q.count = 3;
  q.rows = reinterpret_cast<uintptr_t>(in.data());
  unprivileged();
  EXPECT_EQ(ioctl(dev, IOC_SET_HBA_INFO, q), EPERM);
  privileged();
  ASSERT_EQ(ioctl(dev, IOC_SET_HBA_INFO, q), 0);
  EXPECT_EQ(hbas[0].wwnn, 0x500u);
  EXPECT_EQ(hbas[0].wwpn, 0x77u) << "known: kept";
  EXPECT_EQ(hbas[0].port, 4u);
  // The merge fills names and port but leaves usage alone; that changes through the update of the
  // get command.
  EXPECT_EQ(hbas[0].usage, before.usage);
  EXPECT_EQ(hbas[1].wwnn, 0u);
  // A negative count takes no row.
  q.count = uint32_t(-1);
  // The count is taken as signed, so 0xFFFFFFFF is -1 and the loop does not run. Port is set to 0
  // first because a row taken by mistake would bring back the 4.
  hbas[0].port = 0;
  EXPECT_EQ(ioctl(dev, IOC_SET_HBA_INFO, q), 0);
  EXPECT_EQ(hbas[0].port, 0u);
  unreach(in.data());
  unreach(rows.data());
}

// ---------------------------------------------------------------------------
// Resets, state reset, reservation clear.
// ---------------------------------------------------------------------------
TEST_F(ControlNodeTest, EachResetLevelReachesTheDevicesItNames) {
  // Adapter 0: target 7 with LUNs 0 (a) and 1 (b), target 8 (c); a drive
  // on both adapters (d, whose alternate path is on adapter 1).
  NodeDeviceDesc lun0, lun1, two;
  lun0.target = lun1.target = 7;
  lun1.lun = 1;
  two.paths = 2;
  const int a = add_drive(lun0);
  const int b = add_drive(lun1);
  const int c = add_drive();
  const int d = add_drive(two);
  const dev_t dev = control();
  plat::ScopedCapture cap;
  // One reset: the instance it is sent to, the level (0 all, 1 target, 2 bus, 3 LUN) and which of
  // the four drives must have seen it. The bus case from `a` reaches `d` through adapter 0; from
  // `d + 1` it goes out on adapter 1, where `d` is alone.
  struct Case {
    const char* what;
    int inst;
    uint32_t level;
    bool a, b, c, d;
  } cases[] = {
      {"LUN", a, 3, true, false, false, false},
      {"target", a, 1, true, true, false, false},
      {"bus", a, 2, true, true, true, true},
      {"all", b, 0, true, true, true, true},
      {"bus through the alternate path", d + 1, 2, false, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Reading the flag clears it. The resets of the case before are dropped here, so each case
    // sees its own.
    for (int i : {a, b, c, d}) (void)was_reset(i);
    scsi_reset_t r{uint32_t(k.inst), k.level};
    EXPECT_EQ(ioctl(dev, IOC_SCSI_RESET, r), 0);
    EXPECT_EQ(r.instance, uint32_t(k.inst)) << "the record returns as sent";
    EXPECT_EQ(was_reset(a), k.a);
    EXPECT_EQ(was_reset(b), k.b);
    EXPECT_EQ(was_reset(c), k.c);
    EXPECT_EQ(was_reset(d), k.d);
  }
  EXPECT_TRUE(cap.sink().contains("Sending SCSI RESET(3) to KVX7720-TD4"));
  EXPECT_TRUE(cap.sink().contains("SCSI RESET(3) successful"));

  // The adapter's capabilities only inform.
  unit_of(a)->getcap_bus_reset = uint32_t(-1);
  unit_of(a)->getcap_lun_reset = 0;
  // A bus capability of -1 and a LUN capability of 0 each bring their message, but the reset is
  // sent all the same and reaches the drive.
  for (uint32_t level : {2u, 3u}) {
    scsi_reset_t r{uint32_t(a), level};
    EXPECT_EQ(ioctl(dev, IOC_SCSI_RESET, r), 0);
    EXPECT_TRUE(was_reset(a));
  }
  EXPECT_TRUE(cap.sink().contains("SCSI RESET(RESET_BUS) doesn't supported in this HBA!"));
  EXPECT_TRUE(cap.sink().contains("SCSI RESET(RESET_LUN) is disable in this HBA!"));

  // Refusals reset nothing.
  for (int i : {a, b, c, d}) (void)was_reset(i);
  // Level 4 is one past the last valid level, and 999 is an instance nobody has. They give
  // different errors: EINVAL for the level, ENXIO for the instance.
  scsi_reset_t bad_level{uint32_t(a), 4}, nobody{999, 1};
  EXPECT_EQ(ioctl(dev, IOC_SCSI_RESET, bad_level), EINVAL);
  EXPECT_EQ(ioctl(dev, IOC_SCSI_RESET, nobody), ENXIO);
  EXPECT_TRUE(cap.sink().contains("SCSI RESET(1) failed, invalid instance number: 999"));
  unprivileged();
  scsi_reset_t r{uint32_t(a), 0};
  EXPECT_EQ(ioctl(dev, IOC_SCSI_RESET, r), EPERM);
  privileged();
  EXPECT_TRUE(cap.sink().contains("Need root permission to issue scsi reset command."));
  // After four sent resets and three refusals the flags must be clear, as they were emptied just
  // before the refusals.
  for (int i : {a, b, c, d}) EXPECT_FALSE(was_reset(i)) << i;
}

TEST_F(ControlNodeTest, StateResetClosesTheNodeLastUsed) {
  const int drive = add_drive();
  NodeDeviceDesc loader = model_spec("06407B01");
  loader.id.changer = true;
  const int both = add_drive(loader);
  const int gate = add_gateway();
  const dev_t dev = control();
  unit* du = unit_of(drive);
  unit* bu = unit_of(both);
  // Stuck nodes, as a failed open or close may leave them.
  du->tape_state = NODE_OPENING;
  bu->tape_state = bu->smc_state = NODE_TRANSITIONAL;
  // The reset picks the node from the unit's last used device number. With the changer bit in the
  // minor it closes smc_state and leaves tape_state as it was.
  bu->devno = makedevice(bu->major, kov_base_minor(uint32_t(both)) | MINOR_CHANGER);
  for (int inst : {drive, both}) {
    uint32_t i = uint32_t(inst);
    EXPECT_EQ(ioctl(dev, IOC_STATE_RESET, i), 0) << inst;
  }
  EXPECT_EQ(du->tape_state, NODE_CLOSED);
  EXPECT_EQ(bu->smc_state, NODE_CLOSED) << "its changer node was used last";
  EXPECT_EQ(bu->tape_state, NODE_TRANSITIONAL);
  // Put right by hand, since the command left this node alone.
  bu->tape_state = NODE_CLOSED;
  auto [rc, opened] = open(drive, MINOR_NOREWIND, FREAD);
  EXPECT_EQ(rc, 0) << "the node opens again";

  // A gateway has no slot in the instance registry.
  uint32_t nobody = 999, gateway = uint32_t(gate);
  EXPECT_EQ(ioctl(dev, IOC_STATE_RESET, nobody), ENXIO);
  EXPECT_EQ(ioctl(dev, IOC_STATE_RESET, gateway), ENXIO);
  unprivileged();
  du->tape_state = NODE_OPENING;
  uint32_t i = uint32_t(drive);
  EXPECT_EQ(ioctl(dev, IOC_STATE_RESET, i), EPERM);
  privileged();
  // The refused command left the stuck state in place.
  EXPECT_EQ(du->tape_state, NODE_OPENING);
  // Back to the state that the successful open above had given the node.
  du->tape_state = NODE_OPEN;
  (void)opened;
}

TEST_F(ControlNodeTest, ReservationClearWaitsForTheDriveAndDropsItsRecovery) {
  const int drive = add_drive();
  const dev_t dev = control();
  unit* u = unit_of(drive);
  // A recovery left pending; a successful clear must drop it, as the reservation it concerns is
  // gone.
  u->ua_pending = 1;
  plat::ScopedCapture cap;
  // Makes sent() read the drive's command log; the log is then emptied so that the commands of
  // attach do not count.
  inst_ = drive;
  cdbs(drive).clear();
  uint32_t i = uint32_t(drive);
  EXPECT_EQ(ioctl(dev, IOC_CLEAR_RESERVE, i), 0);
  EXPECT_EQ(u->ua_pending, 0);
  const auto outs = sent(0x5F);
  ASSERT_EQ(outs.size(), 2u) << "register, then clear";
  // The service action is in the low five bits of byte 1 of PERSISTENT RESERVE OUT: 6 registers a
  // key whatever was there before, 3 clears. The order is needed because a device accepts the
  // clear from a registered initiator.
  EXPECT_EQ(outs[0][1] & 0x1F, 0x06);
  EXPECT_EQ(outs[1][1] & 0x1F, 0x03);
  EXPECT_TRUE(cap.sink().contains("Clear persistent reservations and keys successful!"));
  expect_free(u);

  // While a command of the drive runs, the clear waits for it; a signal
  // ends the wait with nothing sent.
  u->KOV_busy = 1;
  cdbs(drive).clear();
  // The signal is pending before the call, so the wait for the busy flag ends at once with EINTR.
  // Without it the test would hang, as nothing here releases the flag.
  caller().signal();
  EXPECT_EQ(ioctl(dev, IOC_CLEAR_RESERVE, i), EINTR);
  EXPECT_TRUE(sent(0x5F).empty());
  EXPECT_EQ(u->KOV_busy, 1) << "the running command's flag stays";
  u->KOV_busy = 0;
  // The interrupted wait must give up the control node's own busy state too, while the drive's
  // flag stays with its owner.
  expect_free(unit_of(int(KOV_CONTROL_INSTANCE)));

  // A failure is the command's errno.
  fault(drive, "op=0x5f sense=5/24/00 times=0");
  EXPECT_NE(ioctl(dev, IOC_CLEAR_RESERVE, i), 0);
  EXPECT_TRUE(cap.sink().contains("Clear persistent reservations and keys failed!"));
  // The fault would otherwise keep failing the commands that follow.
  device(drive).faults().clear();

  uint32_t nobody = 999;
  EXPECT_EQ(ioctl(dev, IOC_CLEAR_RESERVE, nobody), ENXIO);
  unprivileged();
  EXPECT_EQ(ioctl(dev, IOC_CLEAR_RESERVE, i), EPERM);
  privileged();
  EXPECT_TRUE(cap.sink().contains("Need root permission to issue clear reservation command."));
}

// ---------------------------------------------------------------------------
// Driver-wide settings.
// ---------------------------------------------------------------------------
TEST_F(ControlNodeTest, StagedTraceLevel) {
  const dev_t dev = control();
  // One request and what it leaves behind. The steps build on each other, so their order is part
  // of the test.
  struct Step {
    int32_t value;
    uint32_t op;
    int rc;
    dtrace_t back;  // value and op as returned
    int base;       // KOV_trc[CL_BASE] afterwards
  } steps[] = {
      {5, 1, 0, {5, 1, {}}, 0},  // stage
      {0, 4, 0, {5, 1, {}}, 0},  // query
      {0, 2, 0, {0, 2, {}}, 5},  // on
      {0, 3, 0, {0, 3, {}}, 0},  // suspend
      {0, 4, 0, {5, 3, {}}, 0},
      {0, 0, 0, {0, 0, {}}, 0},  // off
      {0, 4, 0, {0, 0, {}}, 0},
      {0, 5, EINVAL, {0, 5, {}}, 0},
  };
  // Staging 5 keeps the active level at 0 until op 2 makes it 5. Suspend brings it back to 0 but a
  // query still answers 5 with op 3, the staged value being kept. Op 0 forgets it, and the query
  // then answers 0 and 0. Op 5 is not a command and changes nothing.
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "op " << s.op);
    dtrace_t r{s.value, s.op, {}};
    // A pattern in the unused bytes, to see that they come back as sent.
    std::memset(r.reserved, 0x5A, sizeof r.reserved);
    EXPECT_EQ(ioctl(dev, IOC_KOV_DTRACE, r), s.rc);
    if (s.rc == 0) {
      EXPECT_EQ(r.value, s.back.value);
      EXPECT_EQ(r.op, s.back.op);
      EXPECT_EQ(r.reserved[23], 0x5A) << "the unused bytes as sent";
    }
    EXPECT_EQ(KOV_trc[CL_BASE], s.base);
  }
  EXPECT_EQ(user_set_trace, 1);
  // Only the query is open to anyone.
  unprivileged();
  dtrace_t q{0, 4, {}}, set{7, 1, {}};
  EXPECT_EQ(ioctl(dev, IOC_KOV_DTRACE, q), 0);
  EXPECT_EQ(ioctl(dev, IOC_KOV_DTRACE, set), EPERM);
  privileged();
  // The refused stage of 7 left no trace: the staged level is still the 0 that op 0 set.
  EXPECT_EQ(kov_trace.level, 0);
  // This is global to the driver, so it is put back for the tests that run after this one.
  user_set_trace = 0;
}

TEST_F(ControlNodeTest, DetachTriggerAndInstanceCountOnEitherPseudoNode) {
  add_drive();
  const dev_t dev = control();
  add_pseudo(int(KOV_DAEMON_INSTANCE));
  auto [rc, daemon] = open(int(KOV_DAEMON_INSTANCE), 0, FREAD);
  ASSERT_EQ(rc, 0);
  // One drive gives a count of 1 on both nodes: the two pseudo instances themselves are not
  // counted.
  EXPECT_EQ(inst_count(dev), 1u);
  EXPECT_EQ(inst_count(daemon), 1u);
  // First 1, then 0, so the trigger is seen to move both ways and is off again when the loop ends.
  for (uint32_t v : {1u, 0u}) {
    uint32_t value = v;
    EXPECT_EQ(ioctl(daemon, IOC_KOV_SETPARM, value), 0);
    EXPECT_EQ(KOV_detach_trigger, int(v));
    EXPECT_EQ(value, v) << "returned unchanged";
  }
  unprivileged();
  uint32_t one = 1;
  EXPECT_EQ(ioctl(dev, IOC_KOV_SETPARM, one), EPERM);
  EXPECT_EQ(inst_count(dev), 1u) << "counting is open to anyone";
  privileged();
  // Still 0 from the loop: the refused request for 1 did not arm the trigger.
  EXPECT_EQ(KOV_detach_trigger, 0);
}

}  // namespace
}  // namespace drvtest
