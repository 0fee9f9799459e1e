// The ioctl entry: the command table's rows and their handlers, the node
// gate, the caller's needs, the busy pair on every exit, and the copy rules
// (caller's bytes kept, nothing copied back on failure, layout by the
// caller's data model).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/ioctl/ioctl.h"
#include "tests/drv/ioctl_fixture.h"

namespace drvtest {
namespace {

class IoctlEntryTest : public IoctlFixture {};

bool logged(plat::ScopedCapture& cap, const std::string& text) { return cap.sink().contains(text); }

TEST_F(IoctlEntryTest, EveryRowIsBound) {
  for (size_t i = 0; i < KOV_IOC_COMMANDS; ++i)
    EXPECT_NE(ioc_bound(KOV_ioc_list[i].handler), nullptr) << KOV_ioc_list[i].name;
}

TEST_F(IoctlEntryTest, NullAndUnknownCodesAreRefusedUnknownAfterAPause) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->trc[CL_BASE] = 12;
  {
    plat::ScopedCapture cap;
    EXPECT_EQ(ioctl_at(dev, 0, nullptr, 0), EINVAL);
    EXPECT_TRUE(logged(cap, "_ioctl: Null command 0"));
    EXPECT_FALSE(logged(cap, "cmdidx")) << "the table is not searched";
  }
  // A 32-bit caller's code of a command without a _32 row (the ILP32 size
  // of SET_ACTIVE_PARTITION's record) is not in the table.
  for (const uint32_t code : {0x802c5424u, 0x12345678u, 0xc0105402u}) {
    plat::ScopedCapture cap;
    const int64_t before = plat::clock().now_ns();
    uint8_t rec[64] = {};
    EXPECT_EQ(ioctl_at(dev, code, rec, sizeof rec), EINVAL) << std::hex << code;
    EXPECT_GE(plat::clock().now_ns() - before, 50'000'000) << "the 50 ms pause";
    EXPECT_TRUE(logged(cap, "Unknown ioctl")) << std::hex << code;
    expect_free(un);
  }
}

TEST_F(IoctlEntryTest, NodeGateByNodeKindGroupAndState) {
  // A drive that is also a changer (model 5 with the changer bit), a plain
  // drive, a changer and a gateway.
  NodeDeviceDesc both = model_spec("06407B01");
  both.id.changer = true;
  const int dual = add_drive(both);
  const int plain = add_drive();
  const int changer = add_changer();
  const int gateway = add_gateway();
  ASSERT_EQ(unit_of(dual)->is_smc, 1);
  auto dev_of = [&](int inst, minor_t bits) {
    return makedevice(unit_of(inst)->major, kov_base_minor(uint32_t(inst)) | bits);
  };
  struct Case {
    const char* what;
    int inst;
    minor_t bits;
    uint32_t code;
    int rc;
    const char* message;  // the gate's refusal, or the answer past the gate
    bool open_first = false;
  } cases[] = {
      {"tape node of a dual unit takes C", dual, 0, SMCIOC_AUDIT, EINVAL, "SMCIOC_AUDIT failed"},
      {"tape node of a dual unit takes X", dual, 0, IOC_INST_COUNT, 0, ""},
      {"plain tape node refuses C", plain, 0, SMCIOC_AUDIT, EINVAL,
       "type C not supported for SCSI tape drive", true},
      {"plain tape node refuses l", plain, 0, PRAV_LBIOC_LIBRARY_INFO, EINVAL,
       "type l not supported for SCSI tape drive", true},
      {"changer node takes USCSICMD", changer, MINOR_CHANGER, USCSICMD, EINVAL,
       "USCSI cdb length exceeds maximum", true},
      {"changer node refuses T", changer, MINOR_CHANGER, STIOC_GET_PARM, EINVAL,
       "type T not supported for SCSI medium changer", true},
      {"changer node of a drive without the function", plain, MINOR_CHANGER, SMCIOC_AUDIT, EIO,
       "Unit does not have SCSI medium changer support"},
      {"gateway node refuses T", gateway, 0, STIOC_GET_PARM, EINVAL,
       "type T not supported for gateway"},
      {"tape node not open", plain, 0, STIOC_GET_PARM, EBADF, "tape drive not open"},
      {"changer node not open", changer, MINOR_CHANGER, SMCIOC_AUDIT, EBADF,
       "medium changer device not open"},
  };
  auto [rc1, d1] = open(dual, 0, FREAD);
  ASSERT_EQ(rc1, 0);
  auto [rc2, g1] = open(gateway, 0, FREAD);
  ASSERT_EQ(rc2, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool opened = c.open_first;
    dev_t dev = dev_of(c.inst, c.bits);
    if (opened) {
      auto [rc, d] = open(c.inst, c.bits, FREAD);
      ASSERT_EQ(rc, 0);
      dev = d;
    }
    unit* un = unit_of(c.inst);
    un->trc[CL_BASE] = 4;
    plat::ScopedCapture cap;
    uint8_t rec[255] = {};
    EXPECT_EQ(ioctl_at(dev, c.code, rec, sizeof rec), c.rc);
    EXPECT_TRUE(logged(cap, c.message));
    expect_free(un);
    un->trc[CL_BASE] = 1;
    if (opened) close(dev, FREAD);
  }

  // The control node takes 'S' without being open (a command for a device
  // finds none behind it); a tape command is refused.
  const int control = add_pseudo(KOV_CONTROL_INSTANCE);
  const dev_t ctl = dev_of(control, 0);
  unit* pu = unit_of(control);
  pu->trc[CL_BASE] = 4;
  plat::ScopedCapture cap;
  uint8_t rec[255] = {};
  EXPECT_EQ(ioctl_at(ctl, IOC_INQUIRY, rec, sizeof rec), ENXIO);
  EXPECT_TRUE(logged(cap, "IOC_INQUIRY has no device on this node"));
  EXPECT_EQ(ioctl_at(ctl, STIOC_GET_PARM, rec, sizeof rec), EINVAL);
  EXPECT_TRUE(logged(cap, "type T not supported for control node"));
}

TEST_F(IoctlEntryTest, CallerNeedsPrivilegeAndAWritableNodeWhereTheRowSaysSo) {
  const dev_t ro = open_drive({}, FREAD);
  unit* un = unit_of(inst_);
  cdbs(inst_).clear();
  EXPECT_EQ(ioctl_at(ro, STIOC_SYNC_BUFFER, nullptr, 0), EACCES);
  format_tape_t fmt{};
  EXPECT_EQ(ioctl(ro, STIOC_FORMAT_TAPE, fmt), EACCES);
  EXPECT_TRUE(opcodes().empty()) << "nothing is sent";

  caller().cred.cr_uid = 1000;
  path_enable_t path{16, 0};  // no such path
  EXPECT_EQ(ioctl(ro, IOC_DISABLE_PATH, path), EPERM);
  EXPECT_EQ(un->caller_priv, uint32_t(EPERM));
  caller().cred.cr_uid = 0;
  EXPECT_EQ(ioctl(ro, IOC_DISABLE_PATH, path), EINVAL) << "past the need";
  EXPECT_EQ(un->caller_priv, 0u);
  expect_free(un);
}

TEST_F(IoctlEntryTest, EveryExitReleasesTheBusyPair) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);

  // A signal while another call holds the device.
  un->KOV_busy = 1;
  caller().signal();
  stioc_parm_t parm{4, {}, 0};  // the immediate settings
  EXPECT_EQ(ioctl(dev, STIOC_GET_PARM, parm), EINTR);
  EXPECT_EQ(un->control_busy, 0);
  un->KOV_busy = 0;
  un->control_busy = 1;
  EXPECT_EQ(ioctl(dev, STIOC_GET_PARM, parm), EINTR);
  EXPECT_EQ(un->KOV_busy, 0) << "the device flag is given back";
  un->control_busy = 0;
  caller().clear_signal();

  // A record outside the caller's memory, in and out.
  EXPECT_EQ(ioctl_at(dev, STIOC_GET_PARM, reinterpret_cast<void*>(16), 0), EFAULT);
  expect_free(un);
  EXPECT_EQ(ioctl_at(dev, STIOC_GET_PARM, nullptr, 0), EFAULT);
  expect_free(un);

  // A handler that fails copies nothing back.
  stioc_parm_t bad{0x77, {1, 2, 3}, 0xdeadbeef};
  const stioc_parm_t before = bad;
  EXPECT_EQ(ioctl(dev, STIOC_GET_PARM, bad), EINVAL);
  EXPECT_EQ(std::memcmp(&bad, &before, sizeof bad), 0);
  expect_free(un);
  EXPECT_EQ(ioctl(dev, STIOC_GET_PARM, parm), 0) << "the unit takes the next call";
}

TEST_F(IoctlEntryTest, OutOnlyRecordsKeepTheCallersBytesTheHandlerDoesNotWrite) {
  const dev_t dev = open_drive();
  media_info_t mi;
  std::memset(&mi, 0xEE, sizeof mi);
  ASSERT_EQ(ioctl(dev, STIOC_GET_MEDIA_INFO, mi), 0);
  EXPECT_EQ(mi.reserved[0], 0xEE);
  EXPECT_EQ(mi.reserved[2], 0xEE);
  EXPECT_EQ(mi.write_protect, 0);
  EXPECT_EQ(mi.density, 0x5E) << "the block descriptor's density";
}

TEST_F(IoctlEntryTest, FailureLineNamesTheTapeOperation) {
  const dev_t dev = open_drive();
  unit* un = unit_of(inst_);
  un->trc[CL_BASE] = 4;
  plat::ScopedCapture cap;
  mtop m{MTFSF, {}, 1};  // an empty tape: end of data
  EXPECT_NE(ioctl(dev, STIOC_TAPE_OP, m), 0);
  EXPECT_TRUE(logged(cap, "_ioctl: STIOC_TAPE_OP MTFSF failed, rc=5"));
  mtop32 m32{MTFSF, {}, 1};
  EXPECT_NE(ioctl(dev, STIOC_TAPE_OP_32, m32, DATAMODEL_ILP32), 0);
  EXPECT_TRUE(logged(cap, "_ioctl: STIOC_TAPE_OP_32 failed, rc=5"));
}

TEST_F(IoctlEntryTest, LayoutFollowsTheCallersDataModelNotTheCode) {
  NodeDeviceDesc spec;
  spec.tape = {100, 100, 0, 100, 100, 100, 0};
  const dev_t dev = open_drive(spec);
  cdbs(inst_).clear();
  // An LP64 caller that sends the _32 code: its count lies past the
  // 8 bytes that cross, so the space is of 0 files.
  mtop m{MTFSF, {}, 2};
  ASSERT_EQ(ioctl_at(dev, STIOC_TAPE_OP_32, &m, sizeof m), 0);
  ASSERT_EQ(sent(op::SPACE).size(), 1u);
  EXPECT_EQ(sent(op::SPACE)[0], (std::vector<uint8_t>{0x11, 0x01, 0, 0, 0, 0}));
  // An ILP32 caller of the same code: count 2 at offset 4.
  cdbs(inst_).clear();
  mtop32 m32{MTFSF, {}, 2};
  ASSERT_EQ(ioctl(dev, STIOC_TAPE_OP_32, m32, DATAMODEL_ILP32), 0);
  EXPECT_EQ(sent(op::SPACE)[0], (std::vector<uint8_t>{0x11, 0x01, 0, 0, 2, 0}));
  EXPECT_EQ(drive(inst_).position(), 7u);
}

}  // namespace
}  // namespace drvtest
