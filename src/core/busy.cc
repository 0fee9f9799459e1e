// Busy flags of the units and of configuration.
#include "src/core/busy.h"

#include <cerrno>
#include <cstdint>

#include "src/core/globals.h"
#include "src/core/log.h"

namespace {

// One interruptible flag: its lock, condition, word and messages.
struct flag_ref {
  kmutex_t* mutex;
  kcondvar_t* cv;
  int* word;
  trace_class wait_cls;
  int wait_thr;
  const char* wait_msg;
  const char* signal_msg;
};

// Both builders only take addresses inside the unit, so the flag_ref itself is valid just as long
// as the unit is.
flag_ref device_flag(unit* un) {
  return {&un->unit_mutex, &un->KOV_cv, &un->KOV_busy, CL_BASE, 6,
          "%s: Waiting on KOV_cv\n", "%s: Signalled while waiting for KOV_busy condition"};
}

flag_ref control_flag(unit* un) {
  return {&un->control_mutex, &un->control_cv, &un->control_busy, CL_WEX, 1,
          "%s: Waiting on control_cv\n",
          "%s: Signalled while waiting for control_busy condition"};
}

int take(unit* un, const flag_ref& f, const char* tag, busy_wait wait) {
  mutex_enter(f.mutex);
  // The test is repeated after every wake-up: a broadcast wakes all waiters, the first to get the
  // mutex back takes the flag, and the others must find it set and wait again.
  while (*f.word != 0) {
    KOV_LOG(un, f.wait_cls, f.wait_thr, LOG_CONT, f.wait_msg, tag);
    if (wait == busy_wait::uninterruptible) {
      cv_wait(f.cv, f.mutex);
    } else if (cv_wait_sig(f.cv, f.mutex) == 0) {
      // cv_wait_sig returns 0 for a signal with the mutex held again, so it has to be dropped
      // here. The flag is left alone because it still belongs to another caller.
      mutex_exit(f.mutex);
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, f.signal_msg, tag);
      return EINTR;
    }
  }
  *f.word = 1;
  mutex_exit(f.mutex);
  return 0;
}

void release(const flag_ref& f) {
  mutex_enter(f.mutex);
  *f.word = 0;
  cv_broadcast(f.cv);
  mutex_exit(f.mutex);
}

}  // namespace

int kov_device_take(unit* un, const char* tag, busy_wait wait) {
  return take(un, device_flag(un), tag, wait);
}

int kov_control_take(unit* un, const char* tag, busy_wait wait) {
  return take(un, control_flag(un), tag, wait);
}

void kov_control_release(unit* un) { release(control_flag(un)); }

void kov_device_release(unit* un, uint8_t* state) {
  // This does not go through release() because the node state has to change in the same hold as
  // the flag. kov_open_try reads both under unit_mutex and so cannot see a free flag beside a
  // state that is about to become closed.
  mutex_enter(&un->unit_mutex);
  if (state != nullptr) *state = NODE_CLOSED;
  un->KOV_busy = 0;
  cv_broadcast(&un->KOV_cv);
  mutex_exit(&un->unit_mutex);
}

int kov_busy_enter(unit* un, const char* tag, busy_wait wait) {
  int rc = kov_device_take(un, tag, wait);
  if (rc != 0) return rc;
  rc = kov_control_take(un, tag, wait);
  // When the second flag is not obtained, the first is given back, so a caller that gets EINTR
  // must not call kov_busy_exit.
  if (rc != 0) kov_device_release(un);
  return rc;
}

void kov_busy_exit(unit* un) {
  kov_control_release(un);
  kov_device_release(un);
}

int kov_open_try(unit* un, uint8_t* state, const char* tag) {
  // mutex_tryenter gives 0 when the lock is held elsewhere; nothing was taken then, so this path
  // has no mutex_exit.
  if (mutex_tryenter(&un->unit_mutex) == 0) {
    KOV_LOG(nullptr, CL_BASE, 1, 12, "%s: Could not acquire device lock, rc %d\n", tag, EBUSY);
    return EBUSY;
  }
  // The state is tested as well as the flag because kov_busy_exit clears KOV_busy without touching
  // the state: a node that stays open between calls has a free flag but is still not closed.
  if (state != nullptr && (un->KOV_busy != 0 || *state != NODE_CLOSED)) {
    mutex_exit(&un->unit_mutex);
    KOV_LOG(nullptr, CL_BASE, 1, 12, "%s: Device busy rc %d\n", tag, EBUSY);
    return EBUSY;
  }
  un->KOV_busy = 1;
  if (state != nullptr) *state = NODE_OPENING;
  mutex_exit(&un->unit_mutex);
  return 0;
}

void kov_gbusy_enter(const char* tag) {
  // The address is cut to unsigned to match the 0x%x in the message, so a 64-bit kernel shows only
  // its low 32 bits.
  const auto cv_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&KOV_gcv));
  mutex_enter(&KOV_gmutex);
  while (KOV_gbusy != 0) {
    KOV_LOG(nullptr, CL_GMUTEX, 5, LOG_CONT, "%s: Issuing global data cv_wait(0x%x)... \n", tag,
            cv_addr);
    cv_wait(&KOV_gcv, &KOV_gmutex);
  }
  KOV_gbusy = 1;
  KOV_LOG(nullptr, CL_GMUTEX, 5, LOG_CONT, "%s: KOV_gbusy = TRUE \n", tag);
  mutex_exit(&KOV_gmutex);
}

void kov_gbusy_exit(const char* tag) {
  const auto cv_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&KOV_gcv));
  mutex_enter(&KOV_gmutex);
  KOV_LOG(nullptr, CL_GMUTEX, 5, LOG_CONT, "%s: Setting KOV_gbusy = FALSE \n", tag);
  KOV_gbusy = 0;
  KOV_LOG(nullptr, CL_GMUTEX, 5, LOG_CONT, "%s: Issuing global data cv_bcast(0x%x)... \n", tag,
          cv_addr);
  // The broadcast comes after the flag is cleared and under the same mutex, so a waiter in
  // kov_gbusy_enter cannot miss it between its test and its sleep.
  cv_broadcast(&KOV_gcv);
  mutex_exit(&KOV_gmutex);
}
