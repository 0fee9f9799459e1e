// The tape drive's tables as data: its mode pages (current values, the bits
// MODE SELECT may change, defaults) and the densities REPORT DENSITY
// SUPPORT describes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emul/mode.h"

namespace emul {

// One density descriptor of REPORT DENSITY SUPPORT (52 bytes on the wire).
struct DensityDescriptor {
  uint8_t primary = 0;
  uint8_t secondary = 0;
  bool writable = true;        // WRTOK
  bool duplicate = false;      // DUP
  bool default_density = false;  // DEFLT
  bool on_medium = false;      // reported with the MEDIA bit (the loaded cartridge's)
  uint32_t bits_per_mm = 0;    // 24 bits
  uint16_t media_width = 0;    // tenths of millimetres
  uint16_t tracks = 0;
  uint32_t capacity_mb = 0;
  std::string organization;    // 8 characters
  std::string name;            // 8 characters
  std::string description;     // 20 characters
};
constexpr size_t DENSITY_DESCRIPTOR_LEN = 52;

// Mode pages of the tape drive: read-write error recovery (0x01),
// disconnect-reconnect (0x02), control (0x0A, D_SENSE changeable) and its
// data protection subpage (0x0A/0xF0), data compression (0x0F), device
// configuration (0x10) and its extension subpage (0x10/0x01), medium
// partition (0x11, one partition), vendor pages 0x20-0x25.
std::vector<ModePage> standard_tape_pages();

// The encryption settings subpage 0x25/0xC0 of an encrypting drive (88
// bytes, savable): writing in the clear, no key to discard.
ModePage encryption_settings_page();

// The densities of a drive that writes 0x5E and reads two older ones.
std::vector<DensityDescriptor> default_densities();

// Byte offsets within the tape pages that the drive acts on.
namespace page_field {
constexpr uint8_t CONTROL = 0x0A;
constexpr size_t D_SENSE_BYTE = 2;   // bit 2
constexpr uint8_t D_SENSE_BIT = 0x04;
constexpr uint8_t PROTECTION = 0xF0;      // control data protection subpage of CONTROL
constexpr size_t LBP_METHOD_BYTE = 4;     // 1: CRC32C
constexpr size_t LBP_FLAGS_BYTE = 6;      // bit 7 LBP_W, bit 6 LBP_R, bit 5 RBDP
constexpr uint8_t LBP_CRC32C = 1;
constexpr uint8_t LBP_W = 0x80;
constexpr uint8_t LBP_R = 0x40;
constexpr size_t LBP_LEN = 4;             // bytes of protection information
constexpr uint8_t PARTITION = 0x11;       // medium partition page
constexpr size_t PARTITIONS_MAX = 2;      // additional partitions the drive makes
constexpr size_t PARTITIONS_DEFINED = 3;  // additional partitions defined
constexpr size_t PARTITION_FLAGS = 4;     // FDP 0x80, SDP 0x40, IDP 0x20, PSUM 0x18
constexpr size_t PARTITION_UNITS = 6;     // bits 3-0: sizes in units of 10^n bytes
constexpr size_t PARTITION_SIZES = 8;     // two bytes per partition
constexpr uint8_t PARTITIONS_LIMIT = 3;   // additional partitions at most
constexpr uint8_t COMPRESSION = 0x0F;
constexpr size_t DCE_BYTE = 2;       // bit 7
constexpr uint8_t CONFIGURATION = 0x10;
constexpr size_t ALGORITHM_BYTE = 14;  // select data compression algorithm
constexpr size_t ACTIVE_PARTITION_BYTE = 3;  // of CONFIGURATION
constexpr uint8_t MEDIUM = 0x23;            // vendor page of the medium
constexpr size_t MEDIUM_DENSITY_BYTE = 6;    // density of the loaded medium
constexpr size_t MEDIUM_FLAGS_BYTE = 10;     // protection flags; bit 7 the cartridge's own
constexpr uint8_t ENCRYPTION_FLAGS = 0x24;
constexpr size_t ENC_FLAGS_BYTE = 7;
constexpr uint8_t ENC_CAPABLE_ENABLED = 0x09;  // bit 3 enabled, bit 0 capable
constexpr uint8_t ENCRYPTION = 0x25;
constexpr size_t KEY_MANAGER_BYTE = 27;
constexpr size_t KEY_PATH_BYTE = 21;
constexpr uint8_t ENCRYPTION_SETTINGS = 0xC0;  // subpage of ENCRYPTION
constexpr size_t ENCRYPTION_SETTINGS_LEN = 88;
constexpr size_t WRITE_MODE_BYTE = 76;         // bits 1-0: 01 encrypted, 00 clear
constexpr uint8_t WRITE_MODE_MASK = 0x03;
constexpr size_t KEY_DISCARD_BYTE = 82;
}  // namespace page_field

}  // namespace emul
