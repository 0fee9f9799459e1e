/*
 * One mutex guards every access to the ring, and queries return copies that later recording cannot
 * change.
 */
#include "emul/cdb_log.h"

namespace emul {

void CdbLog::record(const CdbLogEntry& e) {
  std::lock_guard<std::mutex> g(lock_);
  // Without this, an empty ring would equal capacity 0 and pop_front would run on an empty deque.
  if (capacity_ == 0) return;
  if (ring_.size() == capacity_) ring_.pop_front();
  ring_.push_back(e);
}

void CdbLog::clear() {
  std::lock_guard<std::mutex> g(lock_);
  ring_.clear();
}

std::vector<CdbLogEntry> CdbLog::entries() const {
  std::lock_guard<std::mutex> g(lock_);
  // Copied before g unlocks.
  return {ring_.begin(), ring_.end()};
}

std::vector<CdbLogEntry> CdbLog::entries_for(uint8_t opcode) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<CdbLogEntry> out;
  for (const CdbLogEntry& e : ring_)
    if (e.opcode() == opcode) out.push_back(e);
  return out;
}

}  // namespace emul
