// Open of a special file, inside the driver: the node an open works on, the
// device preparation as a pipeline of steps, the common failure exit, and
// the per-node usage count of the path's adapter that close gives back.
//
// KOV_open (src/access/open.cc) decodes the device number, takes the unit and the
// path, checks the node and then runs the preparation (src/access/open_prepare.cc):
// one function per step, each returning an open_step.  A failing step names
// its errno, the form of the failure exit and its message; open_fail() is
// the one place that undoes an open.
#pragma once

#include <cstdint>

#include "src/core/log.h"
#include "src/core/unit.h"

constexpr uint8_t MODEL_GATEWAY = 11;

// The kinds of node whose opens are counted on the adapter (usage_counted).
enum kov_node : uint8_t { KOV_NODE_TAPE = 0, KOV_NODE_CHANGER = 1, KOV_NODE_GATEWAY = 2 };

// One open in progress.
struct open_ctx {
  unit* un;
  uint8_t* state;   // the node state the open works on
  kov_node node;
  minor_t minor;    // the minor number as opened
  int flags;        // open flags
  int instance;     // the instance as decoded
  const char* tag;
  // A changer-node open while the unit's tape node is open: the tape
  // session's settings, bookkeeping and reservation stay as they are.
  bool keep_tape_session;
  uint64_t sequence;  // number of this open among those that took a unit (traces)
};

// How an open leaves when a step fails.
enum class open_exit : uint8_t {
  none,          // the step succeeded
  closed,        // node state 2, both busy flags released
  A,             // before the reservation: attribute clear, state 2, release
  B,             // after it: state 1, reservation given up, attribute clear, state 2, release
  B_no_clear,    // B without the attribute clear
};

// The message of a failure, logged by the exit after its undoing.
struct open_msg {
  int level;          // LOG_NOTE or LOG_WARN
  trace_class cls;    // gate; CL_NULL: always logged
  int thr;
  const char* fmt;    // "%s: ..." with the tag, and the errno when it has a %d
};

struct open_step {
  int rc = 0;
  open_exit exit = open_exit::none;
  open_msg msg{};
  const char* extra = nullptr;  // a second message line at the same level and gate
};

inline open_step step_ok() { return {}; }
inline open_step step_fail(int rc, open_exit exit, open_msg msg) { return {rc, exit, msg, nullptr}; }

// Sets a node state under unit_mutex.
void open_set_state(unit* un, uint8_t* state, uint8_t value);

// Undoes the open in the form `s.exit` names, logs the message and returns
// s.rc.
int open_fail(const open_ctx& c, const open_step& s);

// The device preparation of a tape, changer or gateway node, up to the node
// state 8 and the release of both busy flags.  0 or the errno of the
// failing step (after its exit).
int open_prepare(const open_ctx& c);

// --- usage of the current path's adapter ---
// Counts an open of `node` once on the adapter row cur_hba_index.
void kov_usage_count(unit* un, kov_node node);
// Gives the count of `node` back once, if it was counted; never below 0.
void kov_usage_uncount(unit* un, kov_node node);
// The open count of an adapter row (0 beyond the table).
uint32_t kov_usage_of(uint32_t row);
// The unit's counts move with its path: every node counted on adapter row
// `from` is counted on `to` instead, so that its close gives the count back
// to the adapter it uses.
void kov_usage_move(unit* un, uint32_t from, uint32_t to);

// --- the current path's address ---
// The device address rule: by the kernel version text, the SCSI address of
// the current scsi_device takes the unit's target and LUN.
void kov_apply_address_rule(unit* un);
