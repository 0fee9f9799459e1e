// The one clock behind every tick, delay and timed wait: the real clock of
// the host, or a virtual clock that tests move.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include "platform/ddi/ddi_impl.h"

namespace plat {
namespace {

int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * detail::kNsPerSec + ts.tv_nsec;
}

timespec to_timespec(int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / detail::kNsPerSec),
                  static_cast<long>(ns % detail::kNsPerSec)};
}

// Waits on `c` until signalled or the monotonic time `deadline_ns`; true
// when signalled (or woken spuriously, which condition waits allow).
bool monotonic_wait(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline_ns) {
  const timespec abs = to_timespec(deadline_ns);
  return pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, &abs) != ETIMEDOUT;
}

class RealClock final : public Clock {
 public:
  int64_t now_ns() override { return read_clock(CLOCK_MONOTONIC); }
  int64_t wall_ns() override { return read_clock(CLOCK_REALTIME); }
  void sleep_ns(int64_t ns) override {
    if (ns <= 0) return;
    timespec left = to_timespec(ns);
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
  }
  bool timed_wait(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline_ns) override {
    if (now_ns() >= deadline_ns) return false;
    return monotonic_wait(c, m, deadline_ns);
  }
};

constinit std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& real_clock() {
  static RealClock* const real = new RealClock;  // never destroyed: used until exit
  return *real;
}

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : real_clock();
}

void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

// ----- virtual clock -----

struct VirtualClock::Impl {
  struct Waiter {
    pthread_cond_t* cond;
    int64_t deadline_ns;
  };

  std::mutex lock;
  int64_t now_ns = 0;
  int64_t start_wall_ns;
  std::vector<Waiter*> waiters;
  std::function<void(int64_t)> hook;
  uint64_t sleeps = 0;
  int64_t slept_ns = 0;
  int64_t idle_grace_ns = 2'000'000;

  explicit Impl(int64_t wall) : start_wall_ns(wall) {}

  // Moves time forward to `to` and wakes every waiter whose deadline has
  // come.  Called with `lock` held; a waiter unregisters under the same
  // lock, so its condition variable is alive while it is broadcast.
  void advance_to(int64_t to) {
    now_ns = std::max(now_ns, to);
    for (Waiter* w : waiters) {
      if (w->deadline_ns <= now_ns) pthread_cond_broadcast(w->cond);
    }
  }

  int64_t earliest_deadline() const {
    int64_t earliest = INT64_MAX;
    for (const Waiter* w : waiters) earliest = std::min(earliest, w->deadline_ns);
    return earliest;
  }
};

VirtualClock::VirtualClock(int64_t start_wall_ns) : impl_(new Impl(start_wall_ns)) {}

VirtualClock::~VirtualClock() { delete impl_; }

int64_t VirtualClock::now_ns() {
  std::lock_guard g(impl_->lock);
  return impl_->now_ns;
}

int64_t VirtualClock::wall_ns() {
  std::lock_guard g(impl_->lock);
  return impl_->start_wall_ns + impl_->now_ns;
}

void VirtualClock::sleep_ns(int64_t ns) {
  std::function<void(int64_t)> hook;
  int64_t now = 0;
  {
    std::lock_guard g(impl_->lock);
    ++impl_->sleeps;
    if (ns > 0) {
      impl_->slept_ns += ns;
      impl_->advance_to(impl_->now_ns + ns);
    }
    hook = impl_->hook;
    now = impl_->now_ns;
  }
  if (hook) hook(now);
}

void VirtualClock::advance_ns(int64_t ns) {
  if (ns <= 0) return;
  std::lock_guard g(impl_->lock);
  impl_->advance_to(impl_->now_ns + ns);
}

bool VirtualClock::timed_wait(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline_ns) {
  Impl::Waiter self{c, deadline_ns};
  {
    std::lock_guard g(impl_->lock);
    if (impl_->now_ns >= deadline_ns) return false;
    impl_->waiters.push_back(&self);
  }
  for (;;) {
    int64_t grace;
    {
      std::lock_guard g(impl_->lock);
      grace = impl_->idle_grace_ns;
    }
    const bool woken = monotonic_wait(c, m, read_clock(CLOCK_MONOTONIC) + grace);
    std::lock_guard g(impl_->lock);
    const bool expired = impl_->now_ns >= deadline_ns;
    if (woken || expired) {
      std::erase(impl_->waiters, &self);
      return !expired;
    }
    // Nobody woke this wait in the grace period: time jumps to the next
    // deadline (this one or an earlier waiter's, which then runs first).
    impl_->advance_to(impl_->earliest_deadline());
  }
}

void VirtualClock::set_idle_grace_ns(int64_t ns) {
  std::lock_guard g(impl_->lock);
  impl_->idle_grace_ns = std::max<int64_t>(ns, 1);
}

void VirtualClock::on_sleep(std::function<void(int64_t now_ns)> hook) {
  std::lock_guard g(impl_->lock);
  impl_->hook = std::move(hook);
}

uint64_t VirtualClock::sleeps() const {
  std::lock_guard g(impl_->lock);
  return impl_->sleeps;
}

int64_t VirtualClock::slept_ns() const {
  std::lock_guard g(impl_->lock);
  return impl_->slept_ns;
}

ScopedVirtualClock::ScopedVirtualClock() : prev_(&clock()) { set_clock(&clock_); }

ScopedVirtualClock::~ScopedVirtualClock() { set_clock(prev_); }

namespace detail {

int64_t ticks_to_ns(clock_t_k ticks) {
  if (ticks <= 0) return 0;
  if (ticks > INT64_MAX / kNsPerTick) return INT64_MAX;
  return static_cast<int64_t>(ticks) * kNsPerTick;
}

clock_t_k ns_to_ticks(int64_t ns) { return static_cast<clock_t_k>(ns / kNsPerTick); }

}  // namespace detail
}  // namespace plat

// ----- ticks and time as the driver sees them -----

clock_t_k drv_usectohz(clock_t_k microsecs) {
  constexpr clock_t_k kUsPerTick = 1'000'000 / HZ_K;
  if (microsecs <= 0) return 0;
  return microsecs / kUsPerTick + (microsecs % kUsPerTick != 0 ? 1 : 0);
}

clock_t_k drv_hztousec(clock_t_k ticks) {
  constexpr clock_t_k kUsPerTick = 1'000'000 / HZ_K;
  if (ticks <= 0) return 0;
  if (ticks > LONG_MAX / kUsPerTick) return LONG_MAX;
  return ticks * kUsPerTick;
}

clock_t_k ddi_get_lbolt() { return plat::detail::ns_to_ticks(plat::clock().now_ns()); }

void delay(clock_t_k ticks) {
  if (ticks > 0) plat::clock().sleep_ns(plat::detail::ticks_to_ns(ticks));
}

time_t ddi_get_time() { return static_cast<time_t>(plat::clock().wall_ns() / plat::detail::kNsPerSec); }

int drv_getparm(unsigned int parm, void* value_p) {
  if (value_p == nullptr) return -1;
  switch (parm) {
    case TIME:
      *static_cast<time_t*>(value_p) = ddi_get_time();
      return 0;
    case LBOLT:
      *static_cast<clock_t_k*>(value_p) = ddi_get_lbolt();
      return 0;
    default:
      return -1;
  }
}
