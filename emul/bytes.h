// Big- and little-endian fields of byte layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace emul {

inline void put_be(std::span<uint8_t> b, uint64_t v) {
  for (size_t i = b.size(); i-- > 0; v >>= 8) b[i] = static_cast<uint8_t>(v);
}
inline uint64_t get_be(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}
inline void put_be16(std::span<uint8_t, 2> b, uint16_t v) { put_be(b, v); }
inline void put_be24(std::span<uint8_t, 3> b, uint32_t v) { put_be(b, v); }
inline void put_be32(std::span<uint8_t, 4> b, uint32_t v) { put_be(b, v); }
inline void put_be64(std::span<uint8_t, 8> b, uint64_t v) { put_be(b, v); }

inline void put_le(std::span<uint8_t> b, uint64_t v) {
  for (size_t i = 0; i < b.size(); ++i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}
inline uint64_t get_le(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
  return v;
}

// Copies text into a fixed field, padded with `pad` and cut to the field.
inline void put_text(std::span<uint8_t> field, const std::string& text, uint8_t pad = ' ') {
  for (size_t i = 0; i < field.size(); ++i) field[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : pad;
}

// A 24-bit two's complement count (SPACE) as a signed value.
inline int32_t sign_extend24(uint32_t v) {
  return static_cast<int32_t>(v << 8) >> 8;
}

}  // namespace emul
