// Socket, connections and the open/close bookkeeping of the host's
// special-file service.  The entry points of a call run in server_calls.cc.
#include "host/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/server_connection.h"

namespace host {

Server::Server(Devfs& devfs, Options options) : devfs_(devfs), options_(std::move(options)) {
  socket_path_ = options_.socket_path.empty() ? devfs_.root() + "/var/run/mirvaned.sock"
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
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  unlink(socket_path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(socket_path_.c_str(), 0666) != 0 || listen(fd, 64) != 0) {
    const int rc = errno;
    close(fd);
    return rc;
  }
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
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  unlink(socket_path_.c_str());
  reap(true);
}

void Server::accept_loop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        reap(false);  // connections that ended give their descriptors back
        continue;
      }
      return;  // the socket was shut down
    }
    reap(false);
    Caller caller;
    if (!peer_caller(fd, &caller)) {
      close(fd);
      continue;
    }
    std::lock_guard g(lock_);
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.push_back(std::make_unique<Connection>(*this, fd, std::move(caller)));
    connections_.back()->start();
  }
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
