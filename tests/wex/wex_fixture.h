// The daemon's parts in the test's process: a temporary installation root
// (MIRVANE_ROOT), the daemon's settings at their defaults with the log in a
// file of the root, the virtual clock, and a scripted daemon node in place
// of the client library, with the scripted drive behind its pass-through.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kovzul/inc/clock.h"
#include "src/abi/control_ioctl.h"
#include "tests/kovzul/fake_drive.h"
#include "tools/labkit/temp_dir.h"
#include "wex/dump.h"
#include "wex/log.h"
#include "wex/loop.h"
#include "wex/node.h"
#include "wex/options.h"
#include "wex/signals.h"

namespace wextest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline constexpr int kNodeFd = 42;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The daemon node: what each poll reports, what the driver posts, and
// every call the daemon makes.
struct FakeNode {
  std::deque<int> polls;          // the events of the next polls (none left: POLLIN)
  std::deque<ControlInfo> infos;  // what the next IOC_CONTROL_INFO posts (none left: nothing)
  int info_errno = 0;             // IOC_CONTROL_INFO fails with this
  std::vector<uint32_t> codes;    // every ioctl, in order
  std::vector<KeyManagerRequest> answers;
  int answer_failures = 0;  // the next IOC_GET_ZUL fail (EINVAL)
  Bytes dump;               // what IOC_GET_DUMP copies out
  int dump_failures = 0;    // the next IOC_GET_DUMP fail (EIO)
  int open_failures = 0;    // the next opens fail (ENOENT)
  std::vector<std::string> opened;
  int closed = 0;
  kovzul_test::FakeDrive drive;

  static FakeNode*& current() {
    static FakeNode* n = nullptr;
    return n;
  }
  static int open(const char* path, int) {
    FakeNode& n = *current();
    if (n.open_failures > 0) {
      --n.open_failures;
      errno = ENOENT;
      return -1;
    }
    n.opened.push_back(path);
    return kNodeFd;
  }
  static int close(int fd) {
    EXPECT_EQ(fd, kNodeFd);
    ++current()->closed;
    return 0;
  }
  static int poll(int fd, short events, int timeout) {
    EXPECT_EQ(fd, kNodeFd);
    EXPECT_EQ(events, POLLIN);
    EXPECT_EQ(timeout, -1);
    FakeNode& n = *current();
    if (n.polls.empty()) return POLLIN;
    const int r = n.polls.front();
    n.polls.pop_front();
    if (r < 0) errno = -r;
    return r < 0 ? -1 : r;
  }
  static int ioctl(int fd, unsigned long request, void* arg) {
    EXPECT_EQ(fd, kNodeFd);
    FakeNode& n = *current();
    const auto code = static_cast<uint32_t>(request);
    n.codes.push_back(code);
    const auto fail = [](int e) {
      errno = e;
      return -1;
    };
    if (code == IOC_CONTROL_INFO) {
      if (n.info_errno != 0) return fail(n.info_errno);
      if (!n.infos.empty()) {
        *static_cast<ControlInfo*>(arg) = n.infos.front();
        n.infos.pop_front();
      }
      return 0;
    }
    if (code == IOC_GET_ZUL) {
      if (n.answer_failures > 0) {
        --n.answer_failures;
        return fail(EINVAL);
      }
      n.answers.push_back(*static_cast<KeyManagerRequest*>(arg));
      return 0;
    }
    if (code == wex::kGetDumpCommand) {
      if (n.dump_failures > 0) {
        --n.dump_failures;
        return fail(EIO);
      }
      auto* to = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(*static_cast<wex::DumpAddress*>(arg)));
      std::copy(n.dump.begin(), n.dump.end(), to);
      return 0;
    }
    if (code == kovzul::kNodePassThruCommand) return kovzul_test::FakeDrive::ioctl(fd, request, arg);
    return 0;  // the enable and disable commands
  }
  size_t count(uint32_t code) const { return static_cast<size_t>(std::count(codes.begin(), codes.end(), code)); }
};

// A posted dump of `size` bytes of drive `serial`, and its bytes.
inline ControlInfo posted_dump(uint32_t size, const char* serial = "1013000501") {
  ControlInfo info{};
  info.dump_ready = 1;
  info.dump_inst = 3;
  info.dump_size = size;
  std::strncpy(info.dump_serial, serial, sizeof info.dump_serial - 1);
  return info;
}
inline Bytes dump_bytes(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 251);
  return b;
}

// Death tests fork the test as it stands (no thread runs when they do), so
// what the child writes under the root is there for the test to see.
class WexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("wex-test");
    ASSERT_EQ(dir_->error(), "");
    root_ = dir_->path();
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "opt/Mirvane");
    fs::create_directories(root_ / "var/opt/Mirvane");
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    wex::set_defaults(argv_);
    wex::options.use_syslog = 0;
    wex::options.log_file = log_path();
    wex::init_log();
    wex::set_daemon_clock(&clock_);
    saved_ops_ = wex::node_ops;
    wex::node_ops = {FakeNode::open, FakeNode::close, FakeNode::ioctl, FakeNode::poll};
    FakeNode::current() = &node_;
    kovzul_test::FakeDrive::current() = &node_.drive;
    wex::options.node_fd = kNodeFd;
  }
  void TearDown() override {
    wex::close_log();
    wex::node_ops = saved_ops_;
    wex::set_daemon_clock(nullptr);
    FakeNode::current() = nullptr;
    kovzul_test::FakeDrive::current() = nullptr;
    wex::space_warning = 0;
    wex::file_name.clear();
    wex::proxy = kovzul::ProxyContext{};
    unsetenv("MIRVANE_ROOT");
    dir_.reset();
  }

  std::string log_path() const { return (root_ / "wex.log").string(); }
  std::string log() const { return read_file(log_path()); }
  // Whether the log has a line ending in `text`.
  bool logged(const std::string& text) const {
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  }
  fs::path dump_dir() const { return root_ / "var/opt/Mirvane"; }
  std::vector<std::string> dump_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dump_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  double virtual_seconds() { return static_cast<double>(clock_.now_ns()) / kovzul::kNsPerSec; }

  std::optional<labkit::TempDir> dir_;
  fs::path root_;
  char arg0_[8] = "wex";
  char* argv_[2] = {arg0_, nullptr};
  kovzul::VirtualClock clock_;
  wex::NodeOps saved_ops_{};
  FakeNode node_;
};

}  // namespace wextest
