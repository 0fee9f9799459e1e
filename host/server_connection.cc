// Reader and memory exchange of one client connection.
#include "host/server_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace host {

using mvnproto::FrameHeader;
using mvnproto::Type;

Server::Connection::Connection(Server& server, int fd, Caller caller)
    : server_(server),
      fd_(fd),
      caller_(std::move(caller)),
      ctx_(std::make_unique<plat::CallerContext>()),
      mem_in_(server.pool_),
      request_(server.pool_),
      read_out_(server.pool_) {
  fill_cred(&ctx_->cred);
  mvnproto::size_buffers(fd_);
}

Server::Connection::~Connection() {
  hang_up();
  if (first_.joinable()) first_.join();
  drop_offered();
  if (node_fd_ != -1) close(node_fd_);
  plat::pollhead_destroy(&unwoken_);
  close(fd_);
}

int Server::Connection::start() {
  try {
    second_ = std::thread([this] { serve(); });
    first_ = std::thread([this] { serve_and_close(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard g(lock_);
      dead_ = true;  // a thread made ends without serving
    }
    listener_free_.notify_all();
    if (second_.joinable()) second_.join();
    return EAGAIN;
  }
  {
    std::lock_guard g(lock_);
    started_ = true;
  }
  listener_free_.notify_all();
  return 0;
}

void Server::Connection::hang_up() { shutdown(fd_, SHUT_RDWR); }

bool Server::Connection::finished() const {
  std::lock_guard g(lock_);
  return finished_;
}

// The client's end is closed once no process holds it any more: the
// kernel marks that on this end at once, before the host has read to the
// end of the stream.
bool Server::Connection::departed_holding(major_t major) const {
  const dev_t held = held_dev_.load();
  if (held == 0 || getmajor(held) != major) return false;
  pollfd p{fd_, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Server::Connection::recv_full(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = recv(fd_, p, n, MSG_WAITALL);  // in the kernel until all is there
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A frame's header, and the descriptors that came with it (else -1);
// `lost` tells that the kernel dropped some the client sent, for want of
// a free descriptor in the host.
bool Server::Connection::recv_header(FrameHeader* h, Fds* passed, bool* lost) {
  passed->fill(-1);
  *lost = false;
  size_t count = 0;
  auto* p = reinterpret_cast<char*>(h);
  size_t n = sizeof *h;
  while (n > 0) {
    iovec iov{p, n};
    alignas(cmsghdr) char control[CMSG_SPACE(mvnproto::kOpenFds * sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd_, &m, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      if ((m.msg_flags & MSG_CTRUNC) != 0) *lost = true;
      mvnproto::passed_descriptors(m, [&](int fd) {
        if (count < passed->size()) {
          (*passed)[count++] = fd;
        } else {
          close(fd);  // more than a frame brings
        }
      });
    }
    if (got <= 0) {
      for (int& fd : *passed)
        if (fd != -1) close(fd);
      passed->fill(-1);
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void Server::Connection::drop_offered() {
  for (int& fd : offered_) {
    if (fd != -1) close(fd);
    fd = -1;
  }
}

Server::Connection::Window::~Window() {
  if (base != nullptr) munmap(base, size);
}

// Maps the client's memory file when it is what the client said: a sealed
// size (it cannot shrink under the mapping) of at most one transfer.
bool Server::Connection::Window::map(int memfd, uint64_t stated) {
  struct stat st{};
  if (base != nullptr || stated == 0 || stated > mvnproto::kMaxTransfer ||
      fstat(memfd, &st) != 0 || static_cast<uint64_t>(st.st_size) != stated)
    return false;
  const int seals = fcntl(memfd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
  void* m = mmap(nullptr, stated, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd, 0);
  if (m == MAP_FAILED) return false;
  base = static_cast<char*>(m);
  size = static_cast<size_t>(stated);
  return true;
}

std::optional<std::span<char>> Server::Connection::Window::range(uint64_t offset,
                                                                 uint64_t len) const {
  if (base == nullptr || offset > size || len > size - offset) return std::nullopt;
  return std::span<char>(base + offset, static_cast<size_t>(len));
}

bool Server::Connection::Buffer::fit(size_t n) {
  if (n > kKept) {
    large = pool.take(n);
    if (!large) return false;
  } else {
    large.reset();
    if (kept == nullptr) kept.reset(new (std::nothrow) char[kKept]);
    if (kept == nullptr) return false;
  }
  len = n;
  return true;
}

// The client's answer to the memory request of the running call; false
// for an answer nobody asked for or of the wrong size (the connection ends).
bool Server::Connection::take_memory_answer(Type type, uint32_t length) {
  const Mem expected = type == Type::MemData ? Mem::WaitData : Mem::WaitAck;
  {
    std::lock_guard g(lock_);
    if (mem_ != expected) return false;
  }
  // Only this thread writes the buffer, and only while the call waits; the
  // call sized it for the answer it asked for.
  if (length < sizeof(mvnproto::MemAnswer) || length > mem_in_.len ||
      !recv_full(mem_in_.data(), length))
    return false;
  mvnproto::MemAnswer a;
  std::memcpy(&a, mem_in_.data(), sizeof a);
  const size_t data_len = length - sizeof a;
  if (a.ok == 1 && type == Type::MemData && data_len != mem_expect_) return false;
  if ((a.ok != 1 || type == Type::MemAck) && data_len != 0) return false;
  std::lock_guard g(lock_);
  mem_ok_ = a.ok == 1;
  mem_ = Mem::Ready;
  changed_.notify_all();
  return true;
}

// Both threads of the connection run this.  The one that holds the
// listener role reads the stream; when a request arrives it hands the role
// to the other thread and runs the call itself, so a call starts without
// waiting for a thread to wake, while the other thread hears the client's
// signals and memory answers meanwhile.
void Server::Connection::serve() {
  std::unique_lock g(lock_);
  for (;;) {
    listener_free_.wait(g, [&] { return (started_ && !listening_) || dead_; });
    if (dead_) return;
    listening_ = true;
    for (;;) {
      g.unlock();
      const std::optional<Type> request = listen();
      g.lock();
      if (!request) {
        // The client went away (or broke the protocol): end the call in
        // progress in the other thread.
        listening_ = false;
        dead_ = true;
        changed_.notify_all();
        listener_free_.notify_all();
        g.unlock();
        hang_up();
        ctx_->signal();
        return;
      }
      // An fstat, a stat or the flags are answered by the host alone and
      // never wait: the listener runs them and listens on.
      const bool hand_on =
          *request != Type::Fstat && *request != Type::Stat && *request != Type::Flags;
      if (hand_on) listening_ = false;
      g.unlock();
      if (hand_on) listener_free_.notify_one();  // unlocked: the other thread finds it free
      run_call(*request);
      g.lock();
      if (hand_on) break;
    }
  }
}

// The first thread: serves with the second one, then closes the open file
// as the kernel closes an exiting process's descriptors.
void Server::Connection::serve_and_close() {
  serve();
  second_.join();
  plat::CallerContext exit_ctx;
  fill_cred(&exit_ctx.cred);
  exit_ctx.data_model = model_;
  close_file(&exit_ctx);
  uncount();
  {
    std::lock_guard g(lock_);
    finished_ = true;
  }
  server_.connection_ended();
}

// The connection stops counting against the limits on open files: at the
// close of its file, or at its end.
void Server::Connection::uncount() {
  if (counted_.exchange(false)) server_.release(caller_.uid);
}

// Reads frames until a request has come whole; nothing when the connection
// ends (or the client broke the protocol).
std::optional<Type> Server::Connection::listen() {
  for (;;) {
    FrameHeader h;
    Fds passed;
    passed.fill(-1);
    bool lost = false;
    // Only the first frame, the Open request (the node's descriptor and
    // its data window) or a Stat (the node's), brings descriptors; one sent
    // later is dropped by the socket unread.
    if (first_frame_ ? !recv_header(&h, &passed, &lost) : !recv_full(&h, sizeof h)) return std::nullopt;
    first_frame_ = false;
    const Type type = static_cast<Type>(h.type);
    const bool names_node = type == Type::Open || type == Type::Stat;
    if (!names_node || !mvnproto::frame_ok(h)) {
      for (int& fd : passed)
        if (fd != -1) close(fd);
      passed.fill(-1);
    }
    if (!mvnproto::frame_ok(h)) return std::nullopt;
    if (type == Type::Signal) {
      if (h.length != 0) return std::nullopt;
      // Only the listener clears the context's signal, at a request, so a
      // signal of an earlier call never reaches a later one.
      if (call_running_.load()) ctx_->signal();
      continue;
    }
    if (type == Type::MemData || type == Type::MemAck) {
      if (!take_memory_answer(type, h.length)) return std::nullopt;
      continue;
    }
    if (type == Type::CopyIn || type == Type::CopyOut || type == Type::Reply) return std::nullopt;
    if (!begin_call(type, h.length)) {
      for (int fd : passed)
        if (fd != -1) close(fd);
      return std::nullopt;
    }
    if (names_node) {
      drop_offered();
      offered_ = passed;
      offered_lost_ = lost;
    }
    return type;
  }
}

// Takes a request off the stream; false when a call is still running (the
// client serialises its calls, so this is a broken client) or the request
// cannot be read.  A request larger than a connection keeps is a write's
// data, taken in only for an open file; when the host has no memory for it
// the data is read past and the call answers ENOMEM.
bool Server::Connection::begin_call(Type type, uint32_t length) {
  if (call_running_.load()) return false;
  if (length > kKept && (type != Type::Write || !open_ || closed_)) return false;
  refused_ = 0;
  if (!request_.fit(length)) {
    if (!request_.fit(0) || !drain(length)) return false;
    refused_ = ENOMEM;
  } else if (!recv_full(request_.data(), length)) {
    return false;
  }
  // One context for the connection's life: each call starts unsignalled.
  ctx_->clear_signal();
  call_running_.store(true);
  return true;
}

// Reads `n` bytes of the stream past, through the kept buffer.
bool Server::Connection::drain(size_t n) {
  while (n > 0) {
    const size_t k = std::min(n, kKept);
    if (!recv_full(request_.data(), k)) return false;
    n -= k;
  }
  return true;
}

void Server::Connection::fill_cred(cred_t* cr) const {
  cr->cr_uid = caller_.uid;
  cr->cr_gid = caller_.gid;
  cr->cr_pid = caller_.pid;
}

bool Server::Connection::copy_in(uintptr_t addr, void* kbuf, size_t n) {
  if (n > mvnproto::kMaxTransfer || !mem_in_.fit(sizeof(mvnproto::MemAnswer) + n)) return false;
  {
    std::lock_guard g(lock_);
    if (dead_) return false;
    mem_ = Mem::WaitData;
    mem_expect_ = n;
  }
  const mvnproto::MemReq req{addr, n};
  const bool sent = mvnproto::send_frame(fd_, Type::CopyIn, &req, sizeof req);
  std::unique_lock g(lock_);
  if (sent) changed_.wait(g, [&] { return mem_ == Mem::Ready || dead_; });
  const bool ok = sent && mem_ == Mem::Ready && mem_ok_;
  if (ok) std::memcpy(kbuf, mem_in_.data() + sizeof(mvnproto::MemAnswer), n);
  mem_ = Mem::Idle;
  return ok;
}

bool Server::Connection::copy_out(uintptr_t addr, const void* kbuf, size_t n) {
  if (n > mvnproto::kMaxTransfer || !mem_in_.fit(sizeof(mvnproto::MemAnswer))) return false;
  {
    std::lock_guard g(lock_);
    if (dead_) return false;
    mem_ = Mem::WaitAck;
  }
  const mvnproto::MemReq req{addr, n};
  const bool sent = mvnproto::send_frame(fd_, Type::CopyOut, &req, sizeof req, kbuf, n);
  std::unique_lock g(lock_);
  if (sent) changed_.wait(g, [&] { return mem_ == Mem::Ready || dead_; });
  const bool ok = sent && mem_ == Mem::Ready && mem_ok_;
  mem_ = Mem::Idle;
  return ok;
}

}  // namespace host
