// The 10240-byte mode subpage buffer of one request, the unit's mode
// header kept across its subpage commands, and the scope of the PS bit
// between a subpage's MODE SENSE and its MODE SELECT.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "src/core/kmem_buffer.h"
#include "src/access/mode_pages.h"
#include "src/core/unit.h"

// The buffer is lent to the unit's subpage_bufp for each subpage command
// and freed with the unit's pointer put back as it was: a nested user of
// subpage_bufp (the recovery of a unit attention during one of the
// commands) works in a buffer of its own, and this request never edits or
// frees anyone else's.
class SubpageBuffer {
 public:
  // A buffer that carries a key is wiped before it is freed (`f` wipe).
  explicit SubpageBuffer(unit* un, kmem_buffer::on_free f = kmem_buffer::on_free::keep)
      : un_(un), saved_(un->subpage_bufp), buf_(SUBPAGE_BUF_SIZE, f) {}
  ~SubpageBuffer() { un_->subpage_bufp = saved_; }
  SubpageBuffer(const SubpageBuffer&) = delete;
  SubpageBuffer& operator=(const SubpageBuffer&) = delete;

  bool allocated() const { return static_cast<bool>(buf_); }
  // Points subpage_bufp at this buffer for the next subpage command.
  void lend() { un_->subpage_bufp = buf_.get(); }
  std::span<uint8_t> bytes() { return buf_.bytes(); }

 private:
  unit* un_;
  uint8_t* saved_;
  kmem_buffer buf_;
};

// The subpage commands go through the unit's mode header and block
// descriptor; a request that sends them leaves both as it found them: the header of the
// device preparation, which carries the block descriptor and the write
// protection that the tape node's settings are built from.
class ModeHeaderScope {
 public:
  explicit ModeHeaderScope(unit* un) : un_(un) {
    std::memcpy(header_, un->mode_data.header, sizeof header_);
    std::memcpy(blk_desc_, un->mode_data.blk_desc, sizeof blk_desc_);
  }
  ~ModeHeaderScope() {
    std::memcpy(un_->mode_data.header, header_, sizeof header_);
    std::memcpy(un_->mode_data.blk_desc, blk_desc_, sizeof blk_desc_);
  }
  ModeHeaderScope(const ModeHeaderScope&) = delete;
  ModeHeaderScope& operator=(const ModeHeaderScope&) = delete;

 private:
  unit* un_;
  uint8_t header_[sizeof(mode_data::header)];
  uint8_t blk_desc_[sizeof(mode_data::blk_desc)];
};

// pg_save holds the PS bit only between the MODE SENSE and the MODE SELECT.
struct PgSaveScope {
  PgSaveScope() = default;
  PgSaveScope(const PgSaveScope&) = delete;
  PgSaveScope& operator=(const PgSaveScope&) = delete;
  ~PgSaveScope() { pg_save = 0; }
};
