// Reader and memory exchange of one client connection.
#include "host/server_connection.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace host {

using mvnproto::FrameHeader;
using mvnproto::Type;

Server::Connection::Connection(Server& server, int fd, const ucred& peer)
    : server_(server), fd_(fd), peer_(peer) {}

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

// The client's answer to the memory request of the running call; false
// for an answer nobody asked for or of the wrong size (the connection ends).
bool Server::Connection::take_memory_answer(Type type, std::vector<char>& payload) {
  std::lock_guard g(lock_);
  const Mem expected = type == Type::MemData ? Mem::WaitData : Mem::WaitAck;
  if (mem_ != expected || payload.size() < sizeof(mvnproto::MemAnswer)) return false;
  mvnproto::MemAnswer a;
  std::memcpy(&a, payload.data(), sizeof a);
  const size_t data_len = payload.size() - sizeof a;
  if (a.ok == 1 && type == Type::MemData && data_len != mem_expect_) return false;
  if (a.ok != 1 && data_len != 0) return false;
  if (type == Type::MemAck && data_len != 0) return false;
  mem_ok_ = a.ok == 1;
  mem_data_ = std::move(payload);
  mem_ = Mem::Ready;
  changed_.notify_all();
  return true;
}

void Server::Connection::read_loop() {
  std::vector<char> payload;
  for (;;) {
    FrameHeader h;
    if (!recv_full(&h, sizeof h) || !mvnproto::frame_ok(h)) break;
    try {
      payload.resize(h.length);
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!recv_full(payload.data(), payload.size())) break;
    const Type type = static_cast<Type>(h.type);
    if (type == Type::Signal) {
      // Only the reader replaces the context, so it lives while we signal.
      bool running;
      {
        std::lock_guard g(lock_);
        running = call_running_;
      }
      if (running) ctx_->signal();
      continue;
    }
    if (type == Type::MemData || type == Type::MemAck) {
      if (!take_memory_answer(type, payload)) break;
      continue;
    }
    if (type == Type::CopyIn || type == Type::CopyOut || type == Type::Reply) break;
    if (!begin_call(type, std::move(payload))) break;
    payload = {};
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
  if (ctx_ != nullptr) ctx_->signal();
  if (call_.joinable()) call_.join();
  plat::CallerContext exit_ctx;
  fill_cred(&exit_ctx.cred);
  exit_ctx.data_model = model_;
  close_file(&exit_ctx);
  std::lock_guard g(lock_);
  finished_ = true;
}

// Starts the call thread of a request; false when a call is still running
// (the client serialises its calls, so this is a broken client).
bool Server::Connection::begin_call(Type type, std::vector<char> payload) {
  {
    std::lock_guard g(lock_);
    if (call_running_) return false;
  }
  if (call_.joinable()) call_.join();
  ctx_ = std::make_unique<plat::CallerContext>();
  fill_cred(&ctx_->cred);
  {
    std::lock_guard g(lock_);
    call_running_ = true;
  }
  try {
    call_ = std::thread([this, type, p = std::move(payload)] { run_call(type, p); });
  } catch (const std::system_error&) {
    std::lock_guard g(lock_);
    call_running_ = false;
    return false;
  }
  return true;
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
  if (ok) std::memcpy(kbuf, mem_data_.data() + sizeof(mvnproto::MemAnswer), n);
  mem_ = Mem::Idle;
  mem_data_.clear();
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
  mem_data_.clear();
  return ok;
}

}  // namespace host
