// Big- and little-endian fields of byte layouts: CDBs, sense and returned
// data, mode and log pages, stored records.  One set for the driver, the
// emulated devices, the tools and the tests.
//
// A field is a span of its bytes; the (b, at, n) forms name the n bytes at
// b[at], which must lie in b.  Values wider than the field keep their low
// bytes; a field wider than 8 bytes is not a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr void put_be(std::span<uint8_t> field, uint64_t v) {
  for (size_t i = field.size(); i-- > 0; v >>= 8) field[i] = static_cast<uint8_t>(v);
}
constexpr uint64_t get_be(std::span<const uint8_t> field) {
  uint64_t v = 0;
  for (uint8_t x : field) v = v << 8 | x;
  return v;
}
constexpr void put_be(std::span<uint8_t> b, size_t at, uint64_t v, size_t n) {
  put_be(b.subspan(at, n), v);
}
constexpr uint64_t get_be(std::span<const uint8_t> b, size_t at, size_t n) {
  return get_be(b.subspan(at, n));
}

constexpr void put_be16(std::span<uint8_t, 2> b, uint16_t v) { put_be(b, v); }
constexpr void put_be24(std::span<uint8_t, 3> b, uint32_t v) { put_be(b, v); }
constexpr void put_be32(std::span<uint8_t, 4> b, uint32_t v) { put_be(b, v); }
constexpr void put_be64(std::span<uint8_t, 8> b, uint64_t v) { put_be(b, v); }

constexpr void put_le(std::span<uint8_t> field, uint64_t v) {
  for (size_t i = 0; i < field.size(); ++i, v >>= 8) field[i] = static_cast<uint8_t>(v);
}
constexpr uint64_t get_le(std::span<const uint8_t> field) {
  uint64_t v = 0;
  for (size_t i = field.size(); i-- > 0;) v = v << 8 | field[i];
  return v;
}

// A 24-bit two's complement count (SPACE(6)) as a signed value.
constexpr int32_t sign_extend24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }
