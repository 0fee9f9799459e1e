// The client library: open files of special files as connections to the
// host.  It calls no function the preload shim replaces (open, close,
// read, write, ioctl, poll, fstat, dup), so the shim can route those here.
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
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "client/poll_set.h"
#include "host/protocol.h"

namespace {

using mvnproto::Type;

void sys_close(int fd) { syscall(SYS_close, fd); }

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
        fcntl(memfd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      release_fd();
      return false;
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd_, 0);
    if (m == MAP_FAILED) {
      release_fd();
      return false;
    }
    madvise(m, size, MADV_HUGEPAGE);
    base_ = static_cast<char*>(m);
    size_ = size;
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
  Window window;          // empty when the host took none
};

std::atomic<OpenFile*> g_files[kMaxFds];
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void mark_forked() {
  for (auto& slot : g_files)
    if (OpenFile* f = slot.load()) f->forked = true;
}
void install_fork_handler() { pthread_atfork(nullptr, mark_forked, mark_forked); }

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
// of a crash.
bool self_read(uint64_t addr, void* to, size_t n) {
  iovec local{to, n};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), n};
  return n == 0 || process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}
bool self_write(uint64_t addr, const void* from, size_t n) {
  iovec local{const_cast<void*>(from), n};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), n};
  return n == 0 ||
         process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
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
      if (ppoll(&pfd, 1, nullptr, &caller_mask_) < 0) {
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

// One call on an open file: the reply's value, or -1 with errno.
int64_t call(int fd, const Request& q) {
  OpenFile* f = file_of(fd);
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  Locked g(f);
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

// A read or write through the window: the caller's bytes are copied into
// it before the request (write) or out of it after the reply (read).
// Nothing when the transfer does not fit the window (the socket carries
// it); else the reply's value, or -1 with errno.
std::optional<int64_t> window_call(int fd, Type t, void* buf, size_t len) {
  OpenFile* f = file_of(fd);
  if (f == nullptr) return std::nullopt;
  Locked g(f);
  Window& w = f->window;
  if (!w.carries(len)) return std::nullopt;
  const uint64_t addr = reinterpret_cast<uintptr_t>(buf);
  if (t == Type::WindowWrite && !self_read(addr, w.data(), len)) {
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
  if (t == Type::WindowRead && !self_write(addr, w.data(), static_cast<size_t>(r.value))) {
    errno = EFAULT;
    return -1;
  }
  return r.value;
}

int connect_host() {
  const std::string path = root_dir() + "/var/run/mirvaned.sock";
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

}  // namespace

namespace mvnclient {

int poll_set(pollfd* fds, nfds_t nfds, int timeout_ms) {
  // The open files of the set, each once (dup'ed descriptors share one),
  // locked in address order.
  std::vector<std::pair<OpenFile*, int>> files;
  for (nfds_t i = 0; i < nfds; ++i)
    if (OpenFile* f = file_of(fds[i].fd)) files.emplace_back(f, fds[i].fd);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              files.end());
  for (auto& [f, fd] : files) pthread_mutex_lock(&f->lock);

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
  timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  const int rc = ppoll(watch.data(), nfds, timeout_ms < 0 ? nullptr : &ts, &caller_mask);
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
  pthread_once(&g_once, install_fork_handler);
  // The kernel resolves the name as the caller (search permission on every
  // directory, links followed unless O_NOFOLLOW); the host is given the
  // node's descriptor, never a name.
  const int node = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path,
                                            O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY))));
  if (node < 0) return -1;
  const int fd = connect_host();
  if (fd < 0 || fd >= kMaxFds) {
    const int e = fd < 0 ? errno : EMFILE;
    if (fd >= 0) sys_close(fd);
    sys_close(node);
    errno = e;
    return -1;
  }
  if ((flags & O_CLOEXEC) == 0) fcntl(fd, F_SETFD, 0);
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
    if (answered || ppoll(&hung, 1, &now, nullptr) == 1) answered = c.reply(&r, nullptr, 0, nullptr);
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
  g_files[fd].store(f);
  return fd;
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

ssize_t mvn_read(int fd, void* buf, size_t len) {
  if (len > mvnproto::kMaxTransfer) len = mvnproto::kMaxTransfer;
  if (file_of(fd) != nullptr && !usable(buf, len, true)) {
    errno = EFAULT;
    return -1;
  }
  if (const std::optional<int64_t> v = window_call(fd, Type::WindowRead, buf, len))
    return static_cast<ssize_t>(*v);
  const mvnproto::ReadReq req{reinterpret_cast<uintptr_t>(buf), len};
  size_t got = 0;
  const int64_t v = call(fd, {Type::Read, &req, sizeof req, nullptr, 0, buf, len, &got});
  return v < 0 ? -1 : static_cast<ssize_t>(got);
}

ssize_t mvn_write(int fd, const void* buf, size_t len) {
  if (len > mvnproto::kMaxTransfer) {
    errno = EINVAL;
    return -1;
  }
  if (const std::optional<int64_t> v = window_call(fd, Type::WindowWrite, const_cast<void*>(buf), len))
    return static_cast<ssize_t>(*v);
  // The socket carries the bytes: a fault halfway through the frame would
  // break the stream, so the buffer is checked first.
  if (file_of(fd) != nullptr && !usable(buf, len, false)) {
    errno = EFAULT;
    return -1;
  }
  const mvnproto::WriteReq req{reinterpret_cast<uintptr_t>(buf), len};
  return static_cast<ssize_t>(call(fd, {Type::Write, &req, sizeof req, buf, len}));
}

int mvn_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const mvnproto::IoctlReq req{reinterpret_cast<uintptr_t>(arg), static_cast<uint32_t>(request), 0};
  return static_cast<int>(call(fd, {Type::Ioctl, &req, sizeof req}));
}

int mvn_poll(int fd, short events, int timeout_ms) {
  const mvnproto::PollReq req{timeout_ms, static_cast<uint16_t>(events), 0};
  return static_cast<int>(call(fd, {Type::Poll, &req, sizeof req}));
}

int mvn_fstat(int fd, struct stat* st) {
  mvnproto::StatRecord rec{};
  size_t got = 0;
  if (call(fd, {Type::Fstat, nullptr, 0, nullptr, 0, &rec, sizeof rec, &got}) < 0) return -1;
  if (got != sizeof rec) {
    errno = EIO;
    return -1;
  }
  std::memset(st, 0, sizeof *st);
  st->st_mode = rec.mode;
  st->st_uid = rec.uid;
  st->st_gid = rec.gid;
  st->st_rdev = makedev(rec.major, rec.minor);
  st->st_nlink = 1;
  st->st_blksize = 512;
  st->st_atime = static_cast<time_t>(rec.atime);
  st->st_mtime = static_cast<time_t>(rec.mtime);
  st->st_ctime = static_cast<time_t>(rec.ctime);
  return 0;
}

}  // extern "C"
