/*
 * Copies a unit's current command (sense bytes, descriptor, CDB and, where asked, outgoing data)
 * and later writes it back over whatever the unit holds by then. restore reads the blocks
 * unchecked, so it needs a save that returned true.
 */
#include "src/engine/saved_command.h"

#include <cstring>

#include "src/core/log.h"
#include "src/engine/opcodes.h"

namespace {

// Takes a block of `size` bytes into *b; false (with the message) when
// there is none.
bool take(unit* un, const char* tag, std::optional<kmem_buffer>* b, size_t size, const char* what) {
  // emplace engages the optional even when the allocation fails; the test is of the buffer itself.
  if (b->emplace(size)) return true;
  KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s: Failed to allocate memory for %s\n", tag, what);
  return false;
}

}  // namespace

bool SavedCommand::save(unit* un, const char* tag, bool data_out) {
  const scsi_data& sd = un->scsi_data;
  if (!take(un, tag, &sense_, sizeof un->sense_data, "save_sense") ||
      !take(un, tag, &sd_, sizeof(scsi_data), "save_scsi_data") ||
      !take(un, tag, &cdb_, KOV_CDB_AREA, "save_cdb"))
    return false;
  // WRITE BUFFER data is not duplicated; after a restore its bufferp is still the caller's.
  const bool copy = data_out && sd.outdata && sd.bufferp != nullptr && sd.datalen != 0 &&
                    sd.cmd != OP_WRITE_BUFFER;
  if (copy) {
    if (!take(un, tag, &data_, sd.datalen, "save_data_out")) return false;
    std::memcpy(data_->get(), sd.bufferp, sd.datalen);
  }
  std::memcpy(sense_->get(), un->sense_data, sizeof un->sense_data);
  sense_bytes_ = un->curr_sns_bytes;
  std::memcpy(sd_->get(), &sd, sizeof(scsi_data));
  // The descriptor copy holds just the pointer to the CDB, so its bytes are kept separately.
  if (sd.pkt_cdbp != nullptr) std::memcpy(cdb_->get(), sd.pkt_cdbp, KOV_CDB_AREA);
  return true;
}

void SavedCommand::restore(unit* un, uint8_t op) const {
  std::memcpy(un->sense_data, sense_->get(), sizeof un->sense_data);
  un->curr_sns_bytes = sense_bytes_;
  std::memcpy(&un->scsi_data, sd_->get(), sizeof(scsi_data));
  // Must follow the descriptor copy, which brings back the saved pkt_cdbp.
  if (un->scsi_data.pkt_cdbp != nullptr) std::memcpy(un->scsi_data.pkt_cdbp, cdb_->get(), KOV_CDB_AREA);
  // The descriptor now points into this object's block, so the object must outlive the command's
  // use of it.
  if (data_) un->scsi_data.bufferp = data_->get();
  un->cur_cmd = op;
}
