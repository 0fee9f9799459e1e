#include "emul/command.h"

namespace emul {
namespace {

constexpr uint8_t OP_READ6 = 0x08;
constexpr uint8_t OP_WRITE6 = 0x0A;
constexpr uint8_t OP_WRITE_FILEMARKS6 = 0x10;
constexpr uint8_t OP_SPACE6 = 0x11;
constexpr uint8_t OP_VERIFY6 = 0x13;
constexpr uint32_t COUNT_MASK = 0xFFFFFF;
constexpr uint32_t COUNT_SIGN = 0x800000;

bool counted(uint8_t op) {
  return op == OP_READ6 || op == OP_WRITE6 || op == OP_WRITE_FILEMARKS6 || op == OP_SPACE6 ||
         op == OP_VERIFY6;
}

uint32_t raw_count(const Command& cmd) {
  return static_cast<uint32_t>(cmd.cdb[2]) << 16 | static_cast<uint32_t>(cmd.cdb[3]) << 8 | cmd.cdb[4];
}

bool backwards(const Command& cmd) { return cmd.opcode() == OP_SPACE6 && (raw_count(cmd) & COUNT_SIGN) != 0; }

constexpr uint8_t FIXED = 0x01;  // READ(6) and WRITE(6) CDB byte 1

// A WRITE in variable-block mode: its count is the length of one block.
bool variable_write(const Command& cmd) { return cmd.opcode() == OP_WRITE6 && (cmd.cdb[1] & FIXED) == 0; }

}  // namespace

std::optional<uint32_t> count_of(const Command& cmd) {
  if (!counted(cmd.opcode()) || cmd.cdb_len < 5) return std::nullopt;
  const uint32_t raw = raw_count(cmd);
  return backwards(cmd) ? ((0 - raw) & COUNT_MASK) : raw;
}

std::optional<Command> with_count(const Command& cmd, uint32_t count) {
  const std::optional<uint32_t> asked = count_of(cmd);
  if (!asked) return std::nullopt;
  Command c = cmd;
  uint32_t n = std::min(count, *asked);
  // A drive writes a variable block whole or not at all: part of one is
  // none.
  if (variable_write(cmd) && n < *asked) n = 0;
  if (backwards(cmd)) n = (0 - n) & COUNT_MASK;
  c.cdb[2] = static_cast<uint8_t>(n >> 16);
  c.cdb[3] = static_cast<uint8_t>(n >> 8);
  c.cdb[4] = static_cast<uint8_t>(n);
  return c;
}

}  // namespace emul
