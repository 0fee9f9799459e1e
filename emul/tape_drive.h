// The emulated sequential-access (tape) drive, over a cartridge kept in
// files.
//
// Position p lies before object p of the cartridge (blocks and filemarks
// alike); the block number READ POSITION reports is p.  Early warning lies
// the cartridge's early-warning size before its capacity: a WRITE or WRITE
// FILEMARKS that leaves more payload on the tape than that point still
// completes, with CHECK CONDITION, NO SENSE, EOM, 00/02; a block that does
// not fit into the capacity is not written (VOLUME OVERFLOW, EOM, 00/02, the
// residue in the information field).
//
// READ and WRITE with FIXED 0 move one block of the transfer length,
// whatever block length the block descriptor holds (a driver in variable
// mode may keep a dummy length there); FIXED 1 needs a block length.  With
// SILI an incorrect length goes unreported, except a block longer than asked
// for while the descriptor holds a block length.  A transfer that does not
// fit the packet's data window is a data overrun and moves nothing.
//
// A LOAD posts the medium-change unit attention (28/00) to every other
// initiator; a cartridge put into the drive through insert() posts it to all.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "emul/cartridge.h"
#include "emul/device.h"
#include "emul/mode.h"

namespace emul {

struct TapeOptions {
  uint32_t max_block = 0xFFFFFF;  // READ BLOCK LIMITS
  uint16_t min_block = 1;
  uint32_t block_size = 0;        // 0: variable-block mode
  uint8_t density = 0x5E;
  uint8_t buffered_mode = 1;
  bool descriptor_sense = false;
  bool power_on_attention = true;
  Cartridge::Params media;        // for the cartridges the library creates
};

class TapeDrive : public Device {
 public:
  TapeDrive(const Identity& id, const TapeOptions& options, std::unique_ptr<Cartridge> cartridge);

  // Puts a cartridge into the drive and loads it: a medium change for every
  // initiator.  The drive's previous cartridge, if any, is returned.
  std::unique_ptr<Cartridge> insert(std::unique_ptr<Cartridge> cartridge);
  // Takes the cartridge out of the drive (loaded or not).
  std::unique_ptr<Cartridge> remove();
  void add_mode_page(const ModePage& page);

  // State, for tests (read while no command runs).
  bool loaded() const { return loaded_; }
  size_t position() const { return pos_; }
  uint32_t block_size() const { return block_size_; }
  const Cartridge* cartridge() const { return cart_.get(); }

  static const char* opcode_name(uint8_t opcode);

 protected:
  void dispatch(Command& cmd) override;

 private:
  bool ready(Command& cmd);
  bool writable(Command& cmd);
  void early_warning(Command& cmd);

  void test_unit_ready(Command& cmd);
  void rewind(Command& cmd);
  void read_block_limits(Command& cmd);
  void read6(Command& cmd);
  void read_fixed(Command& cmd, uint32_t count);
  void read_variable(Command& cmd, uint32_t length, bool sili);
  void write6(Command& cmd);
  void write_filemarks6(Command& cmd);
  void space6(Command& cmd);
  void space_blocks(Command& cmd, int32_t count);
  void space_filemarks(Command& cmd, int32_t count);
  void load_unload(Command& cmd);
  void read_position(Command& cmd);
  void mode_sense6(Command& cmd) { mode_sense(cmd, false); }
  void mode_sense10(Command& cmd) { mode_sense(cmd, true); }
  void mode_select6(Command& cmd) { mode_select(cmd, false); }
  void mode_select10(Command& cmd) { mode_select(cmd, true); }
  void mode_sense(Command& cmd, bool ten);
  void mode_select(Command& cmd, bool ten);

  static const OpcodeEntry<TapeDrive> kRows[];
  static const std::array<OpcodeEntry<TapeDrive>, 256> kOpcodes;

  TapeOptions opt_;
  std::unique_ptr<Cartridge> cart_;
  bool loaded_ = false;
  size_t pos_ = 0;
  uint32_t block_size_;
  uint8_t density_;
  uint8_t buffered_;
  ModePages pages_;
};

}  // namespace emul
