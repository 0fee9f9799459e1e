// The host's resources stay bounded whatever clients do, through mirvaned:
// a connection whose threads cannot be made, more connections than the
// limits let one user or all users have, descriptors run out, large
// requests on connections that opened nothing, and connections reclaimed
// as soon as their clients went away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "host/protocol.h"
#include "tests/host/host_fixture.h"
#include "tests/host/test_account.h"

namespace {

using namespace hosttest;


// The lowest descriptor number `pid` has free.
int lowest_free_fd(pid_t pid) {
  std::vector<bool> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const size_t n = std::stoul(e.path().filename().string());
    if (n >= used.size()) used.resize(n + 1);
    used[n] = true;
  }
  return int(std::find(used.begin(), used.end(), false) - used.begin());
}

class LimitsTest : public MirvanedTest {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    control_ = special("/pseudo@0/Mirvane@16383", "kovcontrol");
  }
  void TearDown() override {
    for (int fd : fds_) mvn_close(fd);
    MirvanedTest::TearDown();
  }
  // Opens the control node; the descriptor is closed at the end.
  int open_control() {
    const int fd = mvn_open(control_.c_str(), O_RDWR);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // Whether a new client opens (and closes) the control node.
  bool serves_a_new_client() const {
    const int fd = mvn_open(control_.c_str(), O_RDWR);
    if (fd < 0) return false;
    mvn_close(fd);
    return true;
  }
  void close_control(int fd) {
    std::erase(fds_, fd);
    EXPECT_EQ(mvn_close(fd), 0);
  }
  pid_t pid() const { return host_->pid(); }
  // A raw connection to the host's socket, or -1.
  int raw_connection() const {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (root_ / "var/run/mirvaned.sock").c_str(), sizeof addr.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    close(s);
    return -1;
  }

  std::string control_;
  std::vector<int> fds_;
};

// A user limited in processes: the host, running as that user, cannot make
// the threads of a second connection.  That client is refused with EAGAIN,
// the first one is served on, and once it has gone a new one is served.
TEST_F(LimitsTest, AConnectionWhoseThreadsCannotBeMadeIsRefusedWithEagain) {
  TestAccount account;
  std::string why;
  if (!account.make(&why)) GTEST_SKIP() << why;
  fs::permissions(root_, fs::perms(0755));
  ASSERT_EQ(chown(root_.c_str(), account.uid(), account.gid()), 0);
  host_.emplace();
  ASSERT_TRUE(host_->start(program(), root_.string(), hardware_, {}, &error_,
                           {"setpriv", "--reuid=" + std::to_string(account.uid()),
                            "--regid=" + std::to_string(account.gid()), "--clear-groups"}))
      << error_;
  // Room for one connection's two threads beside the host's own, set as
  // the user (who may lower the limits of its own processes).
  const long threads = proc_status(pid(), "Threads");
  ASSERT_GT(threads, 0);
  const rlimit limit{rlim_t(threads + 2), rlim_t(threads + 2)};
  ASSERT_EQ(run_as({account.uid(), account.gid(), {}, ""},
                   [&] { return prlimit(pid(), RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : errno; }),
            0);

  const int first = open_control();
  ASSERT_GE(first, 0) << strerror(errno);
  EXPECT_EQ(open_control(), -1);
  EXPECT_EQ(errno, EAGAIN);
  struct stat sb{};
  EXPECT_EQ(mvn_fstat(first, &sb), 0);  // the host serves on
  close_control(first);
  EXPECT_TRUE(eventually([&] { return open_control() >= 0; }));
  EXPECT_EQ(stop(), 0) << read_file(err_path());
}

// A child process of a user that opens the control node and keeps its
// files open until it is let go (when it exits without closing them).
class Holder {
 public:
  // `steps`: 'o' opens, 'c' closes the file opened last.  The errno of each
  // open (0: it opened), separated by spaces.
  std::string run(const Identity& who, const std::string& path, const std::string& steps) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(1);
      std::string errs;
      std::vector<int> fds;
      for (char step : steps) {
        if (step == 'c') {
          mvn_close(fds.back());
          fds.pop_back();
          continue;
        }
        const int fd = mvn_open(path.c_str(), O_RDWR);
        errs += std::to_string(fd < 0 ? errno : 0) + " ";
        if (fd >= 0) fds.push_back(fd);
      }
      [[maybe_unused]] ssize_t n = write(ready[1], errs.data(), errs.size());
      close(ready[1]);
      char c;
      n = read(go[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    std::string errs;
    char buf[256];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) > 0) errs.append(buf, size_t(n));
    close(ready[0]);
    return errs;
  }
  ~Holder() { let_go(); }
  void let_go() {
    if (pid_ <= 0) return;
    // A byte, not the end of the pipe: later children hold its write end too.
    [[maybe_unused]] ssize_t n = write(go_, "g", 1);
    close(go_);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// Open files at once are limited per user and for all users but root: the
// one over a limit is refused with EMFILE or ENFILE, a close counts off
// before it returns, the files of a client that went away count off as the
// host sees it go, and root is not held by the limits.
TEST_F(LimitsTest, OpenFilesAreLimitedPerUserAndInAll) {
  TestAccount account;
  std::string why;
  if (!account.make(&why)) GTEST_SKIP() << why;
  fs::permissions(root_, fs::perms(0755));
  ASSERT_TRUE(start({"--max-files", "5", "--max-user-files", "3"})) << error_;
  ASSERT_EQ(chmod(control_.c_str(), 0666), 0);
  const Identity user{account.uid(), account.gid(), {}, ""}, other{65534, 65534, {}, ""};
  const std::string emfile = std::to_string(EMFILE) + " ", enfile = std::to_string(ENFILE) + " ";
  Holder user_files, other_files;
  EXPECT_EQ(user_files.run(user, control_, "oooocoo"), "0 0 0 " + emfile + "0 " + emfile);
  EXPECT_EQ(other_files.run(other, control_, "ooo"), "0 0 " + enfile);
  EXPECT_GE(open_control(), 0) << strerror(errno);  // root

  user_files.let_go();
  EXPECT_TRUE(eventually([&] {
    Holder again;
    return again.run(user, control_, "ooo") == "0 0 0 ";
  }));
}

// Out of descriptors, a client is told so (ENFILE) instead of waiting for
// an answer that never comes, the host serves the open files it has, and
// once descriptors are free again it serves new clients.
TEST_F(LimitsTest, OutOfDescriptorsAClientIsRefusedAndTheHostRecovers) {
  ASSERT_TRUE(start()) << error_;
  const int first = open_control();
  ASSERT_GE(first, 0);
  const std::string before = fd_table(pid());
  // Room for one more client's socket and the two descriptors its open
  // brings.  One count for both limits: a soft limit above the hard one
  // would be refused.
  const rlim_t room = rlim_t(open_fds(pid()) + 3);
  const rlimit limit{room, room};
  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  // Opens in a child that gives up after two minutes rather than hang on a
  // host that never answers (the bound is no time a loaded machine needs).
  const int refused = run_as({0, 0, {}, ""}, [&] {
    alarm(120);
    for (int i = 0; i < 16; ++i)
      if (mvn_open(control_.c_str(), O_RDWR) < 0) return errno == ENFILE ? 0 : 1;
    return 2;
  });
  EXPECT_EQ(refused, 0);
  struct stat sb{};
  EXPECT_EQ(mvn_fstat(first, &sb), 0);
  // The child's files closed with it: descriptors are free again.
  EXPECT_TRUE(eventually([&] { return serves_a_new_client(); }))
      << "the host's descriptors at the limit's setting:\n" << before << "and now:\n"
      << fd_table(pid()) << "its console:\n" << console();
  EXPECT_EQ(stop(), 0) << read_file(err_path());
}

// Out of descriptors between taking a client in and its Open: the kernel
// drops the node's descriptor the client sent, and the client hears that
// the system's files ran out (ENFILE), not that it sent a bad descriptor.
TEST_F(LimitsTest, AnOpenWhoseDescriptorFindsNoRoomIsRefusedWithEnfile) {
  ASSERT_TRUE(start()) << error_;
  const int before = open_fds(pid());
  const int s = raw_connection();
  ASSERT_GE(s, 0) << strerror(errno);
  ASSERT_TRUE(eventually([&] { return open_fds(pid()) == before + 1; })) << fd_table(pid());
  // A descriptor's number must be below the soft limit: at the lowest free
  // number, none is left.
  rlimit saved{};
  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit limit{rlim_t(lowest_free_fd(pid())), saved.rlim_max};
  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  const int node = open(control_.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(node, 0) << strerror(errno);
  const mvnproto::OpenReq req{O_RDWR, mvnproto::kModelLp64, 0, 0};
  const int pass[] = {node};
  ASSERT_TRUE(mvnproto::send_frame(s, mvnproto::Type::Open, &req, sizeof req, nullptr, 0, pass));
  close(node);
  mvnproto::FrameHeader h{};
  mvnproto::Reply r{};
  ASSERT_EQ(recv(s, &h, sizeof h, MSG_WAITALL), ssize_t(sizeof h));
  ASSERT_EQ(h.type, uint32_t(mvnproto::Type::Reply));
  ASSERT_EQ(recv(s, &r, sizeof r, MSG_WAITALL), ssize_t(sizeof r));
  EXPECT_EQ(r.rc, ENFILE) << strerror(r.rc);
  close(s);

  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return serves_a_new_client(); }));
  EXPECT_EQ(stop(), 0) << read_file(err_path());
}

// Large requests on connections that opened nothing are never taken in,
// and the buffers of connections that moved large transfers are not kept
// for their lives: the host's memory stays bounded.
TEST_F(LimitsTest, LargeRequestsPinNoMemory) {
  constexpr int kClients = 24;
  ASSERT_TRUE(start()) << error_;
  const long before = proc_status(pid(), "RssAnon");
  ASSERT_GT(before, 0);
  std::vector<char> data(mvnproto::kMaxTransfer, 'w');
  std::vector<int> raw;
  for (int i = 0; i < kClients; ++i) {
    const int s = raw_connection();
    ASSERT_GE(s, 0);
    const mvnproto::WriteReq req{0, data.size()};
    mvnproto::send_frame(s, mvnproto::Type::Write, &req, sizeof req, data.data(), data.size());
    raw.push_back(s);
  }
  for (int i = 0; i < kClients; ++i) {
    const int fd = open_control();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mvn_write(fd, data.data(), data.size()), -1);  // the control node takes no data
    EXPECT_EQ(mvn_read(fd, data.data(), data.size()), -1);
  }
#if !defined(__SANITIZE_THREAD__)
  // (Under ThreadSanitizer the host's memory holds the shadow of every
  // thread's, so its size says nothing of what the host keeps.)
  const long after = proc_status(pid(), "RssAnon");
  EXPECT_LT(after - before, 96 << 10) << "KiB before " << before << ", after " << after;
#endif
  for (int s : raw) close(s);
}

// A connection that ended is reclaimed at once (its descriptor closed, its
// threads joined), not when the next client comes.
TEST_F(LimitsTest, AFinishedConnectionIsReclaimedAtOnce) {
  ASSERT_TRUE(start()) << error_;
  const int fds = open_fds(pid());
  const long threads = proc_status(pid(), "Threads");
  for (int i = 0; i < 8; ++i) ASSERT_GE(open_control(), 0);
  EXPECT_GT(open_fds(pid()), fds);
  for (int fd : std::vector<int>(fds_)) close_control(fd);
  EXPECT_TRUE(eventually([&] { return open_fds(pid()) <= fds; })) << open_fds(pid()) << " open, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return proc_status(pid(), "Threads") <= threads; }));
}

}  // namespace
