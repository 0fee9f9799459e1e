// Cartridges kept in files: what was acknowledged survives the emulator
// being killed, and a cartridge whose files disagree is refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "emul/cartridge.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

// What the writer puts on the tape: blocks (size, seed) and filemarks (size 0).
struct Obj {
  uint32_t size;
  uint32_t seed;
};
const std::vector<Obj> kTape = {{1000, 1}, {70000, 2}, {0, 0}, {3, 3}, {0, 0}, {0, 0}, {65536, 4}, {1, 5}};

int write_tape(Rig& rig) {
  for (const Obj& o : kTape) {
    Send s = o.size ? Send{cdb::write6(o.size), 0, pattern(o.seed, o.size)} : Send{cdb::write_filemarks(1)};
    if (rig.on(0, s).status != STATUS_GOOD) return 1;
  }
  return 0;
}

TEST(EmulPersistence, KilledWriterLeavesEverythingAcknowledged) {
  TempDir dir;
  RigOptions o;
  o.state_dir = dir.path();
  o.capacity = 8 << 20;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Rig rig(o);
    int rc = write_tape(rig);
    if (rc != 0) _exit(rc);
    raise(SIGKILL);  // no destructors, nothing flushed on the way out
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  Rig rig(o);
  ASSERT_NE(rig.drive, nullptr);
  Reply pos = rig.on(0, {cdb::read_position(6), 32});
  EXPECT_EQ(pos.data[15], 0);
  uint64_t files = 0;
  for (size_t i = 0; i < kTape.size(); ++i) {
    SCOPED_TRACE(i);
    const Obj& o2 = kTape[i];
    Reply r = rig.on(0, {cdb::read6(100000), 100000});
    if (o2.size == 0) {
      ++files;
      EXPECT_TRUE(r.sense.filemark);
      EXPECT_EQ(r.sense.code, emul::asc::FILEMARK_DETECTED);
    } else {
      EXPECT_EQ(r.sense.ili, true);
      EXPECT_EQ(r.resid, 100000 - static_cast<ssize_t>(o2.size));
      Bytes want = pattern(o2.seed, o2.size);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), r.data.begin()));
    }
    Reply p = rig.on(0, {cdb::read_position(6), 32});
    EXPECT_EQ(p.data[15], i + 1);
    EXPECT_EQ(p.data[23], files);
  }
  Reply eod = rig.on(0, {cdb::read6(10), 10});
  EXPECT_EQ(eod.sense.key, emul::key::BLANK_CHECK);
  EXPECT_EQ(eod.sense.code, emul::asc::END_OF_DATA);
}

TEST(EmulPersistence, CartridgeKeepsItsOwnParametersAndProtection) {
  TempDir dir;
  std::string error;
  auto c = emul::Cartridge::open(dir.path(), "TAPE01", {1 << 20, 1 << 16, false}, &error);
  ASSERT_TRUE(c) << error;
  ASSERT_EQ(c->write_blocks(0, pattern(1, 100), 100, 1), 0);
  ASSERT_EQ(c->set_write_protected(true), 0);
  c.reset();
  c = emul::Cartridge::open(dir.path(), "TAPE01", {5 << 20, 0, false}, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->capacity(), 1u << 20);
  EXPECT_EQ(c->early_warning_point(), (1u << 20) - (1u << 16));
  EXPECT_TRUE(c->write_protected());
  EXPECT_EQ(c->objects(), 1u);
}

TEST(EmulPersistence, CartridgeHasOneHolderAtATime) {
  TempDir dir;
  std::string error;
  auto first = emul::Cartridge::open(dir.path(), "ONE", {}, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(emul::Cartridge::open(dir.path(), "ONE", {}, &error));
  EXPECT_EQ(error, "cartridge ONE is in use");
  emul::Library lib;
  EXPECT_EQ(lib.add_tape_drive(Rig::identity(), dir.path(), "ONE", {}, &error), nullptr);
  first.reset();
  EXPECT_TRUE(emul::Cartridge::open(dir.path(), "ONE", {}, &error)) << error;
}

TEST(EmulPersistence, NamesAreSanitisedIntoOneDirectory) {
  TempDir dir;
  std::string error;
  auto c = emul::Cartridge::open(dir.path(), "../VOL 1/x", {}, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->name(), "___VOL_1_x");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/___VOL_1_x/meta"));
  EXPECT_FALSE(emul::Cartridge::open(dir.path(), "", {}, &error));
}

TEST(EmulPersistence, PayloadOfAnUnacknowledgedWriteIsDropped) {
  TempDir dir;
  std::string error;
  auto c = emul::Cartridge::open(dir.path(), "T", {}, &error);
  ASSERT_TRUE(c) << error;
  ASSERT_EQ(c->write_blocks(0, pattern(1, 300), 100, 3), 0);
  c.reset();
  // A write cut short after its payload, before its index record.
  std::ofstream(dir.path() + "/T/data", std::ios::app) << "partial block";
  c = emul::Cartridge::open(dir.path(), "T", {}, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->used(), 300u);
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/T/data"), 300u);
  ASSERT_EQ(c->write_blocks(3, pattern(2, 10), 10, 1), 0);
  Bytes got(10);
  ASSERT_EQ(c->read(3, 1, got), 0);
  EXPECT_EQ(got, pattern(2, 10));
}

void patch(const std::string& path, off_t at, std::initializer_list<uint8_t> bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> b(bytes);
  ASSERT_EQ(pwrite(fd, b.data(), b.size(), at), static_cast<ssize_t>(b.size()));
  close(fd);
}

TEST(EmulPersistence, CorruptCartridgeIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    const char* error;
  } cases[] = {
      {"short index record", [](const std::string& d) { std::ofstream(d + "/index", std::ios::app) << "abc"; },
       "short index record"},
      {"payload beyond the data file",
       [](const std::string& d) { std::filesystem::resize_file(d + "/data", 150); }, "beyond the end of the data file"},
      {"unknown version", [](const std::string& d) { patch(d + "/meta", 8, {9}); }, "unknown format version 9"},
      {"not a cartridge header", [](const std::string& d) { patch(d + "/meta", 0, {'X'}); }, "not a cartridge header"},
      {"unknown object type", [](const std::string& d) { patch(d + "/index", 16, {7}); }, "unknown type"},
      {"offset out of sequence", [](const std::string& d) { patch(d + "/index", 16 + 8, {5}); }, "out of sequence"},
      {"filemark with a size", [](const std::string& d) { patch(d + "/index", 32 + 4, {1}); }, "filemark with a size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string error;
    {
      auto cart = emul::Cartridge::open(dir.path(), "BAD", {}, &error);
      ASSERT_TRUE(cart) << error;
      ASSERT_EQ(cart->write_blocks(0, pattern(1, 200), 100, 2), 0);
      ASSERT_EQ(cart->write_filemarks(2, 1), 0);
    }
    c.damage(dir.path() + "/BAD");
    EXPECT_FALSE(emul::Cartridge::open(dir.path(), "BAD", {}, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The library refuses the drive the same way.
    emul::Library lib;
    error.clear();
    EXPECT_EQ(lib.add_tape_drive(Rig::identity(), dir.path(), "BAD", {}, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace emul_test
