// Sense data of the emulated devices, built in one place.
//
// A device reports a condition as a `Sense` record (key, additional sense
// code and qualifier, information field, stream flags); the record is turned
// into bytes only when it leaves the device, in fixed (0x70) or descriptor
// (0x72) format as the device or the REQUEST SENSE command asks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace emul {

// Sense keys.
namespace key {
constexpr uint8_t NO_SENSE = 0x0;
constexpr uint8_t RECOVERED_ERROR = 0x1;
constexpr uint8_t NOT_READY = 0x2;
constexpr uint8_t MEDIUM_ERROR = 0x3;
constexpr uint8_t HARDWARE_ERROR = 0x4;
constexpr uint8_t ILLEGAL_REQUEST = 0x5;
constexpr uint8_t UNIT_ATTENTION = 0x6;
constexpr uint8_t DATA_PROTECT = 0x7;
constexpr uint8_t BLANK_CHECK = 0x8;
constexpr uint8_t ABORTED_COMMAND = 0xB;
constexpr uint8_t VOLUME_OVERFLOW = 0xD;
}  // namespace key

// Additional sense code and qualifier, written ASC << 8 | ASCQ.
namespace asc {
constexpr uint16_t NO_ADDITIONAL = 0x0000;
constexpr uint16_t FILEMARK_DETECTED = 0x0001;
constexpr uint16_t END_OF_MEDIUM = 0x0002;  // end of partition/medium detected
constexpr uint16_t BEGINNING_OF_MEDIUM = 0x0004;
constexpr uint16_t END_OF_DATA = 0x0005;
constexpr uint16_t OPERATION_IN_PROGRESS = 0x0016;
constexpr uint16_t ERASE_IN_PROGRESS = 0x0018;
constexpr uint16_t NOT_READY_IN_PROGRESS = 0x0407;  // logical unit not ready, operation in progress
constexpr uint16_t WRITE_ERROR = 0x0C00;
constexpr uint16_t LOGICAL_BLOCK_GUARD_CHECK = 0x1001;  // protection information check failed
constexpr uint16_t READ_ERROR = 0x1100;
constexpr uint16_t PARAMETER_LIST_LENGTH = 0x1A00;
constexpr uint16_t INVALID_OPCODE = 0x2000;
constexpr uint16_t INVALID_FIELD_IN_CDB = 0x2400;
constexpr uint16_t LUN_NOT_SUPPORTED = 0x2500;
constexpr uint16_t INVALID_FIELD_IN_PARAMETERS = 0x2600;
constexpr uint16_t WRITE_PROTECTED = 0x2700;
constexpr uint16_t MEDIUM_CHANGED = 0x2800;
constexpr uint16_t POWER_ON_RESET = 0x2900;
constexpr uint16_t SAVING_NOT_SUPPORTED = 0x3900;
constexpr uint16_t MEDIUM_NOT_PRESENT = 0x3A00;
constexpr uint16_t SEQUENCE_ERROR = 0x2C00;        // command sequence error
constexpr uint16_t OPERATING_DEFINITION_CHANGED = 0x3F02;
constexpr uint16_t POWER_ON_OCCURRED = 0x2901;
constexpr uint16_t BUS_RESET_OCCURRED = 0x2902;
constexpr uint16_t DEVICE_RESET_OCCURRED = 0x2903;
constexpr uint16_t MODE_PARAMETERS_CHANGED = 0x2A01;
constexpr uint16_t DIAGNOSTIC_FAILURE = 0x4000;
constexpr uint16_t MEDIUM_REMOVAL_PREVENTED = 0x5302;
constexpr uint16_t KEY_REQUEST = 0xEF10;  // a key wanted from the host's key manager (vendor)
// Medium changers.
constexpr uint16_t DOOR_OPEN = 0x0483;  // not ready, the library's door is open (vendor)
constexpr uint16_t INVALID_ELEMENT_ADDRESS = 0x2101;
constexpr uint16_t IMPORT_EXPORT_ACCESSED = 0x2801;
constexpr uint16_t DESTINATION_FULL = 0x3B0D;
constexpr uint16_t SOURCE_EMPTY = 0x3B0E;
constexpr uint16_t LOAD_EJECT_FAILED = 0x5300;
constexpr uint16_t REMOVAL_PREVENTED_BY_DRIVE = 0x5303;
}  // namespace asc

struct Sense {
  uint8_t key = key::NO_SENSE;
  uint16_t code = asc::NO_ADDITIONAL;  // ASC << 8 | ASCQ
  bool valid = false;                  // the information field is valid
  int64_t info = 0;
  bool filemark = false;
  bool eom = false;
  bool ili = false;
  // A deferred error (response code 0x71, or 0x73 in descriptor format):
  // it belongs to an earlier command, not to the one it is reported on.
  bool deferred = false;
  // Sense-key specific bytes (field pointer), sent when sksv is set.
  bool sksv = false;
  uint8_t sks[3] = {0, 0, 0};
  // Vendor bits of the fixed format past the standard bytes, by which a
  // drive announces something (log data waiting, a diagnostic dump): a
  // mark with bits set makes the sense long enough to carry its byte.
  struct Mark {
    uint8_t at = 0;
    uint8_t bits = 0;
    bool operator==(const Mark&) const = default;
  };
  std::array<Mark, 2> marks{};

  bool operator==(const Sense&) const = default;
  uint8_t asc() const { return static_cast<uint8_t>(code >> 8); }
  uint8_t ascq() const { return static_cast<uint8_t>(code & 0xFF); }
};

// A sense record with a key and code only.
constexpr Sense make_sense(uint8_t k, uint16_t code) {
  Sense s;
  s.key = k;
  s.code = code;
  return s;
}

// ILLEGAL REQUEST, INVALID FIELD IN CDB with the field pointer at CDB byte
// `at` (and bit `bit` when given).
constexpr Sense invalid_cdb_field(uint16_t at, int bit = -1) {
  Sense s = make_sense(key::ILLEGAL_REQUEST, asc::INVALID_FIELD_IN_CDB);
  s.sksv = true;
  s.sks[0] = static_cast<uint8_t>(0x40 | (bit >= 0 ? 0x08 | (bit & 0x07) : 0));
  s.sks[1] = static_cast<uint8_t>(at >> 8);
  s.sks[2] = static_cast<uint8_t>(at);
  return s;
}

constexpr size_t FIXED_SENSE_LEN = 18;
constexpr size_t MAX_SENSE_LEN = 96;

enum class SenseFormat { Fixed, Descriptor };

// Writes the sense bytes into `out` (cut to its size) and returns the number
// of bytes of the full sense data.  Fixed format carries the low 32 bits of
// the information field (two's complement); descriptor format all 64 bits.
size_t build_sense(const Sense& s, SenseFormat format, std::span<uint8_t> out);

}  // namespace emul
