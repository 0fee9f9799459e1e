// The daemon node through mirvaned, with a program playing the monitor
// daemon in each data model: a drive dump fetched byte for byte, a drive's
// key request answered, and the unload's POLLHUP when the host stops.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "src/abi/control_ioctl.h"
#include "src/abi/scsi_ioctl.h"
#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

constexpr const char* kDaemonNode = "/pseudo@0/Mirvane@16382";
constexpr const char* kControlNode = "/pseudo@0/Mirvane@16383";
constexpr const char* kFirstDrive = "/pci@0/isp@0/Mirvane@0";

struct Model {
  const char* bits;
  const char* prog;
};
const Model kModels[] = {{"64", DAEMON_PROG64}, {"32", DAEMON_PROG32}};
void PrintTo(const Model& m, std::ostream* os) { *os << m.bits; }

class DaemonNodeTest : public MirvanedTest, public ::testing::WithParamInterface<Model> {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    if (std::string(GetParam().prog).empty()) GTEST_SKIP() << "no 32-bit compiler: not built";
  }
  void TearDown() override {
    if (daemon_ > 0) wait_daemon();
    MirvanedTest::TearDown();
  }

  // The daemon program with its arguments after the node, running.
  void launch_daemon(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {GetParam().prog, args.at(0), special(kDaemonNode, "kovdaemon")};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    host::SpawnOptions o;
    o.env = {"MIRVANE_ROOT=" + root_.string()};
    o.out = o.err = daemon_out();
    daemon_ = host::spawn(argv, o);
    ASSERT_GT(daemon_, 0);
  }
  std::string daemon_out() const { return (root_ / "daemon.out").string(); }
  bool daemon_says(const std::string& text) {
    return eventually([&] { return read_file(daemon_out()).find(text) != std::string::npos; });
  }
  int wait_daemon() {
    const int status = host::wait_exit(daemon_);
    daemon_ = -1;
    return status;
  }

  pid_t daemon_ = -1;
};

TEST_P(DaemonNodeTest, StoppingTheHostGivesThePollingDaemonPollhup) {
  ASSERT_TRUE(start()) << error_;
  launch_daemon({"hup"});
  ASSERT_TRUE(daemon_says("polling\n")) << read_file(daemon_out());
  EXPECT_EQ(stop(), 0) << read_file(err_path());
  EXPECT_EQ(wait_daemon(), 0) << read_file(daemon_out());
  EXPECT_EQ(read_file(daemon_out()), "polling\nhup 10\n") << "POLLHUP, not an error";
}

// A forced dump of the first drive (the emulated drive's 200000 bytes),
// announced in the sense of the next REQUEST SENSE, is posted and fetched
// by the daemon into its file, byte for byte.
TEST_P(DaemonNodeTest, AForcedDumpIsFetchedByteForByte) {
  ASSERT_TRUE(start()) << error_;
  setenv("MIRVANE_ROOT", root_.c_str(), 1);
  // The utility's first open of the control node switches detection on.
  const int ctl = mvn_open(special(kControlNode, "kovcontrol").c_str(), O_RDONLY);
  ASSERT_GE(ctl, 0) << std::strerror(errno);
  ASSERT_EQ(mvn_close(ctl), 0);
  const std::string file = (root_ / "dump.bin").string();
  launch_daemon({"dump", file});
  ASSERT_TRUE(daemon_says("enabled\n")) << read_file(daemon_out());

  const int fd = mvn_open(special(kFirstDrive, "stn").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(mvn_ioctl(fd, IOC_FORCE_DUMP, 0), 0) << std::strerror(errno);
  request_sense_t rs{};
  EXPECT_EQ(mvn_ioctl(fd, IOC_REQUEST_SENSE, &rs), 0) << std::strerror(errno);
  EXPECT_EQ(wait_daemon(), 0) << read_file(daemon_out());
  EXPECT_EQ(mvn_close(fd), 0);
  EXPECT_EQ(read_file(daemon_out()), "enabled\ndump 0 200000 1013000501 0\n");
  const std::string got = read_file(file);
  std::string want(200000, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 31 + 7);
  EXPECT_TRUE(got == want) << "the dump, byte for byte (" << got.size() << " bytes)";
  EXPECT_EQ(stop(), 0);
}

// A drive whose keys come through the host asks for one on its first
// WRITE; the daemon's answer decides the write.
TEST_P(DaemonNodeTest, AKeyRequestIsAnsweredOnTheDaemonNode) {
  write_file(hardware_,
             "state_dir = \"var/opt/Mirvane/library\"\n"
             "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n"
             "caps = { \"dma-max\" = 1048576, \"auto-rqsense\" = 1 }\n"
             "[[drive]]\nproduct = \"KVX7720-TD6\"\nserial = \"1013000602\"\n"
             "encryption = true\nkey_manager = \"host\"\ncartridge = \"VOL002\"\n"
             "faults = [ \"op=0x0a sense=6/ef/10\" ]\n"
             "paths = [ { adapter = \"isp0\", target = 4, lun = 0 } ]\n");
  // The write mode as the drive has it: only the fault asks for the key.
  const fs::path conf = root_ / "kernel/drv/Mirvane.conf";
  write_file(conf, read_file(conf) + "target=4 lun=0 sys_encryption_write=2;\n");
  const struct {
    uint32_t action;
    ssize_t written;
    int error;  // when it fails
  } cases[] = {{KEY_ACTION_RETRY, 8192, 0}, {KEY_ACTION_FAIL, -1, EACCES}};
  const std::string data(8192, 'k');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(start()) << error_;
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    launch_daemon({"key", std::to_string(c.action)});
    ASSERT_TRUE(daemon_says("polling\n")) << read_file(daemon_out());
    const int fd = mvn_open(special(kFirstDrive, "stn").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const ssize_t n = mvn_write(fd, data.data(), data.size());
    EXPECT_EQ(n, c.written);
    if (n < 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(mvn_close(fd), 0);
    EXPECT_EQ(wait_daemon(), 0);
    EXPECT_EQ(read_file(daemon_out()), "polling\nanswered 0 0 0\n");
    EXPECT_EQ(stop(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, DaemonNodeTest, ::testing::ValuesIn(kModels),
                         [](const auto& i) { return std::string(i.param.bits); });

}  // namespace
}  // namespace hosttest
