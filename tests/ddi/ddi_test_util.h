// Helpers shared by the kernel-services tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/ddi/ddi_host.h"
#include "tools/labkit/temp_dir.h"

namespace ddi_test {

// A test that must leave no kmem block behind.
class NoLeakTest : public testing::Test {
 protected:
  void SetUp() override { at_start_ = plat::kmem_stats(); }
  void TearDown() override {
    plat::kmem_fail_clear();
    const plat::KmemStats now = plat::kmem_stats();
    EXPECT_EQ(now.outstanding_count, at_start_.outstanding_count) << "kmem blocks leaked";
    EXPECT_EQ(now.outstanding_bytes, at_start_.outstanding_bytes) << "kmem bytes leaked";
  }
  plat::KmemStats at_start_{};
};

// Returns once `*flag`, read under `m`, is set: a waiter that sets it under
// the mutex just before it waits is then inside its wait.
inline void await_flag(kmutex_t* m, const bool* flag) {
  for (;;) {
    mutex_enter(m);
    const bool set = *flag;
    mutex_exit(m);
    if (set) return;
    std::this_thread::yield();
  }
}

// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& name) : dir_("ddi_test"), path_(dir_.path() + "/" + name) {}

  const std::string& path() const { return path_; }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  std::string read() const {
    std::string text;
    plat::read_file(path_, &text, nullptr);
    return text;
  }

 private:
  labkit::TempDir dir_;
  std::string path_;
};

}  // namespace ddi_test
