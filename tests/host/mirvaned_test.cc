// mirvaned, the program, on a temporary root with the shipped demo: the
// nodes it offers the driver, the special files of what attached and their
// links, every device class of the demo used through its nodes, a stop by
// SIGTERM that leaves nothing behind, and bad files refused with their file
// and line before anything is made.  Also the changer and gateway sections
// of the description.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/mirvane_client.h"
#include "host/node_tree.h"
#include "host/spawn.h"
#include "tests/host/host_fixture.h"
#include "platform/ddi/ddi.h"
#include "platform/scsa/scsa.h"
#include "tools/labkit/temp_dir.h"

namespace {

using namespace hosttest;

// The nodes of the demo, in the order the host offers them to the driver.
const char* const kDemoNodes[] = {
    "/pci@0/isp@0/Mirvane@0",  // first drive, first path
    "/pci@0/isp@0/Mirvane@1",  // second drive
    "/pci@0/isp@0/Mirvane@2",  // changer
    "/pci@0/qus@0/Mirvane@3",  // first drive, second path
    "/pci@0/qus@0/Mirvane@4",  // gateway
    "/pci@0/qus@0/Mirvane@5",  // drive with the changer function
    "/pseudo@0/Mirvane@16383",
    "/pseudo@0/Mirvane@16382",
};

TEST_F(MirvanedTest, OffersEveryNodeMakesFilesOfAttachedOnesAndLeavesNothingOnSigterm) {
  ASSERT_TRUE(start()) << error_;
  const std::string log = console();
  const fs::path socket = root_ / "var/run/mirvaned.sock";
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  const bool plain = log.find("plain files stand in") != std::string::npos;
  for (const char* node : kDemoNodes) {
    SCOPED_TRACE(node);
    const bool attached = log.find(std::string(node) + " attached") != std::string::npos;
    const bool refused = log.find(std::string(node) + ": probe refused") != std::string::npos ||
                         log.find(std::string(node) + ": attach refused") != std::string::npos;
    EXPECT_NE(attached, refused) << log;
    // ls -lL: every special file of an attached node is a character device
    // of the driver's major number (or the plain stand-in).
    int files = 0;
    for (const std::string& f : files_below(root_ / "devices")) {
      if (f.find(std::string(node) + ":") == std::string::npos) continue;
      ++files;
      ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
      if (plain) {
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
      } else {
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << f;
        EXPECT_EQ(major(st.st_rdev), 259u) << f;
      }
    }
    EXPECT_EQ(files > 0, attached);
  }

  // The driver's own console messages of probe and attach reach the log.
  if (log.find("/pci@0/isp@0/Mirvane@2 attached") != std::string::npos) {
    EXPECT_NE(log.find("Found Medium Changer KVX7722-TL"), std::string::npos) << log;
  }

  EXPECT_EQ(stop(), 0) << read_file(err_path()) << console();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(files_below(root_ / "devices"), std::vector<std::string>{});
  EXPECT_EQ(files_below(root_ / "dev"), std::vector<std::string>{});
  EXPECT_NE(console().find("mirvaned: stopping"), std::string::npos);
}

// The dev/rmt links: the device number followed by the minor name, one
// number for all the links of a device, so that a program finds the tape
// nodes as dev/rmt/*st and the changers as dev/rmt/*smc.
TEST_F(MirvanedTest, RmtLinksAreTheDeviceNumberFollowedByTheMinorName) {
  ASSERT_TRUE(start()) << error_;
  std::map<std::string, std::string> number_of;  // node path -> its number
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "dev/rmt")) {
    const std::string name = e.path().filename().string();
    const std::string target = fs::read_symlink(e.path()).string();
    SCOPED_TRACE(name + " -> " + target);
    ASSERT_NE(target.rfind(':'), std::string::npos);
    const std::string node = target.substr(0, target.rfind(':'));
    const std::string minor = target.substr(target.rfind(':') + 1);
    ASSERT_GT(name.size(), minor.size());
    EXPECT_EQ(name.substr(name.size() - minor.size()), minor);
    const std::string number = name.substr(0, name.size() - minor.size());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    if (!number_of.count(node)) number_of[node] = number;
    EXPECT_EQ(number_of[node], number) << "one number per device";
    names.insert(name);
  }
  for (const char* n : {"0st", "0stb", "0stn", "0stbn", "0stc", "0stcb", "0stcn", "0stcbn"})
    EXPECT_TRUE(names.count(n)) << n;
  const std::string changer = number_of["../../devices/pci@0/isp@0/Mirvane@2"];
  const std::string both = number_of["../../devices/pci@0/qus@0/Mirvane@5"];
  EXPECT_TRUE(names.count(changer + "smc"));
  EXPECT_TRUE(names.count(both + "st") && names.count(both + "smc")) << "tape and changer nodes";
  EXPECT_EQ(stop(), 0);
}

// Every device class of the demo through its nodes, as programs use them:
// the encrypting drive in each write-mode setting, in fixed-block mode
// (data written and read back; writing encrypted it asks the host's key
// manager for its key, and without a daemon to carry the request the write
// is refused), the drive with the changer function
// (its tape node and its changer node), the library and the gateway (opens
// by their rules; neither moves data).
TEST_F(MirvanedTest, EveryDeviceClassOfTheDemoThroughItsNodes) {
  const std::string conf = read_file(bin_dir() / "demo" / "Mirvane.conf");
  const std::string data(8192, 'k');
  std::string back(data.size(), '\0');
  for (const int sew : {0, 1, 2}) {
    SCOPED_TRACE("sys_encryption_write " + std::to_string(sew));
    write_file(root_ / "kernel/drv/Mirvane.conf",
               conf + "target=4 lun=0 block_size=1024 sys_encryption_write=" + std::to_string(sew) +
                   ";\n");
    ASSERT_TRUE(start()) << error_;
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    const std::string enc = special("/pci@0/isp@0/Mirvane@1", "st");
    int fd = mvn_open(enc.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (sew == 1) {
      errno = 0;
      EXPECT_EQ(mvn_write(fd, data.data(), data.size()), -1);
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(mvn_close(fd), 0);
      EXPECT_EQ(stop(), 0);
      continue;
    }
    EXPECT_EQ(mvn_write(fd, data.data(), data.size()), ssize_t(data.size())) << std::strerror(errno);
    EXPECT_EQ(mvn_close(fd), 0);
    fd = mvn_open(enc.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(mvn_read(fd, back.data(), back.size()), ssize_t(back.size())) << std::strerror(errno);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mvn_close(fd), 0);
    if (sew == 2) {
      EXPECT_EQ(stop(), 0);
      continue;
    }

    // The drive with the changer function: a tape node, then its changer node.
    const std::string both = special("/pci@0/qus@0/Mirvane@5", "st");
    fd = mvn_open(both.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(mvn_write(fd, data.data(), data.size()), ssize_t(data.size())) << std::strerror(errno);
    EXPECT_EQ(mvn_close(fd), 0);
    fd = mvn_open(both.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno) << ": the tape node opens again after its close";
    EXPECT_EQ(mvn_read(fd, back.data(), back.size()), ssize_t(back.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(mvn_close(fd), 0);

    // Changer nodes (the drive's and the library's) and the gateway node:
    // read-only opens, one at a time, no data.
    const struct {
      std::string path;
      const char* what;
    } nodes[] = {
        {special("/pci@0/qus@0/Mirvane@5", "smc"), "the drive's changer node"},
        {special("/pci@0/isp@0/Mirvane@2", "smc"), "the library"},
        {special("/pci@0/qus@0/Mirvane@4", "kovsdg"), "the gateway"},
    };
    for (const auto& n : nodes) {
      SCOPED_TRACE(n.what);
      errno = 0;
      EXPECT_EQ(mvn_open(n.path.c_str(), O_RDWR), -1);
      EXPECT_EQ(errno, EINVAL);
      fd = mvn_open(n.path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      errno = 0;
      EXPECT_EQ(mvn_open(n.path.c_str(), O_RDONLY), -1);
      EXPECT_EQ(errno, EBUSY);
      char byte;
      errno = 0;
      EXPECT_EQ(mvn_read(fd, &byte, 1), -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(mvn_close(fd), 0);
    }
    EXPECT_EQ(stop(), 0);
  }
}

TEST_F(MirvanedTest, KstatModePrintsTheListingAndUnloads) {
  EXPECT_EQ(run({"--kstat"}), 0) << read_file(err_path());
  EXPECT_FALSE(fs::exists(root_ / "var/run/mirvaned.sock"));
  EXPECT_EQ(files_below(root_ / "devices"), std::vector<std::string>{});
  // A tape path that attached has its error kstat, with the identity of
  // the description, in the listing.
  if (console().find("/pci@0/isp@0/Mirvane@1 attached") != std::string::npos) {
    EXPECT_NE(read_file(out_path()).find("Mirvaneerr:1:Mirvane1,err:Serial No\t1013000602"),
              std::string::npos)
        << read_file(out_path());
  }
}

// A permission table of the host's own: each special file takes the mode
// of the first line naming its minor-node name.
TEST_F(MirvanedTest, SpecialFilesTakeTheModesOfThePermissionTable) {
  write_file(root_ / "minor_perm", "# name mode uid gid\nst 0640 0 0\nkovcontrol 0600 0 0\n* 0644 0 0\n");
  ASSERT_TRUE(start({"--minor-perm", (root_ / "minor_perm").string()})) << error_;
  for (const std::string& f : files_below(root_ / "devices")) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    const std::string name = f.substr(f.rfind(':') + 1);
    const mode_t want = name == "st" ? 0640 : name == "kovcontrol" ? 0600 : 0644;
    EXPECT_EQ(st.st_mode & 07777, want);
  }
  EXPECT_EQ(stop(), 0);
}

struct BadFile {
  const char* name;
  const char* file;  // relative to the root
  std::string text;
  const char* where;  // expected "FILE:LINE: " or "FILE: " ending
  const char* flag = nullptr;  // the option naming the file, when it has one
  bool directory = false;      // the file is a directory
  const char* plain = nullptr;  // a plain file made under the root first
};

// A description's adapter (lines 1-3) and a drive on it (lines 4-6), then
// `more` from line 7.
std::string drive_with(const std::string& more) {
  return "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"KVX7720-TD5\"\n"
         "paths = [ { adapter = \"isp0\", target = 3 } ]\n" +
         more;
}

// `n` drives of one path each, the path of drive i at line 6 + 3 i.
std::string drives(int n) {
  std::string text = "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n";
  for (int i = 0; i < n; ++i)
    text += "[[drive]]\nproduct = \"KVX7720-TD5\"\npaths = [ { adapter = \"isp0\", target = " +
            std::to_string(i) + " } ]\n";
  return text;
}

const BadFile kBadFiles[] = {
    {"DriveKey", "library.toml", "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"KVX7720-TD5\"\ncolour = 1\n",
     "library.toml:6: "},
    {"ChangerKey", "library.toml",
     "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n\n[[changer]]\nproduct = \"KVX7722-TL\"\nslots = -1\n",
     "library.toml:7: "},
    {"ConfSyntax", "kernel/drv/Mirvane.conf", "block_size=0;\nbuffering=;\n", "Mirvane.conf:2: "},
    {"ConfStringList", "kernel/drv/Mirvane.conf", "# devices\n\ntarget=3 lun=0 reserve_key=\"a\",\"b\";\n",
     "Mirvane.conf:3: "},
    {"TunableValue", "etc/system", "* tunables\nset Mirvane:KOV_post_sim=zz\n", "system:2: "},
    {"TunableName", "etc/system", "set Mirvane:KOV_post_sim=2\nset Mirvane:KOV_no_such_tunable=1\n",
     "system:2: "},
    {"PermissionMode", "minor_perm", "st 0640 0 0\n\nsmc 0999 0 0\n", "minor_perm:3: ", "--minor-perm"},
    {"PermissionWords", "minor_perm", "# table\nst 0640 0\n", "minor_perm:2: ", "--minor-perm"},
    // Files that cannot be read are errors, never empty files.
    {"DescriptionIsADirectory", "library.toml", "", "library.toml: Is a directory", nullptr, true},
    {"ConfIsADirectory", "kernel/drv/Mirvane.conf", "", "Mirvane.conf: Is a directory", nullptr, true},
    {"TunablesAreADirectory", "etc/system", "", "system: Is a directory", nullptr, true},
    {"PermissionsAreADirectory", "minor_perm", "", "minor_perm: Is a directory", "--minor-perm", true},
    // What the library would find only as it is built.
    {"StateDirEmpty", "library.toml", "state_dir = \"\"\n" + drive_with(""), "library.toml:1: "},
    {"StateDirIsAFile", "library.toml", "state_dir = \"cartridges\"\n" + drive_with(""),
     "library.toml:1: ", nullptr, false, "cartridges"},
    {"StateDirUnderAFile", "library.toml", "# where\nstate_dir = \"cartridges/lib\"\n" + drive_with(""),
     "library.toml:2: ", nullptr, false, "cartridges"},
    {"ChangerOfNoDrive", "library.toml",
     drive_with("serial = \"D1\"\n[[changer]]\nproduct = \"KVX7722-TL\"\ndrives = [ \"D1\",\n  \"D2\" ]\n"
                "paths = [ { adapter = \"isp0\", target = 5 } ]\n"),
     "library.toml:11: "},
    {"CartridgeNameTooLong", "library.toml", drive_with("cartridge = \"" + std::string(5000, 'V') + "\"\n"),
     "library.toml:7: "},
    {"CartridgeInTwoDrives", "library.toml",
     drive_with("cartridge = \"VOL1\"\n[[drive]]\nproduct = \"KVX7720-TD5\"\ncartridge = \"VOL1\"\n"
                "paths = [ { adapter = \"isp0\", target = 4 } ]\n"),
     "library.toml:10: "},
    {"MinBlockAboveMaxBlock", "library.toml", drive_with("max_block = 512\nmin_block = 1024\n"),
     "library.toml:8: "},
    {"BlockSizeBelowMinBlock", "library.toml", drive_with("min_block = 1024\nblock_size = 512\n"),
     "library.toml:8: "},
    {"DuplicateSerial", "library.toml",
     drive_with("serial = \"S1\"\n[[drive]]\nproduct = \"KVX7720-TD5\"\nserial = \"S1\"\n"
                "paths = [ { adapter = \"isp0\", target = 4 } ]\n"),
     "library.toml:10: "},
    {"UnknownCapability", "library.toml",
     "[[adapter]]\ndriver = \"isp\"\ninstance = 0\ncaps = { \"dma-maximum\" = 65536 }\n", "library.toml:4: "},
    {"CapabilityOutOfRange", "library.toml",
     "[[adapter]]\ndriver = \"isp\"\ninstance = 0\ncaps = { \"auto-rqsense\" = 2 }\n", "library.toml:4: "},
    {"CapabilityBeyondAnInteger", "library.toml",
     "[[adapter]]\ndriver = \"isp\"\ninstance = 0\ncaps = { \"dma-max\" = 4294967297 }\n", "library.toml:4: "},
    // More device addresses than the driver has units: the 1025th path.
    {"MoreDevicesThanTheDriverAttaches", "library.toml", drives(1025), "library.toml:3078: "},
};

class MirvanedBadFileTest : public MirvanedTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(MirvanedBadFileTest, NamesFileAndLineExitsTwoAndMakesNothing) {
  const BadFile& c = GetParam();
  if (c.plain != nullptr) write_file(root_ / c.plain, "");
  if (c.directory) {
    fs::remove(root_ / c.file);
    fs::create_directories(root_ / c.file);
  } else {
    write_file(root_ / c.file, c.text);
  }
  std::vector<std::string> extra;
  if (c.flag != nullptr) extra = {c.flag, (root_ / c.file).string()};
  EXPECT_EQ(run(extra), 2);
  const std::string err = read_file(err_path());
  EXPECT_NE(err.find(c.where), std::string::npos) << err;
  EXPECT_EQ(err.rfind("mirvaned: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(root_ / "var")) << "made before the files were checked";
  EXPECT_FALSE(fs::exists(root_ / "devices"));
}

INSTANTIATE_TEST_SUITE_P(Files, MirvanedBadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A line of the tunables for a module the host does not have sets nothing:
// a warning names it, and the host starts.
TEST_F(MirvanedTest, ATunableOfNoModuleIsAWarningNamingItsLine) {
  write_file(root_ / "etc/system", "* tunables\nset Mirvane:KOV_post_sim=2\nset ufs:ufs_WRITES=0\n");
  EXPECT_EQ(run({"--kstat"}), 0) << read_file(err_path());
  const std::string warning = "system:3: no module \"ufs\"";
  EXPECT_NE(read_file(err_path()).find("mirvaned: warning: " + (root_ / "etc").string() + "/" + warning),
            std::string::npos)
      << read_file(err_path());
  EXPECT_NE(console().find(warning), std::string::npos) << console();
}

// A description of `n` drives with their cartridges in memory, on four
// adapters.
std::string memory_drives(int n) {
  std::string text;
  for (int a = 0; a < 4; ++a)
    text += "[[adapter]]\ndriver = \"isp\"\ninstance = " + std::to_string(a) + "\n";
  for (int i = 0; i < n; ++i)
    text += "[[drive]]\nproduct = \"KVX7720-TD5\"\nserial = \"S" + std::to_string(i) +
            "\"\ncartridge = \"V" + std::to_string(i) + "\"\nstorage = \"memory\"\npaths = [ { adapter = \"isp" +
            std::to_string(i % 4) + "\", target = " + std::to_string(i / 4) + " } ]\n";
  return text;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One root, one host: a second host on a root that is served exits 3 with
// the first one's pid and touches nothing, even when the cartridges are
// in memory and nothing else would hold it off.
TEST_F(MirvanedTest, ASecondHostOnTheRootExitsThreeAndTouchesNothing) {
  write_file(hardware_, memory_drives(2));
  ASSERT_TRUE(start()) << error_;
  const fs::path socket = root_ / "var/run/mirvaned.sock";
  struct stat before{};
  ASSERT_EQ(stat(socket.c_str(), &before), 0);
  const pid_t second = launch({}, ".second");
  ASSERT_GT(second, 0);
  int status = -1;
  const bool ended = eventually([&] {
    int raw = 0;
    if (waitpid(second, &raw, WNOHANG) != second) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    return true;
  });
  if (!ended) {
    kill(second, SIGKILL);
    host::wait_exit(second);
  }
  ASSERT_TRUE(ended) << "the second host serves too";
  EXPECT_EQ(status, 3);
  const std::string err = read_file(err_path() + ".second");
  EXPECT_NE(err.find("another host (pid " + std::to_string(host_->pid()) + ") serves this root"),
            std::string::npos)
      << err;
  struct stat after{};
  ASSERT_EQ(stat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was taken over";
  EXPECT_EQ(stop(), 0);
}

// The console log of a host as a pipe of one page that the test reads: the
// host cannot write past what the test took in and that page, so it stays
// where it is in its start-up, however the machine's load lets each side
// run, until the test reads on.
class ConsolePipe {
 public:
  explicit ConsolePipe(const fs::path& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && fcntl(fd_, F_SETPIPE_SZ, 4096) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ConsolePipe() {
    if (fd_ >= 0) close(fd_);
    if (host_ >= 0) close(host_);
  }
  ConsolePipe(const ConsolePipe&) = delete;
  ConsolePipe& operator=(const ConsolePipe&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The host that writes it: its end also ends a read.
  bool watch(pid_t host) {
    host_ = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
    return host_ >= 0;
  }
  // Reads a little at a time until `what` is in the text, or to the end
  // (`what` empty): false when the host closed the log first.
  bool read_until(const std::string& what) {
    for (;;) {
      if (!what.empty() && text_.find(what) != std::string::npos) return true;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 && opened_) return false;  // the host closed it
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      // Nothing yet (or no writer yet): wait for data, the end, or the
      // host's exit.
      pollfd p[2] = {{fd_, POLLIN, 0}, {host_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
        opened_ = true;
      } else if ((p[1].revents & POLLIN) != 0) {
        return false;  // the host exited without writing (more)
      }
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string path_;
  int fd_ = -1;
  int host_ = -1;
  bool opened_ = false;  // the host has opened its end
  std::string text_;
};

// SIGTERM during a long start-up stops the host promptly, with nothing
// left of what it made.  The host writes its console log into a pipe of
// one page: when the first node has attached the test stops reading, and
// the host cannot get far past that point before it has the signal.
TEST_F(MirvanedTest, SigtermDuringStartUpStopsPromptlyAndLeavesNothing) {
  constexpr int kDrives = 200;
  write_file(hardware_, memory_drives(kDrives));
  ConsolePipe console_log(root_ / "console.pipe");
  ASSERT_TRUE(console_log.ok()) << strerror(errno);
  const pid_t pid = launch({"--console-log", console_log.path()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(console_log.watch(pid)) << strerror(errno);
  const bool attaching = console_log.read_until(" attached");
  kill(pid, SIGTERM);
  console_log.read_until("");
  EXPECT_EQ(host::wait_exit(pid), 0) << read_file(err_path());
  ASSERT_TRUE(attaching) << console_log.text();
  const std::string& log = console_log.text();
  EXPECT_LT(count_of(log, " attached"), size_t{kDrives}) << "it went on attaching";
  EXPECT_NE(log.find("mirvaned: stopping"), std::string::npos);
  EXPECT_EQ(files_below(root_ / "devices"), std::vector<std::string>{});
  EXPECT_EQ(files_below(root_ / "dev"), std::vector<std::string>{});
}

// A stop while a command is held for a fault's timeout (the minutes of its
// packet time) ends the command at once: the program's write fails and the
// host stops.
TEST_F(MirvanedTest, StopEndsACommandHeldForItsTimeout) {
  write_file(hardware_,
             "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n"
             "[[drive]]\nproduct = \"KVX7720-TD5\"\nserial = \"1013000501\"\ncartridge = \"VOL001\"\n"
             "storage = \"memory\"\nfaults = [ \"op=0x0a timeout\" ]\n"
             "paths = [ { adapter = \"isp0\", target = 3, lun = 0 } ]\n");
  // The write entry's trace line (class 46 at level 3) on the console.
  write_file(root_ / "kernel/drv/Mirvane.conf",
             "name=\"Mirvane\" parent=\"pseudo\" instance=16383;\n"
             "name=\"Mirvane\" parent=\"pseudo\" instance=16382;\n"
             "trclist=0x2e03;\n");
  write_file(root_ / "etc/system", "set Mirvane:KOV_output=1\nset Mirvane:KOV_trace=1\n");
  ASSERT_TRUE(start()) << error_;
  setenv("MIRVANE_ROOT", root_.c_str(), 1);
  const std::string node = special("/pci@0/isp@0/Mirvane@0", "stn");
  std::atomic<bool> done{false};
  ssize_t written = 0;
  std::thread writer([&] {
    const int fd = mvn_open(node.c_str(), O_WRONLY);
    if (fd >= 0) {
      const std::vector<char> block(512, 'x');
      written = mvn_write(fd, block.data(), block.size());
      (void)mvn_close(fd);
    } else {
      written = -2;
    }
    done = true;
  });
  // The write has entered the driver (or the client gave up first).
  while (!done && console().find("KOV_write: ") == std::string::npos) std::this_thread::yield();
  EXPECT_EQ(stop(), 0) << read_file(err_path());
  writer.join();
  EXPECT_EQ(written, -1) << "the write failed, it did not wait out its timeout";
}

// The special files of a host that was killed are found and removed by the
// next host on that root.
TEST_F(MirvanedTest, TheNextHostRemovesTheFilesOfAHostThatWasKilled) {
  const std::string demo = hardware_;
  hardware_ = (root_ / "many.toml").string();
  write_file(hardware_, memory_drives(200));
  const pid_t pid = launch();
  ASSERT_GT(pid, 0);
  const bool attaching = eventually([&] { return count_of(console(), " attached") >= 8; });
  kill(pid, SIGKILL);
  host::wait_exit(pid);
  ASSERT_TRUE(attaching);
  ASSERT_FALSE(files_below(root_ / "devices").empty());

  hardware_ = demo;
  ASSERT_TRUE(start()) << error_;
  EXPECT_NE(console().find("special files and links a host that did not stop left"), std::string::npos)
      << console();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(files_below(root_ / "devices"), std::vector<std::string>{});
  EXPECT_EQ(files_below(root_ / "dev"), std::vector<std::string>{});
}

// The description's changers and gateways, read beside the drives with the
// line numbers of the whole file.
TEST(LibraryDescription, ChangersAndGatewaysWithTheirPathsAndLines) {
  const std::string text = read_file(bin_dir() / "demo/library.toml");
  host::HardwareDesc desc;
  std::string error;
  ASSERT_TRUE(host::parse_hardware(text, "demo.toml", &desc, &error)) << error;
  ASSERT_EQ(desc.drives.size(), 3u);
  EXPECT_TRUE(desc.drives[2].id.changer);
  ASSERT_EQ(desc.changers.size(), 1u);
  ASSERT_EQ(desc.gateways.size(), 1u);
  EXPECT_EQ(desc.changers[0].drive_serials, (std::vector<std::string>{"1013000501", "1013000602"}));
  ASSERT_EQ(desc.gateways[0].luns.size(), 1u);
  EXPECT_EQ(desc.gateways[0].luns[0].lun, 1);
  EXPECT_EQ(desc.gateways[0].id.product, "SAN Gateway");
  EXPECT_EQ(desc.gateways[0].id.vendor, "KOV");

  struct Case {
    const char* text;
    const char* where;
  };
  const char kAdapter[] = "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n";
  const Case cases[] = {
      // A drive after a changer keeps its own line.
      {"[[changer]]\nproduct = \"KVX7722-TL\"\npaths = [ { adapter = \"isp0\", target = 5 } ]\n"
       "[[drive]]\nproduct = \"KVX7720-TD5\"\npaths = [ { adapter = \"isp9\", target = 3 } ]\n",
       "x.toml:9:"},
      {"[[gateway]]\nproduct = \"SAN Gateway\"\n", "x.toml:4:"},  // no path
      {"[[gateway]]\nproduct = \"SAN Gateway\"\nluns = [ { lun = 1 } ]\npaths = [ { adapter = "
       "\"isp0\", target = 6 } ]\n",
       "x.toml:6:"},
      // A gateway's fault rules are read as a drive's.
      {"[[gateway]]\nproduct = \"SAN Gateway\"\npaths = [ { adapter = \"isp0\", target = 6 } ]\n"
       "faults = [ \"op=0 refuse\", \"op=0 bogus\" ]\n",
       "x.toml:7: fault: unknown word 'bogus'"},
      {"[[drive]]\nproduct = \"KVX7720-TD5\"\npaths = [ { adapter = \"isp0\", target = 3 } ]\n"
       "[[changer]]\nproduct = \"KVX7722-TL\"\npaths = [ { adapter = \"isp0\", target = 3 } ]\n",
       "x.toml:9:"},  // the drive's address
      // A section whose name only begins like a changer's is no changer.
      {"[[changers]]\nproduct = \"KVX7722-TL\"\n", "x.toml:4:"},
      {"[[changer]]\nproduct = \"KVX7722-TL\"\nserial = \"123456789012345678901234567890123\"\n"
       "paths = [ { adapter = \"isp0\", target = 5 } ]\n",
       "x.toml:6:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host::HardwareDesc out;
    EXPECT_FALSE(host::parse_hardware(std::string(kAdapter) + c.text, "x.toml", &out, &error));
    EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
  }
}

// The tree of the demo: adapter nodes under /pci@0 with one node per
// device address (its properties and SCSI device record), the pseudo
// instances under /pseudo@0.
TEST(NodeTree, DemoNodesCarryAddressPropertiesAndDeviceRecords) {
  const fs::path demo = bin_dir() / "demo";
  host::HardwareDesc desc;
  host::DriverConf conf;
  std::string error;
  ASSERT_TRUE(host::load_hardware((demo / "library.toml").string(), &desc, &error)) << error;
  ASSERT_TRUE(host::load_driver_conf((demo / "Mirvane.conf").string(), &conf, &error)) << error;
  const labkit::TempDir tmp("mirvaned-tree");
  ASSERT_EQ(tmp.error(), "");
  const std::string& tmpl = tmp.path();
  {
    emul::Library lib;
    ASSERT_TRUE(host::build_library(desc, tmpl, &lib, &error)) << error;
    host::NodeTree tree;
    tree.build(desc, lib, conf, "Mirvane");
    struct Expect {
      const char* path;
      const char* adapter;  // nullptr: a pseudo node
      int target, lun, hot_unplug;
    };
    const Expect expect[] = {
        {"/pci@0/isp@0/Mirvane@0", "isp", 3, 0, 1}, {"/pci@0/isp@0/Mirvane@1", "isp", 4, 0, 0},
        {"/pci@0/isp@0/Mirvane@2", "isp", 5, 0, 0}, {"/pci@0/qus@0/Mirvane@3", "qus", 3, 0, 1},
        {"/pci@0/qus@0/Mirvane@4", "qus", 6, 0, 0}, {"/pci@0/qus@0/Mirvane@5", "qus", 7, 0, 0},
        {"/pseudo@0/Mirvane@16383", nullptr, -1, -1, -1},
        {"/pseudo@0/Mirvane@16382", nullptr, -1, -1, -1},
    };
    ASSERT_EQ(tree.nodes().size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
      const Expect& e = expect[i];
      host::NodeTree::Node& n = tree.nodes()[i];
      SCOPED_TRACE(e.path);
      char path[MAXPATHLEN];
      EXPECT_STREQ(ddi_pathname(n.dip, path), e.path);
      EXPECT_EQ(n.path, e.path);
      EXPECT_STREQ(ddi_driver_name(n.dip), "Mirvane");
      auto prop = [&](const char* name) {
        return ddi_prop_get_int(DDI_DEV_T_ANY, n.dip, DDI_PROP_DONTPASS, name, -1);
      };
      EXPECT_EQ(prop("target"), e.target);
      EXPECT_EQ(prop("lun"), e.lun);
      EXPECT_EQ(prop("hot_unplug_support"), e.hot_unplug == 0 ? -1 : e.hot_unplug);
      if (e.adapter == nullptr) {
        EXPECT_STREQ(ddi_get_name(ddi_get_parent(n.dip)), "pseudo");
        EXPECT_EQ(prop("block_size"), -1);  // pseudo units take no properties
        EXPECT_EQ(ddi_get_driver_private(n.dip), nullptr);
        continue;
      }
      EXPECT_EQ(prop("block_size"), 0);  // a global of the configuration
      EXPECT_STREQ(ddi_driver_name(ddi_get_parent(n.dip)), e.adapter);
      auto* sd = static_cast<scsi_device*>(ddi_get_driver_private(n.dip));
      ASSERT_EQ(sd, n.device.get());
      EXPECT_EQ(sd->sd_dev, n.dip);
      EXPECT_EQ(sd->sd_address.a_target, e.target);
      EXPECT_EQ(sd->sd_address.a_lun, e.lun);
      ASSERT_NE(sd->sd_address.a_hba_tran, nullptr);
      EXPECT_STREQ(sd->sd_address.a_hba_tran->tran_driver_name(), e.adapter);
    }
  }
}

}  // namespace
