// LD_PRELOAD shim: unmodified programs reach the driver's special files
// through the client library.  A path that is a special file (under the
// root's devices/, or leading there by links from dev/) is opened by the
// library; its descriptor is the connection's socket, so select, close-on-
// exec and fork behave.  Every other file and descriptor goes to libc.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/mirvane_client.h"
#include "client/mtio_host.h"
#include "client/poll_set.h"
#include "client/sg_host.h"

namespace {

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Only paths that might be special are resolved (a realpath costs a few
// system calls): relative paths, paths naming a dev or devices directory,
// and links or character special files.
bool maybe_special(const char* path) {
  if (path == nullptr) return false;
  if (path[0] != '/' || std::strstr(path, "dev") != nullptr ||
      std::getenv("MIRVANE_ROOT") != nullptr)
    return true;
  struct stat sb;
  return lstat(path, &sb) == 0 && (S_ISLNK(sb.st_mode) || S_ISCHR(sb.st_mode));
}

bool special_path(int dirfd, const char* path) {
  if (!maybe_special(path)) return false;
  if (path[0] == '/' || dirfd == AT_FDCWD) return mvn_is_special(path) == 1;
  const std::string full = "/proc/self/fd/" + std::to_string(dirfd) + "/" + path;
  return mvn_is_special(full.c_str()) == 1;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The descriptor number libc reuses when a special one is closed behind
// the library's back (dup2 onto it).
void forget_target(int fd) {
  if (mvn_is_special_fd(fd) == 1) mvn_close(fd);
}

int open_at(int dirfd, const char* path, int flags, mode_t mode) {
  if (special_path(dirfd, path)) {
    if (path[0] == '/' || dirfd == AT_FDCWD) return mvn_open(path, flags);
    const std::string full = "/proc/self/fd/" + std::to_string(dirfd) + "/" + path;
    return mvn_open(full.c_str(), flags);
  }
  using Fn = int (*)(int, const char*, int, ...);
  static Fn real_openat = next<Fn>("openat");
  return real_openat(dirfd, path, flags, mode);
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

ssize_t read(int fd, void* buf, size_t len) {
  if (mvn_is_special_fd(fd) == 1) return mvn_read(fd, buf, len);
  return syscall(SYS_read, fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (mvn_is_special_fd(fd) == 1) return mvn_write(fd, buf, len);
  return syscall(SYS_write, fd, buf, len);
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

// A set with special files waits in the host for those and in the kernel
// for the others.
int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  using Fn = int (*)(struct pollfd*, nfds_t, int);
  static Fn real_poll = next<Fn>("poll");
  for (nfds_t i = 0; i < nfds; ++i)
    if (mvn_is_special_fd(fds[i].fd) == 1) return mvnclient::poll_set(fds, nfds, timeout);
  return real_poll(fds, nfds, timeout);
}

int fstat(int fd, struct stat* st) {
  if (mvn_is_special_fd(fd) == 1) return mvn_fstat(fd, st);
  using Fn = int (*)(int, struct stat*);
  static Fn real = next<Fn>("fstat");
  return real(fd, st);
}
// The two records differ on 32-bit targets: copied field by field.
int fstat64(int fd, struct stat64* st) {
  if (mvn_is_special_fd(fd) == 1) {
    struct stat s;
    if (mvn_fstat(fd, &s) != 0) return -1;
    std::memset(st, 0, sizeof *st);
    st->st_mode = s.st_mode;
    st->st_uid = s.st_uid;
    st->st_gid = s.st_gid;
    st->st_rdev = s.st_rdev;
    st->st_nlink = s.st_nlink;
    st->st_blksize = s.st_blksize;
    st->st_atime = s.st_atime;
    st->st_mtime = s.st_mtime;
    st->st_ctime = s.st_ctime;
    return 0;
  }
  using Fn = int (*)(int, struct stat64*);
  static Fn real = next<Fn>("fstat64");
  return real(fd, st);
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

}  // extern "C"
