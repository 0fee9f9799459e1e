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

// open(2) flags as the driver sees them.
int driver_flags(uint32_t oflags) {
  int f = 0;
  switch (oflags & O_ACCMODE) {
    case O_RDONLY: f = FREAD; break;
    case O_WRONLY: f = FWRITE; break;
    default: f = FREAD | FWRITE; break;
  }
  if ((oflags & O_APPEND) != 0) f |= FAPPEND;
  if ((oflags & O_SYNC) == O_SYNC) f |= FSYNC;
  if ((oflags & O_NONBLOCK) != 0) f |= FNDELAY | FNONBLOCK;
  if ((oflags & O_EXCL) != 0) f |= FEXCL;
  return f;
}

Server::Connection::Answer refuse(int rc) {
  Server::Connection::Answer a;
  a.rc = rc;
  return a;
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
  const bool needs_open = type != Type::Open;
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
  if (!fixed_record(p, &req) || p.size() != sizeof req ||
      (req.data_model != mvnproto::kModelIlp32 && req.data_model != mvnproto::kModelLp64))
    return refuse(EINVAL);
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
  fflag_ = fflag;
  return a;
}

// Ends the open file: the close entry runs on the last close of its
// device number.
int Server::Connection::close_file(plat::CallerContext* ctx) {
  if (!open_ || closed_) return 0;
  open_ = false;
  if (!server_.last_close_begins(dev_)) return 0;
  plat::CallerScope scope(ctx);
  cred_t cred = ctx->cred;
  const int rc = ops_->cb_close != nullptr ? ops_->cb_close(dev_, fflag_, OTYP_CHR, &cred) : 0;
  server_.close_done(dev_);
  return rc;
}

// The driver's read or write over `data`, which the host holds (a kernel
// uio: physio neither stages nor copies a piece).  The answer's value is
// the count moved.
Server::Connection::Answer Server::Connection::transfer(std::span<char> data, bool write) {
  Answer a;
  int (*entry)(dev_t, uio*, cred_t*) = write ? ops_->cb_write : ops_->cb_read;
  if (entry == nullptr) return refuse(ENXIO);
  iovec_k iov{data.data(), data.size()};
  uio u{&iov, 1, 0, UIO_SYSSPACE, fflag_ | model_, static_cast<ssize_t>(data.size())};
  cred_t cred = ctx_->cred;
  a.rc = entry(dev_, &u, &cred);
  a.value = static_cast<int64_t>(data.size() -
                                 std::min(data.size(), static_cast<size_t>(std::max<ssize_t>(u.uio_resid, 0))));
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
  if (!fixed_record(p, &req) || p.size() != sizeof req) return refuse(EINVAL);
  if (ops_->cb_ioctl == nullptr) return refuse(ENOTTY);
  // The mode is the open flags and the caller's data model; never FKIOCTL.
  const int mode = fflag_ | model_;
  cred_t cred = ctx_->cred;
  int rval = 0;
  a.rc = ops_->cb_ioctl(dev_, req.cmd, static_cast<intptr_t>(req.arg), mode, &cred, &rval);
  a.value = rval;
  return a;
}

Server::Connection::Answer Server::Connection::do_poll(Payload p) {
  Answer a;
  mvnproto::PollReq req;
  if (!fixed_record(p, &req) || p.size() != sizeof req) return refuse(EINVAL);
  const short events = static_cast<short>(req.events & (POLLIN_K | POLLOUT_K));
  if (ops_->cb_chpoll == nullptr) {
    a.value = events;
    return a;
  }
  short revents = 0;
  pollhead* php = nullptr;
  a.rc = ops_->cb_chpoll(dev_, events, 0, &revents, &php);
  if (a.rc != 0 || revents != 0 || php == nullptr || req.timeout_ms == 0) {
    a.value = revents;
    return a;
  }
  if (req.timeout_ms < 0) {
    revents = plat::pollhead_wait(php, events, -1);
  } else {
    // A timed wait in slices, so a signal ends it too.
    constexpr int64_t kSlice = 50'000'000;
    // At most what a poll(2) caller can ask for: no overflow below.
    const int64_t limit_ms = std::min<int64_t>(req.timeout_ms, INT32_MAX);
    const int64_t deadline = plat::clock().now_ns() + limit_ms * 1'000'000;
    for (int64_t left = deadline - plat::clock().now_ns(); left > 0 && !ctx_->signalled();
         left = deadline - plat::clock().now_ns()) {
      revents = plat::pollhead_wait(php, events, std::min(left, kSlice));
      if (revents != 0) break;
    }
  }
  if (revents == 0 && ctx_->signalled()) a.rc = EINTR;
  a.value = revents & (events | POLLHUP_K);
  return a;
}

// The file's own mode, owner and times (a chmod after the open shows),
// with the device number of the open file.
Server::Connection::Answer Server::Connection::do_fstat(mvnproto::StatRecord& st) {
  Answer a;
  struct stat sb{};
  if (fstat(node_fd_, &sb) != 0) return refuse(EIO);
  st.mode = S_IFCHR | (sb.st_mode & 07777);
  st.uid = sb.st_uid;
  st.gid = sb.st_gid;
  st.major = getmajor(dev_);
  st.minor = getminor(dev_);
  st.atime = sb.st_atime;
  st.mtime = sb.st_mtime;
  st.ctime = sb.st_ctime;
  a.data = &st;
  a.data_len = sizeof st;
  return a;
}

}  // namespace host
