// MODE SENSE and MODE SELECT for the emulated devices: the parameter header
// (6- and 10-byte forms), the short block descriptor and the mode pages,
// which a device adds as data.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emul/command.h"

namespace emul {

// A mode page: its bytes from the page code on (page code, page length,
// parameters; a subpage in the sub_page format: code | 0x40, subpage,
// 16-bit page length), the mask of the bits MODE SELECT may change, and the
// default values.  The three vectors have the same length.  Bit 7 of the
// first byte of `current` (PS) marks a page the device can save: MODE
// SELECT with SP stores the values it sets as the page's saved values
// (until then its defaults), which MODE SENSE of the saved values reports
// and a reset brings back; a reset gives every other page its defaults.
struct ModePage {
  uint8_t code = 0;
  uint8_t subpage = 0;
  std::vector<uint8_t> current;
  std::vector<uint8_t> changeable;
  std::vector<uint8_t> defaults;
};

struct BlockDescriptor {
  uint8_t density = 0;
  uint32_t blocks = 0;        // 24 bits
  uint32_t block_length = 0;  // 24 bits
};

// What the device puts in the header.
struct ModeHeader {
  uint8_t medium_type = 0;
  uint8_t device_specific = 0;
  std::optional<BlockDescriptor> descriptor;  // none: the device has no block descriptor
};

// What a MODE SELECT asks for; the device checks and applies the header
// and descriptor, then commits the pages.
struct ModeSelection {
  bool header = false;  // a parameter list was sent (length not 0)
  bool save = false;    // SP: the pages' values are saved too
  uint8_t medium_type = 0;
  uint8_t device_specific = 0;
  std::optional<BlockDescriptor> descriptor;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> pages;  // page slot, new bytes

  // The new bytes of page (code, subpage) when the selection holds it.
  const std::vector<uint8_t>* page(const class ModePages& from, uint8_t code, uint8_t subpage = 0) const;
};

class ModePages {
 public:
  // Adds a page, or replaces the page with the same code; its saved values
  // are its defaults.
  void add(const ModePage& page);
  const ModePage* find(uint8_t code, uint8_t subpage = 0) const;
  ModePage* find(uint8_t code, uint8_t subpage = 0);

  // MODE SENSE(6) (ten false) or MODE SENSE(10): sends the parameter data
  // or reports an invalid field.
  void sense(Command& cmd, bool ten, const ModeHeader& header) const;
  // MODE SELECT(6) or (10): parses and checks the parameter list; false with
  // the sense set on the command when it is refused.
  bool parse_select(Command& cmd, bool ten, ModeSelection* out) const;
  // Applies the pages of a selection; true when a current value changed.
  bool commit(const ModeSelection& sel);
  const ModePage& slot(size_t i) const { return pages_[i]; }
  // After a reset: the saved values of the savable pages, the defaults of
  // the others.
  void restore();

 private:
  const std::vector<uint8_t>& values(size_t slot, uint8_t pc) const;

  std::vector<ModePage> pages_;               // ascending page code, then subpage
  std::vector<std::vector<uint8_t>> saved_;   // by slot: the saved values
};

}  // namespace emul
