// stdio streams of special files.  libc opens, reads and writes a stream
// through its own internal entry points, which the shim does not see; so a
// stream of a special file is one whose reads, writes and close go to the
// library (fopencookie), with the special file's descriptor as its fileno.
// fopen, fdopen and freopen make such streams; the standard streams become
// such streams when their descriptor is a special file the program was
// started with.  Another stream freopen moves onto a special file keeps
// its shape, and such a stream stands in for it (preload_held.cc).
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "client/mirvane_client.h"
#include "client/preload.h"
#include "client/preload_held.h"

namespace mvnshim {

int stdio_flags(const char* mode) {
  if (mode == nullptr) return -1;
  int flags;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  for (const char* m = mode + 1; *m != '\0' && *m != ','; ++m) {
    if (*m == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*m == 'x') flags |= O_EXCL;
    if (*m == 'e') flags |= O_CLOEXEC;
  }
  return flags;
}

}  // namespace mvnshim

namespace {

int fd_of(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

// Through the shim's own read, write and close: the descriptor is the
// special file's, or /dev/null's once freopen moved the stream away.
ssize_t stream_read(void* cookie, char* buf, size_t len) { return read(fd_of(cookie), buf, len); }
ssize_t stream_write(void* cookie, const char* buf, size_t len) {
  return write(fd_of(cookie), buf, len);
}
// As lseek on the node: the tape stays where it is.
int stream_seek(void*, off64_t* offset, int) {
  *offset = 0;
  return 0;
}
int stream_close(void* cookie) { return close(fd_of(cookie)); }

// A stream over the special file `fd`; its close closes `fd`.  Null with
// errno set.
FILE* special_stream(int fd, const char* mode) {
  const cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
  FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
  if (f != nullptr) f->_fileno = fd;  // fileno(3) names the descriptor
  return f;
}

// fopen of a special file: the library's open and a stream over it.
FILE* open_special(const char* path, const char* mode) {
  const int flags = mvnshim::stdio_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = mvn_open(path, flags);
  if (fd < 0) return nullptr;
  FILE* f = special_stream(fd, mode);
  if (f == nullptr) {
    const int e = errno;
    mvn_close(fd);
    errno = e;
  }
  return f;
}

// The standard stream variable of descriptor 0, 1 or 2.
FILE** standard_stream(int fd) {
  switch (fd) {
    case 0: return &stdin;
    case 1: return &stdout;
    case 2: return &stderr;
    default: return nullptr;
  }
}

// The descriptor number of the standard stream variable that holds
// `stream`, or -1.
int standard_holding(FILE* stream) {
  for (int fd = 0; fd <= 2; ++fd)
    if (*standard_stream(fd) == stream) return fd;
  return -1;
}

// A special-file stream becomes the standard stream of `fd`; standard
// error stays unbuffered.
FILE* make_standard(int fd, const char* mode) {
  FILE* f = special_stream(fd, mode);
  if (f == nullptr) return nullptr;
  if (fd == 2) setvbuf(f, nullptr, _IONBF, 0);
  *standard_stream(fd) = f;
  return f;
}

using ReopenFn = FILE* (*)(const char*, const char*, FILE*);

// freopen of a special file onto a standard stream: the old stream is
// closed, the special file opened on the same descriptor number, and the
// standard stream variable names the new stream.  A standard stream that
// is a special-file stream reopened on another file gets a libc stream on
// that number again.
FILE* reopen_standard(const char* path, const char* mode, int flags, bool special, FILE* stream,
                      int target) {
  fclose(stream);
  const int fd = special ? mvn_open(path, flags) : open(path, flags, 0666);
  if (fd < 0) return nullptr;
  if (fd != target) {
    if (dup2(fd, target) < 0) {
      close(fd);
      return nullptr;
    }
    close(fd);
  }
  if (special) return make_standard(target, mode);
  FILE* f = fdopen(target, mode);
  if (f != nullptr) *standard_stream(target) = f;
  return f;
}

// Another stream of the program: it cannot change its shape, so it stays
// the program's, its file closed and the stream itself left open on
// /dev/null (on its own descriptor number), and the new file's stream
// stands in for it.  One that was libc's and is reopened on a file that
// is not special is libc's own again.  Where the new file cannot be
// opened the stream is closed all the same, as freopen(3) has it.
FILE* reopen_held(const char* path, const char* mode, bool special, FILE* stream, ReopenFn real) {
  mvnshim::Held h = mvnshim::release(stream);
  if (h.stand_in != nullptr) {
    fclose(h.stand_in);
  } else if (mvn_is_special_fd(fileno(stream)) == 1) {
    // A stream of the library: /dev/null takes its descriptor number.
    fflush(stream);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return nullptr;
    const int moved = dup3(null, fileno(stream), O_CLOEXEC);
    close(null);
    if (moved < 0) return nullptr;
  } else {
    if (real("/dev/null", "r+e", stream) == nullptr) return nullptr;
    h.libc = true;
  }
  if (!special && h.libc) return real(path, mode, stream);
  FILE* f = special ? open_special(path, mode) : fopen(path, mode);
  if (f == nullptr) return nullptr;
  if (!mvnshim::hold({stream, f, h.libc})) {
    fclose(f);
    errno = ENOMEM;
    return nullptr;
  }
  return stream;
}

// A freopen that a special file takes part in, as the path or as the
// stream's file.  freopen(NULL, ...) of a special file's stream is
// EINVAL: the library has no path to open the node by again.
FILE* reopen(const char* path, const char* mode, FILE* stream, ReopenFn real) {
  const bool special = path != nullptr && mvnshim::special_path(AT_FDCWD, path);
  const bool held = stream != nullptr && mvnshim::stand_in(stream) != stream;
  const bool ours = stream != nullptr && mvn_is_special_fd(fileno(stream)) == 1;
  if (!special && !ours && !held) return real(path, mode, stream);
  const int flags = mvnshim::stdio_flags(mode);
  if (stream == nullptr || path == nullptr || flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int target = held ? -1 : standard_holding(stream);
  if (target >= 0) return reopen_standard(path, mode, flags, special, stream, target);
  return reopen_held(path, mode, special, stream, real);
}

}  // namespace

namespace mvnshim {

void adopt_standard_stream(int fd) {
  // The stream libc made is left as it is (never used, never closed: its
  // close would close the descriptor).
  make_standard(fd, fd == 0 ? "r" : "w");
}

}  // namespace mvnshim

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static const Fn real = mvnshim::next<Fn>("fopen");
  return mvnshim::special_path(AT_FDCWD, path) ? open_special(path, mode) : real(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static const Fn real = mvnshim::next<Fn>("fopen64");
  return mvnshim::special_path(AT_FDCWD, path) ? open_special(path, mode) : real(path, mode);
}

FILE* fdopen(int fd, const char* mode) {
  using Fn = FILE* (*)(int, const char*);
  static const Fn real = mvnshim::next<Fn>("fdopen");
  if (mvn_is_special_fd(fd) != 1) return real(fd, mode);
  // The mode must fit the open file's access, as fdopen(3) checks.
  const int have = mvn_get_flags(fd);
  const int want = mvnshim::stdio_flags(mode);
  if (have < 0) return nullptr;
  const int need = want < 0 ? -1 : want & O_ACCMODE;
  if (need < 0 || ((have & O_ACCMODE) != O_RDWR && need != (have & O_ACCMODE))) {
    errno = EINVAL;
    return nullptr;
  }
  return special_stream(fd, mode);
}

// A stream freopen moved away closes with its stand-in, whose result is
// the close's; then the stream itself (its /dev/null).
int fclose(FILE* stream) {
  using Fn = int (*)(FILE*);
  static const Fn real = mvnshim::next<Fn>("fclose");
  const mvnshim::Held h = mvnshim::release(stream);
  if (h.stand_in == nullptr) return real(stream);
  const int rc = real(h.stand_in);
  const int e = errno;
  real(stream);
  errno = e;
  return rc;
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
  using Fn = FILE* (*)(const char*, const char*, FILE*);
  static const Fn real = mvnshim::next<Fn>("freopen");
  return reopen(path, mode, stream, real);
}
FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  using Fn = FILE* (*)(const char*, const char*, FILE*);
  static const Fn real = mvnshim::next<Fn>("freopen64");
  return reopen(path, mode, stream, real);
}

}  // extern "C"
