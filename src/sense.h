// Sense analysis: turns the sense data of a command that ended in CHECK
// CONDITION into the command's errno and the number of further attempts the
// transport loop may make, keeping the unit's view of the tape in step on
// the way.  Also the parsed view of sense bytes that other routines read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/scsa/scsa.h"
#include "src/unit.h"

// Largest sense the driver keeps (unit::sense_data).
constexpr size_t KOV_SENSE_MAX = 128;

// Sense keys.
enum sense_key : uint8_t {
  KEY_NO_SENSE = 0x0,
  KEY_RECOVERED_ERROR = 0x1,
  KEY_NOT_READY = 0x2,
  KEY_MEDIUM_ERROR = 0x3,
  KEY_HARDWARE_ERROR = 0x4,
  KEY_ILLEGAL_REQUEST = 0x5,
  KEY_UNIT_ATTENTION = 0x6,
  KEY_DATA_PROTECT = 0x7,
  KEY_BLANK_CHECK = 0x8,
  KEY_VENDOR_UNIQUE = 0x9,
  KEY_COPY_ABORTED = 0xA,
  KEY_ABORTED_COMMAND = 0xB,
  KEY_EQUAL = 0xC,
  KEY_VOLUME_OVERFLOW = 0xD,
  KEY_MISCOMPARE = 0xE,
  KEY_RESERVED = 0xF,
};

// Sense bytes in one shape, whether the device answered in the fixed
// (0x70/0x71) or the descriptor (0x72/0x73) format.  Every field comes from
// bytes that were actually received; a field whose bytes are missing reads 0.
struct sense_view {
  uint8_t response = 0;   // response code, byte 0 without the valid bit
  uint8_t key = 0;        // sense key
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool valid = false;     // the information field holds a value
  bool deferred = false;  // deferred error (0x71 or 0x73)
  bool filemark = false;  // FM
  bool eom = false;       // end of medium / early warning
  bool ili = false;       // incorrect length
  uint64_t info = 0;      // information field (32 bits in the fixed format)
  uint16_t fsc = 0;       // fault symptom code, fixed bytes 16-17
  uint32_t length = 0;    // valid bytes: additional length + 8, bounded by
                          // the bytes received and KOV_SENSE_MAX

  // ASC and ASCQ as one value, ASC << 8 | ASCQ.
  constexpr uint16_t code() const { return static_cast<uint16_t>(asc << 8 | ascq); }
  // The information field read as the signed 32-bit residual of the fixed
  // format (negative: the block was longer than asked for).
  constexpr int32_t signed_info() const { return static_cast<int32_t>(static_cast<uint32_t>(info)); }
};

// Parses up to KOV_SENSE_MAX of `bytes` (the bytes actually received).
sense_view parse_sense(std::span<const uint8_t> bytes);
// The unit's sense data (sense_data, curr_sns_bytes valid bytes) parsed.
sense_view unit_sense(const unit* un);

// The unit's last command came in through the changer node (minor bit 0x08).
bool sense_changer_node(const unit* un);

// Analyses the sense of the CHECK CONDITION of `pkt`: sets *rc (also
// returned) and adjusts *budget (0: no further attempt; lowered by one:
// another attempt while it stays non-zero).  Leaves the flags the command
// builders and the transport loop consume (ua_pending, chgdef_pending,
// do_failover, dump_avail) and the tape bookkeeping (resid, fm_count, eot,
// bom, notified, prev_read_fm, medium_ready).  `snsmode` decides posting.
int check_sense(unit* un, scsi_pkt* pkt, int* rc, int* budget, int snsmode);
