// The distribution's SCSI tools (sg3_utils), unmodified, on a drive and a
// changer through the preload shim and mirvaned: what each decodes from the
// emulated devices' answers is checked against the hardware description.
// And a program of this system's generic SCSI requests in both data models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/spawn.h"
#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

// One drive and a changer that moves media to it, behind one adapter.
constexpr const char* kLibrary = R"(
[[adapter]]
driver = "isp"
instance = 0
caps = { "auto-rqsense" = 1 }

[[drive]]
product = "KVX7720-TD5"
revision = "B7Q1"
serial = "1013000501"
wwnn = "0x500507630F5A0001"
wwpn = "0x500507630F5A1001"
cartridge = "VOL001"
capacity_mib = 64
early_warning_mib = 4
min_block = 1
max_block = 524288
storage = "memory"
power_on_attention = false
paths = [ { adapter = "isp0", target = 3, lun = 0 } ]

[[changer]]
product = "KVX7722-TL"
revision = "0410"
serial = "LIB0000001"
slots = 20
drives = [ "1013000501" ]
paths = [ { adapter = "isp0", target = 5, lun = 0 } ]
)";

class ScsiToolsTest : public MirvanedTest {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    write_file(hardware_, kLibrary);
    // Opens leave the reservations to the tools.
    write_file(root_ / "kernel/drv/Mirvane.conf",
               "name=\"Mirvane\" parent=\"pseudo\" instance=16383;\n"
               "name=\"Mirvane\" parent=\"pseudo\" instance=16382;\n"
               "block_size=0 buffering=1 auto-reserve=0;\n");
    ASSERT_TRUE(start()) << error_;
  }

  // Runs a program under the shim: its exit status; what it printed is in
  // out_.
  int run(const std::vector<std::string>& argv, const std::string& preload = PRELOAD_LIB) {
    host::SpawnOptions o;
    o.env = {"LD_PRELOAD=" + preload, "MIRVANE_ROOT=" + root_.string()};
    o.out = o.err = (root_ / "tool.out").string();
    const int status = host::run(argv, o);
    out_ = host::read_text(o.out);
    return status;
  }
  // Runs a tool on `node` with its options; expects it to succeed.
  void tool(const std::string& name, std::vector<std::string> args, const std::string& node) {
    args.insert(args.begin(), name);
    args.push_back(node);
    ASSERT_EQ(run(args), 0) << out_;
  }
  void expect_shows(const std::string& text) { EXPECT_NE(out_.find(text), std::string::npos) << text << "\nin:\n" << out_; }

  std::string drive() const { return (root_ / "dev/rmt/0stn").string(); }
  std::string changer() const { return (root_ / "dev/rmt/1smc").string(); }

  std::string out_;
};

TEST_F(ScsiToolsTest, InquiryOfTheDriveAndItsVitalProductData) {
  tool("sg_inq", {}, drive());
  expect_shows("Peripheral device type: tape");
  expect_shows("Vendor identification: KOV");
  expect_shows("Product identification: KVX7720-TD5");
  expect_shows("Product revision level: B7Q1");
  expect_shows("Unit serial number: 1013000501");
  tool("sg_inq", {"-p", "0"}, drive());
  expect_shows("00 80 83");
  tool("sg_inq", {"-p", "0x80"}, drive());
  expect_shows("Unit serial number: 1013000501");
  tool("sg_inq", {"-p", "0x83"}, drive());
  expect_shows("vendor specific: KVX7720-TD5     1013000501");
  expect_shows("[0x500507630f5a0001]");
  expect_shows("associated with the Target port");
  expect_shows("[0x500507630f5a1001]");
}

TEST_F(ScsiToolsTest, ModePagesLogPagesAndBlockLimitsOfTheDrive) {
  tool("sg_read_block_limits", {}, drive());
  expect_shows("Minimum block size: 1 byte(s)");
  expect_shows("Maximum block size: 524288 byte(s)");

  tool("sg_modes", {}, drive());
  expect_shows("Density code=0x58");
  expect_shows("Block descriptor length=8");
  expect_shows(">> Data Compression, page_control: current");
  expect_shows(">> Device configuration, page_control: current");
  expect_shows(">> Medium Partition [1], page_control: current");
  tool("sg_modes", {"-6", "-p", "0x10"}, drive());
  expect_shows("Mode parameter header from MODE SENSE(6)");
  expect_shows(" 00     10 0e 00 00 00 00 00 64");

  tool("sg_logs", {}, drive());
  expect_shows("0x2e        Tape alert");
  tool("sg_logs", {"-a"}, drive());
  expect_shows("MPRSNT=1 MSTD=1 MTHRD=1 MOUNTED=1");
  expect_shows("Main partition maximum capacity (in MiB): 64");
  expect_shows("Data bytes received with WRITE commands: 0 GB");
}

TEST_F(ScsiToolsTest, PlainCommandsOnTheDrive) {
  tool("sg_turs", {}, drive());
  tool("sg_luns", {}, drive());
  expect_shows("0000000000000000");
  tool("sg_requests", {}, drive());
  expect_shows("Sense key: No Sense");
}

TEST_F(ScsiToolsTest, RawCommandsGoodAndFailed) {
  ASSERT_EQ(run({"sg_raw", "-r", "96", drive(), "12", "00", "00", "00", "60", "00"}), 0) << out_;
  expect_shows("SCSI Status: Good");
  expect_shows("Received 96 bytes of data");
  expect_shows("4b 4f 56 20 20 20 20 20");  // "KOV     "
  // An opcode no tape drive knows: CHECK CONDITION with ILLEGAL REQUEST.
  EXPECT_NE(run({"sg_raw", drive(), "e7", "00", "00", "00", "00", "00"}), 0);
  expect_shows("SCSI Status: Check Condition");
  expect_shows("Illegal Request");
  expect_shows("Invalid command operation code");
}

TEST_F(ScsiToolsTest, PersistentReservationsOfTheDrive) {
  tool("sg_persist", {"-k"}, drive());
  expect_shows("there are NO registered reservation keys");
  tool("sg_persist", {"--out", "--register", "--param-sark=0x5a5a"}, drive());
  tool("sg_persist", {"--out", "--reserve", "--param-rk=0x5a5a", "--prout-type=3"}, drive());
  tool("sg_persist", {"-k"}, drive());
  expect_shows("1 registered reservation key follows:");
  expect_shows("0x5a5a");
  tool("sg_persist", {"-r"}, drive());
  expect_shows("Key=0x5a5a");
  expect_shows("type: Exclusive Access");
  tool("sg_persist", {"-s"}, drive());
  expect_shows("<< Reservation holder >>");
  tool("sg_persist", {"-c"}, drive());
  expect_shows("Type Mask Valid(TMV): 1");
  expect_shows("      Exclusive Access: 1\n      Write Exclusive: 1\n");
  expect_shows("Exclusive Access, registrants only: 0");
  tool("sg_persist", {"--out", "--clear", "--param-rk=0x5a5a"}, drive());
  tool("sg_persist", {"-k"}, drive());
  expect_shows("there are NO registered reservation keys");
}

// The changer node opens for reading only: the tools that open read-write
// by default are told so.
TEST_F(ScsiToolsTest, TheChanger) {
  tool("sg_inq", {}, changer());
  expect_shows("Peripheral device type: medium changer");
  expect_shows("Product identification: KVX7722-TL");
  expect_shows("Product revision level: 0410");
  expect_shows("Unit serial number: LIB0000001");
  tool("sg_inq", {"-p", "0x83"}, changer());
  expect_shows("vendor specific: KVX7722-TL      LIB0000001");
  // The element address assignment: one transport at 0, 20 slots from
  // 0x400, no port, one drive at 0x100.
  tool("sg_modes", {}, changer());
  expect_shows(">> Element address assignment, page_control: current");
  expect_shows(" 00     1d 12 00 00 00 01 04 00  00 14 03 00 00 00 01 00");
  expect_shows(" 10     00 01 00 00");
  // Its TapeAlert page, 64 flags of one byte (which the tool decodes for
  // tape drives only).
  tool("sg_logs", {}, changer());
  expect_shows("0x00        Supported log pages [sp]\n    0x2e");
  tool("sg_logs", {"-p", "0x2e"}, changer());
  expect_shows(" 00     2e 00 01 40 00 01 03 01  00 00 02 03 01 00 00 03");
  tool("sg_turs", {}, changer());
  tool("sg_luns", {"-R"}, changer());
  expect_shows("0000000000000000");
  tool("sg_requests", {}, changer());
  expect_shows("Sense key: No Sense");
  ASSERT_EQ(run({"sg_raw", "-R", "-r", "96", changer(), "12", "00", "00", "00", "60", "00"}), 0) << out_;
  expect_shows("Received 96 bytes of data");
  tool("sg_persist", {"-y", "-k"}, changer());
  expect_shows("there are NO registered reservation keys");
  // Read-write: refused by the node, as the tool reports.
  EXPECT_NE(run({"sg_luns", changer()}), 0);
  expect_shows("Invalid argument");
}

TEST_F(ScsiToolsTest, GenericRequestsFromBothDataModels) {
  struct Prog {
    const char* bits;
    std::string prog, shim;
  } progs[] = {{"64", SG_PROG64, PRELOAD_LIB}, {"32", SG_PROG32, PRELOAD_LIB32}};
  for (const Prog& p : progs) {
    SCOPED_TRACE(p.bits);
    if (p.prog.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit programs were not built";
    ASSERT_EQ(run({p.prog, drive()}, p.shim), 0) << out_;
    EXPECT_EQ(out_,
              "version 0 30536\n"
              "inquiry 0 status=0 resid=32 info=0 KOV KVX7720-TD5\n"
              "pieces 0 resid=32 KVX7720-TD5\n"
              "tur 0 status=0 info=0\n"
              "select 0 status=0 then 0 changed\n"
              "check 0 status=2 masked=1 driver=8 host=0 sb=18 key=5 asc=20 info=1\n"
              "badid 38\n"
              "timeout 25\n");
  }
}

}  // namespace
}  // namespace hosttest
