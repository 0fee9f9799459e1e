// What the fuzz targets check beyond memory and undefined behaviour.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

// A promise of the code under test: a breach ends the run as a crash, and
// libFuzzer keeps the input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

// Whether `part` (empty, or a view) lies within `whole`.
inline bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The line a parser's error "FILE:LINE: ..." names; -1 when it does not
// start so.
inline long error_line(const std::string& error, const std::string& file) {
  if (error.compare(0, file.size() + 1, file + ":") != 0) return -1;
  char* end = nullptr;
  const long line = std::strtol(error.c_str() + file.size() + 1, &end, 10);
  return end != nullptr && end[0] == ':' && end[1] == ' ' ? line : -1;
}

// The lines of a text: one more than its newlines.
inline long line_count(const std::string& text) {
  long lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}
