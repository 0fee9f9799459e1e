// Sense analysis: turns the sense data of a command that ended in CHECK
// CONDITION into the command's errno and the number of further attempts the
// transport loop may make, keeping the unit's view of the tape in step on
// the way.  Also the parsed view of sense bytes that other routines read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/scsa/scsa.h"
#include "src/core/unit.h"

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

// ---------------------------------------------------------------------------
// The decision table by sense key, held as data (sense_table.cc).
// ---------------------------------------------------------------------------

// Which senses of a key a row takes.
enum class sense_match : uint8_t {
  any,           // every sense of the key
  code,          // ASC << 8 | ASCQ equal to the row's code
  deferred,      // a deferred error
  not_deferred,  // a current error
  changer_node,  // the command came in through the changer node
};

// What the row does with the attempt budget.
enum class sense_budget : uint8_t {
  keep,   // a procedure of the row decides
  zero,   // no further attempt
  retry,  // one attempt less; another while it stays non-zero
};

// Error counter of the row ("Soft Errors", "Hard Errors").
enum class sense_count : uint8_t { none, soft, hard };

// Procedure that finishes the row.
enum class sense_proc : uint8_t {
  none,
  no_sense,          // key 0: filemark, ILI, early warning, BOM, end of medium
  recovered,         // key 1: cleaning notices
  unit_attention,    // key 6
};

// Side effects of a row, as bits.
enum sense_effect : uint8_t {
  FX_EOT_FROM_EOM = 0x01,    // eot := the EOM bit
  FX_NOT_READY = 0x02,       // medium_ready, bom, eot := 0
  FX_CHGDEF = 0x04,          // CHANGE DEFINITION after the command (model set)
  FX_FAILOVER = 0x08,        // do_failover on the changer node
  FX_FAILOVER_CODE = 0x10,   // do_failover on the changer node for the senses
                             // of sense_failover_codes
};

struct sense_rule {
  uint8_t key;
  sense_match match;
  uint16_t code;  // for sense_match::code
  int rc;
  sense_budget budget;
  sense_count count;
  uint8_t effects;  // sense_effect bits
  sense_proc proc;
};

// The check that keeps the decision table sound: every key from 0x0 to 0xF
// has its rows together, and only the last of them (the catch-all) takes
// whatever is left.
constexpr bool sense_rules_complete(std::span<const sense_rule> rules) {
  for (int key = KEY_NO_SENSE; key <= KEY_RESERVED; ++key) {
    size_t first = rules.size(), last = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].key != key) continue;
      if (first == rules.size()) first = i;
      last = i;
    }
    if (first == rules.size()) return false;
    for (size_t i = first; i <= last; ++i) {
      if (rules[i].key != key || (rules[i].match == sense_match::any) != (i == last)) return false;
    }
  }
  return true;
}

// The first row that takes the sense (`changer`: the changer node).  Every
// key has a last row that takes whatever is left, so the result is never
// NULL for a key of 0 to 15.
const sense_rule* find_sense_rule(const sense_view& s, bool changer);

// The changer-node senses of FX_FAILOVER_CODE rows that ask for a path
// switch on the model.
bool sense_failover_code(uint8_t key, uint16_t code, uint8_t model_code);

// Models on which ABORTED COMMAND asks for CHANGE DEFINITION.
bool sense_chgdef_model(uint8_t model_code);
