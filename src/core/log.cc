// Messages, hex dumps, CDB lines, the debugging busy wait, the per-unit
// trace operation and the base trace level rules.
#include "src/core/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "src/core/globals.h"
#include "src/engine/opcodes.h"

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

int8_t KOV_trc[KOV_NUM_CLASSES] = {0, 1};
// Holds the base level together with a value derived from it; kov_trace_update writes both at
// once, so use that rather than setting one field.
kov_trace_t kov_trace;
// When set, the base level in KOV_trc is no longer derived from the tunables: attach and open then
// copy it to the unit unchanged.
int user_set_trace;

// Pairs class numbers with their names. The END_OF_LIST row closes the table, so new classes go
// before it.
const class_tab_row KOV_class_tab[] = {
    {CL_NULL, "CL_NULL"},
    {CL_BASE, "CL_BASE"},
    {CL_READ, "CL_READ"},
    {CL_WRITE, "CL_WRITE"},
    {CL_FM, "CL_FM"},
    {CL_IOSTART, "CL_IOSTART"},
    {CL_IOCTL, "CL_IOCTL"},
    {CL_IOCLOOKUP, "CL_IOCLOOKUP"},
    {CL_CRCMD, "CL_CRCMD"},
    {CL_CDB, "CL_CDB"},
    {CL_RQSNS, "CL_RQSNS"},
    {CL_MDSNS, "CL_MDSNS"},
    {CL_MDSEL, "CL_MDSEL"},
    {CL_LGSNS, "CL_LGSNS"},
    {CL_LGSEL, "CL_LGSEL"},
    {CL_CALLBACK, "CL_CALLBACK"},
    {CL_ARQSNS, "CL_ARQSNS"},
    {CL_LEOM, "CL_LEOM"},
    {CL_TOGGLE, "CL_TOGGLE"},
    {CL_RDTRC, "CL_RDTRC"},
    {CL_WRTTRC, "CL_WRTTRC"},
    {CL_WRTTRC_A, "CL_WRTTRC_A"},
    {CL_WRTTRC_B, "CL_WRTTRC_B"},
    {CL_WRTTRC_C, "CL_WRTTRC_C"},
    {CL_WRTTRC_F, "CL_WRTTRC_F"},
    {CL_WRTTRC_G, "CL_WRTTRC_G"},
    {CL_WRTTRC_I, "CL_WRTTRC_I"},
    {CL_IOSTRATEGY, "CL_IOSTRATEGY"},
    {CL_ENTER, "CL_ENTER"},
    {CL_EXIT, "CL_EXIT"},
    {CL_TID, "CL_TID"},
    {CL_2ND, "CL_2ND"},
    {CL_SCSIHBA, "CL_SCSIHBA"},
    {CL_GMUTEX, "CL_GMUTEX"},
    {CL_GATE, "CL_GATE"},
    {CL_OPEN, "CL_OPEN"},
    {CL_TRCLST, "CL_TRCLST"},
    {CL_TRACE, "CL_TRACE"},
    {CL_INV, "CL_INV"},
    {CL_DEVID, "CL_DEVID"},
    {CL_MDSLPLST, "CL_MDSLPLST"},
    {CL_DMSGPLST, "CL_DMSGPLST"},
    {CL_USCSI, "CL_USCSI"},
    {CL_RDPOS, "CL_RDPOS"},
    {CL_TIMEOUT, "CL_TIMEOUT"},
    {CL_WEX, "CL_WEX"},
    {CL_FAILOVER, "CL_FAILOVER"},
    {CL_64BIT, "CL_64BIT"},
    {CL_TEST, "CL_TEST"},
    {0, "END_OF_LIST"},
};

namespace {

// Line prefix and kernel severity by message level.
struct level_row {
  int level;
  const char* prefix;
  int severity;
};
constexpr level_row kLevels[] = {
    {0, "         ", CE_CONT},  {1, " ", CE_NOTE},          {2, "", CE_WARN},
    {3, "LEVEL?:  ", CE_WARN},  // unused by any message; never a panic
    {10, "######## ", CE_CONT}, {11, "######__ ", CE_CONT}, {12, "######~~ ", CE_CONT},
    {13, "    #>   ", CE_CONT}, {14, "    #<   ", CE_CONT}, {15, "   #>>   ", CE_CONT},
    {16, "   #>>   ", CE_CONT}, {17, "   >>>   ", CE_CONT}, {18, "   #<<   ", CE_CONT},
    {19, "   #<<   ", CE_CONT}, {20, "   <<<   ", CE_CONT},
};
// Fallback for a level without a row: the message still appears, with a prefix that shows the
// unknown level and with the mildest severity.
constexpr level_row kOtherLevel = {-1, "LEVEL?:  ", CE_CONT};
constexpr const char* kDumpPrefix = "         ";

// Both returns refer to static rows, so the reference stays valid after the call.
const level_row& level_of(int level) {
  for (const level_row& row : kLevels)
    if (row.level == level) return row;
  return kOtherLevel;
}

constexpr size_t kHeaderSize = 160;
constexpr size_t kTextSize = 256;
constexpr size_t kHexLineSize = 512;
// (512 - 1) / 3 is 170: that many bytes fill 510 characters and leave room for the terminator.
constexpr int kMaxBytesPerLine = (kHexLineSize - 1) / 3;  // "%3X" per byte

// Where a message goes.
enum class route { by_output, both };

void make_header(char (&hdr)[kHeaderSize], const unit* un, const char* prefix) {
  if (un != nullptr) {
    // The precision bounds the read of drv_name to its array, so a name that fills it without a
    // terminator is still printed correctly. Instance 3 appears as "(  3)".
    snprintf(hdr, sizeof hdr, "%s%.*s(%3d) ", prefix, static_cast<int>(sizeof un->drv_name),
             un->drv_name, static_cast<int>(un->instance));
  } else {
    snprintf(hdr, sizeof hdr, "%s%s      ", prefix, KOV_MODULE_NAME);
  }
}

void emit(int severity, route r, const char* hdr, const char* text) {
  // cmn_err takes its destination from the first character of the format: "!" means the system log
  // only, "^" the console only, and neither means both. The marker therefore has to stand in the
  // format itself, ahead of the header.
  if (r == route::both || (KOV_output != 0 && KOV_output != 1)) {
    cmn_err(severity, "%s%s", hdr, text);
  } else if (KOV_output == 0) {
    cmn_err(severity, "!%s%s", hdr, text);
  } else {
    cmn_err(severity, "^%s%s", hdr, text);
  }
}

void vlog(unit* un, int level, route r, const char* fmt, va_list ap) {
  const level_row& row = level_of(level);
  char hdr[kHeaderSize];
  make_header(hdr, un, row.prefix);
  char text[kTextSize];
  // Text beyond 255 characters is cut. The result is later passed to cmn_err as an argument, not
  // as a format, so percent signs in it are printed as they are.
  vsnprintf(text, sizeof text, fmt, ap);
  emit(row.severity, r, hdr, text);
}

void spin(uint64_t iterations) {
  // The volatile asm with its memory clobber keeps the compiler from removing a loop that has no
  // other effect.
  for (uint64_t i = 0; i < iterations; i++) asm volatile("" ::: "memory");  // an empty iteration
}

// The wait itself; its own trace line does not wait again.
void wait_loop_quiet(int n) {
  if (n < 1) n = 1;
  // The limits keep n * 1000 within an int for the message below: the largest product is
  // 214748000, and zero or a negative n still waits 1000 iterations.
  if (n > 214748) n = 214748;
  if (KOV_trc[CL_BASE] >= 1) {
    char hdr[kHeaderSize];
    make_header(hdr, nullptr, level_of(LOG_CONT).prefix);
    char text[kTextSize];
    snprintf(text, sizeof text, "%s: %d \n", "wl", n * 1000);
    // Calls emit directly because log_msg would end in after_message, which comes back here; with
    // KOV_wait set and the base level at 1 or more, that would recurse without end.
    emit(CE_CONT, route::by_output, hdr, text);
  }
  wait_loop_spin(static_cast<uint64_t>(n) * 1000u);
}

void after_message() {
  if (KOV_wait != 0) wait_loop_quiet(KOV_wval);
}

}  // namespace

// Every wait of this file runs through this pointer, so assigning another function replaces the
// loop for all of them. It must not be null when a wait starts.
void (*wait_loop_spin)(uint64_t iterations) = spin;

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

void log_msg(unit* un, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(un, level, route::by_output, fmt, ap);
  va_end(ap);
  after_message();
}

// Ignores KOV_output and reaches both the log and the console, whatever the tunable says.
void log_msg_both(unit* un, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(un, level, route::both, fmt, ap);
  va_end(ap);
  after_message();
}

// Prints the text without a header, and unlike log_msg does not wait afterwards, even with
// KOV_wait set.
void log_text(const char* text) { emit(CE_CONT, route::by_output, "", text); }

void dump_bytes(unit* un, const char* label, const void* bytes, size_t count) {
  dump_bytes_masked(un, label, {static_cast<const uint8_t*>(bytes), count}, {});
}

void dump_bytes_masked(unit* un, const char* label, std::span<const uint8_t> bytes,
                       std::span<const dump_mask> masks) {
  char hdr[kHeaderSize];
  make_header(hdr, un, kDumpPrefix);
  // The label gets a line of its own, even when there are no bytes to follow.
  emit(CE_CONT, route::by_output, hdr, label != nullptr ? label : "");

  int per_line = KOV_bpr;
  // KOV_bpr can be patched to any 16-bit value; without these limits a zero or negative value
  // would never match the line count below, and a large one would overrun the line buffer.
  if (per_line < 1) per_line = 1;
  if (per_line > kMaxBytesPerLine) per_line = kMaxBytesPerLine;

  char line[kHexLineSize];
  size_t used = 0;
  int on_line = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    // The test i >= m.at comes first so that the subtraction cannot wrap, and no sum of at and len
    // is formed that could overflow. A mask with at 4 and len 2 hides bytes 4 and 5.
    const bool masked = std::any_of(masks.begin(), masks.end(),
                                    [i](const dump_mask& m) { return i >= m.at && i - m.at < m.len; });
    // A hidden byte is as wide as a shown one, three characters, so the columns stay aligned and
    // the line limit holds for both.
    used += masked ? snprintf(line + used, sizeof line - used, "%3s", "**")
                   : snprintf(line + used, sizeof line - used, "%3X", bytes[i]);
    // A line goes out when it is full or the data ends: 20 bytes at 16 per line give lines of 16
    // and 4.
    if (++on_line == per_line || i + 1 == bytes.size()) {
      emit(CE_CONT, route::by_output, hdr, line);
      used = 0;
      on_line = 0;
    }
  }
  // One wait covers the whole dump, since the lines above went through emit.
  after_message();
}

int dump_cdb(unit* un, const scsi_pkt* pkt, uint8_t opcode, const char* tag, uint64_t sequence,
             const char* name, int level, int snsmode) {
  if (snsmode == NEVERPOST_SNS) return 0;

  // CDB length by command group; the others by opcode: ten bytes for the
  // vendor form of INITIALIZE ELEMENT STATUS WITH RANGE, six for the rest.
  const int group = opcode >> 5;
  int length = cdb_group_length(opcode);
  if (length == 0) length = opcode == OP_VENDOR_ELEMENT_RANGE ? 10 : 6;

  if (kov_on(un, CL_BASE, 9)) {
    log_msg(un, LOG_NOTE, "%s: CDB_GROUPID(command) = %d", tag, group);
    log_msg(un, LOG_NOTE, "%s: cmd_size[CDB_GROUPID(command)] = %d", tag, length);
  }
  if (!kov_on(un, CL_BASE, 3)) return 0;

  // Never read past the packet's CDB area.
  int shown = 0;
  // The shorter of the two lengths wins. Without a packet or CDB area, shown stays 0 and the line
  // is printed with no bytes.
  if (pkt != nullptr && pkt->pkt_cdbp != nullptr && pkt->pkt_cdblen > 0)
    shown = length < pkt->pkt_cdblen ? length : pkt->pkt_cdblen;
  // Room for 16 bytes at three characters each plus the terminator, 49 in all; a CDB length above
  // 16 would need a larger buffer.
  char bytes[16 * 3 + 1];
  size_t used = 0;
  bytes[0] = '\0';
  for (int i = 0; i < shown; i++)
    used += snprintf(bytes + used, sizeof bytes - used, " %2x", pkt->pkt_cdbp[i]);
  log_msg(un, level, "%s: %5llx H CDB%s (%s)", tag, static_cast<unsigned long long>(sequence), bytes,
          name != nullptr ? name : "");
  return 0;
}

// Waits whatever KOV_wait says; that tunable governs only the waits after messages.
void wait_loop(int n) { wait_loop_quiet(n); }

// ---------------------------------------------------------------------------
// Per-unit trace operation
// ---------------------------------------------------------------------------

int kov_trc(unit* un, int8_t* table, kov_trc_request* req) {
  static const char* const tag = "kov_trc";
  KOV_ENTER(un, tag);
  // Checked once here, but only operations 1 and 2 use it: 0 and 3 copy out the whole table and
  // ignore the class.
  const bool class_ok = req->trc_class >= 0 && req->trc_class < KOV_NUM_CLASSES;
  int rc = 0;
  switch (req->op) {
    case 0:
    case 3:
      std::memcpy(req->levels, table, KOV_NUM_CLASSES);
      break;
    case 1:
      if (!class_ok) {
        rc = EINVAL;
        break;
      }
      // Goes through uint8_t so that a negative level comes back as one byte without sign
      // extension: -2 is reported as 254.
      req->value = static_cast<uint8_t>(table[req->trc_class]);
      break;
    case 2:
      if (!class_ok) {
        rc = EINVAL;
        break;
      }
      // The reverse of the read: 254 is stored as -2.
      table[req->trc_class] = static_cast<int8_t>(req->value);
      if (req->trc_class == CL_BASE) {
        // A level of 0 or more for the base class marks the unit as having its own level, which
        // kov_attach_end_level respects; a negative one withdraws that mark.
        un->trc_override = static_cast<int8_t>(req->value) >= 0 ? 1 : 0;
        // 0xFE asks for the driver-wide levels. The copy follows the store above, so it also
        // replaces the -2 just written for the base class.
        if (req->value == 0xFE) std::memcpy(table, KOV_trc, KOV_NUM_CLASSES);
      }
      break;
    default:
      // An unknown operation gives EIO, which sets it apart from the EINVAL of a bad class.
      rc = EIO;
      break;
  }
  if (kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit(rc %d)\n", tag, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Small formatting helpers
// ---------------------------------------------------------------------------

int ascii2hex(int c) {
  static const char* const tag = "ascii2hex";
  if (kov_on(nullptr, CL_ENTER, 8)) log_msg(nullptr, LOG_CONT, "%s: enter\n", tag);
  // For letters of either case, adding 9 moves the low four bits to the digit's value: 'a' is
  // 0x61, plus 9 is 0x6A, giving 10. Other characters are not refused and also give a number from
  // 0 to 15, so the caller has to pass hex digits.
  const int out = (c >= '0' && c <= '9') ? (c & 15) : ((c + 9) & 15);
  KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: input=0x%x, output=0x%x\n", tag, c, out);
  if (kov_on(nullptr, CL_EXIT, 8)) log_msg(nullptr, LOG_CONT, "%s: exit (%u)\n", tag, out);
  return out;
}

// The error is written only on failure, so the caller must clear it before the call. Signs and
// blanks count as failures, as does an empty or null string.
uint32_t str2num(const char* s, int* error) {
  if (s == nullptr || *s == '\0') {
    *error = -1;
    return 0;
  }
  uint32_t value = 0;
  uint32_t scale = 1;
  // Works from the last digit to the first: "205" is 5 * 1 + 0 * 10 + 2 * 100. The arithmetic is
  // modulo 2^32, so "4294967296" gives 0 without an error.
  for (size_t i = std::strlen(s); i-- > 0; scale *= 10u) {
    if (s[i] < '0' || s[i] > '9') {
      *error = -1;
      return 0;
    }
    value += static_cast<uint32_t>(s[i] - '0') * scale;
  }
  return value;
}

// ---------------------------------------------------------------------------
// Base trace level
// ---------------------------------------------------------------------------

namespace {

// The level KOV_trace asks for: a negative value counts as 0.
int8_t level_from_trace() { return KOV_trace < 0 ? 0 : static_cast<int8_t>(KOV_trace & 127); }

}  // namespace

// Level 3 gives the pair 3 and 2, level 0 gives 0 and 0.
void kov_trace_update(int level) { kov_trace = {level, level >= 1 ? 2 : 0}; }

void kov_trace_reset() {
  std::memset(KOV_trc, 0, sizeof KOV_trc);
  // The base class starts at 1 while all others are off, the same values as in the static
  // initialiser.
  KOV_trc[CL_BASE] = 1;
  kov_trace = {};
  user_set_trace = 0;
}

void kov_set_base_level(const char* tag) {
  if (user_set_trace) return;
  // The two tunables treat negative values differently: -1 in KOV_attrace is masked to 127, while
  // in KOV_trace it counts as 0. The mask keeps the level within a non-negative int8_t.
  KOV_trc[CL_BASE] = KOV_attrace != 0 ? static_cast<int8_t>(KOV_attrace & 127) : level_from_trace();
  kov_trace_update(KOV_trc[CL_BASE]);
  if (kov_on(nullptr, CL_TRACE, 2)) {
    log_msg(nullptr, LOG_CONT, "%s: KOV_attrace 0x%x (%d)", tag, KOV_attrace, KOV_attrace);
    log_msg(nullptr, LOG_CONT, "%s: KOV_trace 0x%x (%d)", tag, KOV_trace, KOV_trace);
    log_msg(nullptr, LOG_CONT, "%s: KOV_trc[CL_BASE] 0x%x (%d)", tag, KOV_trc[CL_BASE],
            KOV_trc[CL_BASE]);
  }
}

// Overwrites the whole unit table and its override mark, so it has to run before
// kov_apply_trclist.
void kov_unit_trace_init(unit* un) {
  std::memcpy(un->trc, KOV_trc, sizeof un->trc);
  un->trc_override = 0;
  un->trc[CL_BASE] = KOV_trc[CL_BASE];
}

void kov_apply_trclist(unit* un, const int* entries, size_t count) {
  for (size_t i = 0; i < count; i++) {
    // An entry holds the level in its low byte and the class in the next: 0x0203 sets class 2 to
    // level 3.
    const auto level = static_cast<int8_t>(entries[i] & 0xFF);
    const auto cls = static_cast<int8_t>((entries[i] >> 8) & 0xFF);
    // The class byte is signed here, so values from 128 up turn negative and are skipped together
    // with 0 and those past the table.
    if (cls <= 0 || cls >= KOV_NUM_CLASSES) continue;
    un->trc[cls] = level;
    // Without this mark, kov_attach_end_level would replace the listed level with the driver-wide
    // one.
    if (cls == CL_BASE) un->trc_override = 1;
  }
}

void kov_attach_end_level(unit* un) {
  if (!user_set_trace) {
    KOV_trc[CL_BASE] = level_from_trace();
    // The copy runs in either direction: a unit with its own base level passes it to the
    // driver-wide table, any other unit takes the driver-wide level. Both tables agree afterwards.
    if (un->trc_override != 0)
      KOV_trc[CL_BASE] = un->trc[CL_BASE];
    else
      un->trc[CL_BASE] = KOV_trc[CL_BASE];
    kov_trace_update(KOV_trc[CL_BASE]);
  } else {
    un->trc[CL_BASE] = KOV_trc[CL_BASE];
  }
}

// Unlike the end of attach, open does not look at trc_override: the unit's base level is replaced
// even when it was set for that unit alone.
void kov_open_level(unit* un) {
  if (!user_set_trace) {
    KOV_trc[CL_BASE] = level_from_trace();
    kov_trace_update(KOV_trc[CL_BASE]);
  }
  un->trc[CL_BASE] = KOV_trc[CL_BASE];
}
