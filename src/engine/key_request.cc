// The key-manager request slot and a drive's own key request.
//
// One request at a time lives in KOV_control.  The slot is taken (a test
// and set), answered and emptied only by the routines here, each under
// key_mutex; the daemon's answer and the requester's wait meet through
// key_action and KOV_zul_wait.
#include "src/engine/key_request.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/ddi/ddi.h"
#include "src/access/builders.h"
#include "src/access/dumps.h"
#include "src/engine/command.h"
#include "src/engine/engine.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/engine/opcodes.h"
#include "src/engine/saved_command.h"
#include "src/engine/secondary.h"
#include "src/core/shared_int.h"


namespace {

const char* const kTag = "chk_sns";


// Commands that move the tape before they fail: a re-issue first goes back
// to where the command started.
bool moves_tape(uint8_t op) { return opcode_info(op).retry == retry_class::from_start; }

// Retries of a command while another unit's request holds the slot; the
// holder gives up after KEY_WAIT_SECONDS, so at the default quarter-second
// retry delay this covers its whole wait twice over.
constexpr int KEY_BUSY_RETRIES = 8 * KEY_WAIT_SECONDS;

// The slot as it is between requests.
void empty_slot(kov_control_rec* c) {
  c->key_unit = nullptr;
  c->key_inst = -1;
  std::memset(c->key_serial, 0, sizeof c->key_serial);
  c->key_action = KEY_ACTION_NONE;
  std::memset(c->key_sense, 0, sizeof c->key_sense);
  c->key_busy = 0;
  c->key_pending = 0;
  c->key_test = 0;
  c->key_result = 0;
}

// Back to where the command started: LOCATE to poscnt, up to 3 times.
int go_back(unit* un) {
  if (un->poscnt_valid != 1) return EACCES;
  SecondaryScope scope(un);
  if (!scope.allowed()) return EACCES;
  for (int i = 0; i < 3; ++i) {
    if (locate(un, un->poscnt, 0, 0, NOPOST_SNS) == 0) return 0;
  }
  return EACCES;
}

// Runs the command again as it was first sent.  0 or EACCES; on failure
// the re-issued command's packet (and buffer, for a command other than
// READ and WRITE) are freed.
int reissue(unit* un, const SavedCommand& saved, uint8_t op) {
  if (moves_tape(op) && go_back(un) != 0) return EACCES;
  saved.restore(un, op);
  un->kstat_hold = 1;
  int rc;
  scsi_data& sd = un->scsi_data;
  if (is_transfer(op)) {
    buf* bp = sd.cmd_bufp;
    if (bp == nullptr) {
      rc = EACCES;
    } else {
      if (un->io_kstat != nullptr && bp->b_bcount != 0) kstat_waitq_exit(KSTAT_IO_PTR(un->io_kstat));
      sd.cmd_pktp = nullptr;
      (void)KOV_strategy(un, bp);
      rc = static_cast<int>(un->last_errno);
      if (rc != 0) kov_destroy_pkt(un, &sd.cmd_pktp);
    }
  } else {
    sd.cmd_bufp = nullptr;
    sd.cmd_pktp = nullptr;
    rc = issue_cmd(un);
    if (rc != 0) destroy_cmd(un, &sd.cmd_bufp, &sd.cmd_pktp);
  }
  un->kstat_hold = 0;
  return rc == 0 ? 0 : EACCES;
}

}  // namespace

int key_slot_take(unit* un, uint32_t test) {
  kov_control_rec* c = KOV_control;
  if (c == nullptr) return EACCES;
  mutex_enter(&c->key_mutex);
  if (!c->key_enabled) {
    mutex_exit(&c->key_mutex);
    KOV_LOG(un, CL_BASE, 3, LOG_WARN,
            "%s: An ZUL is requested, but zul request is not enabled.\n", kTag);
    return EACCES;
  }
  if (c->key_busy) {
    mutex_exit(&c->key_mutex);
    KOV_LOG(un, CL_BASE, 6, LOG_NOTE,
            "%s: Request an ZUL key but ZUL is busy work. Will Retry.\n", kTag);
    return EBUSY;
  }
  c->key_busy = 1;
  c->key_pending = 1;
  c->key_unit = un;
  c->key_inst = static_cast<int32_t>(un->instance);
  std::memset(c->key_serial, 0, sizeof c->key_serial);
  std::memcpy(c->key_serial, un->serial, strnlen(un->serial, sizeof c->key_serial - 1));
  c->key_test = test;
  c->key_result = 0;
  c->key_action = KEY_ACTION_NONE;
  un->zul_waiting = 1;
  mutex_exit(&c->key_mutex);
  dump_fetch_yield();  // the daemon serves the request before a dump
  KOV_LOG(un, CL_WEX, 1, LOG_CONT, "%s: Request ZUL SN(%s) Inst(%d)\n", kTag, c->key_serial,
          c->key_inst);
  return 0;
}

void key_slot_release() {
  kov_control_rec* c = KOV_control;
  if (c == nullptr) return;
  mutex_enter(&c->key_mutex);
  // A daemon-node pass-through still runs on this unit: its command ends
  // within its timeout, and the descriptor is the requester's again after.
  while (c->key_holds > 0) cv_wait(&c->key_cv, &c->key_mutex);
  if (c->key_unit != nullptr) c->key_unit->zul_waiting = 0;
  empty_slot(c);
  mutex_exit(&c->key_mutex);
}

unit* key_slot_unit() {
  kov_control_rec* c = KOV_control;
  if (c == nullptr) return nullptr;
  mutex_enter(&c->key_mutex);
  unit* un = c->key_pending ? c->key_unit : nullptr;
  mutex_exit(&c->key_mutex);
  return un;
}

unit* key_slot_hold(int32_t inst) {
  kov_control_rec* c = KOV_control;
  if (c == nullptr) return nullptr;
  mutex_enter(&c->key_mutex);
  unit* un = nullptr;
  if (c->key_pending && c->key_unit != nullptr && c->key_inst >= 0 && c->key_inst == inst) {
    un = c->key_unit;
    c->key_holds++;
  }
  mutex_exit(&c->key_mutex);
  return un;
}

void key_slot_put() {
  kov_control_rec* c = KOV_control;
  mutex_enter(&c->key_mutex);
  if (c->key_holds > 0 && --c->key_holds == 0) cv_broadcast(&c->key_cv);
  mutex_exit(&c->key_mutex);
}

bool key_slot_names(int32_t inst) {
  kov_control_rec* c = KOV_control;
  if (c == nullptr) return false;
  mutex_enter(&c->key_mutex);
  const bool names = c->key_inst >= 0 && c->key_inst == inst;
  mutex_exit(&c->key_mutex);
  return names;
}

int32_t key_slot_inst() {
  kov_control_rec* c = KOV_control;
  if (c == nullptr) return -1;
  mutex_enter(&c->key_mutex);
  const int32_t inst = c->key_inst;
  mutex_exit(&c->key_mutex);
  return inst;
}

key_answer key_slot_await(unit* un, const char* tag, const char* what) {
  kov_control_rec* c = KOV_control;
  kov_store(KOV_zul_wait, 1);
  pollwakeup(&KOV_pollhead, POLLIN_K);
  for (int seconds = 0;;) {
    delay(static_cast<clock_t_k>(ONE_SEC));
    ++seconds;
    // An answer that came stands, even when the daemon has left since.
    if (kov_load(KOV_zul_wait) == 0) {
      mutex_enter(&c->key_mutex);
      const key_answer a{true, c->key_action, c->key_result};
      mutex_exit(&c->key_mutex);
      return a;
    }
    if (kov_load(KOV_daemon_state) != DAEMON_POLLING) {
      KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s:zul_wait:  WEX isn't running%s!\n", tag, what);
      kov_store(KOV_zul_wait, 0);
      return {false, KEY_ACTION_NONE, 0};
    }
    if (seconds >= KEY_WAIT_SECONDS) {
      KOV_LOG(un, CL_BASE, 3, LOG_WARN, "%s:zul_wait timeout%s!\n", tag, what);
      kov_store(KOV_zul_wait, 0);
      return {false, KEY_ACTION_NONE, 0};
    }
  }
}

uint32_t key_slot_wait(unit* un) {
  const key_answer a = key_slot_await(un, kTag, "");
  if (!a.answered) return KEY_ACTION_FAIL;
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s:action %d from zul\n", kTag, static_cast<int>(a.action));
  return a.action;
}

int key_slot_answer(int32_t inst, uint32_t action, uint32_t result) {
  kov_control_rec* c = KOV_control;
  if (c == nullptr) return EINVAL;
  if (action != KEY_ACTION_FAIL && action != KEY_ACTION_RETRY) return EINVAL;
  mutex_enter(&c->key_mutex);
  if (!c->key_pending || c->key_inst != inst) {
    const int32_t pending = c->key_inst;
    mutex_exit(&c->key_mutex);
    kov_store(KOV_zul_wait, 0);  // the waiter ends without an answer
    KOV_LOG(nullptr, CL_WEX, 1, LOG_CONT, "%s: ZUL Inst %d(%d) Mismatch !", "key_answer", pending,
            inst);
    return EINVAL;
  }
  c->key_action = action;
  c->key_result = result;
  c->key_pending = 0;
  mutex_exit(&c->key_mutex);
  kov_store(KOV_zul_wait, 0);
  return 0;
}

int key_request(unit* un, scsi_pkt* pkt, int* budget, bool* settled) {
  const int entry_budget = *budget;
  *budget = 0;
  *settled = false;
  if (kov_load(KOV_daemon_state) != DAEMON_POLLING) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: WEX isn't running!\n", kTag);
    return EACCES;
  }
  if (!un->proxy_active || un->tape_state == NODE_OPENING) return EACCES;

  SavedCommand saved;
  if (!saved.save(un, kTag)) return EACCES;
  const int taken = key_slot_take(un, un->enc_test);  // KEY_TEST_DRIVE unless a test runs
  if (taken == EBUSY) {
    // Tried again every retry delay while the slot stays busy, within a bound.
    const int next = entry_budget < 0 ? entry_budget - 1 : -1;
    *budget = next < -KEY_BUSY_RETRIES ? 0 : next;
    return EBUSY;
  }
  if (taken != 0) return taken;

  // The command's packet goes while the request waits.  The command is the
  // packet's: a READ or WRITE of the strategy path has no builder record in
  // the descriptor (scsi_data.cmd names the last builder command).
  const uint8_t op = pkt->pkt_cdbp[0];
  scsi_data& sd = un->scsi_data;
  if (is_transfer(op)) {
    scsi_destroy_pkt(pkt);
  } else {
    destroy_cmd(un, &sd.cmd_bufp, &sd.cmd_pktp);
  }
  if (sd.pkt_cdbp != nullptr)
    std::memset(sd.pkt_cdbp, 0, std::min<size_t>(std::max<size_t>(MAX_CDB_SIZE, 16), KOV_CDB_AREA));

  const uint32_t action = key_slot_wait(un);
  key_slot_release();

  int rc;
  switch (action) {
    case KEY_ACTION_DONE: rc = 0; break;
    case KEY_ACTION_FAIL: rc = EACCES; break;
    case KEY_ACTION_RETRY:
      rc = reissue(un, saved, op);
      if (rc == 0) {
        un->curr_sns_bytes = 0;
        *settled = true;
        return 0;
      }
      break;
    default: rc = EINVAL; break;
  }
  saved.restore(un, op);
  un->destroy_pkt_invalid2 = 1;  // the command's first packet is gone
  return rc;
}
