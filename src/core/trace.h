// Trace classes, level tables and the cheap gate that every message of the
// driver passes before anything is formatted.
//
// A message names a class and a threshold; it is produced when the level of
// that class (the unit's `trc`, or the global `KOV_trc` where there is no
// unit) is at least the threshold.  A negative level therefore silences even
// the threshold-0 messages of its class.
#pragma once

#include <cstdint>

#include "src/core/unit.h"

enum trace_class : int {
  CL_NULL = 0,
  CL_BASE = 1,
  CL_READ = 2,
  CL_WRITE = 3,
  CL_FM = 4,
  CL_IOSTART = 5,
  CL_IOCTL = 6,
  CL_IOCLOOKUP = 7,
  CL_CRCMD = 8,
  CL_CDB = 9,
  CL_RQSNS = 10,
  CL_MDSNS = 11,
  CL_MDSEL = 12,
  CL_LGSNS = 13,
  CL_LGSEL = 14,
  CL_CALLBACK = 15,
  CL_ARQSNS = 16,
  CL_LEOM = 17,
  CL_TOGGLE = 18,
  CL_RDTRC = 19,
  CL_WRTTRC = 20,
  CL_WRTTRC_A = 21,
  CL_WRTTRC_B = 22,
  CL_WRTTRC_C = 23,
  CL_WRTTRC_F = 24,
  CL_WRTTRC_G = 25,
  CL_WRTTRC_I = 26,
  CL_IOSTRATEGY = 27,
  CL_ENTER = 28,
  CL_EXIT = 29,
  CL_TID = 30,
  CL_2ND = 31,
  CL_SCSIHBA = 32,
  CL_GMUTEX = 33,
  CL_GATE = 34,
  CL_OPEN = 35,
  CL_TRCLST = 36,
  CL_TRACE = 37,
  CL_INV = 38,
  CL_DEVID = 39,
  CL_MDSLPLST = 40,
  CL_DMSGPLST = 41,
  CL_USCSI = 42,
  CL_RDPOS = 43,
  CL_TIMEOUT = 44,
  CL_WEX = 45,
  CL_FAILOVER = 46,
  // 47 to 61 have no name and no message.
  CL_64BIT = 62,
  CL_TEST = 63,
};

// The class numbering as data: {class, name}, closed by {0, "END_OF_LIST"}.
struct class_tab_row {
  int cls;
  const char* name;
};
extern const class_tab_row KOV_class_tab[];

// Global level table: CL_BASE 1 at load, every other class 0.
extern int8_t KOV_trc[KOV_NUM_CLASSES];

// The global trace record: `level` mirrors KOV_trc[CL_BASE]; `state` is
// 0 off, 1 staged, 2 on, 3 suspended.
struct kov_trace_t {
  int level;
  int state;
};
extern kov_trace_t kov_trace;

// Set by the global trace ioctl; while set, the base level is no longer
// recomputed from the tunables and every routine with a unit takes the
// global CL_BASE level into the unit first.
extern int user_set_trace;

// Takes the global base level into a unit while user_set_trace is set.
inline void kov_sync_base(unit* un) {
  if (user_set_trace && un != nullptr) un->trc[CL_BASE] = KOV_trc[CL_BASE];
}

// The gate: one byte compare (after the user_set_trace copy).
inline bool kov_on(unit* un, trace_class cls, int thr) {
  if (un == nullptr) return KOV_trc[cls] >= thr;
  kov_sync_base(un);
  return un->trc[cls] >= thr;
}

// Standard gates of routine entry and exit lines.
inline bool kov_enter_on(unit* un) { return kov_on(un, CL_ENTER, 3) || kov_on(un, CL_BASE, 3); }
inline bool kov_exit_on(unit* un) { return kov_on(un, CL_EXIT, 3) || kov_on(un, CL_BASE, 3); }
