// Socket, connections and the open/close bookkeeping of the host's
// special-file service.  The entry points of a call run in server_calls.cc.
#include "host/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/protocol.h"
#include "host/server_connection.h"

namespace host {

Server::Server(Devfs& devfs, Options options) : devfs_(devfs), options_(std::move(options)) {
  socket_path_ = options_.socket_path.empty() ? devfs_.root() + mvnproto::kSocketName
                                              : options_.socket_path;
}

Server::~Server() { stop(); }

int Server::start() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  for (size_t pos = socket_path_.find('/', 1); pos != std::string::npos;
       pos = socket_path_.find('/', pos + 1))
    mkdir(socket_path_.substr(0, pos).c_str(), 0755);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  unlink(socket_path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(socket_path_.c_str(), 0666) != 0 || listen(fd, 64) != 0 ||
      (wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    const int rc = errno;
    close(fd);
    return rc;
  }
  reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  listen_fd_ = fd;
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return 0;
}

void Server::stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard g(lock_);
    stopping_ = true;
    for (auto& c : connections_) c->hang_up();
  }
  connection_ended();  // wakes the acceptor, which sees the stop
  acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  unlink(socket_path_.c_str());
  reap(true);
  close(wake_fd_);
  wake_fd_ = -1;
  if (reserve_fd_ >= 0) close(reserve_fd_);
  reserve_fd_ = -1;
}

// Waits for clients and for connections that ended, which it reaps at
// once.  When the host has no descriptor or memory left for a client it
// backs off: it waits for a connection to end (which gives some back) or
// for a short while, and listens again.
void Server::accept_loop() {
  constexpr int kBackOffMs = 100;
  bool backing_off = false;
  for (;;) {
    {
      std::lock_guard g(lock_);
      if (stopping_) return;
    }
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int n = poll(p, backing_off ? 1 : 2, backing_off ? kBackOffMs : -1);
    if (n < 0) {
      if (errno != EINTR) poll(nullptr, 0, kBackOffMs);  // no memory even to wait: a pause
      continue;
    }
    if ((p[0].revents & POLLIN) != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
      reap(false);
      backing_off = false;
    }
    if (n == 0) backing_off = false;  // the pause is over
    if (backing_off || (p[1].revents & POLLIN) == 0) continue;
    switch (accept_one()) {
      case Accepted::Served: break;
      case Accepted::BackOff: backing_off = true; break;
      case Accepted::Stop: return;
    }
  }
}

// Takes one client off the socket and serves or refuses it.
Server::Accepted Server::accept_one() {
  // A reserve lost to another thread's open during a refusal is taken
  // again as soon as a descriptor is free.
  if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EAGAIN: case EINTR: case ECONNABORTED: case EPROTO:
        return Accepted::Served;  // nobody there after all
      case EMFILE: case ENFILE:
        // Out of descriptors: the one held in reserve makes room to tell
        // the client, instead of leaving it waiting for an answer.
        if (reserve_fd_ < 0) return Accepted::BackOff;
        close(reserve_fd_);
        fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) refuse_client(fd, ENFILE);
        reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd >= 0 && reserve_fd_ >= 0 ? Accepted::Served : Accepted::BackOff;
      case ENOMEM: case ENOBUFS:
        return Accepted::BackOff;
      default:
        return Accepted::Stop;  // the socket is gone
    }
  }
  // The descriptors its open brings (the node's and the window's) must fit
  // too, or the open would fail for want of them.
  const int spare[2] = {fcntl(fd, F_DUPFD_CLOEXEC, 0), fcntl(fd, F_DUPFD_CLOEXEC, 0)};
  for (int d : spare)
    if (d >= 0) close(d);
  if (spare[1] < 0) {
    refuse_client(fd, ENFILE);
    return Accepted::Served;
  }
  Caller caller;
  if (!peer_caller(fd, &caller)) {
    close(fd);
    return Accepted::Served;
  }
  const uid_t uid = caller.uid;
  if (const int rc = admit(uid); rc != 0) {
    refuse_client(fd, rc);
    return Accepted::Served;
  }
  std::unique_ptr<Connection> c;
  try {
    c = std::make_unique<Connection>(*this, fd, std::move(caller));
  } catch (const std::bad_alloc&) {
    release(uid);
    refuse_client(fd, ENOMEM);
    return Accepted::BackOff;
  }
  if (const int rc = c->start(); rc != 0) {
    // No thread for it: the client hears why (nothing was read from it)
    // and the host serves on.  The connection closes the socket.
    send_refusal(fd, rc);
    release(uid);
    return Accepted::Served;
  }
  {
    std::lock_guard g(lock_);
    if (!stopping_) {
      connections_.push_back(std::move(c));
      return Accepted::Served;
    }
  }
  return Accepted::Stop;  // the connection, hung up, ends here
}

// The answer to the Open a refused client sends (or has sent): it is
// waiting for a reply, and the host never reads its request.
void Server::send_refusal(int fd, int rc) {
  const mvnproto::FrameHeader h{static_cast<uint32_t>(mvnproto::Type::Reply),
                                sizeof(mvnproto::Reply)};
  const mvnproto::Reply r{rc, 0, 0};
  char frame[sizeof h + sizeof r];
  std::memcpy(frame, &h, sizeof h);
  std::memcpy(frame + sizeof h, &r, sizeof r);
  [[maybe_unused]] ssize_t n = send(fd, frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Server::refuse_client(int fd, int rc) {
  send_refusal(fd, rc);
  close(fd);
  std::lock_guard g(lock_);
  if (refusing_ == rc) return;
  refusing_ = rc;  // said once, until a client is served again
  cmn_err(CE_WARN, "mirvaned: clients are refused: %s", std::strerror(rc));
}

int Server::admit(uid_t uid) {
  std::lock_guard g(lock_);
  if (uid == 0) {
    refusing_ = 0;
    return 0;
  }
  if (files_ >= options_.max_files) return ENFILE;
  int& mine = user_files_[uid];
  if (mine >= options_.max_user_files) return EMFILE;
  ++mine;
  ++files_;
  refusing_ = 0;
  return 0;
}

void Server::release(uid_t uid) {
  if (uid == 0) return;
  std::lock_guard g(lock_);
  --files_;
  if (--user_files_[uid] == 0) user_files_.erase(uid);
}

void Server::connection_ended() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

// Joins the connections that ended (all of them when `all`).
void Server::reap(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard g(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished()) {
        done.splice(done.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins their threads
}

cb_ops* Server::ops_for(const SpecialFile& f) const {
  if (options_.ops != nullptr) return options_.ops;
  dev_ops* ops = plat::module_dev_ops(f.driver.c_str());
  return ops != nullptr ? ops->devo_cb_ops : nullptr;
}

int Server::open_files(dev_t dev) const {
  std::lock_guard g(lock_);
  auto it = open_count_.find(dev);
  return it == open_count_.end() ? 0 : it->second;
}

// An open waits until a close entry running for its device number ended,
// so the driver never sees an open overtake the close before it.
void Server::wait_not_closing(dev_t dev) {
  std::unique_lock g(lock_);
  closed_.wait(g, [&] { return closing_.count(dev) == 0; });
}

void Server::wait_departed(major_t major, const Connection* self) {
  std::unique_lock g(lock_);
  closed_.wait(g, [&] {
    for (const auto& c : connections_)
      if (c.get() != self && c->departed_holding(major)) return false;
    return true;
  });
}

void Server::file_released() {
  std::lock_guard g(lock_);
  closed_.notify_all();
}

void Server::opened(dev_t dev) {
  std::lock_guard g(lock_);
  ++open_count_[dev];
}

bool Server::last_close_begins(dev_t dev) {
  std::lock_guard g(lock_);
  auto it = open_count_.find(dev);
  if (it == open_count_.end()) return false;
  if (--it->second > 0) return false;
  open_count_.erase(it);
  closing_[dev] = true;
  return true;
}

void Server::close_done(dev_t dev) {
  std::lock_guard g(lock_);
  closing_.erase(dev);
  closed_.notify_all();
}

}  // namespace host
