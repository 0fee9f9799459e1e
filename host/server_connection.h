// One client connection of the host's special-file service: one open file
// of one client process.  A reader thread takes the client's frames; each
// request runs in a call thread of its own, which talks back to the
// client for its memory and sends the reply.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/protocol.h"
#include "host/server.h"

namespace host {

struct Server::Connection {
  Connection(Server& server, int fd, const ucred& peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  void hang_up();  // the reader sees the end of the connection
  bool finished() const;

  // The caller's memory, asked for over the connection (call thread).
  bool copy_in(uintptr_t addr, void* kbuf, size_t n);
  bool copy_out(uintptr_t addr, const void* kbuf, size_t n);

 private:
  struct Answer {
    int32_t rc = 0;
    int64_t value = 0;
    const void* data = nullptr;
    size_t data_len = 0;
  };
  void read_loop();
  bool recv_full(void* buf, size_t n);
  bool take_memory_answer(mvnproto::Type type, std::vector<char>& payload);
  bool begin_call(mvnproto::Type type, std::vector<char> payload);
  void run_call(mvnproto::Type type, const std::vector<char>& payload);
  void fill_cred(cred_t* cr) const;
  int close_file(plat::CallerContext* ctx);

  Answer do_open(const std::vector<char>& p);
  Answer do_read(const std::vector<char>& p, std::unique_ptr<char[]>& out);
  Answer do_write(const std::vector<char>& p);
  Answer do_ioctl(const std::vector<char>& p);
  Answer do_poll(const std::vector<char>& p);
  Answer do_fstat(mvnproto::StatRecord& st);

  Server& server_;
  const int fd_;
  const ucred peer_;
  std::thread reader_;
  std::thread call_;
  std::unique_ptr<plat::CallerContext> ctx_;  // of the current or last call

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool dead_ = false;          // the client went away
  bool call_running_ = false;
  bool finished_ = false;
  enum class Mem { Idle, WaitData, WaitAck, Ready } mem_ = Mem::Idle;
  size_t mem_expect_ = 0;
  bool mem_ok_ = false;
  std::vector<char> mem_data_;

  // The open file (call threads only; one call at a time).
  bool open_ = false;
  bool closed_ = false;  // a CLOSE ended it
  SpecialFile file_{};
  cb_ops* ops_ = nullptr;
  dev_t dev_ = 0;
  int fflag_ = 0;
  int model_ = DATAMODEL_LP64;
};

}  // namespace host
