// The key-manager request slot of KOV_control, shared by every requester
// (a drive's own key request in sense analysis, the key-server test) and by
// the daemon's answer.  The slot is taken, answered and released only here,
// each under key_mutex.
#pragma once

#include <cstdint>

#include "platform/scsa/scsa.h"
#include "src/abi/control_ioctl.h"
#include "src/core/unit.h"

// The daemon's answers (KEY_ACTION_*) and the kinds of request (KEY_TEST_*)
// are in src/abi/control_ioctl.h.

// Longest wait for an answer, in one-second looks.
constexpr int KEY_WAIT_SECONDS = 600;

// Takes the slot for `un` (test-and-set under key_mutex): fills key_busy,
// key_pending, key_unit, key_inst, key_serial (32 characters and a NUL),
// key_test and key_result 0.  0, or EBUSY when another request holds it.
int key_slot_take(unit* un, uint32_t test);

// Empties the slot under key_mutex (key_inst -1, everything else 0), once
// every hold of the slot (key_slot_hold) has ended.
void key_slot_release();

// How the wait for the daemon's answer ended.
struct key_answer {
  bool answered;    // KOV_zul_wait was cleared: an answer, or a release for another instance
  uint32_t action;  // KEY_ACTION_NONE when released without an answer
  uint32_t result;
};

// Posts the taken slot to the daemon (POLLIN on KOV_pollhead) and waits
// once a second until the answer clears KOV_zul_wait (an answer found
// stands even when the daemon left after it), the daemon leaves
// (KOV_daemon_state no longer 1) or KEY_WAIT_SECONDS pass; the last two end
// unanswered with "%s:zul_wait:  WEX isn't running<what>!\n" or
// "%s:zul_wait timeout<what>!\n" under `tag`.  The slot stays taken.
key_answer key_slot_await(unit* un, const char* tag, const char* what);
// The same for a drive's own request: the action, FAIL when unanswered.
uint32_t key_slot_wait(unit* un);

// The daemon's answer for instance `inst`.  EINVAL for an action other than
// FAIL or RETRY (the slot is left as it is) or when no request of `inst` is
// posted (the waiter is released without an answer and fails with EINVAL);
// else key_action and key_result are stored, key_pending and KOV_zul_wait
// cleared, 0.
int key_slot_answer(int32_t inst, uint32_t action, uint32_t result);

// The daemon node's pass-through to the drive that waits for a key.
// key_slot_unit: the unit of the posted request, or nullptr when none is
// posted.  key_slot_hold: that unit when the posted request is of `inst`,
// held until key_slot_put (the requester's release waits for it), else
// nullptr.  key_slot_names: whether `inst` is the slot's instance (the
// posted request's, or 0 after load; never -1 between requests).
// key_slot_inst: the slot's instance as it is.
unit* key_slot_unit();
unit* key_slot_hold(int32_t inst);
void key_slot_put();
bool key_slot_names(int32_t inst);
int32_t key_slot_inst();

// The drive's key request of sense analysis (ASC 0xEF): posts the request,
// waits, and acts on the answer (re-issuing the command on RETRY).  Returns
// 0 or an errno; *budget is 0 afterwards, or lowered while the slot is busy
// so that the command is tried again.  *settled is set when a re-issued
// command succeeded: its packet and buffer are in the descriptor and the
// analysis ends without posting.  After any other outcome past the posting
// the command's first packet is gone (destroy_pkt_invalid2 is set).
int key_request(unit* un, scsi_pkt* pkt, int* budget, bool* settled);
