// Partitions and logical block protection through mirvaned: a drive
// formatted into two partitions with a tar archive in each, read back after
// a restart of the host; positions by partition; and a block whose
// protection information went bad on the medium reported, not returned.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "emul/bytes.h"
#include "src/abi/tape_ioctl.h"
#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

constexpr const char* kDrive = "/pci@0/isp@0/Mirvane@0";

class PartitionsTest : public MirvanedTest {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    write_file(hardware_,
               "state_dir = \"var/opt/Mirvane/library\"\n"
               "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n"
               "caps = { \"dma-max\" = 1048576, \"auto-rqsense\" = 1 }\n"
               "[[drive]]\nproduct = \"KVX7720-TD5\"\nserial = \"1013000501\"\n"
               "cartridge = \"VOL001\"\ncapacity_mib = 64\nearly_warning_mib = 2\n"
               "partitions = 1\n"
               "paths = [ { adapter = \"isp0\", target = 3, lun = 0 } ]\n");
  }
  bool up() {
    if (!start()) return false;
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    return true;
  }
  std::string node(const char* minor) const { return special(kDrive, minor); }
  fs::path work() const { return root_ / "work"; }

  // tar under the shim in `dir`: its exit status.
  int tar(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv = {"tar", "--force-local"};
    argv.insert(argv.end(), args.begin(), args.end());
    host::SpawnOptions o;
    o.env = {"LD_PRELOAD=" PRELOAD_LIB, "MIRVANE_ROOT=" + root_.string()};
    o.dir = dir.string();
    o.out = o.err = (root_ / "tar.out").string();
    return host::run(argv, o);
  }
  // One ioctl on a fresh open of the no-rewind node; 0 or the errno.
  template <class T>
  int request(uint32_t code, T& rec, int flags = O_RDWR) {
    const int fd = mvn_open(node("stn").c_str(), flags);
    if (fd < 0) return errno;
    const int rc = mvn_ioctl(fd, code, &rec) == 0 ? 0 : errno;
    mvn_close(fd);
    return rc;
  }
  void make_files(const fs::path& dir, uint32_t seed) {
    std::mt19937 gen(seed);
    for (size_t n : {0u, 511u, 10240u, 300001u}) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(gen());
      write_file(dir / ("f" + std::to_string(n)), s);
    }
  }
};

TEST_F(PartitionsTest, TwoPartitionsEachWithAnArchiveThatOutlivesTheHost) {
  ASSERT_TRUE(up()) << error_;
  create_partition_t cp{};
  cp.partition_type = 2;
  cp.number_of_partitions = 2;
  ASSERT_EQ(request(CREATE_PARTITION, cp), 0);
  query_partition_t q{};
  ASSERT_EQ(request(QUERY_PARTITION, q), 0);
  EXPECT_EQ(q.number_of_partitions, 2);
  make_files(work() / "src/zero", 1);
  make_files(work() / "src/one", 2);
  ASSERT_EQ(tar({"-c", "-f", node("stn"), "zero"}, work() / "src"), 0)
      << read_file(root_ / "tar.out");
  set_active_partition_t ap{1, {}, 0, {}};
  ASSERT_EQ(request(SET_ACTIVE_PARTITION, ap), 0);
  ASSERT_EQ(tar({"-c", "-f", node("stn"), "one"}, work() / "src"), 0)
      << read_file(root_ / "tar.out");
  read_tape_position_t rp{};
  rp.data_format = 6;
  ASSERT_EQ(request(READ_TAPE_POSITION, rp), 0);
  EXPECT_EQ(rp.data[7], 1) << "the second archive ends in partition 1 (the long form's partition)";
  EXPECT_EQ(stop(), 0);

  // Another host: the tape starts at partition 0; each archive reads back.
  ASSERT_TRUE(up()) << error_;
  ASSERT_EQ(request(QUERY_PARTITION, q), 0);
  EXPECT_EQ(q.number_of_partitions, 2) << "kept in the cartridge";
  EXPECT_EQ(q.active_partition, 0);
  fs::create_directories(work() / "out0");
  fs::create_directories(work() / "out1");
  ASSERT_EQ(tar({"-x", "-f", node("stn")}, work() / "out0"), 0) << read_file(root_ / "tar.out");
  ASSERT_EQ(request(SET_ACTIVE_PARTITION, ap), 0);
  ASSERT_EQ(tar({"-x", "-f", node("stn")}, work() / "out1"), 0) << read_file(root_ / "tar.out");
  EXPECT_EQ(host::run({"diff", "-r", (work() / "src/zero").string(), (work() / "out0/zero").string()}), 0);
  EXPECT_EQ(host::run({"diff", "-r", (work() / "src/one").string(), (work() / "out1/one").string()}), 0);
  EXPECT_FALSE(fs::exists(work() / "out0/one")) << "partition 0 holds its own archive only";
  // Locate and read position by partition.
  set_tape_position_t sp{0, {}, 0, {}};
  ASSERT_EQ(request(SET_TAPE_POSITION, sp), 0);
  ASSERT_EQ(request(READ_TAPE_POSITION, rp), 0);
  uint64_t object;
  std::memcpy(&object, rp.data + 8, 8);  // in host order
  EXPECT_EQ(rp.data[7], 1);
  EXPECT_EQ(object, 0u);
  EXPECT_EQ(stop(), 0);
}

// Protected blocks written by a program through the host; the medium then
// goes bad under one of them: the read reports it (EIO) instead of
// returning its bytes, VERIFY too.
TEST_F(PartitionsTest, ABlockWithBadProtectionInformationIsReportedNotReturned) {
  ASSERT_TRUE(up()) << error_;
  logical_block_protection_t lbp{1, 1, 4, 1, 1, 0, {}};
  ASSERT_EQ(request(SET_LOGICAL_BLOCK_PROTECTION, lbp), 0);
  // The setting lasts while the drive runs; blocks of 4096 bytes, each
  // ending in its CRC32C.
  int fd = mvn_open(node("stn").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    std::vector<uint8_t> b(4096);
    for (size_t i = 0; i < 4092; ++i) b[i] = uint8_t(i * seed);
    put_be(std::span(b).subspan(4092, 4), emul::crc32c(std::span(b).first(4092)));
    ASSERT_EQ(mvn_write(fd, b.data(), b.size()), 4096) << std::strerror(errno);
  }
  ASSERT_EQ(mvn_close(fd), 0);
  // A byte of the second block's payload goes bad on the medium.
  const fs::path data = root_ / "var/opt/Mirvane/library/VOL001/data";
  const int dfd = ::open(data.c_str(), O_RDWR);
  ASSERT_GE(dfd, 0);
  uint8_t x = 0;
  ASSERT_EQ(pread(dfd, &x, 1, 4096 + 7), 1);
  x ^= 0x80;
  ASSERT_EQ(pwrite(dfd, &x, 1, 4096 + 7), 1);
  ::close(dfd);

  fd = mvn_open(node("st").c_str(), O_RDONLY);  // its close rewinds
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(mvn_close(fd), 0);
  fd = mvn_open(node("st").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<uint8_t> got(4096);
  EXPECT_EQ(mvn_read(fd, got.data(), got.size()), 4096) << "the first block is sound";
  std::fill(got.begin(), got.end(), 0xEE);
  errno = 0;
  EXPECT_EQ(mvn_read(fd, got.data(), got.size()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(got, std::vector<uint8_t>(4096, 0xEE)) << "none of its bytes";
  ASSERT_EQ(mvn_close(fd), 0);
  verify_tape_data_t v{};
  v.flags = 0x20;
  fd = mvn_open(node("st").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(mvn_ioctl(fd, VERIFY_TAPE_DATA, &v), -1) << "VERIFY finds it";
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(mvn_close(fd), 0);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace hosttest
