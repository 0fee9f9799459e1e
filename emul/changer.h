// The emulated medium changer (device type 8), as far as identification
// goes: INQUIRY, TEST UNIT READY, REQUEST SENSE, REPORT LUNS, MODE SENSE and
// MODE SELECT of the element address assignment page (0x1D), and READ
// ELEMENT STATUS of its drives (data transfer elements) with their device
// identifiers.
//
// The drives are data transfer elements from `first_drive` on, one per
// identifier.  READ ELEMENT STATUS reports them for element type 4 and for
// type 0 (all types); types 1 to 3 are not modelled yet and report no
// element.  A drive's descriptor holds its identifier (code set 2, T10
// vendor identification) cut to IDENTIFIER_ROOM bytes, after the primary
// volume tag (blank, no cartridge) when VOLTAG asks for one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emul/device.h"
#include "emul/mode.h"

namespace emul {

struct ElementRange {
  uint16_t first = 0;
  uint16_t count = 0;
};

struct ChangerConfig {
  ElementRange transport{0x0000, 1};
  ElementRange storage{0x0400, 20};
  ElementRange import_export{0x0300, 0};
  uint16_t first_drive = 0x0100;
  std::vector<std::string> drive_ids;  // the device identifier of each drive
};

// The T10 vendor identification of a device: vendor (8, blank padded),
// product (16, blank padded), serial number.
std::string t10_identifier(const Identity& id);

class Changer : public Device {
 public:
  Changer(const Identity& id, const ChangerConfig& config);

  static constexpr size_t IDENTIFIER_ROOM = 36;
  static const char* opcode_name(uint8_t opcode);

 protected:
  void dispatch(Command& cmd) override;

 private:
  void test_unit_ready(Command&) {}
  void mode_sense6(Command& cmd) { pages_.sense(cmd, false, {}); }
  void mode_sense10(Command& cmd) { pages_.sense(cmd, true, {}); }
  void mode_select6(Command& cmd) { mode_select(cmd, false); }
  void mode_select10(Command& cmd) { mode_select(cmd, true); }
  void mode_select(Command& cmd, bool ten);
  void read_element_status(Command& cmd);

  static const OpcodeEntry<Changer> kRows[];
  static const std::array<OpcodeEntry<Changer>, 256> kOpcodes;

  ChangerConfig config_;
  ModePages pages_;
};

}  // namespace emul
