// A proxy context over a temporary installation root, with the list file
// at etc/kovzul.conf, the virtual clock, and the debug lines captured.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kovzul/inc/clock.h"
#include "kovzul/inc/proxy_context.h"
#include "kovzul/inc/servers.h"
#include "kovzul/inc/transport.h"
#include "tools/labkit/temp_dir.h"

namespace kovzul_test {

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

}  // namespace kovzul_test
