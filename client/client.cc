// The client library: open files of special files as connections to the
// host.  It calls no function the preload shim replaces (open, close,
// read, write, ioctl, poll, stat, fcntl, dup), so the shim can route those
// here.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "client/poll_set.h"
#include "client/stat_record.h"
#include "host/protocol.h"

namespace {

using mvnproto::Type;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's hook for a close made as a system call: it forgets the
// descriptor's last user, as on a close through the C library, so a thread
// that gets the same number next is not taken for a racing user of this one.
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

void sys_close(int fd) {
#if defined(__SANITIZE_THREAD__)
  __sanitizer_syscall_pre_impl_close(fd);
#endif
  syscall(SYS_close, fd);
}

constexpr uint32_t kDataModel = sizeof(void*) == 4 ? mvnproto::kModelIlp32 : mvnproto::kModelLp64;
constexpr int kMaxFds = 1 << 16;

// The connection's data window (protocol.h): a sealed memory file mapped
// here and, once the host took it, there.
class Window {
 public:
  static constexpr size_t kSmallest = 4096;

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() { unmap(); }
  // Makes the memory file and maps it with its pages present; false when
  // the system offers none (the socket carries the data).
  bool make(size_t size) {
    memfd_ = static_cast<int>(syscall(SYS_memfd_create, "mirvane-window",
                                      MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memfd_ < 0) return false;
    if (ftruncate(memfd_, static_cast<off_t>(size)) != 0 ||
        syscall(SYS_fcntl, memfd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        !map(size)) {
      release_fd();
      return false;
    }
    return true;
  }
  int fd() const { return memfd_; }
  void release_fd() {
    if (memfd_ >= 0) sys_close(memfd_);
    memfd_ = -1;
  }
  void unmap() {
    release_fd();
    if (base_ != nullptr) munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
  }
  // Whether a transfer of n bytes goes through the window: one that fits,
  // and not one so small that the socket's copy costs less than the
  // system call that copies it into the window.
  bool carries(size_t n) const { return base_ != nullptr && n >= kSmallest && n <= size_; }
  char* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  bool map(size_t size) {
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd_, 0);
    if (m == MAP_FAILED) return false;
    madvise(m, size, MADV_HUGEPAGE);
    base_ = static_cast<char*>(m);
    size_ = size;
    return true;
  }

  int memfd_ = -1;
  char* base_ = nullptr;
  size_t size_ = 0;
};

// One open file; descriptors made by dup share it.
struct OpenFile {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int refs = 1;           // descriptors of this process
  bool forked = false;    // another process may hold it too
  bool broken = false;    // the stream lost its framing
  bool inherited = false; // this image has not taken the connection over yet
  uint64_t socket = 0;    // the connection's inode (0: unknown): descriptors of it share this
  Window window;          // empty when the host took none
};

uint64_t socket_inode(int fd) {
  struct statx x;
  return syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, &x) == 0 ? x.stx_ino : 0;
}

std::atomic<OpenFile*> g_files[kMaxFds];
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void mark_forked() {
  for (auto& slot : g_files)
    if (OpenFile* f = slot.load()) f->forked = true;
}
void install_fork_handler() { pthread_atfork(nullptr, mark_forked, mark_forked); }

// Enters `f` as the open file of `fd`; false when the number is beyond the
// table.
bool enter_file(int fd, OpenFile* f) {
  if (fd < 0 || fd >= kMaxFds) return false;
  pthread_once(&g_once, install_fork_handler);
  g_files[fd].store(f);
  return true;
}

OpenFile* file_of(int fd) { return fd >= 0 && fd < kMaxFds ? g_files[fd].load() : nullptr; }

std::string root_dir() {
  const char* r = getenv("MIRVANE_ROOT");
  std::string root = r != nullptr && *r != '\0' ? r : "/";
  char buf[PATH_MAX];
  if (realpath(root.c_str(), buf) != nullptr) root = buf;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// Bytes of the caller's own memory, with a bad address reported instead
// of a crash: n bytes gathered from the buffers `remote` (to `to`), or
// scattered over them (from `from`).
bool self_gather(const iovec* remote, int count, void* to, size_t n) {
  iovec local{to, n};
  return n == 0 ||
         process_vm_readv(getpid(), &local, 1, remote, static_cast<unsigned long>(count), 0) ==
             static_cast<ssize_t>(n);
}
bool self_scatter(const iovec* remote, int count, const void* from, size_t n) {
  iovec local{const_cast<void*>(from), n};
  return n == 0 ||
         process_vm_writev(getpid(), &local, 1, remote, static_cast<unsigned long>(count), 0) ==
             static_cast<ssize_t>(n);
}
iovec user_buffer(uint64_t addr, size_t n) {
  return {reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), n};
}
bool self_read(uint64_t addr, void* to, size_t n) {
  const iovec remote = user_buffer(addr, n);
  return self_gather(&remote, 1, to, n);
}
bool self_write(uint64_t addr, const void* from, size_t n) {
  const iovec remote = user_buffer(addr, n);
  return self_scatter(&remote, 1, from, n);
}

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#define MADV_POPULATE_WRITE 23
#endif

// Whether the caller's bytes [buf, buf + n) can be read (or, with `write`,
// written), their pages made present as physio holds a caller's pages
// before the command goes to the drive: a bad buffer is then EFAULT with
// nothing sent and the tape where it was.
bool usable(const void* buf, size_t n, bool write) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(buf);
  const uintptr_t end = first + n;
  if (n == 0) return true;
  if (end < first) return false;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = first & ~(page - 1);
  alignas(4096) static char probe_page[4096];
  static const bool populate =
      madvise(probe_page, sizeof probe_page, MADV_POPULATE_READ) == 0;  // Linux 5.14 on
  if (populate) {
    for (;;) {
      if (madvise(reinterpret_cast<void*>(start), end - start,
                  write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0)
        return true;
      if (errno != EINTR) return false;
    }
  }
  // Else a byte of each page is read (and written back).
  for (uintptr_t p = start; p < end; p += page) {
    const uint64_t at = p < first ? first : p;
    char b;
    if (!self_read(at, &b, 1) || (write && !self_write(at, &b, 1))) return false;
  }
  return true;
}

// The first `len` bytes of the buffers `iov`, as usable() checks one.
bool usable_all(const iovec* iov, int count, size_t len, bool write) {
  for (int i = 0; i < count && len > 0; ++i) {
    const size_t n = std::min(iov[i].iov_len, len);
    if (!usable(iov[i].iov_base, n, write)) return false;
    len -= n;
  }
  return true;
}

// One call on the connection: the request is sent, memory requests are
// answered, and the reply is returned.  The caller holds the file's lock.
//
// Signals stay blocked for the call except inside the wait for the host,
// so a signal that arrives at any moment of the call ends that wait (and
// is passed on) instead of slipping in before it.
class Call {
 public:
  Call(int fd, OpenFile* f) : fd_(fd), file_(f) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &caller_mask_);
  }
  ~Call() { pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Sends the request; false with errno set.
  bool send(Type t, const void* rec, size_t len, const void* extra = nullptr, size_t extra_len = 0,
            std::span<const int> pass_fds = {}) {
    if (file_ != nullptr && file_->broken) return fail(EIO);
    if (!mvnproto::send_frame(fd_, t, rec, len, extra, extra_len, pass_fds)) {
      if (errno == EFAULT && file_ != nullptr) file_->broken = true;
      return fail(errno == EFAULT ? EFAULT : EIO);
    }
    return true;
  }
  // Waits for the reply; its trailing data goes to `data` (at most
  // `data_cap` bytes).  False with errno set when the connection failed.
  bool reply(mvnproto::Reply* r, void* data, size_t data_cap, size_t* data_len) {
    // Every frame of the host starts with the header and a 16-byte record
    // (a Reply or a MemReq): both come in one receive.
    static_assert(sizeof(mvnproto::Reply) == 16 && sizeof(mvnproto::MemReq) == 16);
    struct {
      mvnproto::FrameHeader h;
      char rec[16];
    } head;
    static_assert(sizeof head == sizeof(mvnproto::FrameHeader) + 16);
    for (;;) {
      if (!recv_full(&head, sizeof head) || !mvnproto::frame_ok(head.h) ||
          head.h.length < sizeof head.rec)
        return broken();
      const Type t = static_cast<Type>(head.h.type);
      if (t == Type::Reply) {
        if (head.h.length - sizeof *r > data_cap) return broken();
        std::memcpy(r, head.rec, sizeof *r);
        const size_t n = head.h.length - sizeof *r;
        size_t left = 0;
        if (n > 0 && !recv_rest(data, n, &left)) {
          // A buffer the caller cannot write: the bytes stay on the stream
          // and are taken off into scratch, so the connection stays usable.
          if (errno != EFAULT || !drain(left)) return broken();
          r->rc = EFAULT;
        }
        if (data_len != nullptr) *data_len = n;
        return true;
      }
      if (t != Type::CopyIn && t != Type::CopyOut) return broken();
      mvnproto::MemReq req;
      std::memcpy(&req, head.rec, sizeof req);
      if (!answer_memory(t, head.h.length - sizeof req, req)) return broken();
    }
  }

 private:
  bool fail(int e) {
    errno = e;
    return false;
  }
  bool broken() {
    if (file_ != nullptr) file_->broken = true;
    return fail(EIO);
  }
  // Waits for bytes; a signal caught meanwhile is passed on to the host.
  // On failure *left (when given) is the count not received.
  bool recv_full(void* buf, size_t n, size_t* left = nullptr) { return recv_bytes(buf, n, left, 0); }
  // The rest of a frame whose head has come: the host is sending it, so it
  // is taken in one receive that waits in the kernel (signals stay blocked
  // for that short wait).
  bool recv_rest(void* buf, size_t n, size_t* left = nullptr) {
    return recv_bytes(buf, n, left, MSG_WAITALL);
  }
  bool recv_bytes(void* buf, size_t n, size_t* left, int wait_all) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = recv(fd_, p, n, wait_all != 0 ? MSG_WAITALL : MSG_DONTWAIT);
      if (got > 0) {
        p += got;
        n -= static_cast<size_t>(got);
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (left != nullptr) *left = n;
        return false;
      }
      // Nothing there yet: wait, with the caller's signals let through.
      pollfd pfd{fd_, POLLIN, 0};
      if (mvnproto::sys_ppoll(&pfd, 1, nullptr, &caller_mask_) < 0) {
        if (errno != EINTR) return false;
        if (!signalled_) {
          signalled_ = true;
          mvnproto::send_frame(fd_, Type::Signal, nullptr, 0);
        }
      }
    }
    return true;
  }
  // Takes what is left of `n` bytes after a failed copy into the caller's
  // buffer off the stream.
  bool drain(size_t n) {
    char scratch[4096];
    while (n > 0) {
      const size_t k = n < sizeof scratch ? n : sizeof scratch;
      if (!recv_rest(scratch, k)) return false;
      n -= k;
    }
    return true;
  }
  // A memory request of the host; `rest` is the frame's length after the
  // request record.
  bool answer_memory(Type t, uint32_t rest, const mvnproto::MemReq& req) {
    if (req.len > mvnproto::kMaxTransfer) return false;
    const size_t n = static_cast<size_t>(req.len);
    if (t == Type::CopyOut && rest != n) return false;
    if (t == Type::CopyIn && rest != 0) return false;
    char* buf = new (std::nothrow) char[n == 0 ? 1 : n];
    mvnproto::MemAnswer a{0, 0};
    bool ok;
    if (t == Type::CopyOut) {
      // The bytes must be taken off the stream even when they cannot land.
      if (buf == nullptr || !recv_rest(buf, n)) {
        delete[] buf;
        return false;
      }
      a.ok = self_write(req.addr, buf, n) ? 1 : 0;
      ok = mvnproto::send_frame(fd_, Type::MemAck, &a, sizeof a);
    } else {
      a.ok = buf != nullptr && self_read(req.addr, buf, n) ? 1 : 0;
      ok = mvnproto::send_frame(fd_, Type::MemData, &a, sizeof a, buf, a.ok == 1 ? n : 0);
    }
    delete[] buf;
    return ok;
  }

  int fd_;
  OpenFile* file_;
  sigset_t caller_mask_;
  bool signalled_ = false;
};

class Locked {
 public:
  explicit Locked(OpenFile* f) : f_(f) { pthread_mutex_lock(&f_->lock); }
  ~Locked() { pthread_mutex_unlock(&f_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  OpenFile* f_;
};

// What one request sends and where its reply's data goes.
struct Request {
  Type type;
  const void* rec = nullptr;
  size_t rec_len = 0;
  const void* extra = nullptr;  // trailing bytes (write data)
  size_t extra_len = 0;
  void* data = nullptr;         // the reply's trailing bytes (read data)
  size_t data_cap = 0;
  size_t* data_len = nullptr;
};

// The first use of a connection this program image holds without having
// opened it: the host learns the image's data model (the caller holds the
// file's lock).  The window is the opener's: this image's transfers go
// through the socket.  False with errno set when the host refused or the
// connection failed; the file is then broken.
bool take_over(int fd, OpenFile* f) {
  if (!f->inherited) return true;
  f->inherited = false;
  mvnproto::Reply r;
  bool answered;
  {
    Call c(fd, f);
    const mvnproto::TakeOverReq req{kDataModel, 0};
    answered = c.send(Type::TakeOver, &req, sizeof req) && c.reply(&r, nullptr, 0, nullptr);
  }
  if (answered && r.rc == 0) return true;
  f->broken = true;
  if (answered) errno = r.rc;
  return false;
}

// The open file of `fd`, locked and ready for a call; null with errno set.
OpenFile* ready_file(int fd, std::optional<Locked>& g) {
  OpenFile* f = file_of(fd);
  if (f == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  g.emplace(f);
  return take_over(fd, f) ? f : nullptr;
}

// One call on an open file: the reply's value, or -1 with errno.
int64_t call(int fd, const Request& q) {
  std::optional<Locked> g;
  OpenFile* f = ready_file(fd, g);
  if (f == nullptr) return -1;
  Call c(fd, f);
  mvnproto::Reply r;
  if (!c.send(q.type, q.rec, q.rec_len, q.extra, q.extra_len) ||
      !c.reply(&r, q.data, q.data_cap, q.data_len))
    return -1;
  if (r.rc != 0) {
    errno = r.rc;
    return -1;
  }
  return r.value;
}

// A read or write through the window: the caller's bytes (the buffers
// `iov`, `len` in all) are copied into it before the request (write) or
// out of it after the reply (read).  Nothing when the transfer does not fit
// the window (the socket carries it); else the reply's value, or -1 with
// errno.
std::optional<int64_t> window_call(int fd, Type t, const iovec* iov, int count, size_t len) {
  std::optional<Locked> g;
  OpenFile* f = ready_file(fd, g);
  if (f == nullptr) return -1;
  Window& w = f->window;
  if (!w.carries(len)) return std::nullopt;
  if (t == Type::WindowWrite && !self_gather(iov, count, w.data(), len)) {
    errno = EFAULT;
    return -1;
  }
  Call c(fd, f);
  const mvnproto::WindowReq req{0, len};
  mvnproto::Reply r;
  if (!c.send(t, &req, sizeof req) || !c.reply(&r, nullptr, 0, nullptr)) return -1;
  if (r.rc != 0) {
    errno = r.rc;
    return -1;
  }
  if (r.value < 0 || static_cast<uint64_t>(r.value) > len) {
    f->broken = true;  // the host said more than was asked
    errno = EIO;
    return -1;
  }
  if (t == Type::WindowRead && !self_scatter(iov, count, w.data(), static_cast<size_t>(r.value))) {
    errno = EFAULT;
    return -1;
  }
  return r.value;
}

// Scratch memory for a transfer over several buffers, none for one (the
// socket carries it to or from that buffer itself); false (ENOMEM) when
// there is no memory.
bool scratch_for(int count, size_t len, std::unique_ptr<char[]>* scratch) {
  if (count <= 1) return true;
  scratch->reset(new (std::nothrow) char[len]);
  if (*scratch != nullptr) return true;
  errno = ENOMEM;
  return false;
}

// The bytes of `count` buffers; false (EINVAL) for a count or a sum that
// readv(2) and writev(2) refuse.
bool total_length(const iovec* iov, int count, size_t* len) {
  *len = 0;
  if (count < 0 || count > IOV_MAX || (count > 0 && iov == nullptr)) {
    errno = EINVAL;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len > static_cast<size_t>(SSIZE_MAX) - *len) {
      errno = EINVAL;
      return false;
    }
    *len += iov[i].iov_len;
  }
  return true;
}

int connect_host() {
  const std::string path = root_dir() + mvnproto::kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  mvnproto::size_buffers(fd);
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    sys_close(fd);
    errno = e == ENOENT || e == ECONNREFUSED ? ENXIO : e;
    return -1;
  }
  return fd;
}

// Whether `fd` is a connection to a host: a Unix-domain stream whose peer
// is bound to the host's socket name (under any root).
bool host_connection(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_un peer{};
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path))
    return false;
  const size_t n = strnlen(peer.sun_path, len - offsetof(sockaddr_un, sun_path));
  const size_t suffix = std::strlen(mvnproto::kSocketName);
  return n > suffix && std::memcmp(peer.sun_path + n - suffix, mvnproto::kSocketName, suffix) == 0;
}

// A stat record of the host as statx(2) gives it; 0, or -1 (EIO) for a
// record of the wrong size.
int record_from(const mvnproto::StatRecord& rec, size_t got, struct statx* x) {
  if (got != sizeof rec) {
    errno = EIO;
    return -1;
  }
  std::memset(x, 0, sizeof *x);
  x->stx_mask = STATX_BASIC_STATS;
  x->stx_blksize = 512;
  x->stx_nlink = 1;
  x->stx_uid = rec.uid;
  x->stx_gid = rec.gid;
  x->stx_mode = static_cast<uint16_t>(rec.mode);
  x->stx_ino = rec.file_ino;
  x->stx_atime.tv_sec = rec.atime;
  x->stx_mtime.tv_sec = rec.mtime;
  x->stx_ctime.tv_sec = rec.ctime;
  x->stx_rdev_major = rec.major;
  x->stx_rdev_minor = rec.minor;
  x->stx_dev_major = major(static_cast<dev_t>(rec.file_dev));
  x->stx_dev_minor = minor(static_cast<dev_t>(rec.file_dev));
  return 0;
}

}  // namespace

namespace mvnclient {

int poll_set(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* wait_mask) {
  // The open files of the set, each once (dup'ed descriptors share one),
  // locked in address order.
  std::vector<std::pair<OpenFile*, int>> files;
  for (nfds_t i = 0; i < nfds; ++i)
    if (OpenFile* f = file_of(fds[i].fd)) files.emplace_back(f, fds[i].fd);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              files.end());
  for (auto& [f, fd] : files) {
    pthread_mutex_lock(&f->lock);
    take_over(fd, f);  // a file it leaves broken answers POLLERR below
  }

  sigset_t all, caller_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &caller_mask);
  // Each special file's poll waits in the host; its socket turns readable
  // when the host answers.
  std::vector<short> asked(files.size(), 0);
  for (nfds_t i = 0; i < nfds; ++i) {
    for (size_t k = 0; k < files.size(); ++k)
      if (file_of(fds[i].fd) == files[k].first) asked[k] |= fds[i].events;
  }
  std::vector<bool> sent(files.size(), false);
  for (size_t k = 0; k < files.size(); ++k) {
    const mvnproto::PollReq req{-1, static_cast<uint16_t>(asked[k]), 0};
    sent[k] = !files[k].first->broken &&
              mvnproto::send_frame(files[k].second, Type::Poll, &req, sizeof req);
  }
  std::vector<pollfd> watch(fds, fds + nfds);
  for (pollfd& p : watch)
    if (file_of(p.fd) != nullptr) p.events = POLLIN;
  const sigset_t* mask = wait_mask != nullptr ? wait_mask : &caller_mask;
  const int rc = mvnproto::sys_ppoll(watch.data(), nfds, timeout, mask);
  const bool interrupted = rc < 0 && errno == EINTR;

  // End the waits still running and collect every answer.
  std::vector<short> revents(files.size(), 0);
  for (size_t k = 0; k < files.size(); ++k) {
    if (!sent[k]) {
      revents[k] = POLLERR;
      continue;
    }
    bool answered = false;
    for (const pollfd& p : watch)
      if (p.fd == files[k].second && (p.revents & POLLIN) != 0) answered = true;
    if (!answered) mvnproto::send_frame(files[k].second, Type::Signal, nullptr, 0);
    Call c(files[k].second, files[k].first);
    mvnproto::Reply r;
    if (!c.reply(&r, nullptr, 0, nullptr)) {
      revents[k] = POLLERR;
    } else if (r.rc == 0) {
      revents[k] = static_cast<short>(r.value);
    } else if (r.rc != EINTR) {
      revents[k] = POLLERR;
    }
  }
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  for (auto it = files.rbegin(); it != files.rend(); ++it) pthread_mutex_unlock(&it->first->lock);

  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    short ev = 0;
    if (OpenFile* f = file_of(fds[i].fd)) {
      for (size_t k = 0; k < files.size(); ++k)
        if (files[k].first == f) ev = static_cast<short>(revents[k] & (fds[i].events | POLLHUP | POLLERR));
    } else if (rc > 0) {
      ev = watch[i].revents;
    }
    fds[i].revents = ev;
    ready += ev != 0 ? 1 : 0;
  }
  if (ready == 0 && (interrupted || rc < 0)) {
    errno = interrupted ? EINTR : errno;
    return -1;
  }
  return ready;
}

int fstat_record(int fd, struct statx* x) {
  mvnproto::StatRecord rec{};
  size_t got = 0;
  if (call(fd, {Type::Fstat, nullptr, 0, nullptr, 0, &rec, sizeof rec, &got}) < 0) return -1;
  return record_from(rec, got, x);
}

int stat_record(const char* path, struct statx* x) {
  // Named as an open names it: by the node's descriptor, resolved by the
  // kernel as the caller.
  const int node = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC));
  if (node < 0) return -1;
  const int fd = connect_host();
  if (fd < 0) {
    const int e = errno;
    sys_close(node);
    errno = e;
    return -1;
  }
  const mvnproto::StatReq req{};
  mvnproto::StatRecord rec{};
  mvnproto::Reply r;
  size_t got = 0;
  bool answered;
  {
    Call c(fd, nullptr);
    answered = c.send(Type::Stat, &req, sizeof req, nullptr, 0, std::span<const int>(&node, 1)) &&
               c.reply(&r, &rec, sizeof rec, &got);
  }
  const int e = errno;
  sys_close(node);
  sys_close(fd);
  if (!answered || r.rc != 0) {
    errno = answered ? r.rc : e;
    return -1;
  }
  return record_from(rec, got, x);
}

}  // namespace mvnclient

extern "C" {

int mvn_is_special(const char* path) {
  if (path == nullptr) return 0;
  char buf[PATH_MAX];
  if (realpath(path, buf) == nullptr) return 0;
  const std::string prefix = root_dir() + "/devices/";
  return std::strncmp(buf, prefix.c_str(), prefix.size()) == 0 ? 1 : 0;
}

int mvn_is_special_fd(int fd) { return file_of(fd) != nullptr ? 1 : 0; }

int mvn_open(const char* path, int flags) {
  // The kernel resolves the name as the caller (search permission on every
  // directory, links followed unless O_NOFOLLOW); the host is given the
  // node's descriptor, never a name.
  const int node = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path,
                                            O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY))));
  if (node < 0) return -1;
  // The name exists: an exclusive create fails before any driver is asked.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    sys_close(node);
    errno = EEXIST;
    return -1;
  }
  const int fd = connect_host();
  if (fd < 0 || fd >= kMaxFds) {
    const int e = fd < 0 ? errno : EMFILE;
    if (fd >= 0) sys_close(fd);
    sys_close(node);
    errno = e;
    return -1;
  }
  if ((flags & O_CLOEXEC) == 0) syscall(SYS_fcntl, fd, F_SETFD, 0);
  OpenFile* f = new (std::nothrow) OpenFile;
  if (f == nullptr) {
    sys_close(fd);
    sys_close(node);
    errno = ENOMEM;
    return -1;
  }
  const uint32_t window_len = f->window.make(mvnproto::kWindowSize) ? mvnproto::kWindowSize : 0;
  const mvnproto::OpenReq req{static_cast<uint32_t>(flags), kDataModel, window_len, 0};
  const int fds[mvnproto::kOpenFds] = {node, f->window.fd()};
  mvnproto::Reply r;
  bool answered;
  {
    Call c(fd, nullptr);
    answered = c.send(Type::Open, &req, sizeof req, nullptr, 0,
                      std::span<const int>(fds, window_len != 0 ? 2 : 1));
    // A host that refuses a client answers before it reads the request and
    // hangs up, so the answer may be waiting even when the request could
    // not go.
    pollfd hung{fd, POLLIN, 0};
    const timespec now{0, 0};
    if (answered || mvnproto::sys_ppoll(&hung, 1, &now, nullptr) == 1)
      answered = c.reply(&r, nullptr, 0, nullptr);
  }
  sys_close(node);  // the host holds its own
  const int e = answered ? r.rc : errno;
  if (e != 0) {
    delete f;
    sys_close(fd);  // the host closes the open file at the end of the connection
    errno = e;
    return -1;
  }
  // The host's copy is its own; without it the socket carries the data.
  f->window.release_fd();
  if (window_len == 0 || r.value != window_len) f->window.unmap();
  f->socket = socket_inode(fd);
  enter_file(fd, f);
  return fd;
}

void mvn_note_shared(void) { mark_forked(); }

// A descriptor of a connection this image already knows (two inherited
// descriptors of one open file, or one received back) joins its open file.
int mvn_adopt(int fd) {
  if (fd < 0 || fd >= kMaxFds || file_of(fd) != nullptr || !host_connection(fd)) return 0;
  OpenFile* fresh = new (std::nothrow) OpenFile;
  if (fresh == nullptr) return 0;
  // Other processes may hold it too: the host closes it after the last.
  fresh->forked = true;
  fresh->inherited = true;
  fresh->socket = socket_inode(fd);
  // The table lock keeps every file entered alive while it is looked at.
  pthread_mutex_lock(&g_table_lock);
  const bool free_slot = file_of(fd) == nullptr;
  if (free_slot) {
    OpenFile* known = nullptr;
    for (int other = 0; other < kMaxFds && known == nullptr; ++other) {
      OpenFile* k = file_of(other);
      if (k != nullptr && fresh->socket != 0 && k->socket == fresh->socket) known = k;
    }
    if (known != nullptr) {
      Locked g(known);
      ++known->refs;
      g_files[fd].store(known);
    } else {
      enter_file(fd, fresh);
      fresh = nullptr;
    }
  }
  pthread_mutex_unlock(&g_table_lock);
  delete fresh;
  return free_slot ? 1 : 0;
}

int mvn_note_dup(int oldfd, int newfd) {
  OpenFile* f = file_of(oldfd);
  if (f == nullptr || newfd < 0 || newfd >= kMaxFds) {
    errno = EBADF;
    return -1;
  }
  pthread_mutex_lock(&g_table_lock);
  mvn_forget(newfd);
  ++f->refs;
  g_files[newfd].store(f);
  pthread_mutex_unlock(&g_table_lock);
  return 0;
}

void mvn_forget(int fd) {
  OpenFile* f = file_of(fd);
  if (f == nullptr) return;
  g_files[fd].store(nullptr);
  bool last;
  {
    Locked g(f);
    last = --f->refs == 0;
  }
  if (last) delete f;
}

// The last descriptor of this process that nobody shares by fork ends the
// open file with CLOSE and returns the close entry's answer; any other just
// closes its descriptor (the host closes the open file when the last
// descriptor of every process is gone).
int mvn_close(int fd) {
  OpenFile* f = file_of(fd);
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  pthread_mutex_lock(&g_table_lock);
  g_files[fd].store(nullptr);
  pthread_mutex_unlock(&g_table_lock);
  int rc = 0;
  bool last;
  {
    Locked g(f);
    last = --f->refs == 0;
    if (last && !f->forked && !f->broken) {
      Call c(fd, f);
      mvnproto::Reply r;
      if (c.send(Type::Close, nullptr, 0) && c.reply(&r, nullptr, 0, nullptr)) rc = r.rc;
    }
  }
  if (last) delete f;
  sys_close(fd);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// One read, whatever the number of buffers: the record read is spread over
// them in order.  The socket carries it into the one buffer itself, or
// into scratch memory spread over several.
ssize_t mvn_readv(int fd, const struct iovec* iov, int count) {
  size_t len;
  if (!total_length(iov, count, &len)) return -1;
  if (len > mvnproto::kMaxTransfer) len = mvnproto::kMaxTransfer;
  if (file_of(fd) != nullptr && !usable_all(iov, count, len, true)) {
    errno = EFAULT;
    return -1;
  }
  if (const std::optional<int64_t> v = window_call(fd, Type::WindowRead, iov, count, len))
    return static_cast<ssize_t>(*v);
  std::unique_ptr<char[]> scratch;
  if (!scratch_for(count, len, &scratch)) return -1;
  void* into = scratch != nullptr ? scratch.get() : count == 1 ? iov[0].iov_base : nullptr;
  const mvnproto::ReadReq req{reinterpret_cast<uintptr_t>(into), len};
  size_t got = 0;
  if (call(fd, {Type::Read, &req, sizeof req, nullptr, 0, into, len, &got}) < 0) return -1;
  if (scratch != nullptr && !self_scatter(iov, count, scratch.get(), got)) {
    errno = EFAULT;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

// One write of all the buffers, in order: one record in variable-block mode.
ssize_t mvn_writev(int fd, const struct iovec* iov, int count) {
  size_t len;
  if (!total_length(iov, count, &len)) return -1;
  if (len > mvnproto::kMaxTransfer) {
    errno = EINVAL;
    return -1;
  }
  if (const std::optional<int64_t> v = window_call(fd, Type::WindowWrite, iov, count, len))
    return static_cast<ssize_t>(*v);
  // Several buffers are gathered first; the one buffer the socket carries
  // is checked first, since a fault halfway through the frame would break
  // the stream.
  std::unique_ptr<char[]> scratch;
  if (!scratch_for(count, len, &scratch)) return -1;
  if (scratch != nullptr ? !self_gather(iov, count, scratch.get(), len)
                         : file_of(fd) != nullptr && !usable_all(iov, count, len, false)) {
    errno = EFAULT;
    return -1;
  }
  const void* from = scratch != nullptr ? scratch.get() : count == 1 ? iov[0].iov_base : nullptr;
  const mvnproto::WriteReq req{reinterpret_cast<uintptr_t>(from), len};
  return static_cast<ssize_t>(call(fd, {Type::Write, &req, sizeof req, from, len}));
}

ssize_t mvn_read(int fd, void* buf, size_t len) {
  const iovec one{buf, len};
  return mvn_readv(fd, &one, 1);
}

ssize_t mvn_write(int fd, const void* buf, size_t len) {
  const iovec one{const_cast<void*>(buf), len};
  return mvn_writev(fd, &one, 1);
}

int mvn_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const mvnproto::IoctlReq req{reinterpret_cast<uintptr_t>(arg), static_cast<uint32_t>(request),
                               kDataModel};
  return static_cast<int>(call(fd, {Type::Ioctl, &req, sizeof req}));
}

int mvn_poll(int fd, short events, int timeout_ms) {
  const mvnproto::PollReq req{timeout_ms, static_cast<uint16_t>(events), 0};
  return static_cast<int>(call(fd, {Type::Poll, &req, sizeof req}));
}

int mvn_fstat(int fd, struct stat* st) {
  struct statx x;
  return mvnclient::fstat_record(fd, &x) == 0 ? mvnclient::from_statx(x, st) : -1;
}

int mvn_stat(const char* path, struct stat* st) {
  struct statx x;
  return mvnclient::stat_record(path, &x) == 0 ? mvnclient::from_statx(x, st) : -1;
}

int mvn_get_flags(int fd) {
  const mvnproto::FlagsReq req{0, 0};
  return static_cast<int>(call(fd, {Type::Flags, &req, sizeof req}));
}

int mvn_set_flags(int fd, int flags) {
  const mvnproto::FlagsReq req{1, static_cast<uint32_t>(flags)};
  return call(fd, {Type::Flags, &req, sizeof req}) < 0 ? -1 : 0;
}

}  // extern "C"
