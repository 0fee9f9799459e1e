// A caller's buffer is checked, and held present, before its command goes
// to the drive, through mirvaned and the client library on an emulated
// drive: a bad buffer is EFAULT with the tape where it was and nothing
// written, whether the transfer goes through the data window or the
// socket, and the descriptor stays as usable as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "host/protocol.h"
#include "tests/host/host_fixture.h"

namespace {

using namespace hosttest;

// Bad buffers of a caller: none mapped, one the caller may only read (a
// read into it is bad), one whose last page is not mapped at all.
class BadBuffers {
 public:
  explicit BadBuffers(size_t size) : size_(size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    span_ = (size + page - 1) / page * page + page;
    read_only_ = static_cast<char*>(mmap(nullptr, span_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    tail_ = static_cast<char*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The buffer ends in the page after the mapped part.
    mprotect(tail_ + span_ - page, page, PROT_NONE);
    tail_start_ = tail_ + span_ - page - (size - 1);
  }
  ~BadBuffers() {
    munmap(read_only_, span_);
    munmap(tail_, span_);
  }
  BadBuffers(const BadBuffers&) = delete;
  BadBuffers& operator=(const BadBuffers&) = delete;
  struct Bad {
    const char* what;
    void* buf;
    bool readable;  // only a read into it is bad
  };
  std::vector<Bad> all() const {
    return {{"unmapped", reinterpret_cast<void*>(uintptr_t{16}), false},
            {"read-only", read_only_, true},
            {"its last byte unmapped", tail_start_, false}};
  }
  size_t size() const { return size_; }

 private:
  size_t size_, span_;
  char* read_only_;
  char* tail_;
  char* tail_start_;
};

class BuffersTest : public MirvanedTest {
 protected:
  void SetUp() override {
    MirvanedTest::SetUp();
    write_file(root_ / "kernel/drv/Mirvane.conf", "block_size=0;\n");
    write_file(hardware_,
               "[[adapter]]\ndriver = \"isp\"\ninstance = 0\n"
               "caps = { \"dma-max\" = 16777216 }\n"
               "[[drive]]\nproduct = \"KVX7720-TD5\"\nserial = \"1013000501\"\n"
               "cartridge = \"VOL001\"\nstorage = \"memory\"\n"
               "paths = [ { adapter = \"isp0\", target = 3, lun = 0 } ]\n");
    ASSERT_TRUE(start()) << error_;
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    tape_ = special("/pci@0/isp@0/Mirvane@0", "st");  // rewinds at close
  }

  // A record of `size` bytes of `fill`.
  static std::string record(size_t size, char fill) { return std::string(size, fill); }

  std::string tape_;
};

// Sizes the socket carries (small and above the window) and the window.
const size_t kSizes[] = {100, 64 << 10, 2 << 20};

TEST_F(BuffersTest, AReadIntoABadBufferLeavesTheTapeWhereItWas) {
  const int w = mvn_open(tape_.c_str(), O_WRONLY);
  ASSERT_GE(w, 0) << strerror(errno);
  for (size_t size : kSizes)
    for (char fill : {'a', 'b', 'c'}) {
      const std::string r = record(size, fill);
      ASSERT_EQ(mvn_write(w, r.data(), r.size()), ssize_t(size));
    }
  ASSERT_EQ(mvn_close(w), 0);

  const int fd = mvn_open(tape_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    BadBuffers bad(size);
    std::vector<char> good(size);
    // Each bad buffer is refused; the record it named is still the next.
    char fill = 'a';
    for (const BadBuffers::Bad& b : bad.all()) {
      SCOPED_TRACE(b.what);
      EXPECT_EQ(mvn_read(fd, b.buf, size), -1);
      EXPECT_EQ(errno, EFAULT);
      if (fill > 'c') continue;
      ASSERT_EQ(mvn_read(fd, good.data(), size), ssize_t(size));
      EXPECT_EQ(std::string(good.data(), size), record(size, fill));
      ++fill;
    }
  }
  struct stat sb{};
  EXPECT_EQ(mvn_fstat(fd, &sb), 0);
  EXPECT_EQ(mvn_close(fd), 0);
}

TEST_F(BuffersTest, AWriteFromABadBufferWritesNothingAndTheFileStaysUsable) {
  const int w = mvn_open(tape_.c_str(), O_WRONLY);
  ASSERT_GE(w, 0) << strerror(errno);
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    BadBuffers bad(size);
    for (const BadBuffers::Bad& b : bad.all()) {
      if (b.readable) continue;
      SCOPED_TRACE(b.what);
      EXPECT_EQ(mvn_write(w, b.buf, size), -1);
      EXPECT_EQ(errno, EFAULT);
      struct stat sb{};
      EXPECT_EQ(mvn_fstat(w, &sb), 0) << strerror(errno);
    }
    const std::string r = record(size, 'w');
    ASSERT_EQ(mvn_write(w, r.data(), r.size()), ssize_t(size)) << strerror(errno);
  }
  ASSERT_EQ(mvn_close(w), 0);

  // Only the good records are on the tape, then the filemark.
  const int fd = mvn_open(tape_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(4 << 20);
  for (size_t size : kSizes) {
    ASSERT_EQ(mvn_read(fd, buf.data(), buf.size()), ssize_t(size));
    EXPECT_EQ(std::string(buf.data(), size), record(size, 'w'));
  }
  EXPECT_EQ(mvn_read(fd, buf.data(), buf.size()), 0);
  EXPECT_EQ(mvn_close(fd), 0);
}

}  // namespace
