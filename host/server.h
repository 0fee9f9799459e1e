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

#include "host/devfs.h"
#include "platform/ddi/ddi.h"

namespace host {

class Server {
 public:
  struct Options {
    std::string socket_path;  // empty: <root>/var/run/mirvaned.sock
    // Entry points of every node; null: those of the installed module of
    // the node's driver (plat::module_dev_ops).
    cb_ops* ops = nullptr;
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
  void reap(bool all);
  cb_ops* ops_for(const SpecialFile& f) const;
  // Open and close bookkeeping per device number.
  void wait_not_closing(dev_t dev);
  void opened(dev_t dev);
  bool last_close_begins(dev_t dev);  // true: the caller runs the close entry
  void close_done(dev_t dev);

  Devfs& devfs_;
  Options options_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex lock_;
  std::condition_variable closed_;
  std::map<dev_t, int> open_count_;
  std::map<dev_t, bool> closing_;
  std::list<std::unique_ptr<Connection>> connections_;
  bool stopping_ = false;
};

}  // namespace host
