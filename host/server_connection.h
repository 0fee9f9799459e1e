// One client connection of the host's special-file service: one open file
// of one client process.  Two threads serve it: one listens to the
// client's frames while the other runs a call, and the roles pass at each
// request, so a call runs in the thread that read it.  The calling thread
// talks back to the client for its memory and sends the reply.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "host/access.h"
#include "host/buffer_pool.h"
#include "host/protocol.h"
#include "host/server.h"

namespace host {

struct Server::Connection {
  Connection(Server& server, int fd, Caller caller);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the connection's threads; 0, or EAGAIN when they cannot be
  // made (nothing was read from the client then).
  int start();
  void hang_up();  // the reader sees the end of the connection
  bool finished() const;
  // The client went away while the connection holds an open file of a
  // device of `major`: its close is still to come.
  bool departed_holding(major_t major) const;

  // The caller's memory, asked for over the connection (calling thread).
  bool copy_in(uintptr_t addr, void* kbuf, size_t n);
  bool copy_out(uintptr_t addr, const void* kbuf, size_t n);

  // The reply of a call.
  struct Answer {
    int32_t rc = 0;
    int64_t value = 0;
    const void* data = nullptr;
    size_t data_len = 0;
    BufferPool::Block block;  // holds `data` when the call took a large block
  };

  // Bytes a connection keeps in each of its buffers for its life: the
  // fixed records, the transfers the window does not take because they are
  // small, and most memory answers.  A larger buffer is the pool's, for one
  // call.
  static constexpr size_t kKept = 16 << 10;

 private:
  struct Buffer {
    explicit Buffer(BufferPool& p) : pool(p) {}
    bool fit(size_t n);  // false: no memory
    void drop_large() { large.reset(); }
    char* data() { return large ? large.data() : kept.get(); }
    std::span<const char> view() const { return {large ? large.data() : kept.get(), len}; }
    BufferPool& pool;
    std::unique_ptr<char[]> kept;  // kKept bytes, made at the first use
    BufferPool::Block large;
    size_t len = 0;
  };
  using Payload = std::span<const char>;
  // The client's data window, mapped for the connection's life.
  struct Window {
    char* base = nullptr;
    size_t size = 0;
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();
    bool map(int memfd, uint64_t stated);  // false: refused, nothing mapped
    // The window's bytes [offset, offset + len), or nothing when they are
    // not all inside it.
    std::optional<std::span<char>> range(uint64_t offset, uint64_t len) const;
  };

  void serve();
  void serve_and_close();
  std::optional<mvnproto::Type> listen();
  bool recv_full(void* buf, size_t n);
  using Fds = std::array<int, mvnproto::kOpenFds>;
  bool recv_header(mvnproto::FrameHeader* h, Fds* passed, bool* lost);
  void drop_offered();
  bool take_memory_answer(mvnproto::Type type, uint32_t length);
  bool begin_call(mvnproto::Type type, uint32_t length);
  bool drain(size_t n);
  void uncount();
  void run_call(mvnproto::Type type);
  void fill_cred(cred_t* cr) const;
  int close_file(plat::CallerContext* ctx);
  int take_pending_error();
  static void fill_stat(const struct stat& file, dev_t dev, mvnproto::StatRecord& st);

  Answer do_open(Payload p);
  Answer do_read(Payload p);
  Answer do_write(Payload p);
  Answer do_window_read(Payload p);
  Answer do_window_write(Payload p);
  Answer transfer(std::span<char> data, bool write);
  Answer do_ioctl(Payload p);
  Answer do_poll(Payload p);
  Answer do_fstat(mvnproto::StatRecord& st);
  Answer do_stat(Payload p, mvnproto::StatRecord& st);
  Answer do_take_over(Payload p);
  Answer do_flags(Payload p);

  Server& server_;
  const int fd_;
  const Caller caller_;
  std::thread first_;   // serves, and closes the open file at the end
  std::thread second_;  // serves
  const std::unique_ptr<plat::CallerContext> ctx_;  // of every call, one at a time

  mutable std::mutex lock_;
  std::condition_variable changed_;        // memory answers, the end
  std::condition_variable listener_free_;  // the listener role was handed on
  bool dead_ = false;          // the client went away
  bool started_ = false;       // both threads made: they may serve
  bool listening_ = false;     // a thread holds the listener role
  bool first_frame_ = true;    // (the listener) nothing read yet
  std::atomic<bool> call_running_ = false;  // from the request until its reply is sent
  bool finished_ = false;
  enum class Mem { Idle, WaitData, WaitAck, Ready } mem_ = Mem::Idle;
  size_t mem_expect_ = 0;
  bool mem_ok_ = false;
  Buffer mem_in_;    // the client's memory answers (reader, then call)
  Buffer request_;   // the request of the current call (a write's data in place)
  Buffer read_out_;  // data of a small read, filled in place and sent with the reply
  int refused_ = 0;  // (the listener, for the call) the request could not be taken in
  std::atomic<bool> counted_ = true;  // against the limits on open files
  Fds offered_{-1, -1};  // the descriptors of the Open request (calling thread)
  bool offered_lost_ = false;  // some did not come: the host had no descriptor for them
  Window window_;        // (calling threads only)

  // The open file (calling threads only; one call at a time).
  bool open_ = false;
  bool closed_ = false;  // a CLOSE ended it
  int node_fd_ = -1;  // the client's descriptor of the file it opened
  cb_ops* ops_ = nullptr;
  dev_t dev_ = 0;
  int fflag_ = 0;
  uint32_t status_flags_ = 0;  // open(2) form, as F_GETFL gives them
  int model_ = DATAMODEL_LP64;
  // The errno of a write that moved bytes: the count went back, the errno
  // goes with the next read or write.
  int pending_rc_ = 0;
  pollhead unwoken_{};  // what a poll waits on where the driver gave no head
  // The device number of the open file while it is held (0: none), for
  // the opens that wait for this connection's close (any thread).
  std::atomic<dev_t> held_dev_ = 0;
};

}  // namespace host
