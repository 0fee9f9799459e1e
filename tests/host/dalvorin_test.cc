// dalvorin, the program, against the demo library through mirvaned: every
// listing against golden files made from the hardware description, the
// names it feeds the driver, setparm, the control node where /dev has none,
// the dialogs on a pseudo-terminal, and the Fibre Channel report through
// the HBA API library with the test vendor library, the attachment-point
// listing on the releases that have one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/spawn.h"
#include "tests/host/host_fixture.h"
#include "tests/host/test_account.h"

namespace {

using namespace hosttest;

const fs::path kGolden = GOLDEN_DIR;

// A finished run of the utility.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class DalvorinTest : public MirvanedTest {
 protected:
  static std::string dalvorin() { return (bin_dir() / "dalvorin").string(); }

  std::vector<std::string> env() const {
    return {"MIRVANE_ROOT=" + root_.string(), "MIRVANE_HARDWARE=" + hardware_, "LC_ALL=C"};
  }

  // A run in directory `work`, with its standard input from work/in and
  // its output to work/out and work/err.
  host::SpawnOptions options_in(const fs::path& work) const {
    host::SpawnOptions o;
    o.env = env();
    o.dir = work.string();
    o.in = (work / "in").string();
    o.out = (work / "out").string();
    o.err = (work / "err").string();
    return o;
  }

  // Runs the utility with `args`, its standard input from `input`, in the
  // root's work directory.
  Outcome run_dalvorin(const std::vector<std::string>& args, const std::string& input = "",
                   const std::vector<std::string>& wrapper = {}) {
    const fs::path work = root_ / "work";
    fs::create_directories(work);
    write_file(work / "in", input);
    std::vector<std::string> argv = wrapper;
    argv.push_back(dalvorin());
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    r.status = host::run(argv, options_in(work));
    r.out = read_file(work / "out");
    r.err = read_file(work / "err");
    return r;
  }
};

// A program on a pseudo-terminal, as an operator runs it: its output is read
// as it comes, answers are typed after the prompt that asks for them.  The
// terminal neither echoes nor maps line ends, so the output is the
// program's own.
class Terminal {
 public:
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      host::wait_exit(pid_);
    }
    if (master_ >= 0) close(master_);
  }

  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> a, e;
    for (std::string& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (char** p = environ; *p != nullptr; ++p) e.push_back(*p);
    for (std::string& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      termios t{};
      tcgetattr(0, &t);
      t.c_lflag &= ~tcflag_t(ECHO);
      t.c_oflag &= ~tcflag_t(OPOST);
      tcsetattr(0, TCSANOW, &t);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    return true;
  }

  // Reads until `text` has appeared after what was seen before; false when
  // the program ended without writing it.  A program that waits for an
  // answer the test never gives is ended by the test's own time limit.
  bool expect(const std::string& text) {
    while (output.find(text, seen_) == std::string::npos)
      if (!read_some()) return false;
    seen_ = output.find(text, seen_) + text.size();
    return true;
  }

  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
  }

  // Reads what is left, up to the program's end, and waits for it: its
  // exit status.
  int finish() {
    while (read_some()) {
    }
    const int status = host::wait_exit(pid_);
    pid_ = -1;
    return status;
  }

  std::string output;

 private:
  // Waits for output: false once the program has closed the terminal.
  bool read_some() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master_, buf, sizeof buf);  // EIO once the program has ended
      if (n > 0) {
        output.append(buf, size_t(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  size_t seen_ = 0;
};


std::string golden(const char* name) { return read_file(kGolden / name); }

// A golden table as it is before -x: the drive with the changer function
// lists each of its two files under its own name, not under the name the
// driver keeps for it (the later file's).
std::string before_names(const char* name) {
  std::string rows = golden(name);
  rows.replace(rows.find("/dev/rmt/4smc"), 13, "/dev/rmt/4st ");
  return rows;
}

// The HBA API configuration that names the test vendor library.
std::string vendor_conf(const fs::path& root) {
  const fs::path conf = root / "hba.conf";
  write_file(conf, std::string("org.mirvane.emulfc ") + HBA_VENDOR_LIB + "\n");
  return conf.string();
}

constexpr int kNoNamespace = 77;  // mvn_hbaconf: no mount namespace here

#define SKIP_WITHOUT_NAMESPACE(run)                                                         \
  if ((run).status == kNoNamespace)                                                         \
  GTEST_SKIP() << "a private mount namespace for the HBA API's configuration is not permitted " \
                  "here: "                                                                  \
               << (run).err

// -x through the HBA API: the special-file names and the adapters' port
// names reach the driver, which every listing after it shows.
TEST_F(DalvorinTest, EveryListingOfTheDemoAfterTheNamesAreLoaded) {
  ASSERT_TRUE(start()) << error_;
  const std::vector<std::string> hbaconf = {(bin_dir() / "mvn_hbaconf").string(), vendor_conf(root_)};
  const Outcome load = run_dalvorin({"-x"}, "", hbaconf);
  SKIP_WITHOUT_NAMESPACE(load);
  ASSERT_EQ(load.status, 0) << load.out << load.err;
  EXPECT_EQ(load.out, "");

  struct Case {
    std::vector<std::string> args;
    const char* golden;
    std::string input;
  };
  const std::string one = (root_ / "dev/rmt/1st").string();
  const Case cases[] = {
      {{"-l"}, "demo-l.txt", ""},
      {{"-c"}, "demo-c.txt", ""},
      {{"-m"}, "demo-m.txt", ""},
      {{"-L"}, "demo-L.txt", ""},
      {{"-A"}, "demo-A.txt", ""},
      {{"-t"}, "demo-t.txt", ""},
      {{"-f", one}, "demo-f.txt", ""},
      {{"-i", "-l"}, "demo-l.txt", ""},
      // The labelled listing waits for a character after every block.
      {{}, "demo-paged.txt", "\n\n\n\n\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden + std::string(" with") + [&] {
      std::string a;
      for (const std::string& s : c.args) a += " " + s;
      return a;
    }());
    const Outcome r = run_dalvorin(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, golden(c.golden));
    EXPECT_EQ(r.err, "");
  }
  // The table of one special file has no heading.
  const Outcome f = run_dalvorin({"-l", "-f", one});
  const std::string rows = golden("demo-c.txt");
  EXPECT_EQ(f.out, rows.substr(rows.find("\n") + 1, rows.find("\n", rows.find("\n") + 1) - rows.find("\n")));
  // A file that is not a special file lists nothing.
  EXPECT_EQ(run_dalvorin({"-f", hardware_}).out, "KOV Tape Device Information :\n");
}

// Before -x the table shows the names as the directory has them (the
// driver has none) and each of the drive's two files under its own.
TEST_F(DalvorinTest, BeforeTheNamesAreLoadedTheFilesAreTheDirectorysOwn) {
  ASSERT_TRUE(start()) << error_;
  const Outcome r = run_dalvorin({"-c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, before_names("demo-c.txt"));
  EXPECT_EQ(run_dalvorin({"-m"}).out, golden("demo-m.txt"));
}

TEST_F(DalvorinTest, SetparmSetsTheDetachTrigger) {
  ASSERT_TRUE(start()) << error_;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {{"setparm", "detach_trigger", "1"}, 0, ""},
      {{"setparm", "detach_trigger", "0"}, 0, ""},
      {{"setparm", "other", "5"}, 0, ""},  // nothing to set
      {{"setparm", "detach_trigger"}, EINVAL, "set_parm failed with the argument.\n"},
      {{"setparm", "detach_trigger", "1", "2"}, EINVAL, "set_parm failed with the argument.\n"},
      {{"setparm", "detach_trigger", "on"}, EINVAL, "set_parm failed with the argument.\n"},
      // "setparm" only as the first argument.
      {{"-v", "setparm", "detach_trigger", "1"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    const Outcome r = run_dalvorin(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // The host stops with every node detached.
  EXPECT_EQ(stop(), 0);
}

// -T: the usage of one adapter row, as the operator gives it, reaches the
// driver; the table itself prints only with -v.  An answer that is no
// number sends nothing.
TEST_F(DalvorinTest, UsageUpdateOfOneAdapterRow) {
  ASSERT_TRUE(start()) << error_;
  const Outcome r = run_dalvorin({"-T"}, "1\n3\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, golden("demo-T.txt"));
  EXPECT_EQ(r.err, "");
  // The driver keeps it: the table of the next run shows it.
  const std::string qus =
      " 1    0     qus       2   3           N/A             N/A        N/A    FC    /devices/pci@0/qus@0 ";
  EXPECT_NE(run_dalvorin({"-t"}).out.find(qus), std::string::npos);
  // With -v the table comes before the questions.
  const Outcome v = run_dalvorin({"-T", "-v"}, "1\n3\n");
  const std::string heading =
      "\n               ------------------------- HBA Information  ---------------------------\n";
  EXPECT_EQ(v.out.rfind(heading, 0), 0u) << v.out;
  EXPECT_NE(v.out.find(qus), std::string::npos) << v.out;
  const size_t asked = v.out.find("\nEnter HBA Index to be updated: ");
  ASSERT_NE(asked, std::string::npos) << v.out;
  EXPECT_EQ(v.out.substr(asked), golden("demo-T.txt"));

  struct Case {
    const char* input;
    std::string out_ends, err;
  };
  const std::string index = "Enter HBA Index to be updated: ";
  const std::string usage = "Enter HBA Usage to be updated: ";
  const Case refused[] = {
      {"x\n", index + "ERROR: Invalid HBA index\n", ""},
      {"", index + "ERROR: Invalid HBA index\n", ""},
      {"1\n-2\n", usage + "ERROR: Invalid HBA usage\n", ""},
      {"1\n\n", usage + "ERROR: Invalid HBA usage\n", ""},
      {"99\n1\n", usage + "\n", "IOC_GET_HBA_INFO failed for update!: Invalid argument\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.input);
    const Outcome u = run_dalvorin({"-T"}, c.input);
    EXPECT_EQ(u.status, 0);
    ASSERT_GE(u.out.size(), c.out_ends.size()) << u.out;
    EXPECT_EQ(u.out.substr(u.out.size() - c.out_ends.size()), c.out_ends);
    EXPECT_EQ(u.err, c.err);
  }
  EXPECT_NE(run_dalvorin({"-t"}).out.find(qus), std::string::npos) << "the usage stays";
}

// Without /dev/kovcontrol the node under /devices/pseudo serves, and -t
// says so by its status; with neither there is nothing to do.
TEST_F(DalvorinTest, ControlNodeUnderDevicesPseudoWhenDevHasNone) {
  ASSERT_TRUE(start()) << error_;
  EXPECT_EQ(run_dalvorin({"-t"}).status, 0);
  fs::remove(root_ / "dev/kovcontrol");
  const Outcome t = run_dalvorin({"-t"});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("HBA Information"), std::string::npos) << t.out;
  const Outcome v = run_dalvorin({"-v", "-m"});
  EXPECT_EQ(v.out.rfind("Inst#", 0), 0u) << "-m is quiet about /dev: " << v.out;
  const Outcome quiet = run_dalvorin({"-v"}, "\n\n\n\n\n\n");
  EXPECT_EQ(quiet.out.rfind("Could not find control node.\nKOV Tape Device Information :\n", 0), 0u) << quiet.out;
  for (const auto& e : fs::directory_iterator(root_ / "devices/pseudo@0"))
    fs::rename(e.path(), root_ / e.path().filename());
  for (const auto& args : {std::vector<std::string>{"-v"}, std::vector<std::string>{"-l"}}) {
    const Outcome none = run_dalvorin(args);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, args[0] == "-v" ? "Could not find control node.\nCould not find control node.\n" : "");
  }
}

// The dialogs on a terminal: a refusal, answers that name no instance or
// are no number, and requests that reach the device.
TEST_F(DalvorinTest, DialogsAskWarnAndSendOnlyForAnInstanceThatIsThere) {
  ASSERT_TRUE(start()) << error_;
  const std::string rows = before_names("demo-l.txt");
  struct Step {
    const char* prompt;  // expected before the answer (nullptr: the end)
    const char* answer;
  };
  struct Case {
    const char* option;
    std::vector<Step> steps;
    const char* ends_with;
  };
  const char* const reset = "\nEnter Instance Number (Inst #) of the device to reset: ";
  const char* const level = "\nEnter Reset Level (0=all, 1=target, 2=bus, 3=lun): ";
  const char* const state = "\nEnter Instance Number (Inst #) of a device to be reset: ";
  const char* const clear = "\nEnter Instance Number (Inst #) of the device to clear reservation: ";
  const char* const yn = "Do you wish to continue? [y/n]: ";
  const Case cases[] = {
      {"-r", {{yn, "n"}}, yn},
      {"-r", {{yn, "Y"}, {reset, "42"}, {level, "0"}}, "ERROR: Invalid instance number\n"},
      {"-r", {{yn, "y"}, {reset, "abc"}}, "ERROR: Invalid instance number\n"},
      {"-r", {{yn, "y"}, {reset, ""}}, "ERROR: Invalid instance number\n"},
      {"-r", {{yn, "y"}, {reset, "4294967296"}}, "ERROR: Invalid instance number\n"},
      {"-r", {{yn, "y"}, {reset, "1"}, {level, "lun"}}, "ERROR: Invalid reset level\n"},
      {"-r", {{yn, "y"}, {reset, "1"}, {level, "1"}}, "IOC_SCSI_RESET succeeded\n\n"},
      {"-s", {{yn, "yes"}, {state, "1"}}, "IOC_STATE_RESET succeeded\n\n"},
      {"-s", {{yn, "y"}, {state, "7"}}, "ERROR: Invalid instance number\n"},
      {"-p", {{yn, "y"}, {clear, "0"}}, "IOC_CLEAR_RESERVE succeeded\n\n"},
      {"-p", {{yn, "no"}}, yn},
  };
  const char* const warning_reset =
      "WARNING: Issuing a SCSI Reset will interupt all\n"
      "         processes currently using that device!\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " answered " + c.steps.back().answer);
    Terminal t;
    ASSERT_TRUE(t.start({dalvorin(), c.option}, env()));
    ASSERT_TRUE(t.expect(rows)) << t.output;
    for (const Step& s : c.steps) {
      ASSERT_TRUE(t.expect(s.prompt)) << t.output;
      t.type(s.answer);
    }
    EXPECT_EQ(t.finish(), 0);
    EXPECT_EQ(t.output.substr(t.output.size() - std::strlen(c.ends_with)), c.ends_with) << t.output;
    if (std::string(c.option) == "-r") {
      EXPECT_NE(t.output.find(warning_reset), std::string::npos);
    }
  }
  // The state reset's warning in full.
  Terminal t;
  ASSERT_TRUE(t.start({dalvorin(), "-s"}, env()));
  ASSERT_TRUE(t.expect(rows + "\n"
                       "WARNING: Issuing this function will reset the device state to CLOSED.\n"
                       "         This could possibly allow mutiple processes to access the device,\n"
                       "         which could result in corrupted data.\n\n"
                       "         Using this option is only required if you are experiencing a\n"
                       "         perminent \"device busy\" (error code 16) error when trying to\n"
                       "         access the device.\n\n"
                       "Do you wish to continue? [y/n]: "))
      << t.output;
  t.type("n");
  EXPECT_EQ(t.finish(), 0);
}

// -a: the report of the test vendor library's adapters through the HBA
// API library, which never reads the machine's own configuration.
TEST_F(DalvorinTest, FibreChannelReportThroughTheHbaApi) {
  ASSERT_TRUE(start()) << error_;
  const std::vector<std::string> hbaconf = {(bin_dir() / "mvn_hbaconf").string(), vendor_conf(root_)};
  const Outcome r = run_dalvorin({"-a"}, "", hbaconf);
  SKIP_WITHOUT_NAMESPACE(r);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = golden("demo-a.txt");
  for (size_t at; (at = want.find("@VENDOR_LIB@")) != std::string::npos;) want.replace(at, 12, HBA_VENDOR_LIB);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> left = files_below(root_ / "work");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{(root_ / "work/err").string(), (root_ / "work/in").string(),
                                            (root_ / "work/out").string()}))
      << "no scratch file is left";
  // -a -v: the library's unload is said.
  const Outcome v = run_dalvorin({"-a", "-v"}, "", hbaconf);
  EXPECT_EQ(v.out.rfind("HBA_FreeLibrary\n", 0), 0u);
  // A configuration without vendor libraries: the API library does not
  // load, and the run goes on with the table of the devices.
  write_file(root_ / "hba.conf", "# no vendor library\n");
  const Outcome none = run_dalvorin({"-a", "-v"}, "", hbaconf);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "HBA_LoadLibrary error!\n: Success\n");
  EXPECT_EQ(none.out, before_names("demo-c.txt"));
}

// A port known by its attachment point: on the releases that have the
// listing, cfgadm names the adapter behind it; elsewhere the port has no
// instance, and -x cannot give the driver its names.
TEST_F(DalvorinTest, AttachmentPointsWhereTheHostsReleaseHasThem) {
  std::string desc = read_file(hardware_);
  const std::string qus = "wwpn = \"0x21000024FF5A0B20\"\n";
  ASSERT_NE(desc.find(qus), std::string::npos);
  desc.replace(desc.find(qus), qus.size(), qus + "ap_id = \"c2\"\n");
  write_file(hardware_, desc);
  fs::create_directories(root_ / "usr/sbin");
  fs::create_symlink(bin_dir() / "cfgadm", root_ / "usr/sbin/cfgadm");
  const std::vector<std::string> hbaconf = {(bin_dir() / "mvn_hbaconf").string(), vendor_conf(root_)};
  for (const char* release : {"5.11", "5.10", ""}) {
    SCOPED_TRACE(release);
    std::vector<std::string> extra;
    if (*release != '\0') extra = {"--release", release};
    ASSERT_TRUE(start(extra)) << error_;
    const Outcome a = run_dalvorin({"-a"}, "", hbaconf);
    SKIP_WITHOUT_NAMESPACE(a);
    ASSERT_EQ(a.status, 0) << a.err;
    const bool listed = *release != '\0';
    const size_t qus_at = a.out.find("Adapter Name: emulfc-qus-0\n");
    ASSERT_NE(qus_at, std::string::npos) << a.out;
    EXPECT_NE(a.out.find("\t\tOS Device Name: /dev/cfg/c2\n", qus_at), std::string::npos);
    EXPECT_NE(a.out.find(listed ? "\t\tHBA Instance No: 0\n" : "\t\tHBA Instance No: N/A \n", qus_at),
              std::string::npos)
        << a.out;
    if (listed) {
      // The stand-in lists the attachment point the description names.
      host::SpawnOptions o;
      o.env = env();
      o.out = (root_ / "cfgadm.out").string();
      ASSERT_EQ(host::run({(root_ / "usr/sbin/cfgadm").string(), "-v", "-s",
                           "match=partial,select=type(fc),noheadings,cols=ap_id,cols2=physid"},
                          o),
                0);
      EXPECT_EQ(read_file(root_ / "cfgadm.out"), "c2\n/devices/pci@0/qus@0/fp@0,0:fc\n");
      ASSERT_EQ(host::run({(root_ / "usr/sbin/cfgadm").string(), "-s", "select=type(scsi)"}, o), 0);
      EXPECT_EQ(read_file(root_ / "cfgadm.out"), "Ap_Id Type\n");
    }
    ASSERT_EQ(run_dalvorin({"-x"}, "", hbaconf).status, 0);
    const Outcome t = run_dalvorin({"-t"});
    const std::string named = " 1    0     qus       2   0    20000024FF5A0B20 21000024FF5A0B20  1  ";
    const std::string unnamed = " 1    0     qus       2   0           N/A             N/A        N/A  ";
    EXPECT_NE(t.out.find(listed ? named : unnamed), std::string::npos) << t.out;
    EXPECT_EQ(stop(), 0);
  }
  // With no host serving the root there is no device tree to list.
  host::SpawnOptions o;
  o.env = env();
  o.err = (root_ / "cfgadm.err").string();
  EXPECT_EQ(host::run({(bin_dir() / "cfgadm").string(), "-v"}, o), 1);
  EXPECT_NE(read_file(root_ / "cfgadm.err").find("mirvaned.devinfo"), std::string::npos);
}


// A caller that may open the control node but is not privileged: the
// listings are open to it, the driver refuses it every change, and the
// utility says so.
TEST_F(DalvorinTest, UnprivilegedCallerListsButChangesNothing) {
  TestAccount account;
  std::string why;
  if (!account.make(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(start()) << error_;
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "devices/pseudo@0/Mirvane@16383:kovcontrol", fs::perms::all);
  const fs::path work = root_ / "user";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::all);
  struct Case {
    std::vector<std::string> args;
    const char* input;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"-l"}, "", 0, before_names("demo-l.txt"), ""},
      {{"setparm", "detach_trigger", "1"}, "", 255, "set_parm failed (rc -1)\n", ""},
      {{"-x"}, "", 255, "set_inst in init failed\nset_hba in init failed\n", ""},
      {{"-c", "-r"}, "y\n0\n1\n", 0, "", "IOC_SCSI_RESET failed: Operation not permitted\n"},
      {{"-c", "-p"}, "y\n0\n", 0, "", "IOC_CLEAR_RESERVE failed: Operation not permitted\n"},
      {{"-T"}, "0\n1\n", 0, "", "IOC_GET_HBA_INFO failed for update!: Operation not permitted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    write_file(work / "in", c.input);
    const int status = run_as(as_login(account), [&] {
      std::vector<std::string> argv = {dalvorin()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const int s = host::run(argv, options_in(work));
      return s == 255 ? 55 : s;
    });
    EXPECT_EQ(status == 55 ? 255 : status, c.status);
    const std::string out = read_file(work / "out");
    if (!c.err.empty()) {
      // The table, the dialog's questions, then the refusal.
      EXPECT_EQ(out.substr(out.size() - 3), ": \n") << out;
    } else {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(read_file(work / "err"), c.err);
  }
}


// A host that may not make character special files: plain files stand in,
// and the utility finds them as the special files they stand for.
TEST_F(DalvorinTest, ListingWherePlainFilesStandIn) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "no unprivileged user (nobody) and setpriv to run the host as";
  ASSERT_EQ(chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  fs::permissions(root_, fs::perms(0755));
  host_.emplace();
  ASSERT_TRUE(host_->start(program(), root_.string(), hardware_, {}, &error_,
                           {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"}))
      << error_;
  ASSERT_NE(console().find("plain files stand in"), std::string::npos);
  const Outcome l = run_dalvorin({"-l"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, before_names("demo-l.txt"));
  EXPECT_EQ(run_dalvorin({"-m"}).out, golden("demo-m.txt"));
}

}  // namespace
