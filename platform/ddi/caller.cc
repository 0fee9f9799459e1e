// Callers of driver entry points: their context, signals and privilege.
#include <cerrno>

#include "platform/ddi/ddi_impl.h"

namespace plat {
namespace {
thread_local CallerContext* t_caller = nullptr;
}  // namespace

CallerContext::CallerContext() : impl(new Impl) {}

CallerContext::~CallerContext() { delete impl; }

void CallerContext::signal() {
  kcondvar_t* cv;
  kmutex_t* mp;
  {
    std::lock_guard g(impl->lock);
    impl->signalled = true;
    cv = impl->wait_cv;
    mp = impl->wait_mutex;
    if (cv == nullptr) return;  // not waiting: the next wait sees the flag
    ++impl->pins;
  }
  // Holding the waiter's mutex means the waiter is inside its wait (or has
  // left it), never between its check of the flag and the wait.
  pthread_mutex_lock(&mp->m);
  pthread_cond_broadcast(&cv->c);
  pthread_mutex_unlock(&mp->m);
  std::lock_guard g(impl->lock);
  if (--impl->pins == 0) impl->unpinned.notify_all();
}

void CallerContext::clear_signal() {
  std::lock_guard g(impl->lock);
  impl->signalled = false;
}

bool CallerContext::signalled() const {
  std::lock_guard g(impl->lock);
  return impl->signalled;
}

CallerContext* current_caller() { return t_caller; }

CallerScope::CallerScope(CallerContext* ctx) : prev_(t_caller) { t_caller = ctx; }

CallerScope::~CallerScope() { t_caller = prev_; }

}  // namespace plat

int drv_priv(cred_t* cr) {
  if (cr == nullptr || cr->cr_uid == 0) return 0;
  return EPERM;
}
