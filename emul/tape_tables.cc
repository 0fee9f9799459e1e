#include "emul/tape_tables.h"

#include <initializer_list>

namespace emul {
namespace {

// One byte of a page: its value and the bits MODE SELECT may change.
struct Field {
  uint8_t at;
  uint8_t value;
  uint8_t mask;
};

struct PageLayout {
  uint8_t code;
  uint8_t subpage;
  uint8_t length;  // whole page, header included
  bool savable;
  std::initializer_list<Field> fields;
};

ModePage make_page(const PageLayout& s) {
  ModePage p;
  p.code = s.code;
  p.subpage = s.subpage;
  p.current.assign(s.length, 0);
  p.changeable.assign(s.length, 0);
  uint8_t ps = s.savable ? 0x80 : 0x00;
  if (s.subpage != 0) {
    p.current[0] = static_cast<uint8_t>(ps | 0x40 | s.code);
    p.current[1] = s.subpage;
    p.current[2] = static_cast<uint8_t>((s.length - 4) >> 8);
    p.current[3] = static_cast<uint8_t>(s.length - 4);
  } else {
    p.current[0] = static_cast<uint8_t>(ps | s.code);
    p.current[1] = static_cast<uint8_t>(s.length - 2);
  }
  for (const Field& f : s.fields) {
    p.current[f.at] = f.value;
    p.changeable[f.at] = f.mask;
  }
  p.defaults = p.current;
  return p;
}

const PageLayout kTapePages[] = {
    // Read-write error recovery: read retry count (3), write retry count (8).
    {0x01, 0x00, 12, true, {{3, 0x0A, 0xFF}, {8, 0x0A, 0xFF}}},
    // Disconnect-reconnect: nothing to change.
    {0x02, 0x00, 16, false, {}},
    // Control: D_SENSE (byte 2 bit 2).
    {0x0A, 0x00, 12, false, {{2, 0x00, 0x04}, {3, 0x10, 0x00}}},
    // Control data protection: method, information length, LBP_W/LBP_R/RBDP.
    {0x0A, 0xF0, 32, false, {{4, 0x00, 0xFF}, {5, 0x00, 0x3F}, {6, 0x00, 0xE0}}},
    // Data compression: DCE+DCC, DDE, algorithms 1.
    {0x0F, 0x00, 16, false, {{2, 0xC0, 0x80}, {3, 0x80, 0x80}, {7, 0x01, 0x00}, {11, 0x01, 0x00}}},
    // Device configuration: write delay time, SEW (byte 10 bit 3), select
    // data compression algorithm (14).
    {0x10, 0x00, 16, false,
     {{6, 0x00, 0xFF}, {7, 0x64, 0xFF}, {8, 0x40, 0x00}, {10, 0x18, 0x08}, {14, 0x01, 0xFF}}},
    // Device configuration extension: write mode (byte 5 bits 7-4),
    // programmable early warning size (6-7).
    {0x10, 0x01, 32, true, {{4, 0x00, 0x00}, {5, 0x00, 0xF0}, {6, 0x00, 0xFF}, {7, 0x00, 0xFF}}},
    // Medium partition: no additional partitions, medium format
    // recognition, partition units.
    {0x11, 0x00, 12, false, {{4, 0x18, 0x00}, {5, 0x03, 0x00}, {6, 0x09, 0x00}}},
    // Vendor pages.
    {0x20, 0x00, 16, false, {{2, 0x00, 0xFF}}},
    {0x21, 0x00, 16, false, {{2, 0, 0xFF}, {3, 0, 0xFF}, {4, 0, 0xFF}, {5, 0, 0xFF}, {10, 0x00, 0x04}}},
    {0x22, 0x00, 16, true, {{2, 0x00, 0xFF}}},
    // Medium: density (6), protection flags (10; bit 7 the cartridge's),
    // capacity scaling (11, 12).
    {0x23, 0x00, 32, false, {{6, 0x00, 0x00}, {10, 0x00, 0x79}, {11, 0x00, 0x01}, {12, 0x00, 0xFF}}},
    // Encryption flags (byte 7): set for an encrypting drive.
    {0x24, 0x00, 8, false, {{7, 0x00, 0x00}}},
    // Key management: byte 27 the key manager type of an encrypting drive.
    {0x25, 0x00, 32, false,
     {{8, 0x00, 0x01}, {9, 0x00, 0xFF}, {10, 0x00, 0xFF}, {21, 0x00, 0xFF}, {27, 0x00, 0xFF}}},
};

// Encryption settings: the bytes the host writes back unchanged hold what
// it writes (7, 74 bit 0, 84 to 87); write mode (76), encryption control
// (78) and key discard (82) are the host's to change.
const PageLayout kEncryptionSettings = {
    page_field::ENCRYPTION, page_field::ENCRYPTION_SETTINGS, page_field::ENCRYPTION_SETTINGS_LEN, true,
    {{7, 0x50, 0x00}, {74, 0x01, 0x00}, {76, 0x00, 0xFF}, {78, 0x00, 0xFF}, {82, 0x00, 0xFF}, {84, 0x04, 0x00}}};

}  // namespace

ModePage encryption_settings_page() { return make_page(kEncryptionSettings); }

std::vector<ModePage> standard_tape_pages() {
  std::vector<ModePage> out;
  for (const PageLayout& s : kTapePages) out.push_back(make_page(s));
  return out;
}

std::vector<DensityDescriptor> default_densities() {
  return {
      {0x5E, 0x5E, true, false, true, true, 20669, 127, 6656, 12000000, "KOVARRO", "KX-8", "KX cartridge, gen 8"},
      {0x5C, 0x5C, true, false, false, false, 19107, 127, 3584, 6000000, "KOVARRO", "KX-7", "KX cartridge, gen 7"},
      {0x5A, 0x5A, false, false, false, false, 15142, 127, 2176, 2500000, "KOVARRO", "KX-6", "KX cartridge, gen 6"},
  };
}

}  // namespace emul
