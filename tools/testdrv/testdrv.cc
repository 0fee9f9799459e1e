// The test driver's entry points.
#include "tools/testdrv/testdrv.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace testdrv {
namespace {

// Each group of fields has its own lock: mu guards wait_busy and released, echo_lock the kept
// bytes and their limit, obs_lock the counters. Where two are held together, in wait_ioctl, mu is
// taken before obs_lock.
struct State {
  // Driver side: the wait node.
  kmutex_t mu{};
  kcondvar_t cv{};
  bool wait_busy = false;
  bool released = false;
  // Echo data and its pollhead.
  std::mutex echo_lock;
  std::deque<char> echo;
  size_t echo_limit = SIZE_MAX;
  pollhead echo_ph{};
  // Observations.
  std::mutex obs_lock;
  std::condition_variable obs_cv;
  std::map<minor_t, int> opens, closes;
  int waits_begun = 0;
  int polls = 0;
  int last_wait = -1;
  int writes = 0;
  int last_write_mode = 0;
};

State& st() {
  static State s;
  return s;
}

// Runs f with obs_lock held, then wakes the await_ functions to recheck their counts. f must not
// call observe or the counter readers, since the mutex is not recursive.
void observe(const std::function<void(State&)>& f) {
  State& s = st();
  std::lock_guard g(s.obs_lock);
  f(s);
  s.obs_cv.notify_all();
}

int td_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  const minor_t m = getminor(*devp);
  if (m == kWait) {
    State& s = st();
    mutex_enter(&s.mu);
    // Test and set under one hold of mu, so of two racing opens one sees false; the other gets
    // EBUSY and is not counted.
    const bool busy = s.wait_busy;
    s.wait_busy = true;
    mutex_exit(&s.mu);
    if (busy) return EBUSY;
  }
  // The count below uses the rewritten number, so an open of kAlias (5) is counted under kEchoN
  // (4).
  if (m == kAlias) *devp = makedevice(getmajor(*devp), kEchoN);
  observe([&](State& s) { ++s.opens[getminor(*devp)]; });
  return 0;
}

int td_close(dev_t dev, int, int, cred_t*) {
  const minor_t m = getminor(dev);
  if (m == kWait) {
    State& s = st();
    mutex_enter(&s.mu);
    s.wait_busy = false;
    mutex_exit(&s.mu);
  }
  observe([&](State& s) { ++s.closes[m]; });
  return 0;
}

int td_read(dev_t dev, uio* u, cred_t*) {
  if (getminor(dev) != kEcho && getminor(dev) != kEchoN) return ENXIO;
  State& s = st();
  std::lock_guard g(s.echo_lock);
  const size_t n = std::min(s.echo.size(), static_cast<size_t>(u->uio_resid));
  std::vector<char> out(s.echo.begin(), s.echo.begin() + static_cast<std::ptrdiff_t>(n));
  if (const int rc = uiomove(out.data(), n, UIO_READ, u); rc != 0) return rc;
  // Bytes are dropped only after the copy succeeded, so a failed uiomove leaves them for the next
  // read.
  s.echo.erase(s.echo.begin(), s.echo.begin() + static_cast<std::ptrdiff_t>(n));
  return 0;
}

int td_write(dev_t dev, uio* u, cred_t*) {
  if (getminor(dev) != kEcho && getminor(dev) != kEchoN) return ENXIO;
  State& s = st();
  observe([&](State& o) {
    ++o.writes;
    o.last_write_mode = u->uio_fmode;
  });
  int rc = 0;
  {
    std::lock_guard g(s.echo_lock);
    size_t n = static_cast<size_t>(u->uio_resid);
    // The min keeps the unsigned subtraction from wrapping when the limit was lowered below what
    // is kept. With a limit of 10 and 6 bytes kept, room is 4: an 8-byte write stores 4 and
    // returns ENOSPC.
    const size_t room = s.echo_limit - std::min(s.echo_limit, s.echo.size());
    if (n > room) {
      n = room;
      rc = ENOSPC;
    }
    std::vector<char> in(n);
    if (const int e = uiomove(in.data(), n, UIO_WRITE, u); e != 0) return e;
    s.echo.insert(s.echo.end(), in.begin(), in.end());
  }
  // Called after echo_lock is released, because td_chpoll takes that lock to look at the data; a
  // write cut short by the limit gets here too.
  pollwakeup(&s.echo_ph, POLLIN_K);
  return rc;
}

// {ptr; len} in the caller's layout, then the bytes at ptr, reversed.
int record_ioctl(intptr_t arg, int mode, int* rvalp) {
  uint64_t ptr, len;
  // The mode bits carry the caller's data model: an ILP32 record is 8 bytes, the other 16, and the
  // wrong layout would mix up ptr and len.
  if (ddi_model_convert_from(static_cast<uint_t>(mode) & DATAMODEL_MASK) == DDI_MODEL_ILP32) {
    Record32 r;
    if (ddi_copyin(reinterpret_cast<void*>(arg), &r, sizeof r, mode) != 0) return EFAULT;
    ptr = r.ptr;
    len = r.len;
  } else {
    Record64 r;
    if (ddi_copyin(reinterpret_cast<void*>(arg), &r, sizeof r, mode) != 0) return EFAULT;
    ptr = r.ptr;
    len = r.len;
  }
  // Must come before the copy into the fixed buf: 4096 passes, 4097 gets EINVAL.
  if (len > kMaxRecordBytes) return EINVAL;
  char buf[kMaxRecordBytes];
  void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(ptr));
  if (ddi_copyin(user, buf, len, mode) != 0) return EFAULT;
  std::reverse(buf, buf + len);
  if (ddi_copyout(buf, user, len, mode) != 0) return EFAULT;
  *rvalp = static_cast<int>(len);
  return 0;
}

int wait_ioctl() {
  State& s = st();
  mutex_enter(&s.mu);
  // Counted with mu still held, so a test that returns from await_waits_begun and calls
  // release_waits gets mu only once this thread is waiting or done.
  observe([](State& o) { ++o.waits_begun; });
  int rc = 0;
  // released is rechecked after each wakeup; cv_wait_sig returns 0 for a signal, which ends the
  // wait with EINTR. Once released is set, later calls return 0 at once until reset clears it.
  while (!s.released) {
    if (cv_wait_sig(&s.cv, &s.mu) == 0) {
      rc = EINTR;
      break;
    }
  }
  mutex_exit(&s.mu);
  observe([&](State& o) { o.last_wait = rc; });
  return rc;
}

int td_ioctl(dev_t dev, uint32_t cmd, intptr_t arg, int mode, cred_t* cr, int* rvalp) {
  const minor_t m = getminor(dev);
  if (m == kRecord && cmd == kRecordIoctl) return record_ioctl(arg, mode, rvalp);
  if (m == kWait && cmd == kWaitIoctl) return wait_ioctl();
  if (m == kPriv && cmd == kPrivIoctl) return drv_priv(cr);
  return ENOTTY;
}

int td_chpoll(dev_t dev, short events, int anyyet, short* reventsp, pollhead** phpp) {
  State& s = st();
  if (getminor(dev) != kEcho && getminor(dev) != kEchoN) {
    *reventsp = 0;  // nothing to report, nothing to wake a poller with
    return 0;
  }
  short rev;
  {
    std::lock_guard g(s.echo_lock);
    // Only requested events are reported: asking for POLLIN_K and POLLOUT_K with nothing kept
    // gives POLLOUT_K alone.
    rev = static_cast<short>(events & (POLLOUT_K | (s.echo.empty() ? 0 : POLLIN_K)));
  }
  *reventsp = rev;
  // The pollhead is handed over only when nothing is ready here and anyyet is 0, meaning no other
  // polled descriptor was ready; td_write wakes it.
  if (rev == 0 && anyyet == 0) *phpp = &s.echo_ph;
  observe([](State& o) { ++o.polls; });
  return 0;
}

cb_ops g_ops = {
    td_open, td_close, nullptr, nullptr, nullptr, td_read, td_write, td_ioctl,
    nullptr, nullptr, nullptr, td_chpoll, nullptr, nullptr, D_MP, CB_REV, nullptr, nullptr,
};

struct NodeName {
  const char* name;
  minor_t minor;
};
constexpr NodeName kNodes[] = {{"st", kEcho},    {"stn", kEchoN}, {"rec", kRecord},
                               {"wait", kWait}, {"priv", kPriv}, {"alias", kAlias}};

}  // namespace

cb_ops* ops() { return &g_ops; }

dev_info_t* create_node(dev_info_t* parent, int instance) {
  plat::register_driver_major(kDriver, kMajor);
  dev_info_t* dip = plat::node_create(parent, kDriver, instance, kDriver);
  for (const NodeName& n : kNodes)
    ddi_create_minor_node(dip, n.name, S_IFCHR_K, n.minor, DDI_NT_TAPE, 0);
  return dip;
}

// Takes the three locks one after another, not nested. Call it with no wait in progress: a woken
// waiter that has not yet rechecked released would go back to sleep.
void reset() {
  State& s = st();
  mutex_enter(&s.mu);
  s.released = false;
  s.wait_busy = false;
  mutex_exit(&s.mu);
  {
    std::lock_guard g(s.echo_lock);
    s.echo.clear();
    s.echo_limit = SIZE_MAX;
    plat::pollhead_destroy(&s.echo_ph);  // no events left pending
  }
  observe([](State& o) {
    o.opens.clear();
    o.closes.clear();
    o.waits_begun = 0;
    o.polls = 0;
    o.last_wait = -1;
    o.writes = 0;
    o.last_write_mode = 0;
  });
}

int opens(minor_t m) {
  std::lock_guard g(st().obs_lock);
  // operator[] inserts a zero for a minor not seen yet, so even this reader changes the map and
  // needs the lock.
  return st().opens[m];
}

int closes(minor_t m) {
  std::lock_guard g(st().obs_lock);
  return st().closes[m];
}

// Has no timeout, and n is a total since the last reset, not a number of further waits.
void await_waits_begun(int n) {
  std::unique_lock g(st().obs_lock);
  st().obs_cv.wait(g, [&] { return st().waits_begun >= n; });
}

void await_polls(int n) {
  std::unique_lock g(st().obs_lock);
  st().obs_cv.wait(g, [&] { return st().polls >= n; });
}

void await_closes(minor_t m, int n) {
  std::unique_lock g(st().obs_lock);
  st().obs_cv.wait(g, [&] { return st().closes[m] >= n; });
}

int last_wait_result() {
  std::lock_guard g(st().obs_lock);
  return st().last_wait;
}

// Bytes already kept above a lowered limit stay readable; only later writes are held to it.
void set_echo_limit(size_t bytes) {
  std::lock_guard g(st().echo_lock);
  st().echo_limit = bytes;
}

int writes() {
  std::lock_guard g(st().obs_lock);
  return st().writes;
}

int last_write_mode() {
  std::lock_guard g(st().obs_lock);
  return st().last_write_mode;
}

void release_waits() {
  State& s = st();
  mutex_enter(&s.mu);
  s.released = true;
  cv_broadcast(&s.cv);
  mutex_exit(&s.mu);
}

}  // namespace testdrv
