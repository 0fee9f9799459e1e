// The host's service of the special files to clients: a Unix-domain
// socket where each connection is one open file of one client process.
// The server checks the caller's credentials against the node at open,
// runs each driver entry point in a thread of its own with the caller's
// context (credentials, data model, memory reached back over the
// connection) and keeps the platform's open and close rules.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/buffer_pool.h"
#include "host/devfs.h"
#include "host/protocol.h"
#include "platform/ddi/ddi_host.h"

namespace host {

class Server {
 public:
  struct Options {
    std::string socket_path;  // empty: <root>/var/run/mirvaned.sock
    // Entry points of every node; null: those of the installed module of
    // the node's driver (plat::module_dev_ops).
    cb_ops* ops = nullptr;
    // Connections (open files) at once of every caller but uid 0, and of
    // one user; a connection over either is refused with ENFILE or EMFILE.
    int max_files = 1024;
    int max_user_files = 256;
  };

  Server(Devfs& devfs, Options options);
  explicit Server(Devfs& devfs) : Server(devfs, Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket (mode 0666) and starts accepting; 0 or an errno.
  int start();
  // Stops accepting, ends every connection as a client exit would (calls
  // in progress are signalled, open files closed) and waits for them.
  void stop();

  const std::string& socket_path() const { return socket_path_; }
  // Open files of a device number (the number the open entry left).
  int open_files(dev_t dev) const;

  struct Connection;

 private:
  friend struct Connection;
  void accept_loop();
  enum class Accepted { Served, BackOff, Stop };
  Accepted accept_one();
  static void send_refusal(int fd, int rc);
  void refuse_client(int fd, int rc);  // and closes it
  void reap(bool all);
  // The counts of open files: 0 when a connection of `uid` may be served,
  // else the errno of its refusal.
  int admit(uid_t uid);
  void release(uid_t uid);
  void connection_ended();  // the acceptor reaps it at once
  cb_ops* ops_for(const SpecialFile& f) const;
  // Open and close bookkeeping per device number.
  void wait_not_closing(dev_t dev);
  // Waits until no connection whose client went away still holds an open
  // file of a device of `major`: a process's exit closes its files before
  // anyone can open them again, as in the kernel.
  void wait_departed(major_t major, const Connection* self);
  void file_released();  // a connection's open file was closed
  void opened(dev_t dev);
  bool last_close_begins(dev_t dev);  // true: the caller runs the close entry
  void close_done(dev_t dev);

  Devfs& devfs_;
  Options options_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;     // an eventfd: a connection ended, or the server stops
  int reserve_fd_ = -1;  // given up to refuse a client when descriptors run out
  std::thread acceptor_;
  // Transfers larger than a connection keeps: 16 blocks of the largest in
  // all, two of them kept while idle.
  BufferPool pool_{16 * size_t{mvnproto::kMaxPayload}, 2 * size_t{mvnproto::kMaxPayload}};

  mutable std::mutex lock_;
  std::condition_variable closed_;
  std::map<dev_t, int> open_count_;
  std::map<dev_t, bool> closing_;
  std::list<std::unique_ptr<Connection>> connections_;
  int files_ = 0;                     // connections of callers but uid 0
  std::map<uid_t, int> user_files_;   // the same per user
  int refusing_ = 0;                  // the errno last refused, until one is served
  bool stopping_ = false;
};

}  // namespace host
