// LOG SENSE for the emulated devices: log pages as lists of parameters,
// assembled with the parameter pointer and cut to the allocation length.
#pragma once

#include <cstdint>
#include <vector>

#include "emul/command.h"

namespace emul {

struct LogParameter {
  uint16_t code = 0;
  uint8_t control = 0x03;  // binary list format, LBIN
  std::vector<uint8_t> value;
};

// A parameter holding a big-endian number of `width` bytes.
LogParameter counter(uint16_t code, uint64_t value, size_t width = 4);

struct LogPage {
  uint8_t code = 0;
  std::vector<LogParameter> parameters;  // ascending code
};

// The TapeAlert page (0x2E) of a drive or a changer: its 64 flags, none
// set.
LogPage tape_alert_page();

// Answers LOG SENSE from `pages` (in ascending page code; page 0x00, the
// list of the supported pages, is made here): PPC and SP are refused,
// every page control gives the same values, a subpage other than 0 is an
// invalid field, the parameter pointer leaves out the parameters below it
// (above the last one: an invalid field).
void log_sense(Command& cmd, const std::vector<LogPage>& pages);

}  // namespace emul
