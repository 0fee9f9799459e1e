// Fields of the emulated devices' byte layouts: the platform's byte-order
// fields, fixed text fields and the check value of a protected block.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/bytes/bytes.h"

namespace emul {

// Copies text into a fixed field, padded with `pad` and cut to the field.
inline void put_text(std::span<uint8_t> field, const std::string& text, uint8_t pad = ' ') {
  for (size_t i = 0; i < field.size(); ++i) field[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : pad;
}

// CRC32C (Castagnoli, reflected polynomial 0x82F63B78) of `b`: the
// protection information of a logical block.
inline uint32_t crc32c(std::span<const uint8_t> b) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t x : b) {
    crc ^= x;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace emul
