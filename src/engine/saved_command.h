// What a recovery that frees the command in flight keeps of it to put it
// back or send it again: the sense bytes, the descriptor `scsi_data`, the
// contents of its CDB area and, on request, a copy of its data-out.
//
// The areas are taken without sleeping; save() fails with the message
// "%s: Failed to allocate memory for save_sense\n" (save_scsi_data,
// save_cdb, save_data_out) at CL_BASE level 3, and what it took is given
// back by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/core/kmem_buffer.h"
#include "src/core/unit.h"

class SavedCommand {
 public:
  SavedCommand() = default;
  SavedCommand(const SavedCommand&) = delete;
  SavedCommand& operator=(const SavedCommand&) = delete;

  // Saves the command in flight of `un`.  With `data_out` a command that
  // sends data from a kernel address (outdata set, anything but WRITE
  // BUFFER, whose source is the caller's memory) also keeps a copy of its
  // datalen bytes, which restore() makes the command's source: a recovery
  // that sends commands of its own through the same areas (mode_buf)
  // sends the command again with its own data.  False (with the message
  // under `tag`) when an area cannot be had.
  bool save(unit* un, const char* tag, bool data_out = false);
  // Puts the command back: sense (and curr_sns_bytes), descriptor, CDB
  // area, and `op` (the command's opcode) as cur_cmd.
  void restore(unit* un, uint8_t op) const;

 private:
  std::optional<kmem_buffer> sense_;
  uint32_t sense_bytes_ = 0;
  std::optional<kmem_buffer> sd_;
  std::optional<kmem_buffer> cdb_;
  std::optional<kmem_buffer> data_;
};
