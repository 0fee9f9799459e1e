// Wire records between the host (mirvaned) and its clients.
//
// One Unix-domain stream connection carries one open file.  Every frame is
// a FrameHeader followed by `length` payload bytes; the payload starts with
// the fixed record of its type and may carry trailing bytes (data).
// All fields are little-endian fixed-width integers laid out without
// padding, so a 32-bit and a 64-bit client speak the same bytes.
//
// A call is one request from the client; while it runs the host may ask
// for the caller's memory (COPYIN, COPYOUT), which the client answers with
// MEMDATA or MEMACK; the call ends with REPLY.  SIGNAL may be sent by the
// client at any time while it waits: the call in progress is interrupted.
// A frame longer than kMaxPayload, or of an unknown type, ends the
// connection.
//
// This header is shared with the client library, which is also built for
// 32-bit programs: it depends on nothing but the C++ standard library.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace mvnproto {

static_assert(std::endian::native == std::endian::little,
              "the wire records are copied as little-endian bytes");

// Largest read or write of one call; the frame carrying it may be this
// plus its fixed record.
constexpr uint32_t kMaxTransfer = 16u << 20;
constexpr uint32_t kMaxPayload = kMaxTransfer + 64;

// The host's socket, under the installation root.
constexpr const char* kSocketName = "/var/run/mirvaned.sock";

enum class Type : uint32_t {
  // client -> host: requests
  Open = 1,
  Close = 2,
  Read = 3,
  Write = 4,
  Ioctl = 5,
  Poll = 6,
  Fstat = 7,
  Signal = 8,
  WindowRead = 9,
  WindowWrite = 10,
  TakeOver = 11,
  Stat = 12,
  Flags = 13,
  // client -> host: answers to the host's memory requests
  MemData = 20,
  MemAck = 21,
  // host -> client
  CopyIn = 40,
  CopyOut = 41,
  Reply = 42,
};

struct FrameHeader {
  uint32_t type;
  uint32_t length;  // payload bytes after the header
};
static_assert(sizeof(FrameHeader) == 8);

// Data models a client states at open (the values of the platform's
// DATAMODEL_ILP32 and DATAMODEL_LP64 mode bits).
constexpr uint32_t kModelIlp32 = 0x00100000;
constexpr uint32_t kModelLp64 = 0x00200000;

// The data window of a connection: a memory file the client makes, seals
// against shrinking and hands over with the open.  Both ends map it; a
// read or write that fits carries its data there and the socket only the
// request and the reply.  The open's reply value is the window's size
// when the host took it, else 0 (the socket carries the data).
constexpr uint32_t kWindowSize = 1u << 20;

// The Open request names no file: the client opens the name itself with
// O_PATH, so the kernel resolves it as the caller (search permission on
// every directory, links followed as open(2) follows them), and passes that
// descriptor with the frame (SCM_RIGHTS).  The host identifies the node by
// what fstat gives and checks the caller against that file's own mode,
// owner and group.  The frame's descriptors, in order: the node's, then
// the window's memory file when window_len is not 0.  Only an Open or a
// Stat (the node's descriptor) brings descriptors; any other frame's are
// closed unread.
constexpr size_t kOpenFds = 2;

struct OpenReq {        // SCM_RIGHTS: the node's O_PATH descriptor [, the window]
  uint32_t flags;       // the caller's open(2) flags
  uint32_t data_model;  // kModelIlp32 or kModelLp64
  uint32_t window_len;  // bytes of the memory file sent with the frame, or 0
  uint32_t reserved;    // 0
};
static_assert(sizeof(OpenReq) == 16);

// TakeOver: a program image that holds the connection without having
// opened it (a descriptor inherited across exec, or received over a
// socket) makes it its own.  The open file stays as it is (device number,
// flags, position of the tape); its transfers carry the stated data model
// from now on (an ioctl states its own).  The data window stays the
// opener's, whose image may still use it: the new image's transfers go
// through the socket.
struct TakeOverReq {
  uint32_t data_model;  // kModelIlp32 or kModelLp64
  uint32_t reserved;
};
static_assert(sizeof(TakeOverReq) == 8);

// Stat: the StatRecord of a special file without opening it, the first
// frame of a connection of its own.  The file is named as for an Open: by
// its O_PATH descriptor, sent with the frame.
struct StatReq {  // SCM_RIGHTS: the node's O_PATH descriptor
  uint32_t reserved[2];  // 0
};
static_assert(sizeof(StatReq) == 8);

// Flags: the open file's status flags in open(2) form (the access mode,
// O_APPEND, O_NONBLOCK, O_SYNC ...), as F_GETFL gives them; with `set`,
// the changeable ones (O_APPEND, O_NONBLOCK, O_ASYNC, O_DIRECT, O_NOATIME)
// are first taken from `flags`, as F_SETFL does.  The reply's value is the
// flags.
struct FlagsReq {
  uint32_t set;  // 0: only read them
  uint32_t flags;
};
static_assert(sizeof(FlagsReq) == 8);

struct ReadReq {  // Write: + len bytes of data
  uint64_t addr;  // the caller's buffer
  uint64_t len;
};
static_assert(sizeof(ReadReq) == 16);
using WriteReq = ReadReq;

// WindowRead and WindowWrite: the data lies in the window at `offset`.
// The reply of a WindowRead carries no data; its value is the count the
// driver put at `offset`.
struct WindowReq {
  uint64_t offset;
  uint64_t len;
};
static_assert(sizeof(WindowReq) == 16);

// An ioctl states the data model of the process that calls it: processes
// of both models may hold one open file (a 32-bit program started on a
// descriptor of a 64-bit one), and the records it points to are laid out
// by the caller's.
struct IoctlReq {
  uint64_t arg;  // the caller's argument value (a pointer or an integer)
  uint32_t cmd;
  uint32_t data_model;  // kModelIlp32 or kModelLp64
};
static_assert(sizeof(IoctlReq) == 16);

struct PollReq {
  int64_t timeout_ms;  // negative: no limit
  uint32_t events;     // POLLIN 0x1, POLLOUT 0x4 (the platform's values)
  uint32_t reserved;
};
static_assert(sizeof(PollReq) == 16);

struct MemReq {   // CopyOut: + len bytes to store at addr
  uint64_t addr;
  uint64_t len;
};
static_assert(sizeof(MemReq) == 16);

struct MemAnswer {  // MemData: + the bytes when ok
  int32_t ok;       // 1, or 0 for a bad address
  uint32_t reserved;
};
static_assert(sizeof(MemAnswer) == 8);

struct Reply {     // + data (read data, or a StatRecord for Fstat and Stat)
  int32_t rc;      // 0 or an errno value
  uint32_t reserved;
  int64_t value;   // ioctl rval, bytes moved, or revents
};
static_assert(sizeof(Reply) == 16);

struct StatRecord {
  uint32_t mode;   // S_IFCHR | permissions
  uint32_t uid;
  uint32_t gid;
  uint32_t major;
  uint32_t minor;
  uint32_t reserved;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  uint64_t file_dev;  // the special file's own st_dev and st_ino, so a
  uint64_t file_ino;  // program sees one file by its path and its descriptor
};
static_assert(sizeof(StatRecord) == 64);

// Socket buffers of a connection, both ends: a whole large transfer fits
// in flight, so neither side waits on the other halfway through a frame.
constexpr int kSocketBuffer = 4 << 20;
inline void size_buffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

// ppoll(2) as the system call itself: the client library runs inside
// programs whose poll and ppoll the preload shim replaces, and a wait on a
// connection must not come back to the shim.  The time limit is not
// changed (the kernel's call writes back what is left).
inline int sys_ppoll(pollfd* fds, nfds_t n, const timespec* limit, const sigset_t* mask) {
  timespec left{};
  if (limit != nullptr) left = *limit;
  return static_cast<int>(syscall(SYS_ppoll, fds, n, limit != nullptr ? &left : nullptr, mask,
                                  static_cast<size_t>(_NSIG / 8)));
}

// Sends one frame: the header, the fixed record and the trailing bytes,
// restarting after signals and partial writes; `pass_fds` (at most
// kOpenFds) travel with the frame's first bytes.  False when the peer is
// gone.
inline bool send_frame(int fd, Type type, const void* rec, size_t rec_len,
                       const void* extra = nullptr, size_t extra_len = 0,
                       std::span<const int> pass_fds = {}) {
  if (rec_len + extra_len > kMaxPayload || pass_fds.size() > kOpenFds) return false;
  FrameHeader h{static_cast<uint32_t>(type), static_cast<uint32_t>(rec_len + extra_len)};
  iovec iov[3] = {{&h, sizeof h},
                  {const_cast<void*>(rec), rec_len},
                  {const_cast<void*>(extra), extra_len}};
  iovec* cur = iov;
  int left = 3;
  while (left > 0) {
    if (cur->iov_len == 0) {
      ++cur;
      --left;
      continue;
    }
    msghdr m{};
    m.msg_iov = cur;
    m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(left);
    alignas(cmsghdr) char control[CMSG_SPACE(kOpenFds * sizeof(int))];
    if (!pass_fds.empty()) {
      m.msg_control = control;
      m.msg_controllen = CMSG_SPACE(pass_fds.size() * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(pass_fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), pass_fds.data(), pass_fds.size() * sizeof(int));
    }
    const ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n > 0) pass_fds = {};  // gone with the first bytes
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a descriptor its owner made non-blocking
        pollfd pfd{fd, POLLOUT, 0};
        if (sys_ppoll(&pfd, 1, nullptr, nullptr) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    size_t done = static_cast<size_t>(n);
    while (left > 0 && done >= cur->iov_len) {
      done -= cur->iov_len;
      ++cur;
      --left;
    }
    if (left > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + done;
      cur->iov_len -= done;
    }
  }
  return true;
}

// Calls `each` with every descriptor a received message brought
// (SCM_RIGHTS), in order.
template <typename Each>
void passed_descriptors(msghdr& m, Each each) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      each(fd);
    }
  }
}

// Frame validity: a known type and a bounded length.
inline bool frame_ok(const FrameHeader& h) {
  switch (static_cast<Type>(h.type)) {
    case Type::Open: case Type::Close: case Type::Read: case Type::Write:
    case Type::Ioctl: case Type::Poll: case Type::Fstat: case Type::Signal:
    case Type::WindowRead: case Type::WindowWrite:
    case Type::TakeOver: case Type::Stat: case Type::Flags:
    case Type::MemData: case Type::MemAck: case Type::CopyIn: case Type::CopyOut:
    case Type::Reply:
      return h.length <= kMaxPayload;
  }
  return false;
}

}  // namespace mvnproto
