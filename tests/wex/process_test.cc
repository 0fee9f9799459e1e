// wex, the 32-bit program, as its users run it: against mirvaned on a
// temporary root, detaching into a daemon whose pid file lock marks it,
// stopped and restarted through the command line, by signals and by the
// driver's unload, testing key servers, carrying the key requests of the
// demo's encrypting drive to them while tar writes, and storing drive
// dumps.  The test process is a subreaper, so the detached
// daemon is its child and its exit status is seen.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "client/mirvane_client.h"
#include "host/spawn.h"
#include "src/abi/control_ioctl.h"
#include "src/abi/scsi_ioctl.h"
#include "tests/host/host_fixture.h"
#include "tools/keyserver/key_server.h"

namespace {

using hosttest::eventually;
using hosttest::read_file;
using hosttest::write_file;
namespace fs = std::filesystem;

// The demo's first drive (dumps) and its encrypting drive (keys).
constexpr const char* kDrive0 = "/pci@0/isp@0/Mirvane@0";
constexpr const char* kDrive1 = "/pci@0/isp@0/Mirvane@1";
constexpr const char* kDrive0Serial = "1013000501";
// The emulated drive's dump: 200000 bytes of a known pattern.
std::string emulated_dump() {
  std::string d(200000, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 31 + 7);
  return d;
}

class WexProcessTest : public hosttest::MirvanedTest {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The utility's setparm, as a script that notes its arguments.
    write_file(root_ / "opt/Mirvane/dalvorin",
               "#!/bin/sh\necho \"$*\" >> '" + (root_ / "setparm.log").string() + "'\n");
    fs::permissions(root_ / "opt/Mirvane/dalvorin", fs::perms::owner_all);
    fs::create_directories(root_ / "var/opt/Mirvane");
    config("");
  }
  void TearDown() override {
    if (const pid_t pid = lock_holder(); pid > 0) {
      kill(pid, SIGKILL);
      host::wait_exit(pid);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    MirvanedTest::TearDown();
  }

  void config(const std::string& lines) {
    write_file(root_ / "etc/wex.conf", "# Mirvane monitor daemon\nlog_file = " + log_path() +
                                           "\nuse_syslog = false\n" + lines);
    chmod((root_ / "etc/wex.conf").c_str(), 0644);
  }
  std::string log_path() const { return (root_ / "wex.log").string(); }
  std::string log() const { return read_file(log_path()); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  size_t count_logged(const std::string& text) const {
    size_t n = 0;
    const std::string all = log();
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }
  std::string setparm() const { return read_file(root_ / "setparm.log"); }

  // Runs wex with `args` to the end of the command: its exit status, with
  // what it printed in out_.
  int wex(std::vector<std::string> args, bool virtual_clock = false) {
    args.insert(args.begin(), WEX_PROGRAM);
    host::SpawnOptions o;
    o.env = {"MIRVANE_ROOT=" + root_.string()};
    if (virtual_clock) o.env.push_back("MIRVANE_VIRTUAL_CLOCK=1");
    o.out = (root_ / "wex.out").string();
    o.err = o.out;
    const int status = host::run(args, o);
    out_ = read_file(o.out);
    return status;
  }
  // The daemon's pid, from its pid file (0 while there is none).
  pid_t daemon_pid() const { return static_cast<pid_t>(std::atoi(read_file(root_ / "etc/wex.pid").c_str())); }
  // Starts the daemon and waits until it serves: its pid.
  pid_t start_daemon(std::vector<std::string> args = {}, bool virtual_clock = false) {
    const size_t started = count_started();
    EXPECT_EQ(wex(args, virtual_clock), 0) << out_;
    EXPECT_TRUE(eventually([&] { return count_started() > started; })) << log();
    return daemon_pid();
  }
  // The start banners logged whole (their last line is the space limit).
  size_t count_started() const { return count_logged("    Limit dump space to (Kb): "); }
  // The process that holds the pid file's lock (0: none).
  pid_t lock_holder() const {
    const int fd = open((root_ / "etc/wex.pid").c_str(), O_RDONLY);
    if (fd < 0) return 0;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    close(fd);
    return held ? l.l_pid : 0;
  }

  // A program under the shim in `dir`: its exit status, what it printed
  // in out_.
  int program(const std::vector<std::string>& argv, const fs::path& dir) {
    host::SpawnOptions o;
    o.env = {"LD_PRELOAD=" PRELOAD_LIB, "MIRVANE_ROOT=" + root_.string()};
    o.dir = dir.string();
    o.out = o.err = (root_ / "program.out").string();
    const int status = host::run(argv, o);
    out_ = read_file(o.out);
    return status;
  }
  // Writes one block to the tape node `tape`: whether it was written.
  bool write_block(const std::string& tape) {
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    const int fd = mvn_open(tape.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const std::string block(512, 'p');
    const bool written = mvn_write(fd, block.data(), block.size()) == ssize_t(block.size());
    return mvn_close(fd) == 0 && written;
  }
  // The key-server list of `servers`, in this order.
  void list(std::initializer_list<const keyserver::KeyServer*> servers) {
    std::string text;
    int i = 0;
    for (const keyserver::KeyServer* s : servers)
      text += "ks" + std::to_string(i++) + " 30 127.0.0.1:" + std::to_string(s->port()) + "\n";
    write_file(root_ / "etc/kovzul.conf", text);
    chmod((root_ / "etc/kovzul.conf").c_str(), 0644);
  }
  // The first drive makes a dump and announces it in its next sense; the
  // driver posts it on the daemon node.
  void force_dump() {
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    // The utility's first open of the control node switches detection on.
    const int ctl = mvn_open(special("/pseudo@0/Mirvane@16383", "kovcontrol").c_str(), O_RDONLY);
    ASSERT_GE(ctl, 0) << std::strerror(errno);
    ASSERT_EQ(mvn_close(ctl), 0);
    const int fd = mvn_open(special(kDrive0, "stn").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(mvn_ioctl(fd, IOC_FORCE_DUMP, 0), 0) << std::strerror(errno);
    request_sense_t rs{};
    EXPECT_EQ(mvn_ioctl(fd, IOC_REQUEST_SENSE, &rs), 0) << std::strerror(errno);
    EXPECT_EQ(mvn_close(fd), 0);
  }
  // The files of `dir` named as dumps of the first drive:
  // Mirvane.SERIAL.YYYY-MM-DD-hh:mm:ss.dump.gz.
  static std::vector<std::string> dumps_in(const fs::path& dir) {
    const std::string head = std::string("Mirvane.") + kDrive0Serial + ".", tail = ".dump.gz";
    const std::string shape = "dddd-dd-dd-dd:dd:dd";
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.size() != head.size() + shape.size() + tail.size() || name.rfind(head, 0) != 0 ||
          name.substr(head.size() + shape.size()) != tail)
        continue;
      bool shaped = true;
      for (size_t i = 0; i < shape.size(); ++i) {
        const char c = name[head.size() + i];
        shaped = shaped && (shape[i] == 'd' ? c >= '0' && c <= '9' : c == shape[i]);
      }
      if (shaped) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A compressed file's content.
  std::string gunzip(const fs::path& file) {
    host::SpawnOptions o;
    o.out = (root_ / "gunzip.out").string();
    if (host::run({"gzip", "-d", "-c", file.string()}, o) != 0) return "";
    return read_file(o.out);
  }

  std::string out_;
};

TEST_F(WexProcessTest, ItDetachesServesTheNodeAndStopsOnSIGTERM) {
  ASSERT_TRUE(start()) << error_;
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(lock_holder(), pid);
  EXPECT_EQ(read_file(root_ / "etc/wex.pid"), std::to_string(pid) + "\n");
  EXPECT_EQ(setparm(), "setparm detach_trigger 0\n");
  EXPECT_TRUE(logged("Notice:    Found control node at " + (root_ / "dev/kovdaemon").string() + "."));
  EXPECT_TRUE(logged("   Control node special file: " + (root_ / "dev/kovdaemon").string()));
  EXPECT_EQ(out_, "") << "nothing printed";
  // Its standard streams are /dev/null, its working directory is /.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1").string(), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(), "/");

  kill(pid, SIGTERM);
  EXPECT_EQ(host::wait_exit(pid), 0);
  EXPECT_FALSE(fs::exists(root_ / "etc/wex.pid"));
  EXPECT_TRUE(logged("Notice:    KOV wex daemon stopped."));
  EXPECT_EQ(stop(), 0) << "the node was closed: the driver unloads";
}

// The driver's unload (mirvaned stopping) asks the daemon to close its
// node: it does, and stops.
TEST_F(WexProcessTest, TheDriversUnloadClosesTheNodeAndStopsIt) {
  ASSERT_TRUE(start()) << error_;
  const pid_t pid = start_daemon({}, true);
  ASSERT_GT(pid, 0);
  // The unload asks a daemon that polls its node; one that has not polled
  // yet only loses its node.  A dump it stored shows that it polls.
  force_dump();
  ASSERT_TRUE(eventually([&] { return logged("Drive dump saved to "); })) << log();
  EXPECT_EQ(stop(), 0) << "the node was closed before the driver was removed";
  EXPECT_EQ(host::wait_exit(pid), 255);
  EXPECT_TRUE(logged("Notice:    Mirvane driver is unloading. Closing control node.\n")) << log();
  EXPECT_TRUE(logged("Notice:    Stopping KOV wex daemon.\n"));
}

TEST_F(WexProcessTest, ASecondDaemonSaysOneRunsAndExitsWith1) {
  ASSERT_TRUE(start()) << error_;
  const pid_t pid = start_daemon();
  write_file(root_ / "etc/wex.pid", "999999999\n");  // a stale number does not matter
  EXPECT_EQ(wex({}), 1);
  EXPECT_NE(out_.find("Notice, KOV wex daemon is already running.\n"), std::string::npos) << out_;
  EXPECT_EQ(lock_holder(), pid);
  EXPECT_EQ(kill(pid, 0), 0);
}

TEST_F(WexProcessTest, StopAndRestartFindTheDaemonByItsLock) {
  ASSERT_TRUE(start()) << error_;
  const pid_t first = start_daemon();
  write_file(root_ / "etc/wex.pid", "1\n");  // the number in the file is not what counts

  EXPECT_EQ(wex({"-r"}), 0);
  EXPECT_EQ(out_, "Restarting KOV wex daemon...\n");
  EXPECT_EQ(host::wait_exit(first), 0);
  ASSERT_TRUE(eventually([&] { return count_started() == 2; })) << log();
  const pid_t second = lock_holder();
  EXPECT_NE(second, first);
  EXPECT_EQ(daemon_pid(), second);

  EXPECT_EQ(wex({"-s"}), 1);
  EXPECT_EQ(out_, "KOV wex daemon was stopped.\nSet KOV detach trigger On.\n");
  EXPECT_EQ(host::wait_exit(second), 0);
  EXPECT_EQ(setparm(), "setparm detach_trigger 0\nsetparm detach_trigger 0\nsetparm detach_trigger 1\n");

  EXPECT_EQ(wex({"-s"}), 1);
  EXPECT_EQ(out_, "No instances of KOV wex daemon are running.\nSet KOV detach trigger On.\n");
  EXPECT_EQ(wex({"-r", "-v"}), 2);
  EXPECT_EQ(out_, "Starting KOV wex daemon...\nKOV wex daemon (ver. 1.0.0.0)\n");

  fs::remove(root_ / "opt/Mirvane/dalvorin");
  EXPECT_EQ(wex({"-s"}), 1);
  EXPECT_EQ(out_,
            "No instances of KOV wex daemon are running.\nFail to set KOV detach trigger (No such file or directory).\n");
}

TEST_F(WexProcessTest, SIGHUPRunsItAgainWithTheConfigurationReadAgain) {
  ASSERT_TRUE(start()) << error_;
  const pid_t first = start_daemon({"-D"});
  config("dump_space_limit = 777\n");
  kill(first, SIGHUP);
  // The new run detaches anew (its parent is not process 1 here).
  EXPECT_EQ(host::wait_exit(first), 0);
  ASSERT_TRUE(eventually([&] { return count_started() == 2; })) << log();
  EXPECT_TRUE(logged("Notice:    KOV wex daemon restarting..."));
  EXPECT_TRUE(logged("    Limit dump space to (Kb): 777"));
  const std::string text = log();
  EXPECT_NE(text.find("           Store drive dumps: NO", text.find("restarting")), std::string::npos)
      << "the same arguments";
  const pid_t second = lock_holder();
  ASSERT_GT(second, 0);
  kill(second, SIGTERM);
  EXPECT_EQ(host::wait_exit(second), 0);
}

TEST_F(WexProcessTest, WithoutTheNodeItStopsOrKeepsTrying) {
  EXPECT_EQ(wex({}), 0) << "the command returns once detached";
  ASSERT_TRUE(eventually([&] { return logged("Stopping KOV wex daemon."); })) << log();
  EXPECT_TRUE(logged("Error:     Can't open Mirvane control node (No such file or directory)."));

  const pid_t pid = [&] {
    EXPECT_EQ(wex({"-g"}, true), 0);
    EXPECT_TRUE(eventually([&] { return logged("Using persistent open"); })) << log();
    return daemon_pid();
  }();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(start()) << error_;
  ASSERT_TRUE(eventually([&] { return count_started() == 1; })) << log();
  EXPECT_TRUE(logged("Notice:    Can't open Mirvane control node (No such file or directory).\n"));
  kill(pid, SIGTERM);
  EXPECT_EQ(host::wait_exit(pid), 0);
}

TEST_F(WexProcessTest, ABadConfigurationStopsItBeforeItDetaches) {
  config("save_drive_dumps = no\n");
  EXPECT_EQ(wex({}), 255);
  EXPECT_NE(out_.find("wex: save_drive_dumps must be 'true' or 'false'\nwex: Stopping KOV wex daemon.\n"),
            std::string::npos)
      << out_;
  EXPECT_FALSE(fs::exists(root_ / "etc/wex.pid"));
}

TEST_F(WexProcessTest, TheKeyServerTest) {
  auto first = keyserver::KeyServer::start({});
  auto refusing = keyserver::KeyServer::start({.refuse = true});
  auto second = keyserver::KeyServer::start({});
  ASSERT_TRUE(first && refusing && second);
  EXPECT_EQ(wex({"-K"}), 1);
  EXPECT_EQ(out_, "ZUL testing: \ntesting servers complete, no any server is available\n") << "no list";

  write_file(root_ / "etc/kovzul.conf", "one 5 127.0.0.1:" + std::to_string(first->port()) +
                                            "\nnone 5 127.0.0.1:" + std::to_string(refusing->port()) +
                                            "\ntwo 5 127.0.0.1:" + std::to_string(second->port()) + "\n");
  EXPECT_EQ(wex({"-K"}), 1);
  EXPECT_EQ(out_, "ZUL testing: \ntesting servers complete, 2 server is available\n");
  EXPECT_EQ(wex({"-k"}), 1);
  EXPECT_EQ(out_.rfind("ZUL testing with the debug flag on: \nproxy_mgr: Running server connection test 1\n", 0), 0u)
      << out_;
  EXPECT_NE(out_.find("testing servers complete, 2 servers are available\n"), std::string::npos);
  EXPECT_EQ(first->requests().size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "etc/wex.pid")) << "the test runs before any daemon";
}

// The demo's encrypting drive takes its keys from the host's key manager
// and writes encrypted: when it is written to, it asks for a key, the
// daemon carries the exchange to the first key server, and tar's archive is
// written and reads back.  With the first server gone the second serves the
// next request (after the cartridge left the drive, taking the key).
TEST_F(WexProcessTest, TarOnTheEncryptingDriveGetsItsKeysFromTheServers) {
  auto first = keyserver::KeyServer::start({});
  auto second = keyserver::KeyServer::start({});
  ASSERT_TRUE(first && second);
  list({first.get(), second.get()});
  ASSERT_TRUE(start()) << error_;
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);

  const std::string tape = special(kDrive1, "st");
  // The daemon serves keys once its loop polls the node; until then a write
  // that needs a key is refused at once, with nothing written.
  ASSERT_TRUE(eventually([&] { return write_block(tape); })) << log();
  ASSERT_EQ(first->requests().size(), 2u) << "the drive's message, then its status after it took the key";

  const fs::path data = root_ / "data";
  write_file(data / "one/small.txt", "one line of text\n");
  write_file(data / "two/big.bin", std::string(300000, 'b') + emulated_dump());
  struct {
    const char* tree;
    size_t first_requests, second_requests;  // after its archive is written
  } const archives[] = {{"one", 2, 0}, {"two", 2, 2}};
  for (const auto& a : archives) {
    SCOPED_TRACE(a.tree);
    if (std::string(a.tree) == "two") {
      // The key stays with the drive until its cartridge leaves it: the
      // library takes it out and puts it back, and the next write asks
      // again, now that the first server is gone.
      first.reset();
      std::string said;
      ASSERT_EQ(changer_program("/pci@0/isp@0/Mirvane@2", {"move", "0x0101", "0x0411"}, &said), 0) << said;
      ASSERT_EQ(changer_program("/pci@0/isp@0/Mirvane@2", {"move", "0x0411", "0x0101"}, &said), 0) << said;
    }
    ASSERT_EQ(program({"tar", "--force-local", "-c", "-f", tape, a.tree}, data), 0) << out_ << log();
    if (first) {
      EXPECT_EQ(first->requests().size(), a.first_requests);
    }
    EXPECT_EQ(second->requests().size(), a.second_requests);
    const fs::path out = root_ / "out" / a.tree;
    fs::create_directories(out);
    ASSERT_EQ(program({"tar", "--force-local", "-x", "-f", tape}, out), 0) << out_;
    EXPECT_EQ(host::run({"diff", "-r", (data / a.tree).string(), (out / a.tree).string()}), 0);
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(host::wait_exit(pid), 0);
}

// A drive dump is stored as a compressed file named by the drive's serial
// number and the time; over the space limit an older dump of that drive
// goes, oldest first, and nothing else.
TEST_F(WexProcessTest, ADriveDumpIsStoredCompressedAndOlderOnesArePruned) {
  const fs::path dir = root_ / "var/opt/Mirvane";
  const std::string older = std::string("Mirvane.") + kDrive0Serial + ".2020-01-02-03:04:05.dump.gz";
  write_file(dir / older, std::string(16384, 'o'));
  write_file(dir / "notes.txt", std::string(16384, 'n'));
  write_file(dir / "Mirvane.OTHER000.2019-01-01-00:00:00.dump", std::string(16384, 'x'));
  config("dump_space_limit = 1\n");
  ASSERT_TRUE(start()) << error_;
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  force_dump();
  // The usage is looked at after each dump but the newest: the other drive's
  // (kept), then the older one of this drive (deleted).
  ASSERT_TRUE(eventually([&] { return count_logged("Notice:    Dump file disk usage is ") == 2; })) << log();
  EXPECT_TRUE(logged("Notice:       Deleting " + (dir / older).string() + "\n")) << log();
  EXPECT_FALSE(fs::exists(dir / older));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "Mirvane.OTHER000.2019-01-01-00:00:00.dump")) << "the newest of its drive";
  const std::vector<std::string> stored = dumps_in(dir);
  ASSERT_EQ(stored.size(), 1u);
  const std::string saved = (dir / stored[0]).string();
  EXPECT_TRUE(logged("Warning:   Drive dump saved to " + saved.substr(0, saved.size() - 3) + ".\n")) << log();
  EXPECT_EQ(fs::status(dir / stored[0]).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_TRUE(gunzip(dir / stored[0]) == emulated_dump()) << "the dump, byte for byte";
  kill(pid, SIGTERM);
  EXPECT_EQ(host::wait_exit(pid), 0);
}

// SIGTERM while a dump that could not be stored waits for its next try:
// the daemon stores it once, then stops.
TEST_F(WexProcessTest, SIGTERMDuringADumpStoreStoresItOnceAndStops) {
  const fs::path dir = root_ / "dumps";  // not there yet
  config("dump_directory = " + dir.string() + "\n");
  ASSERT_TRUE(start()) << error_;
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  force_dump();
  ASSERT_TRUE(eventually([&] { return logged("Retry for 30 times to get dump in each 60 seconds. Retry 1..."); }))
      << log();
  EXPECT_TRUE(logged("Error:     fopen: Can't open drive dump file(No such file or directory).\n")) << log();
  fs::create_directories(dir);
  kill(pid, SIGTERM);
  EXPECT_EQ(host::wait_exit(pid), 0);
  EXPECT_TRUE(logged("Notice:    KOV wex daemon stopped.\n"));
  const std::vector<std::string> stored = dumps_in(dir);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(gunzip(dir / stored[0]) == emulated_dump());
  EXPECT_FALSE(fs::exists(root_ / "etc/wex.pid"));
}


// With the utility itself under the root, as the daemon runs it: the
// daemon's start clears the driver's detach trigger (set by hand before)
// and `wex -s` sets it again; a daemon stopped by a signal leaves it clear.
// The host's stop shows it: the driver traces each pseudo node's detach
// with the trigger (trace level 12), and refuses one while it is clear;
// the host then detaches that with the trigger set.
struct TriggerCase {
  const char* name;
  bool stop_with_s;
  std::vector<std::string> detaches;  // the driver's lines, in order
};

class WexTriggerTest : public WexProcessTest, public testing::WithParamInterface<TriggerCase> {};

TEST_P(WexTriggerTest, TheUtilitysSetparmSetsTheDetachTrigger) {
  const TriggerCase& c = GetParam();
  fs::remove(root_ / "opt/Mirvane/dalvorin");
  fs::create_symlink(DALVORIN_PROGRAM, root_ / "opt/Mirvane/dalvorin");
  // The driver's trace on the console.
  write_file(root_ / "etc/system", read_file(root_ / "etc/system") + "set Mirvane:KOV_output=1\n");
  ASSERT_TRUE(start()) << error_;
  setenv("MIRVANE_ROOT", root_.c_str(), 1);
  const int ctl = mvn_open(special("/pseudo@0/Mirvane@16383", "kovcontrol").c_str(), O_RDONLY);
  ASSERT_GE(ctl, 0) << std::strerror(errno);
  for (uint32_t op : {1u, 2u}) {  // stage level 12, then switch it on
    dtrace_t t{12, op, {}};
    ASSERT_EQ(mvn_ioctl(ctl, IOC_KOV_DTRACE, &t), 0) << std::strerror(errno);
  }
  ASSERT_EQ(mvn_close(ctl), 0);
  host::SpawnOptions o;
  o.env = {"MIRVANE_ROOT=" + root_.string()};
  ASSERT_EQ(host::run({(root_ / "opt/Mirvane/dalvorin").string(), "setparm", "detach_trigger", "1"}, o), 0);

  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  if (c.stop_with_s) {
    EXPECT_EQ(wex({"-s"}), 1);
    EXPECT_EQ(out_, "KOV wex daemon was stopped.\nSet KOV detach trigger On.\n");
  } else {
    kill(pid, SIGTERM);
  }
  EXPECT_EQ(host::wait_exit(pid), 0);
  EXPECT_EQ(stop(), 0) << "the host detaches everything in any case";

  // The pseudo nodes' lines of the trigger check.
  std::vector<std::string> lines;
  std::istringstream console_text(console());
  for (std::string line; std::getline(console_text, line);) {
    const size_t at = line.find("Mirvane(1638");
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at);
    if (text.find(") _detach: hot_unplug ") != std::string::npos ||
        text.find(") _detach: Invalid command ") != std::string::npos)
      lines.push_back(text);
  }
  EXPECT_EQ(lines, c.detaches) << console();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WexTriggerTest,
    testing::Values(
        TriggerCase{"WexDashS", true,
                    {"Mirvane(16382) _detach: hot_unplug 0 trigger 1",
                     "Mirvane(16383) _detach: hot_unplug 0 trigger 1"}},
        TriggerCase{"Sigterm", false,
                    {"Mirvane(16382) _detach: hot_unplug 0 trigger 0",
                     "Mirvane(16382) _detach: Invalid command 0",
                     "Mirvane(16382) _detach: hot_unplug 0 trigger 1",
                     "Mirvane(16383) _detach: hot_unplug 0 trigger 1"}}),
    [](const testing::TestParamInfo<TriggerCase>& i) { return std::string(i.param.name); });

}  // namespace
