// A proxy context over a temporary installation root, with the list file
// at etc/kovzul.conf, the virtual clock, and the debug lines captured; and
// test key servers on the loopback address to list in it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovzul/inc/clock.h"
#include "kovzul/inc/proxy_context.h"
#include "kovzul/inc/servers.h"
#include "kovzul/inc/transport.h"
#include "tools/keyserver/key_server.h"
#include "tools/labkit/temp_dir.h"

namespace kovzul_test {

// Bytes as hex digits, two a byte.
inline std::string hex(std::span<const uint8_t> b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) s += (std::snprintf(x, sizeof x, "%02X", v), x);
  return s;
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("kovzul-test");
    ASSERT_EQ(dir_->error(), "");
    root_ = dir_->path();
    std::filesystem::create_directories(root_ / "etc");
    ctx_ = kovzul::ProxyContext{};
    ctx_.root = root_str_.assign(root_.string()).c_str();
    ctx_.clock = &clock_;
    ctx_.debug = 1;
    ctx_.log = [](int level, const char* text) {
      EXPECT_EQ(level, 7);
      lines().push_back(text);
    };
    lines().clear();
  }
  void TearDown() override {
    kovzul::CloseSocket(ctx_);
    dir_.reset();
  }

  void write_list(const std::string& text) {
    std::ofstream(root_ / "etc/kovzul.conf", std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path list_file() const { return root_ / "etc/kovzul.conf"; }

  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  static bool logged(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

  std::optional<labkit::TempDir> dir_;
  std::filesystem::path root_;
  std::string root_str_;
  kovzul::VirtualClock clock_;
  kovzul::ProxyContext ctx_{};
};

// A test key server running the script `steps`.
inline std::unique_ptr<keyserver::KeyServer> start_key_server(const std::vector<std::string>& steps,
                                                              keyserver::Options o = {}) {
  for (const auto& s : steps) {
    keyserver::Step step;
    std::string error;
    EXPECT_TRUE(keyserver::parse_step(s, step, error)) << s << ": " << error;
    o.script.push_back(step);
  }
  std::string error;
  auto server = keyserver::KeyServer::start(o, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// The servers' timeout in the lists the fixture writes, in seconds.
inline constexpr int kTimeout = 30;

class KeyServerTest : public ContextTest {
 protected:
  // A test key server running `steps`.
  std::unique_ptr<keyserver::KeyServer> server(std::vector<std::string> steps, keyserver::Options o = {}) {
    // A server that leaves a request unanswered lets the wait for it end.
    o.on_silence = [this] { clock_.expect_silence(); };
    return start_key_server(steps, std::move(o));
  }
  // A server whose port refuses connections.
  std::unique_ptr<keyserver::KeyServer> refusing() { return server({}, {.refuse = true}); }

  // The list of `servers`, in this order, with a modification time of its
  // own, so the next call reads it again.
  void list(std::initializer_list<const keyserver::KeyServer*> servers, int timeout = kTimeout) {
    std::string text;
    int i = 0;
    for (const keyserver::KeyServer* s : servers)
      text += "s" + std::to_string(i++) + " " + std::to_string(timeout) + " 127.0.0.1:" + std::to_string(s->port()) + "\n";
    write_list(text);
    const timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000 + ++lists_, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, list_file().c_str(), times, 0), 0);
  }
  int lists_ = 0;
};

}  // namespace kovzul_test
