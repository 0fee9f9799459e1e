// The medium conditions the tape drive reports, shared by its handlers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "emul/bytes.h"
#include "emul/command.h"
#include "emul/sense.h"

namespace emul::tape_conditions {

inline uint32_t be24_at(const std::array<uint8_t, MAX_CDB_LEN>& c, size_t at) {
  return static_cast<uint32_t>(get_be(std::span(c).subspan(at, 3)));
}

enum Flag : unsigned { NONE = 0, FM = 1, EOM = 2, ILI = 4 };

// A condition of the medium: the information field (the residue) is valid.
inline Sense medium_condition(uint8_t k, uint16_t code, int64_t residue, unsigned flags = NONE) {
  Sense s = make_sense(k, code);
  s.valid = true;
  s.info = residue;
  s.filemark = flags & FM;
  s.eom = flags & EOM;
  s.ili = flags & ILI;
  return s;
}
inline Sense filemark_met(int64_t r) { return medium_condition(key::NO_SENSE, asc::FILEMARK_DETECTED, r, FM); }
inline Sense end_of_data(int64_t r) { return medium_condition(key::BLANK_CHECK, asc::END_OF_DATA, r); }
inline Sense beginning_of_medium(int64_t r) {
  return medium_condition(key::NO_SENSE, asc::BEGINNING_OF_MEDIUM, r, EOM);
}
inline Sense incorrect_length(int64_t r) { return medium_condition(key::NO_SENSE, asc::NO_ADDITIONAL, r, ILI); }
inline Sense end_of_medium(uint8_t k, int64_t r) { return medium_condition(k, asc::END_OF_MEDIUM, r, EOM); }

// The distance of a negative count (the most negative one included).
inline size_t backward(int64_t count) { return static_cast<size_t>(0 - static_cast<uint64_t>(count)); }

}  // namespace emul::tape_conditions
