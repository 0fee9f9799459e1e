// LD_PRELOAD shim: unmodified programs reach the driver's special files
// through the client library.  A path that is a special file (under the
// root's devices/, or leading there by links from dev/) is opened by the
// library; its descriptor is the connection's socket, so select, close-on-
// exec and fork behave.  Every other file and descriptor goes to libc.
//
// This file has the entry points of descriptors (open, close, read, write,
// ioctl, fcntl, lseek, dup) and the connections a program is started with
// or receives; preload_stat.cc has the stat family, preload_poll.cc poll
// and select, preload_stdio.cc the stdio streams.
#include "client/preload.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/mirvane_client.h"
#include "client/mtio_host.h"
#include "client/sg_host.h"
#include "host/protocol.h"

extern "C" void __chk_fail(void) __attribute__((noreturn));

namespace mvnshim {

std::string at_path(int dirfd, const char* path) {
  if (path[0] == '/' || dirfd == AT_FDCWD) return path;
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + path;
}

namespace {

// Only paths that might be special are resolved (a realpath costs a few
// system calls): relative paths, paths naming a dev or devices directory,
// and links or character special files.
bool maybe_special(const char* path) {
  if (path == nullptr) return false;
  if (path[0] != '/' || std::strstr(path, "dev") != nullptr ||
      std::getenv("MIRVANE_ROOT") != nullptr)
    return true;
  struct statx x;
  return kernel_statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &x) &&
         (S_ISLNK(x.stx_mode) || S_ISCHR(x.stx_mode));
}

}  // namespace

bool special_path(int dirfd, const char* path) {
  return maybe_special(path) && mvn_is_special(at_path(dirfd, path).c_str()) == 1;
}

}  // namespace mvnshim

namespace {

using mvnshim::next;

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The descriptor number libc reuses when a special one is closed behind
// the library's back (dup2 onto it).
void forget_target(int fd) {
  if (mvn_is_special_fd(fd) == 1) mvn_close(fd);
}

// Whether either descriptor of a copy in the kernel is a special file
// (EINVAL).
bool either_special(int a, int b) {
  if (mvn_is_special_fd(a) != 1 && mvn_is_special_fd(b) != 1) return false;
  errno = EINVAL;
  return true;
}

int open_at(int dirfd, const char* path, int flags, mode_t mode) {
  if (mvnshim::special_path(dirfd, path))
    return mvn_open(mvnshim::at_path(dirfd, path).c_str(), flags);
  using Fn = int (*)(int, const char*, int, ...);
  static Fn real_openat = next<Fn>("openat");
  return real_openat(dirfd, path, flags, mode);
}

// The connections this program image was started with (a redirection of
// the shell, a descriptor its parent left open across exec): they are the
// open files of the library from the start, taken over at their first use.
__attribute__((constructor)) void adopt_inherited() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = dirfd(d);
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    if (mvn_adopt(static_cast<int>(fd)) == 1 && fd <= 2)
      mvnshim::adopt_standard_stream(static_cast<int>(fd));
  }
  closedir(d);
}

// A child started without fork (posix_spawn, and popen and system, which
// use it) may inherit the open files: from now on another process may hold
// them.
template <typename Fn, typename... Args>
auto spawn_with(const char* name, Args... args) {
  static Fn real = next<Fn>(name);
  mvn_note_shared();
  return real(args...);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_at(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_at(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_at(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_at(dirfd, path, flags | O_LARGEFILE, mode);
}
// creat(2) is open(2) with these flags (tar creates its archive with it).
int creat(const char* path, mode_t mode) {
  return open_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return open_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}
// The fortified entries programs built with _FORTIFY_SOURCE call.
int __open_2(const char* path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) {
  return open_at(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return open_at(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return open_at(dirfd, path, flags | O_LARGEFILE, 0);
}

int close(int fd) {
  if (mvn_is_special_fd(fd) == 1) return mvn_close(fd);
  return static_cast<int>(syscall(SYS_close, fd));
}

// close_range(2) and closefrom(3) end the special descriptors they cover
// as close does.
int close_range(unsigned first, unsigned last, int flags) {
  if ((flags & CLOSE_RANGE_CLOEXEC) == 0)
    for (unsigned fd = first; fd <= last && fd < (1u << 16); ++fd)
      forget_target(static_cast<int>(fd));
  return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}
void closefrom(int lowfd) { close_range(static_cast<unsigned>(lowfd), ~0u, 0); }

ssize_t read(int fd, void* buf, size_t len) {
  if (mvn_is_special_fd(fd) == 1) return mvn_read(fd, buf, len);
  return syscall(SYS_read, fd, buf, len);
}
ssize_t __read_chk(int fd, void* buf, size_t len, size_t buflen) {
  if (len > buflen) __chk_fail();
  return read(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (mvn_is_special_fd(fd) == 1) return mvn_write(fd, buf, len);
  return syscall(SYS_write, fd, buf, len);
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
  if (mvn_is_special_fd(fd) == 1) return mvn_readv(fd, iov, count);
  return syscall(SYS_readv, fd, iov, count);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (mvn_is_special_fd(fd) == 1) return mvn_writev(fd, iov, count);
  return syscall(SYS_writev, fd, iov, count);
}

// A tape node has no file offset to move: lseek answers 0 and leaves the
// tape where it is, as the system's tape devices do (positioning is the
// tape ioctls' work).
off_t lseek(int fd, off_t offset, int whence) {
  if (mvn_is_special_fd(fd) == 1) return 0;
  static const auto real = next<off_t (*)(int, off_t, int)>("lseek");
  return real(fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) {
  if (mvn_is_special_fd(fd) == 1) return 0;
  static const auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
  return real(fd, offset, whence);
}

// The kernel moves no data between a special file and another file.
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  if (either_special(out, in)) return -1;
  static const auto real = next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  return real(out, in, offset, count);
}
ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) {
  if (either_special(out, in)) return -1;
  static const auto real = next<ssize_t (*)(int, int, off64_t*, size_t)>("sendfile64");
  return real(out, in, offset, count);
}
ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len,
                        unsigned flags) {
  if (either_special(out, in)) return -1;
  return syscall(SYS_copy_file_range, in, in_off, out, out_off, len, flags);
}
ssize_t splice(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned flags) {
  if (either_special(out, in)) return -1;
  return syscall(SYS_splice, in, in_off, out, out_off, len, flags);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (mvn_is_special_fd(fd) == 1) {
    int result;
    if (mvn_host_tape_request(fd, request, arg, &result) == 1) return result;
    if (mvn_host_scsi_request(fd, request, arg, &result) == 1) return result;
    return mvn_ioctl(fd, request, arg);
  }
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

// The status flags of a special file belong to its open file, which the
// host keeps (and the driver sees); a duplicate made with F_DUPFD shares
// it.  The descriptor's own flag (FD_CLOEXEC) and every other command are
// the socket's.
using FcntlFn = int (*)(int, int, ...);
static int fcntl_via(FcntlFn real, int fd, int cmd, void* arg) {
  if (mvn_is_special_fd(fd) != 1) return real(fd, cmd, arg);
  switch (cmd) {
    case F_GETFL:
      return mvn_get_flags(fd);
    case F_SETFL:
      return mvn_set_flags(fd, static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
      const int nfd = real(fd, cmd, arg);
      if (nfd >= 0) mvn_note_dup(fd, nfd);
      return nfd;
    }
    default:
      return real(fd, cmd, arg);
  }
}
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const FcntlFn real = next<FcntlFn>("fcntl");
  return fcntl_via(real, fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const FcntlFn real = next<FcntlFn>("fcntl64");
  return fcntl_via(real, fd, cmd, arg);
}

int dup(int fd) {
  const int nfd = static_cast<int>(syscall(SYS_dup, fd));
  if (nfd >= 0 && mvn_is_special_fd(fd) == 1) mvn_note_dup(fd, nfd);
  return nfd;
}

int dup2(int fd, int target) {
  if (fd == target) return static_cast<int>(syscall(SYS_fcntl, fd, F_GETFD)) < 0 ? -1 : fd;
  forget_target(target);
  const int nfd = static_cast<int>(syscall(SYS_dup3, fd, target, 0));
  if (nfd >= 0 && mvn_is_special_fd(fd) == 1) mvn_note_dup(fd, nfd);
  return nfd;
}

int dup3(int fd, int target, int flags) {
  forget_target(target);
  const int nfd = static_cast<int>(syscall(SYS_dup3, fd, target, flags));
  if (nfd >= 0 && mvn_is_special_fd(fd) == 1) mvn_note_dup(fd, nfd);
  return nfd;
}

// A special file received over a socket works in this program as in the
// one that sent it.
ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  if (mvn_is_special_fd(fd) == 1) {
    errno = ENOTSOCK;
    return -1;
  }
  const ssize_t n = syscall(SYS_recvmsg, fd, msg, flags);
  if (n >= 0 && msg != nullptr && msg->msg_controllen > 0)
    mvnproto::passed_descriptors(*msg, [](int passed) { mvn_adopt(passed); });
  return n;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  return spawn_with<Fn>("posix_spawn", pid, path, actions, attr, argv, envp);
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  return spawn_with<Fn>("posix_spawnp", pid, file, actions, attr, argv, envp);
}

FILE* popen(const char* command, const char* mode) {
  return spawn_with<FILE* (*)(const char*, const char*)>("popen", command, mode);
}
int system(const char* command) { return spawn_with<int (*)(const char*)>("system", command); }

// vfork(2) runs no fork handler and its child borrows the parent's memory
// (the library's table of open files too) until it execs: under the shim
// it is fork(2), which the standard allows and which both keep.
pid_t vfork(void) { return fork(); }

}  // extern "C"
