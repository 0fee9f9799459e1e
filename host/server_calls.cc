// The entry points a client's requests run, in the connection thread that
// read the request, with the caller's context.
//
// Reads and writes carry their data in the connection's data window (the
// client's memory file, mapped at open) or, when it does not carry them,
// in the request and the reply.  The driver works on those bytes in place:
// it gets a kernel (UIO_SYSSPACE) uio over the window's place the request
// names, over the write data the request brought, or over the connection's
// read buffer that the reply then carries.  So physio neither stages nor
// copies a piece.  The caller's memory of other calls (an ioctl's records)
// is asked of the client.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "host/server_connection.h"

namespace host {
namespace {

using mvnproto::Type;

// The caller's memory during one call, reached over the connection.
class CallMemory : public plat::UserMemory {
 public:
  explicit CallMemory(Server::Connection& c) : conn_(c) {}
  bool copy_from(uintptr_t uaddr, void* kbuf, size_t n) override {
    return conn_.copy_in(uaddr, kbuf, n);
  }
  bool copy_to(uintptr_t uaddr, const void* kbuf, size_t n) override {
    return conn_.copy_out(uaddr, kbuf, n);
  }

 private:
  Server::Connection& conn_;
};

// The open(2) flags an open file keeps (F_GETFL), and those F_SETFL changes.
constexpr uint32_t kStatusFlags =
    O_ACCMODE | O_APPEND | O_NONBLOCK | O_SYNC | O_DSYNC | O_ASYNC | O_DIRECT | O_NOATIME;
constexpr uint32_t kSettableFlags = O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT | O_NOATIME;

// The driver's flags that follow the settable status flags.
int status_fflags(uint32_t oflags) {
  int f = 0;
  if ((oflags & O_APPEND) != 0) f |= FAPPEND;
  if ((oflags & O_NONBLOCK) != 0) f |= FNDELAY | FNONBLOCK;
  return f;
}

// open(2) flags as the driver sees them.
int driver_flags(uint32_t oflags) {
  int f = 0;
  switch (oflags & O_ACCMODE) {
    case O_RDONLY: f = FREAD; break;
    case O_WRONLY: f = FWRITE; break;
    default: f = FREAD | FWRITE; break;
  }
  if ((oflags & O_SYNC) == O_SYNC) f |= FSYNC;
  if ((oflags & O_EXCL) != 0) f |= FEXCL;
  return f | status_fflags(oflags);
}

Server::Connection::Answer refuse(int rc) {
  Server::Connection::Answer a;
  a.rc = rc;
  return a;
}

// A data model a client may state.
bool known_model(uint32_t model) {
  return model == mvnproto::kModelIlp32 || model == mvnproto::kModelLp64;
}

template <typename T>
bool fixed_record(std::span<const char> p, T* rec) {
  if (p.size() < sizeof(T)) return false;
  std::memcpy(rec, p.data(), sizeof(T));
  return true;
}

}  // namespace

void Server::Connection::run_call(Type type) {
  const Payload payload = request_.view();
  CallMemory mem(*this);
  ctx_->mem = &mem;
  ctx_->data_model = model_;
  plat::CallerScope scope(ctx_.get());
  mvnproto::StatRecord st{};
  Answer a;
  const bool needs_open = type != Type::Open && type != Type::Stat;
  if (refused_ != 0) {
    a.rc = refused_;
  } else if (needs_open && (!open_ || closed_)) {
    a.rc = EBADF;
  } else {
    switch (type) {
      case Type::Open: a = do_open(payload); break;
      case Type::Close:
        a.rc = close_file(ctx_.get());
        closed_ = true;
        uncount();
        break;
      case Type::Read: a = do_read(payload); break;
      case Type::Write: a = do_write(payload); break;
      case Type::WindowRead: a = do_window_read(payload); break;
      case Type::WindowWrite: a = do_window_write(payload); break;
      case Type::Ioctl: a = do_ioctl(payload); break;
      case Type::Poll: a = do_poll(payload); break;
      case Type::Fstat: a = do_fstat(st); break;
      case Type::Stat: a = do_stat(payload, st); break;
      case Type::TakeOver: a = do_take_over(payload); break;
      case Type::Flags: a = do_flags(payload); break;
      default: a.rc = EINVAL; break;
    }
  }
  ctx_->mem = nullptr;
  // The pool's blocks of the request go back before the next request can
  // come (a read's reply keeps its own until it is sent).
  request_.drop_large();
  mem_in_.drop_large();
  call_running_.store(false);
  const mvnproto::Reply r{a.rc, 0, a.value};
  mvnproto::send_frame(fd_, Type::Reply, &r, sizeof r, a.data, a.data_len);
}

// The node is the file the client opened itself (its descriptor came with
// the request), so the kernel resolved the name as the caller; the file's
// own mode, owner and group decide, as for any device node.
Server::Connection::Answer Server::Connection::do_open(Payload p) {
  Answer a;
  mvnproto::OpenReq req;
  if (open_ || closed_) return refuse(EBUSY);
  if (!fixed_record(p, &req) || p.size() != sizeof req || !known_model(req.data_model))
    return refuse(EINVAL);
  // Out of descriptors when the request came, as a kernel out of file
  // table entries: the file cannot be opened (not a bad descriptor).
  if (offered_lost_) return refuse(ENFILE);
  const int node_fd = offered_[0];
  struct stat st{};
  if (node_fd == -1 || fstat(node_fd, &st) != 0) return refuse(EBADF);
  if (S_ISLNK(st.st_mode)) return refuse(ELOOP);  // O_NOFOLLOW on a link
  std::optional<SpecialFile> f = server_.devfs_.find(st);
  if (!f) return refuse(ENXIO);
  const int fflag = driver_flags(req.flags);
  if (const int rc = open_access(st, caller_, fflag); rc != 0) return refuse(rc);
  cb_ops* ops = server_.ops_for(*f);
  if (ops == nullptr || ops->cb_open == nullptr) return refuse(ENXIO);
  model_ = static_cast<int>(req.data_model);
  ctx_->data_model = model_;
  dev_t dev = f->dev;
  server_.wait_departed(getmajor(dev), this);
  server_.wait_not_closing(dev);
  cred_t cred = ctx_->cred;
  a.rc = ops->cb_open(&dev, fflag, OTYP_CHR, &cred);
  if (a.rc != 0) return a;
  server_.opened(dev);
  // The data window: taken when it is sound, else the socket carries the data.
  if (offered_[1] != -1 && window_.map(offered_[1], req.window_len))
    a.value = static_cast<int64_t>(window_.size);
  node_fd_ = std::exchange(offered_[0], -1);  // fstat answers from the file itself
  drop_offered();
  open_ = true;
  ops_ = ops;
  dev_ = dev;
  held_dev_.store(dev);
  fflag_ = fflag;
  status_flags_ = req.flags & kStatusFlags;
  return a;
}

// Ends the open file: the close entry runs on the last close of its
// device number.
int Server::Connection::close_file(plat::CallerContext* ctx) {
  if (!open_ || closed_) return 0;
  open_ = false;
  pending_rc_ = 0;
  int rc = 0;
  if (server_.last_close_begins(dev_)) {
    plat::CallerScope scope(ctx);
    cred_t cred = ctx->cred;
    rc = ops_->cb_close != nullptr ? ops_->cb_close(dev_, fflag_, OTYP_CHR, &cred) : 0;
    server_.close_done(dev_);
  }
  held_dev_.store(0);
  server_.file_released();
  return rc;
}

// The errno a write that moved bytes left for the next read or write
// (0: none); taken once.
int Server::Connection::take_pending_error() {
  const int rc = pending_rc_;
  pending_rc_ = 0;
  return rc;
}

// The driver's read or write over `data`, which the host holds (a kernel
// uio: physio neither stages nor copies a piece).  The answer's value is
// the count moved.  A write that moved bytes and failed after them
// returns the count, as write(2) does, and keeps the errno for the next
// read or write: a write whose pieces ran into the end of the medium says
// how much reached the tape, and its caller learns of the end when it
// writes the rest.  A read's errno stands: it is about the record the read
// stopped in (ENOMEM for a block longer than asked, whatever bytes of it
// the drive sent).
Server::Connection::Answer Server::Connection::transfer(std::span<char> data, bool write) {
  Answer a;
  int (*entry)(dev_t, uio*, cred_t*) = write ? ops_->cb_write : ops_->cb_read;
  if (entry == nullptr) return refuse(ENXIO);
  if (const int rc = take_pending_error(); rc != 0) return refuse(rc);
  iovec_k iov{data.data(), data.size()};
  uio u{&iov, 1, 0, UIO_SYSSPACE, fflag_ | model_, static_cast<ssize_t>(data.size())};
  cred_t cred = ctx_->cred;
  a.rc = entry(dev_, &u, &cred);
  a.value = static_cast<int64_t>(data.size() -
                                 std::min(data.size(), static_cast<size_t>(std::max<ssize_t>(u.uio_resid, 0))));
  if (write && a.rc != 0 && a.value > 0) {
    pending_rc_ = a.rc;
    a.rc = 0;
  }
  return a;
}

Server::Connection::Answer Server::Connection::do_read(Payload p) {
  mvnproto::ReadReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req || req.len > mvnproto::kMaxTransfer)
    return refuse(EINVAL);
  const size_t n = static_cast<size_t>(req.len);
  BufferPool::Block block;
  char* out;
  if (n > kKept) {
    block = server_.pool_.take(n);
    out = block.data();
  } else {
    out = read_out_.fit(n) ? read_out_.data() : nullptr;
  }
  if (out == nullptr) return refuse(ENOMEM);
  Answer a = transfer({out, n}, false);
  if (a.rc == 0) {
    a.data = out;
    a.data_len = static_cast<size_t>(a.value);
  }
  a.block = std::move(block);
  return a;
}

Server::Connection::Answer Server::Connection::do_write(Payload p) {
  mvnproto::WriteReq req;
  if (!fixed_record(p, &req) || req.len > mvnproto::kMaxTransfer ||
      p.size() - sizeof req != req.len)
    return refuse(EINVAL);
  // The data as it arrived in the request buffer (p views that buffer).
  return transfer({request_.data() + sizeof req, static_cast<size_t>(req.len)}, true);
}

// A read or write whose data lies in the window: its place is the
// client's word, so it must lie inside the window whole.
Server::Connection::Answer Server::Connection::do_window_read(Payload p) {
  mvnproto::WindowReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req) return refuse(EINVAL);
  const std::optional<std::span<char>> data = window_.range(req.offset, req.len);
  return data ? transfer(*data, false) : refuse(EINVAL);
}

Server::Connection::Answer Server::Connection::do_window_write(Payload p) {
  mvnproto::WindowReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req) return refuse(EINVAL);
  const std::optional<std::span<char>> data = window_.range(req.offset, req.len);
  return data ? transfer(*data, true) : refuse(EINVAL);
}

Server::Connection::Answer Server::Connection::do_ioctl(Payload p) {
  Answer a;
  mvnproto::IoctlReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req || !known_model(req.data_model))
    return refuse(EINVAL);
  if (ops_->cb_ioctl == nullptr) return refuse(ENOTTY);
  pending_rc_ = 0;  // a command of the program's own comes after the failed transfer
  // The mode is the open flags and the caller's data model; never FKIOCTL.
  const int mode = fflag_ | static_cast<int>(req.data_model);
  cred_t cred = ctx_->cred;
  int rval = 0;
  a.rc = ops_->cb_ioctl(dev_, req.cmd, static_cast<intptr_t>(req.arg), mode, &cred, &rval);
  a.value = rval;
  return a;
}

// A node whose driver gives neither events nor a pollhead (or has no poll
// entry) cannot be woken: what a program can do on it, read and write, is
// ready at once, as on a device without a poll routine.  Events it did not
// ask for never come: the poll waits for its time limit (or the end the
// client sends when another descriptor of its set is ready).  A wakeup
// makes the poll ask the driver again, as the kernel's poll does, so a
// wakeup of an event gone meanwhile is no answer.
Server::Connection::Answer Server::Connection::do_poll(Payload p) {
  Answer a;
  mvnproto::PollReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req) return refuse(EINVAL);
  const short events = static_cast<short>(req.events & (POLLIN_K | POLLOUT_K));
  // A timed wait is one of slices, so a signal ends it too; it is at most
  // what a poll(2) caller can ask for (no overflow below).
  constexpr int64_t kSlice = 50'000'000;
  const int64_t limit_ms = std::min<int64_t>(std::max<int64_t>(req.timeout_ms, 0), INT32_MAX);
  const int64_t deadline = plat::clock().now_ns() + limit_ms * 1'000'000;
  for (;;) {
    short revents = 0;
    pollhead* php = nullptr;
    if (ops_->cb_chpoll != nullptr) a.rc = ops_->cb_chpoll(dev_, events, 0, &revents, &php);
    if (a.rc == 0 && revents == 0 && php == nullptr) revents = events;
    a.value = revents & (events | POLLHUP_K);
    if (a.rc != 0 || revents != 0 || req.timeout_ms == 0) return a;
    if (php == nullptr) php = &unwoken_;
    const int64_t left = deadline - plat::clock().now_ns();
    if (ctx_->signalled() || (req.timeout_ms > 0 && left <= 0)) break;
    plat::pollhead_wait(php, events, req.timeout_ms < 0 ? -1 : std::min(left, kSlice));
  }
  if (ctx_->signalled()) a.rc = EINTR;
  return a;
}

// What fstat and stat report of a special file: a character special file
// of the device number `dev`, with the file's own mode, owner, identity
// and times (a chmod after the open shows).
void Server::Connection::fill_stat(const struct stat& file, dev_t dev, mvnproto::StatRecord& st) {
  st.mode = S_IFCHR | (file.st_mode & 07777);
  st.uid = file.st_uid;
  st.gid = file.st_gid;
  st.major = getmajor(dev);
  st.minor = getminor(dev);
  st.atime = file.st_atime;
  st.mtime = file.st_mtime;
  st.ctime = file.st_ctime;
  st.file_dev = file.st_dev;
  st.file_ino = file.st_ino;
}

Server::Connection::Answer Server::Connection::do_fstat(mvnproto::StatRecord& st) {
  Answer a;
  struct stat sb{};
  if (fstat(node_fd_, &sb) != 0) return refuse(EIO);
  fill_stat(sb, dev_, st);
  a.data = &st;
  a.data_len = sizeof st;
  return a;
}

// A Stat names the node as an Open does, by the descriptor the client
// opened (O_PATH) and sent with it; it needs no access to the file, only
// the way to it the kernel checked.
Server::Connection::Answer Server::Connection::do_stat(Payload p, mvnproto::StatRecord& st) {
  Answer a;
  mvnproto::StatReq req;
  const int node_fd = std::exchange(offered_[0], -1);
  drop_offered();
  struct stat sb{};
  const bool named = node_fd != -1 && fstat(node_fd, &sb) == 0;
  if (node_fd != -1) close(node_fd);
  if (!fixed_record(p, &req) || p.size() != sizeof req) return refuse(EINVAL);
  if (offered_lost_) return refuse(ENFILE);
  if (!named) return refuse(EBADF);
  const std::optional<SpecialFile> f = server_.devfs_.find(sb);
  if (!f) return refuse(ENXIO);
  fill_stat(sb, f->dev, st);
  a.data = &st;
  a.data_len = sizeof st;
  return a;
}

// A new program image holds the connection: its transfers come in its data
// model.  The window stays the opener's (whose image may go on using it).
Server::Connection::Answer Server::Connection::do_take_over(Payload p) {
  mvnproto::TakeOverReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req || !known_model(req.data_model))
    return refuse(EINVAL);
  model_ = static_cast<int>(req.data_model);
  return {};
}

Server::Connection::Answer Server::Connection::do_flags(Payload p) {
  Answer a;
  mvnproto::FlagsReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req) return refuse(EINVAL);
  if (req.set != 0) {
    status_flags_ = (status_flags_ & ~kSettableFlags) | (req.flags & kSettableFlags);
    fflag_ = (fflag_ & ~status_fflags(kSettableFlags)) | status_fflags(status_flags_);
  }
  a.value = status_flags_;
  return a;
}

}  // namespace host
