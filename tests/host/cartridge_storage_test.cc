// Cartridges in memory behave as cartridges in files: the same objects,
// payloads, cuts and capacity accounting; the description's "storage" key
// chooses between them, and a cartridge in memory leaves no files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "emul/cartridge.h"
#include "host/hardware.h"
#include "tools/labkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using emul::Cartridge;

using labkit::TempDir;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// What a cartridge shows: each object (kind, size, offset) and every payload.
struct Picture {
  std::vector<std::tuple<int, uint32_t, uint64_t>> objects;
  std::vector<uint8_t> payload;
  uint64_t used = 0;
  size_t filemarks = 0;
  bool operator==(const Picture&) const = default;
};

Picture picture(const Cartridge& c) {
  Picture p;
  for (size_t i = 0; i < c.objects(); ++i) {
    const Cartridge::Object& o = c.object(i);
    p.objects.emplace_back(static_cast<int>(o.kind), o.size, o.offset);
  }
  p.used = c.used();
  p.filemarks = c.filemarks();
  p.payload.resize(static_cast<size_t>(c.used()));
  EXPECT_EQ(c.read(0, c.objects(), p.payload), 0);
  return p;
}

class CartridgeStorageTest : public ::testing::TestWithParam<Cartridge::Storage> {
 protected:
  std::unique_ptr<Cartridge> open(const Cartridge::Params& params) {
    std::string error;
    auto c = Cartridge::open(dir_.path(), "VOL001", params, &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }
  Cartridge::Params params(uint64_t capacity = 256u << 20) const {
    return {capacity, 1u << 20, false, GetParam()};
  }
  TempDir dir_;
};

// A tape written, partly overwritten and erased shows the same objects and
// bytes either way; payloads that cross the memory store's chunks come back
// whole.
TEST_P(CartridgeStorageTest, WritesCutsAndReadsAsAFileCartridgeDoes) {
  auto c = open(params());
  ASSERT_NE(c, nullptr);
  const size_t chunk_crossing = (64u << 20) + 12345;  // more than one memory chunk
  const auto big = pattern(chunk_crossing, 1);
  const auto small = pattern(3 * 1000, 2);
  ASSERT_EQ(c->write_blocks(0, big, static_cast<uint32_t>(big.size()), 1), 0);
  ASSERT_EQ(c->write_blocks(1, small, 1000, 3), 0);
  ASSERT_EQ(c->write_filemarks(4, 2), 0);
  ASSERT_EQ(c->write_blocks(6, small, 1, 1), 0);
  EXPECT_EQ(c->objects(), 7u);
  EXPECT_EQ(c->filemarks(), 2u);
  EXPECT_EQ(c->filemark_position(1), 5u);
  EXPECT_EQ(c->used(), chunk_crossing + 3001);

  std::vector<uint8_t> out(big.size());
  ASSERT_EQ(c->read(0, 1, out), 0);
  EXPECT_EQ(out, big);
  std::vector<uint8_t> two(2000);
  ASSERT_EQ(c->read(2, 2, two), 0);
  EXPECT_TRUE(std::equal(two.begin(), two.end(), small.begin() + 1000));

  // A write in the middle cuts off what followed it.
  ASSERT_EQ(c->write_blocks(2, small, 500, 1), 0);
  EXPECT_EQ(c->objects(), 3u);
  EXPECT_EQ(c->filemarks(), 0u);
  EXPECT_EQ(c->used(), chunk_crossing + 1500);
  ASSERT_EQ(c->erase(1), 0);
  EXPECT_EQ(c->objects(), 1u);
  EXPECT_EQ(c->used(), chunk_crossing);
  EXPECT_EQ(c->read(1, 1, two), EINVAL) << "past the end of data";
  EXPECT_EQ(c->write_blocks(5, small, 10, 1), EINVAL) << "past the end of data";
}

// Large blocks go to memory by another copy than small ones: every byte
// comes back whatever the alignment of the block on the tape and whatever
// its length after the last whole 64 bytes.
TEST_P(CartridgeStorageTest, LargeBlocksAtAnyAlignmentComeBackWhole) {
  struct Case {
    uint32_t lead;  // bytes on the tape before the block
    uint32_t size;
  };
  const Case cases[] = {{0, 16u << 10}, {1, (16u << 10) + 63}, {15, 256u << 10},
                        {17, (256u << 10) + 1}, {4095, (1u << 20) - 7}, {7, (16u << 10) - 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "lead " << k.lead << ", size " << k.size);
    auto c = open(params());
    ASSERT_NE(c, nullptr);
    const auto lead = pattern(k.lead, 3);
    const auto block = pattern(k.size, 4);
    size_t pos = 0;
    if (k.lead > 0) {
      ASSERT_EQ(c->write_blocks(pos++, lead, k.lead, 1), 0);
    }
    ASSERT_EQ(c->write_blocks(pos, block, k.size, 1), 0);
    std::vector<uint8_t> out(k.size);
    ASSERT_EQ(c->read(pos, 1, out), 0);
    EXPECT_EQ(out, block);
    if (k.lead > 0) {
      std::vector<uint8_t> first(k.lead);
      ASSERT_EQ(c->read(0, 1, first), 0);
      EXPECT_EQ(first, lead);
    }
    c.reset();
    std::error_code ec;
    fs::remove_all(dir_.path() + "/VOL001", ec);
  }
}

TEST_P(CartridgeStorageTest, KeepsItsParametersAndProtection) {
  auto c = open(params(8u << 20));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->capacity(), 8u << 20);
  EXPECT_EQ(c->early_warning_point(), 7u << 20);
  EXPECT_EQ(c->set_write_protected(true), 0);
  EXPECT_TRUE(c->write_protected());
  EXPECT_EQ(c->in_memory(), GetParam() == Cartridge::Storage::Memory);
}

INSTANTIATE_TEST_SUITE_P(Storage, CartridgeStorageTest,
                         ::testing::Values(Cartridge::Storage::Files, Cartridge::Storage::Memory),
                         [](const auto& info) {
                           return info.param == Cartridge::Storage::Files ? "Files" : "Memory";
                         });

// The same sequence on both kinds gives the same picture.
TEST(CartridgeStorage, BothKindsShowTheSameTape) {
  TempDir dir;
  std::string error;
  Picture pictures[2];
  const Cartridge::Storage kinds[] = {Cartridge::Storage::Files, Cartridge::Storage::Memory};
  for (int k = 0; k < 2; ++k) {
    auto c = Cartridge::open(dir.path(), "SAME", {1u << 20, 0, false, kinds[k]}, &error);
    ASSERT_NE(c, nullptr) << error;
    const auto data = pattern(40000, 9);
    ASSERT_EQ(c->write_blocks(0, data, 10000, 4), 0);
    ASSERT_EQ(c->write_filemarks(4, 1), 0);
    ASSERT_EQ(c->write_blocks(5, data, 1, 7), 0);
    ASSERT_EQ(c->write_blocks(3, data, 333, 2), 0);
    pictures[k] = picture(*c);
  }
  EXPECT_EQ(pictures[0], pictures[1]);
}

// A tape in memory of several chunks cut back into its first chunk and
// written again further than before: the write runs over the chunks the cut
// gave back, then over chunks made (and populated) ahead while it wrote;
// every block comes back as it was written the second time.
TEST(CartridgeStorage, MemoryRewrittenPastItsOldEndOverChunksGivenBackAndMadeAhead) {
  std::string error;
  auto c = Cartridge::open("", "LONG", {256u << 20, 1u << 20, false, Cartridge::Storage::Memory},
                           &error);
  ASSERT_NE(c, nullptr) << error;
  constexpr uint32_t kBlock = 1u << 20;
  const auto first = pattern(kBlock, 5);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(c->write_blocks(i, first, kBlock, 1), 0);
  for (size_t i = 10; i < 200; ++i) {
    const auto block = pattern(kBlock, static_cast<uint8_t>(i));
    ASSERT_EQ(c->write_blocks(i, block, kBlock, 1), 0) << "block " << i;
  }
  EXPECT_EQ(c->objects(), 200u);
  std::vector<uint8_t> out(kBlock);
  for (size_t i = 0; i < 200; ++i) {
    ASSERT_EQ(c->read(i, 1, out), 0);
    EXPECT_EQ(out, i < 10 ? first : pattern(kBlock, static_cast<uint8_t>(i))) << "block " << i;
  }
}

const char kMemoryLibrary[] = R"(
state_dir = "lib"
[[adapter]]
driver = "isp"
instance = 0
[[drive]]
product = "KVX7720-TD5"
cartridge = "VOL001"
storage = "memory"
paths = [ { adapter = "isp0", target = 3 } ]
)";

TEST(CartridgeStorage, DescriptionKeyPutsTheCartridgeInMemory) {
  host::HardwareDesc desc;
  std::string error;
  ASSERT_TRUE(host::parse_hardware(kMemoryLibrary, "mem.toml", &desc, &error)) << error;
  ASSERT_EQ(desc.drives.size(), 1u);
  EXPECT_EQ(desc.drives[0].options.media.storage, Cartridge::Storage::Memory);
  TempDir root;
  {
    emul::Library lib;
    ASSERT_TRUE(host::build_library(desc, root.path(), &lib, &error)) << error;
    auto* drive = dynamic_cast<emul::TapeDrive*>(lib.lookup(*lib.adapter(0), 3, 0));
    ASSERT_NE(drive, nullptr);
    ASSERT_NE(drive->cartridge(), nullptr);
    EXPECT_TRUE(drive->cartridge()->in_memory());
    EXPECT_FALSE(fs::exists(fs::path(root.path()) / "lib" / "VOL001")) << "no files for it";
  }

  std::string text = kMemoryLibrary;
  text.replace(text.find("\"memory\""), 8, "\"tmpfs\"");
  EXPECT_FALSE(host::parse_hardware(text, "mem.toml", &desc, &error));
  EXPECT_EQ(error, "mem.toml:9: \"storage\" is \"files\" or \"memory\"");
}

}  // namespace
