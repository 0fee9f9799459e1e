// The log of every CDB a target received, for assertions in tests: a
// bounded ring that keeps the latest entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "emul/command.h"

namespace emul {

// Bytes of a command's data-out the log keeps: whole parameter lists (mode
// pages, reservation keys), the start of a data block.
constexpr size_t CDB_LOG_DATA_OUT = 64;

struct CdbLogEntry {
  std::array<uint8_t, MAX_CDB_LEN> cdb{};
  uint8_t cdb_len = 0;
  int initiator = 0;
  size_t data_len = 0;      // the data window of the packet
  bool data_in = false;     // the window's direction: from the device
  size_t transferred = 0;
  uint8_t reason = CMD_CMPLT;
  uint8_t status = STATUS_GOOD;
  uint8_t key = 0;          // with STATUS_CHECK: the sense reported
  uint16_t code = 0;
  std::array<uint8_t, CDB_LOG_DATA_OUT> data_out{};  // the first bytes of the data-out window
  uint8_t data_out_len = 0;

  uint8_t opcode() const { return cdb[0]; }
  std::span<const uint8_t> sent() const { return {data_out.data(), data_out_len}; }
};

class CdbLog {
 public:
  static constexpr size_t DEFAULT_CAPACITY = 4096;
  explicit CdbLog(size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

  void record(const CdbLogEntry& e);
  void clear();
  std::vector<CdbLogEntry> entries() const;  // oldest first
  std::vector<CdbLogEntry> entries_for(uint8_t opcode) const;

 private:
  mutable std::mutex lock_;
  size_t capacity_;
  std::deque<CdbLogEntry> ring_;
};

}  // namespace emul
