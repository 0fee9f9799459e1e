// The control node's commands and the pass-through commands through
// mirvaned, from 64- and 32-bit programs, privileged and not: the instance
// records as attached, the special-file names given back, the adapter
// table, the administrative actions, every row of the pass-through's
// direction table and USCSICMD.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/spawn.h"
#include "tests/host/host_fixture.h"
#include "tests/host/test_account.h"

namespace hosttest {
namespace {

// A drive on two adapters and a changer.
constexpr const char* kLibrary = R"(
[[adapter]]
driver = "isp"
instance = 0

[[adapter]]
driver = "qus"
instance = 0

[[drive]]
product = "KVX7720-TD5"
serial = "1013000501"
cartridge = "VOL001"
capacity_mib = 64
early_warning_mib = 4
storage = "memory"
power_on_attention = false
paths = [ { adapter = "isp0", target = 3, lun = 0 }, { adapter = "qus0", target = 3, lun = 0 } ]

[[changer]]
product = "KVX7722-TL"
serial = "LIB0000001"
drives = [ "1013000501" ]
paths = [ { adapter = "isp0", target = 5, lun = 0 } ]
)";

class ControlNodeHostTest : public MirvanedTest {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    write_file(hardware_, kLibrary);
    ASSERT_TRUE(start()) << error_;
  }

  // Runs the program as `who`: its exit status, its lines in lines_.
  int run(const std::string& prog, const Identity& who) {
    const std::string out = (root_ / "prog.out").string();
    const std::vector<std::string> argv = {prog, special("/pseudo@0/Mirvane@16383", "kovcontrol"),
                                           (root_ / "dev/rmt/0st").string(), "0"};
    const int status = run_as(who, [&] {
      host::SpawnOptions o;
      o.env = {"MIRVANE_ROOT=" + root_.string()};
      o.out = o.err = out;
      return host::run(argv, o);
    });
    lines_.clear();
    std::istringstream in(read_file(out));
    for (std::string l; std::getline(in, l);) lines_.push_back(l);
    return status;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::string line(const std::string& prefix) const {
    const std::vector<std::string> l = with(prefix);
    return l.empty() ? "(none)" : l.front();
  }
  std::string all() const {
    std::string s;
    for (const std::string& l : lines_) s += l + "\n";
    return s;
  }

  std::vector<std::string> lines_;
};

struct Prog {
  const char* bits;
  std::string path;
};
const Prog kProgs[] = {{"64", CONTROL_PROG64}, {"32", CONTROL_PROG32}};

TEST_F(ControlNodeHostTest, EveryCommandFromBothDataModels) {
  for (const Prog& p : kProgs) {
    SCOPED_TRACE(p.bits);
    if (p.path.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit programs were not built";
    ASSERT_EQ(run(p.path, {0, 0, {}, ""}), 0) << all();
    EXPECT_EQ(line("count"), "count 0 3") << "the drive's two paths and the changer";
    const std::vector<std::string> recs = with("rec ");
    ASSERT_EQ(recs.size(), 6u) << all();  // before and after the names are given
    // Slots in the order of attach: the drive's first path, the changer,
    // the drive's second path.
    EXPECT_EQ(recs[0].rfind("rec 0 1013000501 KVX7720-TD5 kind=1 path=0 minor=0 dsf=", 0), 0u) << recs[0];
    EXPECT_EQ(recs[1].rfind("rec 1 LIB0000001 KVX7722-TL kind=2 path=", 0), 0u) << recs[1];
    EXPECT_EQ(recs[2].rfind("rec 2 1013000501 KVX7720-TD5 kind=1 path=1 minor=2 dsf=", 0), 0u) << recs[2];
    EXPECT_EQ(recs[3], "rec 0 1013000501 KVX7720-TD5 kind=1 path=0 minor=0 dsf=dev/rmt/0st");
    EXPECT_EQ(line("inst"), "inst 0 rows=0");
    EXPECT_EQ(line("legacy"), "legacy 0 0 1 2");
    EXPECT_EQ(line("hba"), "hba 0 2 isp0");
    EXPECT_EQ(line("setinst"), "setinst 0");
    EXPECT_EQ(line("dtrace"), "dtrace 0 0 0");
    EXPECT_EQ(line("reset"), "reset 0");
    EXPECT_EQ(line("state"), "state 0");
    EXPECT_EQ(line("clear"), "clear 0");
    EXPECT_EQ(line("setparm"), "setparm 0");
    EXPECT_EQ(line("pt "), "pt 0 n=96 KOV");
    EXPECT_EQ(line("ptout"), "ptout 0 then 0 changed");
    EXPECT_EQ(line("ptfail"), "ptfail 22 key=5 sense=18") << "ILLEGAL REQUEST's errno, with the sense";
    EXPECT_EQ(line("ptbad"), "ptbad 14");
    EXPECT_EQ(line("uscsi"), "uscsi 0 status=0 resid=24");
    // The adapter's "synchronous" capability is on and cannot be switched:
    // USCSI_SYNC finds nothing to do, USCSI_ASYNC is refused.
    EXPECT_EQ(with("usync"), std::vector<std::string>(3, "usync 0 status=0 KOV"));
    EXPECT_EQ(line("uasync"), "uasync 22 status=0 ");
    // Every row reached the drive and came back with its result: none is
    // left as sent (sense length 238), the refusal of a record.
    const std::vector<std::string> rows = with("row ");
    EXPECT_EQ(rows.size(), 46u);
    for (const std::string& r : rows) EXPECT_EQ(r.find(" 238"), std::string::npos) << r;
    EXPECT_EQ(line("row 12"), "row 12 0 0") << "INQUIRY";
  }
}

TEST_F(ControlNodeHostTest, AnUnprivilegedCallerQueriesOnly) {
  // The nodes open for anyone (the control node is the administrator's
  // otherwise), so the commands themselves decide.
  ASSERT_EQ(chmod(special("/pseudo@0/Mirvane@16383", "kovcontrol").c_str(), 0666), 0);
  fs::permissions(root_, fs::perms(0777));  // other users reach the files and write the output
  const Identity nobody{65534, 65534, {}, ""};
  for (const Prog& p : kProgs) {
    SCOPED_TRACE(p.bits);
    if (p.path.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit programs were not built";
    ASSERT_EQ(run(p.path, nobody), 0) << all();
    EXPECT_EQ(line("count"), "count 0 3");
    EXPECT_EQ(with("rec ").size(), 6u);
    EXPECT_EQ(line("legacy"), "legacy 0 0 1 2");
    EXPECT_EQ(line("hba"), "hba 0 2 isp0");
    EXPECT_EQ(line("dtrace"), "dtrace 0 0 0");
    // EPERM (1) for everything that changes or sends something.
    for (const char* what : {"setinst", "reset", "state", "clear", "setparm", "pt", "ptout",
                             "ptfail", "ptbad", "uscsi", "usync", "uasync"}) {
      EXPECT_EQ(line(std::string(what) + " ").rfind(std::string(what) + " 1", 0), 0u) << what;
    }
    for (const std::string& r : with("row ")) EXPECT_EQ(r.substr(7), "1 238") << r;
  }
}

// USCSI_SYNC and USCSI_ASYNC switch the capability of the drive's address
// on an adapter that starts with it off and lets it be switched; the host
// keeps the switch between programs.  The driver's trace of the switches
// (class USCSI, level 1) tells what was switched.
TEST_F(ControlNodeHostTest, UscsiSyncSwitchesTheAdapterFromBothDataModels) {
  ASSERT_EQ(stop(), 0);
  std::string hardware = kLibrary;
  const std::string isp = "driver = \"isp\"\ninstance = 0\n";
  hardware.insert(hardware.find(isp) + isp.size(), "caps = { \"synchronous\" = 0 }\n");
  write_file(hardware_, hardware);
  write_file(root_ / "kernel/drv/Mirvane.conf",
             read_file(root_ / "kernel/drv/Mirvane.conf") + "trclist=0x2a01;\n");
  write_file(root_ / "etc/system", "set Mirvane:KOV_output=1\n");
  ASSERT_TRUE(start()) << error_;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The switches each program's SYNC, SYNC, ASYNC, SYNC make: from off
  // (on, nothing, off, on), then from on (nothing, nothing, off, on).
  const struct { size_t on, off; } made[] = {{2, 1}, {1, 1}};
  for (size_t i = 0; i < std::size(kProgs); ++i) {
    const Prog& p = kProgs[i];
    SCOPED_TRACE(p.bits);
    if (p.path.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit programs were not built";
    const std::string before = console();
    ASSERT_EQ(run(p.path, {0, 0, {}, ""}), 0) << all();
    EXPECT_EQ(with("usync"), std::vector<std::string>(3, "usync 0 status=0 KOV")) << all();
    EXPECT_EQ(line("uasync"), "uasync 0 status=0 KOV");
    const std::string log = console().substr(before.size());
    EXPECT_EQ(count(log, "Set USCSI_SYNC (rc = 1)"), made[i].on) << log;
    EXPECT_EQ(count(log, "Set USCSI_ASYNC (rc = 1)"), made[i].off) << log;
    EXPECT_EQ(count(log, "(rc = 0)"), 0u) << log;
  }
}

}  // namespace
}  // namespace hosttest
