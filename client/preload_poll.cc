// poll, ppoll, select and pselect of the preload shim: a set that holds
// special files waits in the host for those and in the kernel for the
// others (client/poll_set.h); any other set is the kernel's alone.
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/mirvane_client.h"
#include "client/poll_set.h"
#include "client/preload.h"

extern "C" void __chk_fail(void) __attribute__((noreturn));

namespace {

bool has_special(const pollfd* fds, nfds_t n) {
  for (nfds_t i = 0; i < n; ++i)
    if (mvn_is_special_fd(fds[i].fd) == 1) return true;
  return false;
}

// Descriptor bits of an fd_set, read and written without the checks of
// the FD_ macros: select(2) takes `n` bits whatever the set's size.
bool in_set(const fd_set* s, int fd) {
  return s != nullptr && ((s->fds_bits[fd / NFDBITS] >> (fd % NFDBITS)) & 1) != 0;
}
void add_to(fd_set* s, int fd) {
  s->fds_bits[fd / NFDBITS] |= static_cast<__fd_mask>(1) << (fd % NFDBITS);
}
void clear_bits(fd_set* s, int n) {
  if (s == nullptr) return;
  for (int i = 0; i < (n + NFDBITS - 1) / NFDBITS; ++i) s->fds_bits[i] = 0;
}

// What the kernel counts as ready in each set.
constexpr short kReadReady = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteReady = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kExceptReady = POLLPRI;

// select(2) and pselect(2) as a poll of the same descriptors: nothing when
// no special file is in the sets (the kernel answers), else the count of
// ready bits, or -1 with errno (EBADF for a descriptor that is not open).
bool select_via_poll(int n, fd_set* r, fd_set* w, fd_set* e, const timespec* limit,
                     const sigset_t* mask, int* result) {
  std::vector<pollfd> fds;
  bool special = false;
  for (int fd = 0; fd < n; ++fd) {
    const short events = static_cast<short>((in_set(r, fd) ? POLLIN : 0) |
                                            (in_set(w, fd) ? POLLOUT : 0) |
                                            (in_set(e, fd) ? POLLPRI : 0));
    if (events == 0) continue;
    fds.push_back({fd, events, 0});
    special = special || mvn_is_special_fd(fd) == 1;
  }
  if (!special) return false;
  const int rc = mvnclient::poll_set(fds.data(), fds.size(), limit, mask);
  if (rc < 0) {
    *result = -1;
    return true;
  }
  int ready = 0;
  for (const pollfd& p : fds) {
    if ((p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      *result = -1;
      return true;
    }
  }
  clear_bits(r, n);
  clear_bits(w, n);
  clear_bits(e, n);
  for (const pollfd& p : fds) {
    const struct {
      fd_set* set;
      short asked, ready;
    } kinds[] = {{r, POLLIN, kReadReady}, {w, POLLOUT, kWriteReady}, {e, POLLPRI, kExceptReady}};
    for (const auto& k : kinds) {
      if ((p.events & k.asked) != 0 && (p.revents & k.ready) != 0) {
        add_to(k.set, p.fd);
        ++ready;
      }
    }
  }
  *result = ready;
  return true;
}

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

extern "C" {

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  using Fn = int (*)(struct pollfd*, nfds_t, int);
  static const Fn real = mvnshim::next<Fn>("poll");
  if (!has_special(fds, nfds)) return real(fds, nfds, timeout);
  const timespec limit{timeout / 1000, (timeout % 1000) * 1'000'000L};
  return mvnclient::poll_set(fds, nfds, timeout < 0 ? nullptr : &limit, nullptr);
}
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) __chk_fail();
  return poll(fds, nfds, timeout);
}

int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* limit, const sigset_t* mask) {
  using Fn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
  static const Fn real = mvnshim::next<Fn>("ppoll");
  if (!has_special(fds, nfds)) return real(fds, nfds, limit, mask);
  return mvnclient::poll_set(fds, nfds, limit, mask);
}
int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* limit,
                const sigset_t* mask, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) __chk_fail();
  return ppoll(fds, nfds, limit, mask);
}

// select(2) leaves the time that was not used in `tv`, as Linux does.
int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* tv) {
  using Fn = int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
  static const Fn real = mvnshim::next<Fn>("select");
  timespec limit{};
  if (tv != nullptr) limit = {tv->tv_sec, tv->tv_usec * 1000};
  const int64_t start = now_ns();
  int result;
  if (!select_via_poll(n, r, w, e, tv != nullptr ? &limit : nullptr, nullptr, &result))
    return real(n, r, w, e, tv);
  if (tv != nullptr) {
    const int64_t left = int64_t{limit.tv_sec} * 1'000'000'000 + limit.tv_nsec - (now_ns() - start);
    *tv = left > 0 ? timeval{static_cast<time_t>(left / 1'000'000'000),
                             static_cast<suseconds_t>(left % 1'000'000'000 / 1000)}
                   : timeval{0, 0};
  }
  return result;
}

int pselect(int n, fd_set* r, fd_set* w, fd_set* e, const struct timespec* limit,
            const sigset_t* mask) {
  using Fn = int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
  static const Fn real = mvnshim::next<Fn>("pselect");
  int result;
  if (!select_via_poll(n, r, w, e, limit, mask, &result)) return real(n, r, w, e, limit, mask);
  return result;
}

}  // extern "C"
