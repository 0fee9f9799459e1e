// Mutexes and condition variables over pthreads, with the interruptible
// wait that a caller's signal ends.
#include <atomic>
#include <cstring>

#include "platform/ddi/ddi_impl.h"

using plat::detail::clear_owner;
using plat::detail::mark_owner;

namespace plat::detail {

// The owner marks are read by mutex_owned in any thread, hence atomic.
void mark_owner(kmutex_t* mp) {
  // The thread id goes in before the release store of held, so a thread whose acquire load in
  // mutex_owned sees held at 1 also sees the id that belongs to it.
  std::atomic_ref<pthread_t>(mp->owner).store(pthread_self(), std::memory_order_relaxed);
  std::atomic_ref<int>(mp->held).store(1, std::memory_order_release);
}

void clear_owner(kmutex_t* mp) { std::atomic_ref<int>(mp->held).store(0, std::memory_order_release); }

}  // namespace plat::detail

void mutex_init(kmutex_t* mp, const char*, kmutex_type_t, void*) {
  pthread_mutex_init(&mp->m, nullptr);
  mp->owner = pthread_t{};
  mp->held = 0;
}

void mutex_destroy(kmutex_t* mp) {
  pthread_mutex_destroy(&mp->m);
  std::memset(static_cast<void*>(mp), 0, sizeof(*mp));  // zero-filled is valid again
}

void mutex_enter(kmutex_t* mp) {
  pthread_mutex_lock(&mp->m);
  mark_owner(mp);
}

void mutex_exit(kmutex_t* mp) {
  // The mark must come off before the unlock. Once the mutex is free another thread may lock it
  // and set its own mark, which a late clear would wipe out.
  clear_owner(mp);
  pthread_mutex_unlock(&mp->m);
}

int mutex_tryenter(kmutex_t* mp) {
  if (pthread_mutex_trylock(&mp->m) != 0) return 0;
  mark_owner(mp);
  return 1;
}

int mutex_owned(kmutex_t* mp) {
  if (std::atomic_ref<int>(mp->held).load(std::memory_order_acquire) == 0) return 0;
  const pthread_t owner = std::atomic_ref<pthread_t>(mp->owner).load(std::memory_order_relaxed);
  return pthread_equal(owner, pthread_self()) ? 1 : 0;
}

void cv_init(kcondvar_t* cvp, const char*, kcv_type_t, void*) { pthread_cond_init(&cvp->c, nullptr); }

void cv_destroy(kcondvar_t* cvp) {
  pthread_cond_destroy(&cvp->c);
  std::memset(static_cast<void*>(cvp), 0, sizeof(*cvp));
}

void cv_wait(kcondvar_t* cvp, kmutex_t* mp) {
  // The mutex is given up during the wait, so the mark comes off first and returns only when the
  // mutex is held again. Spurious wakeups pass through, so callers must retest their condition.
  clear_owner(mp);
  pthread_cond_wait(&cvp->c, &mp->m);
  mark_owner(mp);
}

// Returns 0 when the caller has been signalled, else 1; mp is held on return either way. Without a
// caller context it is a plain cv_wait.
int cv_wait_sig(kcondvar_t* cvp, kmutex_t* mp) {
  plat::CallerContext* ctx = plat::current_caller();
  if (ctx == nullptr) {
    cv_wait(cvp, mp);
    return 1;
  }
  plat::CallerContext::Impl* im = ctx->impl;
  {
    std::lock_guard g(im->lock);
    // The test and the records share one hold of im->lock, so a signal that sets the flag under
    // that lock is either seen here or finds the records.
    if (im->signalled) return 0;
    im->wait_cv = cvp;
    im->wait_mutex = mp;
  }
  clear_owner(mp);
  pthread_cond_wait(&cvp->c, &mp->m);
  bool signalled;
  {
    std::unique_lock g(im->lock);
    im->wait_cv = nullptr;
    im->wait_mutex = nullptr;
    signalled = im->signalled;
    if (im->pins > 0) {
      // A signal is about to take our mutex to broadcast: let it finish
      // before the records it uses may go away.
      pthread_mutex_unlock(&mp->m);
      im->unpinned.wait(g, [im] { return im->pins == 0; });
      // im->lock is dropped before mp is taken, because the entry path takes them in the opposite
      // order, mp first; holding both here could deadlock.
      g.unlock();
      pthread_mutex_lock(&mp->m);
    }
  }
  mark_owner(mp);
  return signalled ? 0 : 1;
}

clock_t_k cv_timedwait(kcondvar_t* cvp, kmutex_t* mp, clock_t_k abstime) {
  clear_owner(mp);
  const bool woken = plat::clock().timed_wait(&cvp->c, &mp->m, plat::detail::ticks_to_ns(abstime));
  mark_owner(mp);
  if (!woken) return -1;
  const clock_t_k left = abstime - ddi_get_lbolt();
  // A wakeup at or past the deadline still gives a positive result, distinct from the timeout's
  // -1: abstime 500 with the clock at 503 leaves -3 and returns 1.
  return left > 0 ? left : 1;
}

void cv_signal(kcondvar_t* cvp) { pthread_cond_signal(&cvp->c); }

void cv_broadcast(kcondvar_t* cvp) { pthread_cond_broadcast(&cvp->c); }
