// Reader and memory exchange of one client connection.
#include "host/server_connection.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace host {

using mvnproto::FrameHeader;
using mvnproto::Type;

Server::Connection::Connection(Server& server, int fd, const ucred& peer)
    : server_(server), fd_(fd), peer_(peer), ctx_(std::make_unique<plat::CallerContext>()) {
  fill_cred(&ctx_->cred);
  mvnproto::size_buffers(fd_);
}

Server::Connection::~Connection() {
  hang_up();
  if (reader_.joinable()) reader_.join();
  close(fd_);
}

void Server::Connection::start() {
  reader_ = std::thread([this] { read_loop(); });
}

void Server::Connection::hang_up() { shutdown(fd_, SHUT_RDWR); }

bool Server::Connection::finished() const {
  std::lock_guard g(lock_);
  return finished_;
}

bool Server::Connection::recv_full(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool Server::Connection::Buffer::fit(size_t n) {
  if (n > cap) {
    bytes.reset(new (std::nothrow) char[n]);
    cap = bytes != nullptr ? n : 0;
    if (bytes == nullptr) return false;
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
  // Only this thread writes the buffer, and only while the call waits.
  if (length < sizeof(mvnproto::MemAnswer) || !mem_in_.fit(length) ||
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

void Server::Connection::read_loop() {
  for (;;) {
    FrameHeader h;
    if (!recv_full(&h, sizeof h) || !mvnproto::frame_ok(h)) break;
    const Type type = static_cast<Type>(h.type);
    if (type == Type::Signal) {
      if (h.length != 0) break;
      // Only the reader clears the context's signal, so a signal of an
      // earlier call never reaches a later one.
      bool running;
      {
        std::lock_guard g(lock_);
        running = call_running_;
      }
      if (running) ctx_->signal();
      continue;
    }
    if (type == Type::MemData || type == Type::MemAck) {
      if (!take_memory_answer(type, h.length)) break;
      continue;
    }
    if (type == Type::CopyIn || type == Type::CopyOut || type == Type::Reply) break;
    if (!begin_call(type, h.length)) break;
  }
  // The client went away (or broke the protocol): end the call in progress
  // and close the open file as the kernel closes an exiting process's
  // descriptors.
  {
    std::lock_guard g(lock_);
    dead_ = true;
    changed_.notify_all();
  }
  hang_up();
  ctx_->signal();
  if (call_.joinable()) call_.join();
  plat::CallerContext exit_ctx;
  fill_cred(&exit_ctx.cred);
  exit_ctx.data_model = model_;
  close_file(&exit_ctx);
  std::lock_guard g(lock_);
  finished_ = true;
}

// Takes a request off the stream and hands it to the call thread; false
// when a call is still running (the client serialises its calls, so this
// is a broken client) or the request cannot be read.
bool Server::Connection::begin_call(Type type, uint32_t length) {
  {
    std::unique_lock g(lock_);
    if (call_running_) return false;
    // The reply is out; the thread is only leaving the call.
    changed_.wait(g, [&] { return call_idle_; });
  }
  if (!request_.fit(length) || !recv_full(request_.data(), length)) return false;
  // One context for the connection's life: each call starts unsignalled.
  ctx_->clear_signal();
  if (!call_.joinable()) {
    try {
      call_ = std::thread([this] { call_loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  std::lock_guard g(lock_);
  call_running_ = true;
  call_pending_ = true;
  call_idle_ = false;
  call_type_ = type;
  changed_.notify_all();
  return true;
}

void Server::Connection::call_loop() {
  std::unique_lock g(lock_);
  for (;;) {
    changed_.wait(g, [&] { return call_pending_ || dead_; });
    if (!call_pending_) return;
    call_pending_ = false;
    const Type type = call_type_;
    g.unlock();
    run_call(type);
    g.lock();
    call_idle_ = true;
    changed_.notify_all();
  }
}

void Server::Connection::fill_cred(cred_t* cr) const {
  cr->cr_uid = peer_.uid;
  cr->cr_gid = peer_.gid;
  cr->cr_pid = peer_.pid;
}

bool Server::Connection::copy_in(uintptr_t addr, void* kbuf, size_t n) {
  if (n > mvnproto::kMaxTransfer) return false;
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
  if (n > mvnproto::kMaxTransfer) return false;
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
