// A caller's record as bytes: built value by value at byte offsets
// (little-endian, as the callers on this machine lay integers out), then
// read back through a record struct.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace abitest {

static_assert(std::endian::native == std::endian::little, "the images are little-endian");

// Bytes no field claims carry this filler, so a field read from the wrong
// place shows.
constexpr uint8_t FILL = 0xA5;

struct Image {
  explicit Image(size_t n) : bytes(n, FILL) {}
  // `width` bytes of v at `off`, least significant first.
  Image& put(size_t off, uint64_t v, int width) {
    for (int i = 0; i < width; i++) bytes.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Image& text(size_t off, const char* s) {
    for (size_t i = 0; s[i] != '\0'; i++) bytes.at(off + i) = static_cast<uint8_t>(s[i]);
    return *this;
  }
  // The image as record T; the image must be exactly sizeof(T) bytes.
  template <typename T>
  T as() const {
    EXPECT_EQ(bytes.size(), sizeof(T));
    T rec;
    std::memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof(T)));
    return rec;
  }
  std::vector<uint8_t> bytes;
};

// One field of a record: its offset and width in the LP64 and the ILP32
// layout, and the value the image holds there.
struct Field {
  size_t off64;
  size_t off32;
  int width64;
  int width32;
  uint64_t value;
};
// A field at the same place in both layouts.
constexpr Field at(size_t off, int width, uint64_t value) { return {off, off, width, width, value}; }

// Builds the LP64 image (size64 bytes) and the ILP32 image (size32 bytes)
// of `fields` and hands each, read as its record, to `check`, which reads
// the fields back by name: both layouts name their fields alike.
template <typename Lp64, typename Ilp32, typename Check>
void check_layouts(size_t size64, size_t size32, std::initializer_list<Field> fields, Check check) {
  Image lp64(size64), ilp32(size32);
  for (const Field& f : fields) {
    lp64.put(f.off64, f.value, f.width64);
    ilp32.put(f.off32, f.value, f.width32);
  }
  {
    SCOPED_TRACE("LP64 layout");
    check(lp64.as<Lp64>());
  }
  {
    SCOPED_TRACE("ILP32 layout");
    check(ilp32.as<Ilp32>());
  }
}

// A record with one layout for callers of both data models.
template <typename T, typename Check>
void check_layout(size_t size, std::initializer_list<Field> fields, Check check) {
  Image image(size);
  for (const Field& f : fields) image.put(f.off64, f.value, f.width64);
  check(image.as<T>());
}

}  // namespace abitest
