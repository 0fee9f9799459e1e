// Messages of the driver: formatted lines, hex dumps and CDB lines to the
// kernel message service, plus the small formatting helpers and the base
// trace level rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/scsa/scsa.h"
#include "src/core/trace.h"
#include "src/core/unit.h"

// Message levels: 0 continuation, 1 notice, 2 warning; 10 to 20 are
// continuation lines with trace markers (13 packet issued, 14 packet
// returned, 15/16 read and write entry, 18/19 their exit, 20 ioctl exit).
constexpr int LOG_CONT = 0;
constexpr int LOG_NOTE = 1;
constexpr int LOG_WARN = 2;

// Formats one message: header (prefix, driver name and instance, or the
// module name) and text, routed by KOV_output.
void log_msg(unit* un, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same message sent to both the system log and the console, whatever
// KOV_output says (the probe's found-device notices).
void log_msg_both(unit* un, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A bare continuation message without header (the module banner).
void log_text(const char* text);

// A label line and the bytes in upper-case hexadecimal, KOV_bpr per line.
void dump_bytes(unit* un, const char* label, const void* bytes, size_t count);
inline void dump_bytes(unit* un, const char* label, std::span<const uint8_t> bytes) {
  dump_bytes(un, label, bytes.data(), bytes.size());
}
// A byte range that a dump does not show (a key): its bytes print as "**".
struct dump_mask {
  size_t at;
  size_t len;
};
// dump_bytes with the bytes of `masks` hidden.
void dump_bytes_masked(unit* un, const char* label, std::span<const uint8_t> bytes,
                       std::span<const dump_mask> masks);

// The CDB of a packet as one line (nothing under NEVERPOST_SNS); prints at
// most the packet's CDB area.  Returns 0.
int dump_cdb(unit* un, const scsi_pkt* pkt, uint8_t opcode, const char* tag, uint64_t sequence,
             const char* name, int level, int snsmode);

// Busy wait of about n thousand empty iterations (n clamped to 1..214748).
void wait_loop(int n);
// The spin behind wait_loop; tests may replace it to observe the count.
extern void (*wait_loop_spin)(uint64_t iterations);

// Operation on a unit's level table with the trace ioctl's request
// (kov_trc_request): 0/3 read all, 1 read one, 2 set one (0xFE on CL_BASE
// reloads the table from KOV_trc).  0, EIO for another op, EINVAL for a
// class outside the table.
int kov_trc(unit* un, int8_t* table, kov_trc_request* req);

// Value 0..15 of one hexadecimal digit.
int ascii2hex(int c);
// Unsigned decimal value of a string (wraps on overflow); a bad or empty
// string sets *error to -1 and gives 0.
uint32_t str2num(const char* s, int* error);

// --- base trace level ---
// Load, probe, start of attach and detach: KOV_trc[CL_BASE] from
// KOV_attrace / KOV_trace (unless user_set_trace).
void kov_set_base_level(const char* tag);
// Start of attach: the unit's table becomes a copy of KOV_trc.
void kov_unit_trace_init(unit* un);
// Applies "trclist" entries ((class << 8) | level) to the unit.
void kov_apply_trclist(unit* un, const int* entries, size_t count);
// End of attach: the attach-time level ends; a CL_BASE entry of "trclist"
// becomes the global base level.
void kov_attach_end_level(unit* un);
// Open of a node: base level from KOV_trace, copied into the unit.
void kov_open_level(unit* un);
// kov_trace := {level, 2 if level >= 1 else 0}.
void kov_trace_update(int level);
// Level tables and the trace record at their load values.
void kov_trace_reset();

// Gated message: the arguments are evaluated only when the gate opens.
#define KOV_LOG(un, cls, thr, level, ...)                          \
  do {                                                             \
    unit* kov_log_u_ = (un);                                       \
    if (kov_on(kov_log_u_, (cls), (thr))) log_msg(kov_log_u_, (level), __VA_ARGS__); \
  } while (0)

// Routine entry and exit lines under the standard gates.
#define KOV_ENTER(un, tag)                                          \
  do {                                                              \
    unit* kov_log_u_ = (un);                                        \
    if (kov_enter_on(kov_log_u_)) log_msg(kov_log_u_, LOG_CONT, "%s: enter\n", (tag)); \
  } while (0)
#define KOV_EXIT(un, tag, rc)                                       \
  do {                                                              \
    unit* kov_log_u_ = (un);                                        \
    if (kov_exit_on(kov_log_u_)) log_msg(kov_log_u_, LOG_CONT, "%s: exit (%d)\n", (tag), (int)(rc)); \
  } while (0)
