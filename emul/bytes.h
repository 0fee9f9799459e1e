// Fields of the emulated devices' byte layouts: the platform's byte-order
// fields and fixed text fields.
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

}  // namespace emul
