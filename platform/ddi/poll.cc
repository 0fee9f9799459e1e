// Poll heads: pending events that a wakeup records and a waiter consumes.
#include <atomic>
#include <climits>

#include "platform/ddi/ddi_impl.h"

namespace {

struct PollHead {
  kmutex_t lock{};     // zero-filled records are valid
  kcondvar_t cond{};
  short pending = 0;
};

// The head's state, made on first use; two first users race safely.
PollHead* head_of(pollhead* php) {
  std::atomic_ref<void*> slot(php->ph_impl);
  void* cur = slot.load(std::memory_order_acquire);
  if (cur != nullptr) return static_cast<PollHead*>(cur);
  auto* fresh = new PollHead;
  if (slot.compare_exchange_strong(cur, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return static_cast<PollHead*>(cur);
}

// Under the head's lock: takes the pending events in `mask`.
short take(PollHead* h, short mask) {
  const short got = static_cast<short>(h->pending & mask);
  h->pending = static_cast<short>(h->pending & ~got);
  return got;
}

}  // namespace

void pollwakeup(pollhead* php, short events) {
  if (php == nullptr) return;
  PollHead* h = head_of(php);
  mutex_enter(&h->lock);
  h->pending = static_cast<short>(h->pending | events);
  cv_broadcast(&h->cond);
  mutex_exit(&h->lock);
}

namespace plat {

short pollhead_wait(pollhead* php, short mask, int64_t timeout_ns) {
  if (php == nullptr) return 0;
  PollHead* h = head_of(php);
  mask = static_cast<short>(mask | POLLHUP_K);
  const int64_t now = timeout_ns > 0 ? clock().now_ns() : 0;
  const int64_t deadline = timeout_ns > INT64_MAX - now ? INT64_MAX : now + timeout_ns;
  mutex_enter(&h->lock);
  short got = take(h, mask);
  while (got == 0 && timeout_ns != 0) {
    bool more;
    if (timeout_ns < 0) {
      more = cv_wait_sig(&h->cond, &h->lock) != 0;
    } else {
      detail::clear_owner(&h->lock);
      more = clock().timed_wait(&h->cond.c, &h->lock.m, deadline);
      detail::mark_owner(&h->lock);
    }
    got = take(h, mask);
    if (!more) break;
  }
  mutex_exit(&h->lock);
  return got;
}

void pollhead_destroy(pollhead* php) {
  if (php == nullptr || php->ph_impl == nullptr) return;
  auto* h = static_cast<PollHead*>(php->ph_impl);
  mutex_destroy(&h->lock);
  cv_destroy(&h->cond);
  delete h;
  php->ph_impl = nullptr;
}

}  // namespace plat
