// The command record an emulated device executes: the CDB, the initiator
// (the adapter path it came on), the data window, and the results.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "emul/sense.h"
#include "platform/scsa/scsa.h"

namespace emul {

enum class DataDir : uint8_t { None, In, Out };

constexpr size_t MAX_CDB_LEN = 16;

// Length of the CDB of an opcode by its group; 0 for the groups without a
// standard length (3: reserved, 6 and 7: vendor specific).
constexpr size_t cdb_group_length(uint8_t opcode) {
  constexpr size_t by_group[8] = {6, 10, 10, 0, 16, 12, 0, 0};
  return by_group[opcode >> 5];
}

struct Command {
  std::array<uint8_t, MAX_CDB_LEN> cdb{};  // zero beyond cdb_len
  size_t cdb_len = 0;
  int initiator = 0;
  bool arq = true;                      // the adapter fetches the sense itself
  std::span<const uint8_t> data_out;    // bytes the initiator sends
  std::span<uint8_t> data_in;           // room for the bytes it receives

  // Results.
  uint8_t status = STATUS_GOOD;
  Sense sense;                          // meaningful with STATUS_CHECK
  size_t transferred = 0;               // bytes moved in either direction
  uint8_t reason = CMD_CMPLT;           // CMD_DATA_OVR: the window was too small

  Command() = default;
  Command(std::span<const uint8_t> bytes, int initiator_id) : initiator(initiator_id) {
    cdb_len = std::min(bytes.size(), MAX_CDB_LEN);
    std::copy_n(bytes.begin(), cdb_len, cdb.begin());
  }

  uint8_t opcode() const { return cdb[0]; }
  std::span<const uint8_t> cdb_bytes() const { return {cdb.data(), cdb_len}; }

  void check(const Sense& s) {
    status = STATUS_CHECK;
    sense = s;
  }
  void check(uint8_t k, uint16_t code) { check(make_sense(k, code)); }

  // Sends `bytes` as data-in, cut to the allocation length; a window smaller
  // than that is a data overrun.
  void send(std::span<const uint8_t> bytes, size_t allocation) {
    size_t n = std::min(bytes.size(), allocation);
    if (n > data_in.size()) {
      reason = CMD_DATA_OVR;
      n = data_in.size();
    }
    std::copy_n(bytes.begin(), n, data_in.begin());
    transferred = n;
  }
};

// A copy of `cmd` that moves `count` of what its CDB asks: a READ(6),
// WRITE(6), WRITE FILEMARKS(6), SPACE(6) or VERIFY(6) with the 24-bit count
// of bytes 2-4 set to `count` (a SPACE keeps its direction, and never moves
// further than it asked; a variable-block WRITE cut short writes no block,
// as a drive writes such a block whole or not at all).  Nothing for another
// opcode.
std::optional<Command> with_count(const Command& cmd, uint32_t count);

// The count bytes 2-4 of such a command hold, as a magnitude (a SPACE
// backwards counts its distance); nothing for another opcode.
std::optional<uint32_t> count_of(const Command& cmd);

}  // namespace emul
