// Opens decided as the kernel decides them, through mirvaned and real
// processes of a test user: the name resolved by the kernel as the caller,
// the special file's own mode, owner and group (as chmod and chown leave
// them) against the caller's user, group and supplementary groups, for
// each class of the mode and each access.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

// The demo's control node and a tape node of its second drive.
constexpr const char* kPseudo = "/pseudo@0/Mirvane@16383";
constexpr const char* kDrive = "/pci@0/isp@0/Mirvane@1";

class AccessTest : public MirvanedTest {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    std::string why;
    if (!account_.make(&why)) GTEST_SKIP() << why;
    fs::permissions(root_, fs::perms(0755));  // other users reach the files
    // The drive writes in the clear: no key is asked of a daemon.
    const fs::path conf = root_ / "kernel/drv/Mirvane.conf";
    write_file(conf, read_file(conf) + "target=4 lun=0 sys_encryption_write=0;\n");
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(start()) << error_;
  }

  // The errno of an open of `path` as `who` through the client library, 0
  // when it opened.
  static int open_as(const Identity& who, const std::string& path, int flags) {
    return run_as(who, [&] {
      const int fd = mvn_open(path.c_str(), flags);
      if (fd < 0) return errno;
      mvn_close(fd);
      return 0;
    });
  }

  Identity user() const { return as_login(account_); }
  Identity user_without_groups() const { return {account_.uid(), account_.gid(), {}, ""}; }
  static Identity root() { return {0, 0, {}, ""}; }
  static Identity other() { return {65534, 65534, {}, ""}; }

  TestAccount account_;
};

// Each class of the mode and each access bit, so a check that takes the
// wrong class, lets one class fall through to the next or tests the wrong
// bit for an access fails a row.
TEST_F(AccessTest, TheFilesOwnModeOwnerAndGroupDecideForEveryClass) {
  enum class Who { Root, User, UserWithoutGroups, Other };
  enum class Owner { Root, User };
  enum class Group { Root, Primary, Member };
  struct Case {
    const char* what;
    Owner owner;
    Group group;
    mode_t mode;
    Who who;
    int flags;
    int err;
  } const cases[] = {
      {"owner reads and writes", Owner::User, Group::Root, 0600, Who::User, O_RDWR, 0},
      {"owner with the read bit only reads", Owner::User, Group::Root, 0400, Who::User, O_RDONLY, 0},
      {"owner with the read bit only may not write", Owner::User, Group::Root, 0400, Who::User, O_RDWR, EACCES},
      {"owner with the write bit only writes", Owner::User, Group::Root, 0200, Who::User, O_WRONLY, 0},
      {"owner with the write bit only may not read", Owner::User, Group::Root, 0200, Who::User, O_RDONLY, EACCES},
      {"owner takes the owner bits, not the group's or other's", Owner::User, Group::Primary, 0066, Who::User, O_RDONLY, EACCES},
      {"primary group reads and writes", Owner::Root, Group::Primary, 0060, Who::User, O_RDWR, 0},
      {"group with the read bit only may not write", Owner::Root, Group::Primary, 0040, Who::User, O_WRONLY, EACCES},
      {"group with the write bit only writes", Owner::Root, Group::Primary, 0020, Who::User, O_WRONLY, 0},
      {"group with the write bit only may not read", Owner::Root, Group::Primary, 0020, Who::User, O_RDONLY, EACCES},
      {"member by the group database", Owner::Root, Group::Member, 0060, Who::User, O_RDWR, 0},
      {"the same user without that group", Owner::Root, Group::Member, 0060, Who::UserWithoutGroups, O_RDWR, EACCES},
      {"group takes the group bits, not other's", Owner::Root, Group::Primary, 0606, Who::User, O_RDONLY, EACCES},
      {"other reads and writes", Owner::Root, Group::Root, 0606, Who::Other, O_RDWR, 0},
      {"other with the read bit only may not write", Owner::Root, Group::Root, 0604, Who::Other, O_WRONLY, EACCES},
      {"other with the write bit only may not read", Owner::Root, Group::Root, 0602, Who::Other, O_RDONLY, EACCES},
      {"other without bits", Owner::Root, Group::Primary, 0660, Who::Other, O_RDONLY, EACCES},
      {"root opens whatever the bits", Owner::User, Group::Primary, 0000, Who::Root, O_RDWR, 0},
  };
  const std::string control = special(kPseudo, "kovcontrol");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uid_t uid = c.owner == Owner::User ? account_.uid() : 0;
    const gid_t gid = c.group == Group::Primary  ? account_.gid()
                      : c.group == Group::Member ? account_.member_gid()
                                                 : 0;
    ASSERT_EQ(chown(control.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(control.c_str(), c.mode), 0);
    const Identity who = c.who == Who::Root                ? root()
                         : c.who == Who::User              ? user()
                         : c.who == Who::UserWithoutGroups ? user_without_groups()
                                                           : other();
    EXPECT_EQ(open_as(who, control, c.flags), c.err);
  }
}

// chmod and chown of a special file take effect at the next open, and
// fstat of an open file reports the file as it is now.
TEST_F(AccessTest, ChmodAndChownOfASpecialFileTakeEffect) {
  const std::string tape = special(kDrive, "stn");
  EXPECT_EQ(open_as(other(), tape, O_RDONLY), 0);  // 0666 from the host's table
  ASSERT_EQ(chmod(tape.c_str(), 0600), 0);
  EXPECT_EQ(open_as(other(), tape, O_RDONLY), EACCES);
  EXPECT_EQ(open_as(user(), tape, O_RDONLY), EACCES);
  ASSERT_EQ(chown(tape.c_str(), account_.uid(), account_.gid()), 0);
  EXPECT_EQ(open_as(user(), tape, O_RDONLY), 0);

  const int fd = mvn_open(tape.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(chmod(tape.c_str(), 0640), 0);
  struct stat sb{};
  ASSERT_EQ(mvn_fstat(fd, &sb), 0);
  EXPECT_TRUE(S_ISCHR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(sb.st_uid, account_.uid());
  EXPECT_EQ(sb.st_gid, account_.gid());
  EXPECT_EQ(mvn_close(fd), 0);
}

// The kernel resolves the name as the caller: a node under a directory the
// caller may not search is EACCES, as the kernel gave it, and links are
// followed as open(2) follows them.
TEST_F(AccessTest, TheNameIsResolvedAsTheCaller) {
  const std::string control = special(kPseudo, "kovcontrol");
  ASSERT_EQ(chmod(control.c_str(), 0666), 0);
  EXPECT_EQ(open_as(user(), control, O_RDWR), 0);
  const fs::path dir = root_ / "devices/pseudo@0";
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(open_as(user(), control, O_RDWR), EACCES);
  EXPECT_EQ(open_as(root(), control, O_RDWR), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  struct Case {
    const char* what;
    std::string path;
    int flags;
    int err;
  } const cases[] = {
      {"through its link", (root_ / "dev/kovcontrol").string(), O_RDWR, 0},
      {"a link with O_NOFOLLOW", (root_ / "dev/kovcontrol").string(), O_RDWR | O_NOFOLLOW, ELOOP},
      {"no such file", special(kPseudo, "none"), O_RDWR, ENOENT},
      {"a file that is no special file", hardware_, O_RDONLY, ENXIO},
      {"a special file as a directory", control, O_RDONLY | O_DIRECTORY, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_as(user(), c.path, c.flags), c.err);
  }
}

// A raw client of the socket: the Open request carries the node's
// descriptor, never a name; what the host cannot take is refused and the
// connection ends with the refusal.
class RawOpen {
 public:
  explicit RawOpen(const std::string& socket_path) {
    s_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(s_);
      s_ = -1;
    }
  }
  ~RawOpen() {
    if (s_ >= 0) close(s_);
  }
  RawOpen(const RawOpen&) = delete;
  RawOpen& operator=(const RawOpen&) = delete;

  // Sends an Open of `payload` with `fds`; the reply's rc, or -1 when none came.
  int open(const std::string& payload, std::vector<int> fds) {
    if (s_ < 0 || !mvnproto::send_frame(s_, mvnproto::Type::Open, payload.data(), payload.size(),
                                        nullptr, 0, fds))
      return -1;
    struct {
      mvnproto::FrameHeader h;
      mvnproto::Reply r;
    } f{};
    if (recv(s_, &f, sizeof f, MSG_WAITALL) != static_cast<ssize_t>(sizeof f)) return -1;
    return f.r.rc;
  }

 private:
  int s_ = -1;
};

std::string open_record(int flags) {
  const mvnproto::OpenReq req{static_cast<uint32_t>(flags), mvnproto::kModelLp64, 0, 0};
  return std::string(reinterpret_cast<const char*>(&req), sizeof req);
}

TEST_F(AccessTest, AnOpenRequestCarriesTheNodesDescriptorNeverAName) {
  const std::string socket_path = (root_ / "var/run/mirvaned.sock").string();
  const std::string control = special(kPseudo, "kovcontrol");
  ASSERT_EQ(chmod(control.c_str(), 0666), 0);
  ASSERT_EQ(chmod((root_ / "devices/pseudo@0").c_str(), 0700), 0);
  // Names in the request, as a client that resolves nothing itself would
  // send them: under a directory the caller may not search, and one with
  // an embedded NUL.
  const std::string names[] = {control, control + std::string("\0trailing", 9)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run_as(user(), [&] {
                mvnproto::OpenReq old{O_RDWR, mvnproto::kModelLp64,
                                      static_cast<uint32_t>(name.size()), 0};
                RawOpen raw(socket_path);
                return raw.open(std::string(reinterpret_cast<const char*>(&old), sizeof old) + name, {});
              }),
              EINVAL);
  }
  ASSERT_EQ(chmod((root_ / "devices/pseudo@0").c_str(), 0755), 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    const char* what;
    std::string path;  // opened O_PATH and passed; empty: the pipe, or none
    bool pipe;
    int err;
  } const cases[] = {
      {"the node's descriptor", control, false, 0},
      {"no descriptor", "", false, EBADF},
      {"a plain file's", hardware_, false, ENXIO},
      {"a directory's", (root_ / "devices").string(), false, ENXIO},
      {"a pipe's", "", true, ENXIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_as(user(), [&] {
                std::vector<int> fds;
                if (c.pipe) fds.push_back(pipe_fds[0]);
                if (!c.path.empty()) fds.push_back(::open(c.path.c_str(), O_PATH | O_CLOEXEC));
                RawOpen raw(socket_path);
                return raw.open(open_record(O_RDWR), fds);
              }),
              c.err);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// An unmodified program through the shim, as a member of the node's group
// by the group database, and as the same user without that group.
TEST_F(AccessTest, AProgramThroughTheShimOpensAsAMemberOfTheNodesGroup) {
  if (!fs::exists(PRELOAD_LIB)) GTEST_SKIP() << "the preload shim was not built";
  const std::string tape = special(kDrive, "stn");
  ASSERT_EQ(chown(tape.c_str(), 0, account_.member_gid()), 0);
  ASSERT_EQ(chmod(tape.c_str(), 0660), 0);
  const std::string preload = std::string("LD_PRELOAD=") + PRELOAD_LIB;
  const std::string mvn_root = "MIRVANE_ROOT=" + root_.string();
  const auto dd_as = [&](const Identity& who) {
    return run_as(who, [&] {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string of = "of=" + tape;
      const char* argv[] = {"dd", "if=/dev/zero", of.c_str(), "bs=1k", "count=4", nullptr};
      const char* envp[] = {preload.c_str(), mvn_root.c_str(), "PATH=/usr/bin:/bin", nullptr};
      execve("/bin/dd", const_cast<char**>(argv), const_cast<char**>(envp));
      return 99;
    });
  };
  EXPECT_EQ(dd_as(user()), 0);
  EXPECT_NE(dd_as(user_without_groups()), 0);
}

}  // namespace
