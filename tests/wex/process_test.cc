// wex, the 32-bit program, as its users run it: against mirvaned on a
// temporary root, detaching into a daemon whose pid file lock marks it,
// stopped and restarted through the command line and by signals, and
// testing key servers.  The test process is a subreaper, so the detached
// daemon is its child and its exit status is seen.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "host/spawn.h"
#include "tests/host/host_fixture.h"
#include "tools/keyserver/key_server.h"

namespace {

using hosttest::eventually;
using hosttest::read_file;
using hosttest::write_file;
namespace fs = std::filesystem;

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
  size_t count_started() const {
    size_t n = 0;
    const std::string text = log();
    for (size_t at = 0; (at = text.find("    Limit dump space to (Kb): ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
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

}  // namespace
