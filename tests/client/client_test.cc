// The host's special-file service and the client library, end to end:
// special files made by Devfs, the server in this process, clients as
// threads of this process or as child processes.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/mirvane_client.h"
#include "client/poll_set.h"
#include "host/devfs.h"
#include "host/protocol.h"
#include "host/server.h"
#include "tools/labkit/temp_dir.h"
#include "tools/testdrv/testdrv.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Owner-only node for the permission tests; everything else is open.
std::vector<host::NodePermission> test_permissions() {
  return {{"alias", 0600, 0, 0}, {"*", 0666, 0, 0}};
}

// The special file a path names (links followed), as the host finds it
// from the file a client opened.
std::optional<host::SpecialFile> find_file(const host::Devfs& devfs, const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return devfs.find(st);
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("mvn-client");
    ASSERT_EQ(dir_->error(), "");
    root_ = dir_->path();
    chmod(root_.c_str(), 0755);  // other users reach the special files too
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    testdrv::reset();
    dip_ = testdrv::create_node(nullptr, 0);
    devfs_ = std::make_unique<host::Devfs>(root_, test_permissions());
    ASSERT_EQ(devfs_->add_node(dip_), 0);
    server_ = std::make_unique<host::Server>(*devfs_, host::Server::Options{"", testdrv::ops()});
    ASSERT_EQ(server_->start(), 0);
  }
  void TearDown() override {
    testdrv::release_waits();
    server_.reset();
    devfs_->remove_node(dip_);
    plat::node_destroy(dip_);
    dir_.reset();
  }
  std::string node(const char* name) const { return root_ + "/devices/mvntest@0:" + name; }
  std::string link(const char* name) const { return root_ + "/dev/rmt/" + name; }

  std::optional<labkit::TempDir> dir_;
  std::string root_;
  dev_info_t* dip_ = nullptr;
  std::unique_ptr<host::Devfs> devfs_;
  std::unique_ptr<host::Server> server_;
};

// Runs a program and returns its standard output; *status is its exit
// status.
std::string run(const std::vector<std::string>& argv, int* status,
                const std::vector<std::string>& extra_env = {}, const std::string& dir = {}) {
  int p[2];
  if (pipe(p) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    waitpid(pid, status, 0);
  } else {
    *status = -1;
  }
  close(p[0]);
  return out;
}

// Runs `body` in a forked child; returns its exit status (the body's
// return value).
template <typename Body>
int in_child(Body body, pid_t* child = nullptr, bool wait = true) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (child != nullptr) *child = pid;
  if (!wait) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// ----- special files -----

TEST_F(HostTest, SpecialFilesAndLinks) {
  struct Case {
    const char* minor_name;
    minor_t minor;
    const char* link;  // under dev/rmt/, or null
    mode_t mode;
  } const cases[] = {
      {"st", testdrv::kEcho, "0st", 0666},     {"stn", testdrv::kEchoN, "0stn", 0666},
      {"rec", testdrv::kRecord, nullptr, 0666}, {"alias", testdrv::kAlias, nullptr, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minor_name);
    struct stat sb;
    ASSERT_EQ(lstat(node(c.minor_name).c_str(), &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, c.mode);
    EXPECT_EQ(major(sb.st_rdev), testdrv::kMajor);
    EXPECT_EQ(minor(sb.st_rdev), c.minor);
    if (c.link != nullptr) {
      EXPECT_EQ(fs::read_symlink(link(c.link)).string(),
                std::string("../../devices/mvntest@0:") + c.minor_name);
      EXPECT_EQ(find_file(*devfs_, link(c.link))->path, node(c.minor_name));
    }
  }
}

TEST_F(HostTest, PseudoAndChangerNodesAndNumbering) {
  host::Devfs devfs(root_);  // the default permissions
  dev_info_t* pseudo = plat::node_create(nullptr, "pseudo", 0);
  dev_info_t* units = plat::node_create(pseudo, testdrv::kDriver, 16383, testdrv::kDriver);
  ddi_create_minor_node(units, "kovcontrol", S_IFCHR_K, 0x3FF93, DDI_PSEUDO, 0);
  ddi_create_minor_node(units, "kovdaemon", S_IFCHR_K, 0x3FF92, DDI_PSEUDO, 0);
  dev_info_t* changer = plat::node_create(nullptr, testdrv::kDriver, 7, testdrv::kDriver);
  ddi_create_minor_node(changer, "smc", S_IFCHR_K, 0x78, DDI_NT_TAPE, 0);
  ddi_create_minor_node(changer, "kovsdg", S_IFCHR_K, 0x70, DDI_NT_TAPE, 0);
  ASSERT_EQ(devfs.add_node(units), 0);
  ASSERT_EQ(devfs.add_node(changer), 0);
  struct Case {
    const char* file;
    const char* link;  // under the root, or null
    mode_t mode;
  } const cases[] = {
      {"devices/pseudo@0/mvntest@16383:kovcontrol", "dev/kovcontrol", 0600},
      {"devices/pseudo@0/mvntest@16383:kovdaemon", "dev/kovdaemon", 0600},
      {"devices/mvntest@7:smc", "dev/rmt/0smc", 0666},  // the first numbered device
      {"devices/mvntest@7:kovsdg", nullptr, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    struct stat sb;
    ASSERT_EQ(lstat((root_ + "/" + c.file).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, c.mode);
    if (c.link != nullptr) {
      EXPECT_EQ(find_file(devfs, root_ + "/" + c.link)->path, root_ + "/" + c.file);
    }
  }
  devfs.remove_node(changer);
  devfs.remove_node(units);
  for (const Case& c : cases) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/" + c.file))) << c.file;
    if (c.link != nullptr) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/" + c.link)));
    }
  }
  plat::node_destroy(changer);
  plat::node_destroy(pseudo);
}

TEST_F(HostTest, SecondTapeDeviceGetsTheNextNumberAndRemovalFreesIt) {
  dev_info_t* second = testdrv::create_node(nullptr, 1);
  ASSERT_EQ(devfs_->add_node(second), 0);
  EXPECT_EQ(fs::read_symlink(link("1stn")).string(), "../../devices/mvntest@1:stn");
  devfs_->remove_node(second);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link("1stn"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/devices/mvntest@1:stn")));
  EXPECT_TRUE(fs::exists(link("0stn")));
  plat::node_destroy(second);
}

TEST_F(HostTest, PlainFilesWhereMknodIsNotPermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const std::string plain_root = root_ + "/plain";
  ASSERT_EQ(mkdir(plain_root.c_str(), 0755), 0);
  ASSERT_EQ(chown(plain_root.c_str(), uid, static_cast<gid_t>(-1)), 0);
  const int status = in_child([&] {
    if (setuid(uid) != 0) return 90;
    plat::ScopedCapture capture;
    host::Devfs devfs(plain_root);
    if (devfs.add_node(dip_) != 0) return 91;
    const std::string path = plain_root + "/devices/mvntest@0:stn";
    struct stat sb;
    int bad = 0;
    if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) bad |= 1;
    const std::optional<host::SpecialFile> f = find_file(devfs, plain_root + "/dev/rmt/0stn");
    if (!f || !f->plain || f->dev != makedevice(testdrv::kMajor, testdrv::kEchoN)) bad |= 2;
    if (!capture.sink().contains("plain file")) bad |= 4;
    return bad;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(HostTest, FailedAddLeavesNothingOfTheNode) {
  dev_info_t* second = testdrv::create_node(nullptr, 1);
  ASSERT_EQ(mkdir(link("1stn").c_str(), 0755), 0);  // the link's name is taken
  EXPECT_EQ(devfs_->add_node(second), EEXIST);
  for (const char* name : {"st", "stn", "rec"}) {
    const std::string file = root_ + "/devices/mvntest@1:" + name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    EXPECT_FALSE(find_file(*devfs_, file).has_value()) << file;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link("1st"))));
  rmdir(link("1stn").c_str());
  EXPECT_EQ(devfs_->add_node(second), 0);  // and the number is still free
  EXPECT_EQ(fs::read_symlink(link("1stn")).string(), "../../devices/mvntest@1:stn");
  devfs_->remove_node(second);
  plat::node_destroy(second);
}

// ----- calls -----

TEST_F(HostTest, EchoRoundTripThroughLinkAndNode) {
  const int w = mvn_open(link("0stn").c_str(), O_WRONLY);
  ASSERT_GE(w, 0) << strerror(errno);
  const std::string data = "0123456789abcdef";
  EXPECT_EQ(mvn_write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const int r = mvn_open(node("stn").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  char buf[64] = {};
  EXPECT_EQ(mvn_read(r, buf, 10), 10);
  EXPECT_EQ(mvn_read(r, buf + 10, sizeof buf - 10), 6);
  EXPECT_EQ(std::string(buf, 16), data);
  EXPECT_EQ(mvn_read(r, buf, sizeof buf), 0);  // nothing kept: end of data
  struct stat sb;
  ASSERT_EQ(mvn_fstat(r, &sb), 0);
  EXPECT_TRUE(S_ISCHR(sb.st_mode));
  EXPECT_EQ(major(sb.st_rdev), testdrv::kMajor);
  EXPECT_EQ(minor(sb.st_rdev), static_cast<unsigned>(testdrv::kEchoN));
  EXPECT_EQ(mvn_close(w), 0);
  EXPECT_EQ(mvn_close(r), 0);
  EXPECT_EQ(mvn_read(r, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// Small transfers go with the request, larger ones through the data
// window: a bad buffer to read into is EFAULT either way, before anything
// is asked of the driver, so the data stays for the next read.
TEST_F(HostTest, ReadIntoABadBufferIsEfaultAndTheFileStaysUsable) {
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (const size_t size : {size_t{4}, size_t{8192}}) {
    SCOPED_TRACE(size);
    const std::vector<char> kept(size, 'k');
    ASSERT_EQ(mvn_write(fd, kept.data(), size), static_cast<ssize_t>(size));
    EXPECT_EQ(mvn_read(fd, reinterpret_cast<void*>(16), size), -1);
    EXPECT_EQ(errno, EFAULT);
    std::vector<char> buf(size + 8);
    EXPECT_EQ(mvn_read(fd, buf.data(), buf.size()), static_cast<ssize_t>(size));
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), buf.begin()));
  }
  // A write from a bad buffer through the window: nothing reaches the
  // driver and the file stays usable.
  EXPECT_EQ(mvn_write(fd, reinterpret_cast<void*>(16), 8192), -1);
  EXPECT_EQ(errno, EFAULT);
  ASSERT_EQ(mvn_write(fd, "kept", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(mvn_read(fd, buf, sizeof buf), 4);
  mvn_close(fd);
}

TEST_F(HostTest, OpenRefusals) {
  struct Case {
    std::string path;
    int err;
  } const cases[] = {
      {root_ + "/devices/mvntest@0:none", ENOENT},  // no such file
      {root_ + "/var", ENXIO},                      // a file, not a special file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mvn_open(c.path.c_str(), O_RDONLY), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  const int fd = mvn_open(node("rec").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mvn_write(fd, "x", 1), -1);  // the record node neither reads nor writes
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(mvn_ioctl(fd, 0x1234ul, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  mvn_close(fd);
}

TEST_F(HostTest, WhichPathsAreSpecial) {
  const std::string plain = root_ + "/var/plain";
  fclose(fopen(plain.c_str(), "w"));
  struct Case {
    std::string path;
    int special;
  } const cases[] = {
      {node("stn"), 1},
      {link("0stn"), 1},
      {root_ + "/dev/rmt/../rmt/0st", 1},
      {plain, 0},
      {root_ + "/dev/rmt/9st", 0},  // no such link
      {"/etc/hostname", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mvn_is_special(c.path.c_str()), c.special) << c.path;
  EXPECT_EQ(mvn_is_special(nullptr), 0);
}

TEST_F(HostTest, TransferLongerThanAFrameIsRefusedBeforeItIsSent) {
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<char> big(mvnproto::kMaxTransfer + 1);
  EXPECT_EQ(mvn_write(fd, big.data(), big.size()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mvn_write(fd, big.data(), 3), 3);  // the connection is intact
  struct stat sb;
  EXPECT_EQ(mvn_fstat(-1, &sb), -1);
  EXPECT_EQ(errno, EBADF);
  mvn_close(fd);
}

// Transfers larger than the socket buffers, up to the largest a frame
// carries, arrive whole and in order: the host works on its buffers in
// place and takes each frame in one receive.
TEST_F(HostTest, LargeTransfersArriveWholeInBothDirections) {
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (const size_t size : {size_t{(5u << 20) + 7}, size_t{mvnproto::kMaxTransfer}, size_t{1},
                            size_t{4096}, size_t{mvnproto::kWindowSize},
                            size_t{mvnproto::kWindowSize + 1}}) {
    SCOPED_TRACE(size);
    std::vector<char> out(size), in(size + 16, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + (i >> 12));
    ASSERT_EQ(mvn_write(fd, out.data(), size), static_cast<ssize_t>(size));
    ASSERT_EQ(mvn_read(fd, in.data(), in.size()), static_cast<ssize_t>(size));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
  }
  mvn_close(fd);
}

TEST_F(HostTest, PointerRecordInProcessAndBadAddresses) {
  const int fd = mvn_open(node("rec").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char text[] = "abcdef";
  testdrv::Record64 rec{reinterpret_cast<uintptr_t>(text), 6};
  EXPECT_EQ(mvn_ioctl(fd, testdrv::kRecordIoctl, &rec), 6);
  EXPECT_STREQ(text, "fedcba");

  testdrv::Record64 bad_data{16, 4};
  testdrv::Record64 too_long{reinterpret_cast<uintptr_t>(text), testdrv::kMaxRecordBytes + 1};
  struct Case {
    const char* what;
    void* arg;
    int err;
  } const cases[] = {
      {"record at an unmapped address", reinterpret_cast<void*>(8), EFAULT},
      {"record pointing to an unmapped address", &bad_data, EFAULT},
      {"record longer than the driver takes", &too_long, EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mvn_ioctl(fd, testdrv::kRecordIoctl, c.arg), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  // The open file still works after the refusals.
  EXPECT_EQ(mvn_ioctl(fd, testdrv::kRecordIoctl, &rec), 6);
  EXPECT_STREQ(text, "abcdef");
  mvn_close(fd);
}

// Programs of both data models exchange records in their own layouts, on
// open files of their own and on one this program opened and they were
// started with (which they take over; the records of this program are
// still read in its own layout after theirs).
TEST_F(HostTest, ThirtyTwoAndSixtyFourBitProgramsExchangeRecords) {
  const int fd = mvn_open(node("rec").c_str(), O_RDWR);  // (inherited by the programs)
  ASSERT_GE(fd, 0);
  const auto record = [&] {
    char text[] = "abc";
    testdrv::Record64 r{reinterpret_cast<uintptr_t>(text), 3};
    return mvn_ioctl(fd, testdrv::kRecordIoctl, &r) == 3 ? std::string(text) : "error";
  };
  struct Case {
    const char* what;
    std::string program;
  } const cases[] = {{"LP64", RECORD_CLIENT64}, {"ILP32", RECORD_CLIENT32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.program.empty()) GTEST_SKIP() << "no 32-bit compiler: the ILP32 program was not built";
    int status = 0;
    EXPECT_EQ(run({c.program, node("rec"), "Mirvane"}, &status), "7 enavriM\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run({c.program, "fd:" + std::to_string(fd), "Mirvane"}, &status), "7 enavriM\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record(), "cba");
    EXPECT_EQ(run({c.program, node("rec"), "Mirvane", "bad"}, &status),
              "error " + std::to_string(EFAULT) + "\n");
    // Data through the window and, larger than it, through the socket.
    EXPECT_EQ(run({c.program, node("st"), "Mirvane", "echo"}, &status),
              "echo Mirvane " + std::to_string(3u << 20) + "\n");
    EXPECT_EQ(status, 0);
  }
  mvn_close(fd);
}

TEST_F(HostTest, UnprivilegedCallerIsRefusedByNodeAndByDriver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  struct Case {
    const char* what;
    bool privileged;
    int open_alias;  // errno of opening the owner-only node (0: opens)
    int priv_ioctl;  // errno of the privileged command
  } const cases[] = {
      {"root", true, 0, 0},
      {"nobody", false, EACCES, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string alias = node("alias"), priv = node("priv");
    const int status = in_child([&] {
      if (!c.privileged && (setgid(gid) != 0 || setuid(uid) != 0)) return 90;
      const int a = mvn_open(alias.c_str(), O_RDONLY);
      const int open_err = a < 0 ? errno : 0;
      if (a >= 0) mvn_close(a);
      const int p = mvn_open(priv.c_str(), O_RDWR);
      if (p < 0) return 91;
      const int ioctl_err = mvn_ioctl(p, testdrv::kPrivIoctl, nullptr) < 0 ? errno : 0;
      mvn_close(p);
      return (open_err == c.open_alias ? 0 : 1) | (ioctl_err == c.priv_ioctl ? 0 : 2);
    });
    EXPECT_EQ(status, 0);
  }
}

TEST_F(HostTest, ClientKilledMidCallEndsTheWaitAndFreesTheNode) {
  const std::string wait = node("wait");
  pid_t child = 0;
  in_child(
      [&] {
        const int fd = mvn_open(wait.c_str(), O_RDWR);
        if (fd < 0) return 1;
        mvn_ioctl(fd, testdrv::kWaitIoctl, nullptr);
        return 2;
      },
      &child, false);
  testdrv::await_waits_begun(1);
  // The node is exclusive while the child holds it.
  EXPECT_EQ(mvn_open(wait.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  testdrv::await_closes(testdrv::kWait, 1);
  EXPECT_EQ(testdrv::last_wait_result(), EINTR);
  const int fd = mvn_open(wait.c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << strerror(errno);
  mvn_close(fd);
}

void on_signal(int) {}

// Signals the thread of a call once the call is in the driver; then the
// same call on the same open file waits again and ends normally.
TEST_F(HostTest, SignalInterruptsTheCallWithEintr) {
  struct sigaction sa{};
  sa.sa_handler = on_signal;  // no SA_RESTART
  struct sigaction old{};
  sigaction(SIGUSR1, &sa, &old);
  const std::string echo = node("st");
  const auto feed_echo = [&] {
    const int w = mvn_open(echo.c_str(), O_WRONLY);
    mvn_write(w, "x", 1);
    mvn_close(w);
  };
  struct Case {
    const char* what;
    const char* node;
    std::function<int(int fd)> call;
    std::function<void(int n)> await_in_driver;
    std::function<void()> end_normally;
    int normal_result;
  } const cases[] = {
      {"interruptible wait", "wait",
       [](int fd) { return mvn_ioctl(fd, testdrv::kWaitIoctl, nullptr); },
       testdrv::await_waits_begun, testdrv::release_waits, 0},
      {"poll without a time limit", "st", [](int fd) { return mvn_poll(fd, POLLIN, -1); },
       testdrv::await_polls, feed_echo, POLLIN},
      {"poll with a time limit", "st", [](int fd) { return mvn_poll(fd, POLLIN, 3'600'000); },
       testdrv::await_polls, feed_echo, POLLIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testdrv::reset();
    const int fd = mvn_open(node(c.node).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::atomic<int> result{0}, err{0};
    std::thread t([&] {
      result = c.call(fd);
      err = errno;
    });
    c.await_in_driver(1);
    pthread_kill(t.native_handle(), SIGUSR1);
    t.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINTR);

    std::thread again([&] { result = c.call(fd); });
    c.await_in_driver(2);
    c.end_normally();
    again.join();
    EXPECT_EQ(result, c.normal_result);
    mvn_close(fd);
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(HostTest, PollReportsAndWaitsForData) {
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mvn_poll(fd, POLLIN | POLLOUT, 0), POLLOUT);
  EXPECT_EQ(mvn_poll(fd, POLLIN, 0), 0);
  std::atomic<int> got{-1};
  std::thread t([&] { got = mvn_poll(fd, POLLIN, -1); });
  const int w = mvn_open(node("st").c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  EXPECT_EQ(mvn_write(w, "z", 1), 1);
  t.join();
  EXPECT_EQ(got & POLLIN, POLLIN);
  EXPECT_EQ(mvn_poll(fd, POLLIN, 1000), POLLIN);
  mvn_close(w);
  mvn_close(fd);
}

TEST_F(HostTest, PollTimeLimitPassesOnTheClock) {
  plat::ScopedVirtualClock clock;
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int64_t before = clock->now_ns();
  EXPECT_EQ(mvn_poll(fd, POLLIN, 1000), 0);
  EXPECT_GE(clock->now_ns() - before, 1'000'000'000);
  mvn_close(fd);
}

TEST_F(HostTest, ManyConcurrentClients) {
  constexpr int kThreads = 32, kCalls = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const std::string rec = node("rec");
  // Every client holds its file open before any closes: only then is
  // there one last close, whatever order the threads run in.
  std::barrier all_open(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const int fd = mvn_open(rec.c_str(), O_RDWR);
      all_open.arrive_and_wait();
      if (fd < 0) {
        ++failures;
        return;
      }
      for (int k = 0; k < kCalls; ++k) {
        std::string text = "t" + std::to_string(i) + "-" + std::to_string(k);
        const std::string want(text.rbegin(), text.rend());
        testdrv::Record64 r{reinterpret_cast<uintptr_t>(text.data()), text.size()};
        if (mvn_ioctl(fd, testdrv::kRecordIoctl, &r) != static_cast<int>(text.size()) ||
            text != want)
          ++failures;
      }
      if (mvn_close(fd) != 0) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testdrv::opens(testdrv::kRecord), kThreads);
  EXPECT_EQ(testdrv::closes(testdrv::kRecord), 1);  // once, on the last close
}

// ----- open and close rules -----

TEST_F(HostTest, CloseEntryRunsOnceOnTheLastClose) {
  int fds[3];
  for (int& fd : fds) ASSERT_GE(fd = mvn_open(node("st").c_str(), O_RDWR), 0);
  EXPECT_EQ(testdrv::opens(testdrv::kEcho), 3);  // the open entry on every open
  mvn_close(fds[0]);
  mvn_close(fds[1]);
  EXPECT_EQ(testdrv::closes(testdrv::kEcho), 0);
  mvn_close(fds[2]);
  EXPECT_EQ(testdrv::closes(testdrv::kEcho), 1);
}

TEST_F(HostTest, RewrittenDeviceNumberIsKeptForTheOpenFile) {
  const dev_t echo_n = makedevice(testdrv::kMajor, testdrv::kEchoN);
  const int fd = mvn_open(node("alias").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(server_->open_files(echo_n), 1);
  EXPECT_EQ(mvn_write(fd, "q", 1), 1);  // served as the echo node
  struct stat sb;
  ASSERT_EQ(mvn_fstat(fd, &sb), 0);
  EXPECT_EQ(minor(sb.st_rdev), static_cast<unsigned>(testdrv::kEchoN));
  const int other = mvn_open(node("stn").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  mvn_close(fd);
  EXPECT_EQ(testdrv::closes(testdrv::kEchoN), 0);
  mvn_close(other);
  EXPECT_EQ(testdrv::closes(testdrv::kEchoN), 1);
  EXPECT_EQ(testdrv::closes(testdrv::kAlias), 0);
}

TEST_F(HostTest, DupSharesOneOpenFile) {
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int copy = dup(fd);
  ASSERT_EQ(mvn_note_dup(fd, copy), 0);
  EXPECT_EQ(mvn_close(fd), 0);
  EXPECT_EQ(testdrv::closes(testdrv::kEcho), 0);
  EXPECT_EQ(mvn_write(copy, "d", 1), 1);
  EXPECT_EQ(mvn_close(copy), 0);
  EXPECT_EQ(testdrv::closes(testdrv::kEcho), 1);
  EXPECT_EQ(testdrv::opens(testdrv::kEcho), 1);
}

TEST_F(HostTest, ForkSharesOneOpenFile) {
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(in_child([&] { return mvn_close(fd) == 0 ? 0 : 1; }), 0);
  // The child's close left the parent's open file open.
  EXPECT_EQ(mvn_write(fd, "f", 1), 1);
  char c = 0;
  EXPECT_EQ(mvn_read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'f');
  EXPECT_EQ(testdrv::closes(testdrv::kEcho), 0);
  EXPECT_EQ(mvn_close(fd), 0);
  testdrv::await_closes(testdrv::kEcho, 1);
  EXPECT_EQ(testdrv::opens(testdrv::kEcho), 1);
}

// ----- the wire -----

TEST_F(HostTest, MalformedFramesEndTheConnection) {
  struct Case {
    const char* what;
    mvnproto::FrameHeader h;
  } const cases[] = {
      {"frame longer than the maximum", {static_cast<uint32_t>(mvnproto::Type::Write),
                                         mvnproto::kMaxPayload + 1}},
      {"unknown type", {999, 0}},
      {"host-to-client type", {static_cast<uint32_t>(mvnproto::Type::Reply), 0}},
      {"memory answer nobody asked for", {static_cast<uint32_t>(mvnproto::Type::MemAck), 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, server_->socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(s, &c.h, sizeof c.h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof c.h));
    const char zero[8] = {};
    if (c.h.length == 8) send(s, zero, sizeof zero, MSG_NOSIGNAL);
    // The host hung up: the end of the stream, or a reset when it closed
    // with the frame's bytes still unread.
    char b;
    const ssize_t got = recv(s, &b, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
    close(s);
  }
}

// A client of its own making: the host maps a window only when it is a
// sealed memory file of the size stated, and never reads or writes outside
// it whatever place a request names.
class WindowWireTest : public HostTest {
 protected:
  // A memory file of `size` bytes, sealed against shrinking when `sealed`.
  static int memory_file(size_t size, bool sealed) {
    const int m = memfd_create("window-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m < 0 || ftruncate(m, static_cast<off_t>(size)) != 0) return -1;
    if (sealed && fcntl(m, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return -1;
    return m;
  }
  // Opens the echo node over a raw connection, offering `memfd` as a
  // window of `stated` bytes; returns the open's reply value.
  int64_t open_with(int memfd, uint32_t stated) {
    s_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, server_->socket_path().c_str(), sizeof addr.sun_path - 1);
    if (connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const int node_fd = open(node("st").c_str(), O_PATH | O_CLOEXEC);
    const mvnproto::OpenReq req{O_RDWR, mvnproto::kModelLp64, stated, 0};
    const int fds[] = {node_fd, memfd};
    const bool sent = mvnproto::send_frame(s_, mvnproto::Type::Open, &req, sizeof req, nullptr, 0, fds);
    close(node_fd);
    if (!sent) return -1;
    const mvnproto::Reply r = reply();
    return r.rc == 0 ? r.value : -1;
  }
  mvnproto::Reply call(mvnproto::Type t, uint64_t offset, uint64_t len) {
    const mvnproto::WindowReq req{offset, len};
    if (!mvnproto::send_frame(s_, t, &req, sizeof req)) return {EPIPE, 0, 0};
    return reply();
  }
  mvnproto::Reply reply() {
    struct {
      mvnproto::FrameHeader h;
      mvnproto::Reply r;
    } f{};
    if (recv(s_, &f, sizeof f, MSG_WAITALL) != static_cast<ssize_t>(sizeof f) ||
        f.h.length != sizeof f.r)
      return {EPIPE, 0, 0};
    return f.r;
  }
  void TearDown() override {
    if (s_ >= 0) close(s_);
    HostTest::TearDown();
  }
  int s_ = -1;
};

TEST_F(WindowWireTest, OnlyASealedFileOfTheStatedSizeBecomesTheWindow) {
  constexpr size_t kSize = 64 << 10;
  struct Case {
    const char* what;
    bool sealed;
    uint32_t stated;
    int64_t value;
  } const cases[] = {
      {"sealed, size as stated", true, kSize, kSize},
      {"not sealed: it could shrink under the mapping", false, kSize, 0},
      {"stated larger than the file", true, kSize * 2, 0},
      {"stated larger than a transfer", true, mvnproto::kMaxTransfer + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int m = memory_file(c.stated > kSize * 2 ? c.stated : kSize, c.sealed);
    ASSERT_GE(m, 0);
    EXPECT_EQ(open_with(m, c.stated), c.value);
    close(m);
    // Without a window a window request is refused; the connection stays.
    if (c.value == 0) {
      EXPECT_EQ(call(mvnproto::Type::WindowWrite, 0, 1).rc, EINVAL);
    }
    close(s_);
    s_ = -1;
  }
}

TEST_F(WindowWireTest, PlacesOutsideTheWindowAreRefused) {
  constexpr size_t kSize = 64 << 10;
  const int m = memory_file(kSize, true);
  ASSERT_GE(m, 0);
  ASSERT_EQ(open_with(m, kSize), static_cast<int64_t>(kSize));
  struct Case {
    const char* what;
    uint64_t offset, len;
  } const bad[] = {
      {"beyond the end", kSize - 3, 4},
      {"offset past the end", kSize + 1, 0},
      {"length wrapping around", 16, ~uint64_t{0} - 8},
      {"offset wrapping around", ~uint64_t{0} - 2, 8},
  };
  for (const mvnproto::Type t : {mvnproto::Type::WindowWrite, mvnproto::Type::WindowRead})
    for (const Case& c : bad) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(call(t, c.offset, c.len).rc, EINVAL);
    }
  // Inside it the data moves both ways, at any place.
  char* w = static_cast<char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0));
  ASSERT_NE(w, MAP_FAILED);
  std::memcpy(w + kSize - 5, "tail!", 5);
  const mvnproto::Reply wr = call(mvnproto::Type::WindowWrite, kSize - 5, 5);
  EXPECT_EQ(wr.rc, 0);
  EXPECT_EQ(wr.value, 5);
  const mvnproto::Reply rd = call(mvnproto::Type::WindowRead, 100, 64);
  EXPECT_EQ(rd.rc, 0);
  EXPECT_EQ(rd.value, 5);
  EXPECT_EQ(std::string(w + 100, 5), "tail!");
  munmap(w, kSize);
  close(m);
}

TEST_F(HostTest, UnmodifiedProgramsThroughThePreloadShim) {
  if (!fs::exists(PRELOAD_LIB)) GTEST_SKIP() << "the preload shim was not built";
  const std::vector<std::string> env = {std::string("LD_PRELOAD=") + PRELOAD_LIB};
  int status = 0;
  struct Case {
    const char* what;
    std::string path;
    std::string dir;
  } const cases[] = {
      {"through the link", link("0stn"), ""},
      {"by a relative path", "0stn", root_ + "/dev/rmt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run({"dd", "if=/dev/zero", "of=" + c.path, "bs=1k", "count=4", "status=none"}, &status, env,
        c.dir);
    EXPECT_EQ(status, 0);
    const std::string out = run({"cat", c.path}, &status, env, c.dir);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string(4096, '\0'));
  }
  // A plain file beside them stays libc's.
  const std::string plain = root_ + "/plain.txt";
  run({"dd", "if=/dev/zero", "of=" + plain, "bs=100", "count=1", "status=none"}, &status, env);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fs::file_size(plain), 100u);
  EXPECT_EQ(testdrv::opens(testdrv::kEchoN), 4);
  EXPECT_EQ(testdrv::closes(testdrv::kEchoN), 4);
}

// The shim program (shim_prog.cc) of each data model, under the shim of
// its model.
struct ShimModel {
  const char* what;
  std::string program, shim;
};
const ShimModel kShimModels[] = {{"LP64", SHIM_PROG, PRELOAD_LIB},
                                 {"ILP32", SHIM_PROG32, PRELOAD_LIB32}};

// A program under the shim uses a special file as it would a device:
// each check of the shim program prints "ok", and what the driver saw is
// what the program asked for.
TEST_F(HostTest, ProgramsUnderTheShimUseSpecialFilesAsDevices) {
  if (!fs::exists(PRELOAD_LIB)) GTEST_SKIP() << "the preload shim was not built";
  struct Case {
    const char* check;
    std::function<void()> then;  // what the driver saw
  } const cases[] = {
      {"wait", [] {}},
      {"fcntl",
       [] {
         EXPECT_EQ(testdrv::last_write_mode() & (FNONBLOCK | FAPPEND), FNONBLOCK)
             << "the driver sees the flags F_SETFL set";
         EXPECT_EQ(testdrv::opens(testdrv::kEcho), 1) << "F_DUPFD made no new open";
       }},
      {"seek", [] {}},
      {"vector", [] { EXPECT_EQ(testdrv::writes(), 2) << "one write entry per writev"; }},
      {"exclusive", [] { EXPECT_EQ(testdrv::opens(testdrv::kEcho), 2); }},
      {"stdio", [] {}},
      {"reopen",
       [] {
         // Six opens of the node, each closed once: by freopen, fclose
         // or, for the stream left open, the program's end.
         EXPECT_EQ(testdrv::opens(testdrv::kEcho), 6);
         if (testdrv::opens(testdrv::kEcho) == 6) testdrv::await_closes(testdrv::kEcho, 6);
       }},
      {"pass", [] { EXPECT_EQ(testdrv::opens(testdrv::kEcho), 1) << "one open file, passed on"; }},
  };
  for (const ShimModel& m : kShimModels) {
    SCOPED_TRACE(m.what);
    if (m.program.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit shim was not built";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.check);
      testdrv::reset();
      int status = 0;
      EXPECT_EQ(run({m.program, c.check, link("0st")}, &status, {"LD_PRELOAD=" + m.shim}), "ok\n");
      EXPECT_EQ(status, 0);
      c.then();
    }
  }
}

// Every stat form names the character special file of the node, by its
// path and by the open descriptor (the connection's socket), in the
// records of each data model; a plain file's record is the kernel's.
TEST_F(HostTest, EveryStatFormReportsTheCharacterSpecialFile) {
  if (!fs::exists(PRELOAD_LIB)) GTEST_SKIP() << "the preload shim was not built";
  const std::string want = "chr " + std::to_string(testdrv::kMajor) + " 0\nplain same\n";
  for (const ShimModel& m : kShimModels) {
    SCOPED_TRACE(m.what);
    if (m.program.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit shim was not built";
    int status = 0;
    EXPECT_EQ(run({m.program, "stat", link("0st")}, &status, {"LD_PRELOAD=" + m.shim}), want);
    EXPECT_EQ(status, 0);
  }
}

// A program started with a special file (a shell redirection, a
// descriptor the shell holds) takes the open file over: one open file,
// whose close comes once, after the last holder, and before the next open
// of the node can run.
TEST_F(HostTest, ShellRedirectionsHandTheOpenFileToThePrograms) {
  if (!fs::exists(PRELOAD_LIB)) GTEST_SKIP() << "the preload shim was not built";
  const std::vector<std::string> env = {std::string("LD_PRELOAD=") + PRELOAD_LIB};
  int status = 0;
  run({"sh", "-c", "printf abc > " + link("0st")}, &status, env);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run({"sh", "-c", "cat < " + link("0st")}, &status, env), "abc");
  EXPECT_EQ(status, 0);
  // Programs that write and read their standard streams with stdio.
  run({"sh", "-c", "/usr/bin/printf 'line\\n' > " + link("0st")}, &status, env);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run({"sh", "-c", "sed s/l/L/ < " + link("0st")}, &status, env), "Line\n");
  EXPECT_EQ(status, 0);
  // Larger reads go through the window of the program that took it over.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  const int fd = mvn_open(link("0st").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mvn_write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(mvn_close(fd), 0);
  EXPECT_TRUE(run({"sh", "-c", "cat < " + link("0st")}, &status, env) == big);
  // The shell's descriptor and the one its program inherits are one open
  // file, in each program one (two descriptors of it in cat).
  const std::string shared = "exec 3<>" + link("0st") + "; printf x >&3; cat <&3 3<&3";
  EXPECT_EQ(run({"sh", "-c", shared}, &status, env), "x");
  EXPECT_EQ(testdrv::opens(testdrv::kEcho), 7);
  testdrv::await_closes(testdrv::kEcho, 7);
  // The exclusive node is free again as soon as the program holding it
  // has ended (its descriptor closed by its exit, not by a close call),
  // every time.
  for (int i = 0; i < 20; ++i) {
    run({"sh", "-c", "exec /bin/true < " + node("wait")}, &status, env);
    ASSERT_EQ(status, 0);
    const int w = mvn_open(node("wait").c_str(), O_RDWR);
    ASSERT_GE(w, 0) << "round " << i << ": " << strerror(errno);
    ASSERT_EQ(mvn_close(w), 0);
  }
  EXPECT_EQ(testdrv::closes(testdrv::kWait), 40);
}

// A write that moved bytes before it failed returns their count; its
// errno comes with the next write, which reaches no driver; the write
// after that is the driver's again.
TEST_F(HostTest, WriteThatMovedBytesReturnsTheCountAndTheErrnoComesNext) {
  struct Case {
    const char* what;
    size_t limit, size;
  } const cases[] = {{"through the socket", 10, 16}, {"through the window", 5000, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testdrv::reset();
    testdrv::set_echo_limit(c.limit);
    const int fd = mvn_open(node("st").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> data(c.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(mvn_write(fd, data.data(), data.size()), static_cast<ssize_t>(c.limit));
    errno = 0;
    EXPECT_EQ(mvn_write(fd, data.data(), 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(testdrv::writes(), 1) << "the errno came from the failed write";
    EXPECT_EQ(mvn_write(fd, data.data(), 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(testdrv::writes(), 2);
    std::vector<char> in(c.size);
    ASSERT_EQ(mvn_read(fd, in.data(), in.size()), static_cast<ssize_t>(c.limit));
    in.resize(c.limit);
    data.resize(c.limit);
    EXPECT_EQ(in, data);
    EXPECT_EQ(mvn_write(fd, data.data(), 3), 3) << "room again";
    mvn_close(fd);
  }
}

// A poll of a special file with other descriptors waits for them too.
TEST_F(HostTest, PollOfASpecialFileWaitsForTheOtherDescriptors) {
  const int fd = mvn_open(node("st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pollfd set[2] = {{fd, POLLIN, 0}, {p[0], POLLIN, 0}};
  std::atomic<int> rc{-2};
  std::thread t([&] { rc = mvnclient::poll_set(set, 2, nullptr, nullptr); });
  testdrv::await_polls(1);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  t.join();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(set[0].revents, 0);
  EXPECT_EQ(set[1].revents, POLLIN);
  close(p[0]);
  close(p[1]);
  mvn_close(fd);
}

// A node whose driver can neither report nor wake is ready for reading
// and writing, as a device without a poll routine; what it cannot give
// waits for the time limit.
TEST_F(HostTest, PollOfANodeTheDriverCannotWakeIsReadyForData) {
  plat::ScopedVirtualClock clock;
  const int fd = mvn_open(node("rec").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mvn_poll(fd, POLLIN | POLLOUT, -1), POLLIN | POLLOUT);
  EXPECT_EQ(mvn_poll(fd, POLLPRI, 0), 0);
  const int64_t before = clock->now_ns();
  EXPECT_EQ(mvn_poll(fd, POLLPRI, 1000), 0);
  EXPECT_GE(clock->now_ns() - before, 1'000'000'000);
  mvn_close(fd);
}

}  // namespace
