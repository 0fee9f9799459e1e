// The stat family of the preload shim.  An open special file's descriptor
// is the connection's socket, and where mknod is not permitted a plain
// file stands in for the special file: in both cases the kernel's answer
// is not the device's, so every form (the current ones, statx, and the
// versioned entries older programs call) answers a character special file
// with the device number the host reports.  Where the special file is a
// real character special file, the kernel's answer for its path is right.
//
// Every form is made from one statx(2) record, the one layout both data
// models share; a 32-bit program's struct stat and struct stat64 are
// filled from it as libc fills them.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "client/mirvane_client.h"
#include "client/preload.h"
#include "client/stat_record.h"

namespace {

dev_t devices_fs() {
  const char* root = std::getenv("MIRVANE_ROOT");
  const std::string dir = std::string(root != nullptr && *root != '\0' ? root : "") + "/devices";
  struct statx x;
  return mvnshim::kernel_statx(AT_FDCWD, dir.c_str(), 0, STATX_TYPE, &x)
             ? makedev(x.stx_dev_major, x.stx_dev_minor)
             : 0;
}

// statx(2): a special file's descriptor (an empty path with AT_EMPTY_PATH)
// from the host, else the kernel's answer, put right for a plain file that
// stands in for a special file (an empty regular file on the file system
// of the root's devices/ directory, under it).
int stat_at(int dirfd, const char* path, int flags, unsigned mask, struct statx* x) {
  const bool empty = path == nullptr || path[0] == '\0';
  if (empty && (flags & AT_EMPTY_PATH) != 0 && mvn_is_special_fd(dirfd) == 1)
    return mvnclient::fstat_record(dirfd, x);
  if (!mvnshim::kernel_statx(dirfd, path, flags, mask | STATX_TYPE | STATX_SIZE, x)) return -1;
  if (!empty && S_ISREG(x->stx_mode) && x->stx_size == 0 &&
      makedev(x->stx_dev_major, x->stx_dev_minor) == devices_fs()) {
    const std::string full = mvnshim::at_path(dirfd, path);
    if (mvn_is_special(full.c_str()) == 1) return mvnclient::stat_record(full.c_str(), x);
  }
  return 0;
}

// fstatat(2) into the caller's record.
template <typename Stat>
int stat_as(int dirfd, const char* path, int flags, Stat* st) {
  struct statx x;
  if (stat_at(dirfd, path, flags, STATX_BASIC_STATS, &x) != 0) return -1;
  return mvnclient::from_statx(x, st);
}

// Whether the versioned entries were called for this data model's records
// (_STAT_VER of the headers that declared them): 1 on 64-bit targets, where
// the kernel's own record (0) is the same, and 3 on 32-bit ones.
bool stat_version(int ver) {
  if (sizeof(void*) == 8 ? ver == 0 || ver == 1 : ver == 3) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* st) { return stat_as(AT_FDCWD, path, 0, st); }
int stat64(const char* path, struct stat64* st) { return stat_as(AT_FDCWD, path, 0, st); }
int lstat(const char* path, struct stat* st) {
  return stat_as(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st);
}
int lstat64(const char* path, struct stat64* st) {
  return stat_as(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st);
}
int fstat(int fd, struct stat* st) { return stat_as(fd, "", AT_EMPTY_PATH, st); }
int fstat64(int fd, struct stat64* st) { return stat_as(fd, "", AT_EMPTY_PATH, st); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return stat_as(dirfd, path, flags, st);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return stat_as(dirfd, path, flags, st);
}

// The versioned entry points of programs built before they became plain
// functions.
int __xstat(int ver, const char* path, struct stat* st) {
  return stat_version(ver) ? stat(path, st) : -1;
}
int __xstat64(int ver, const char* path, struct stat64* st) {
  return stat_version(ver) ? stat64(path, st) : -1;
}
int __lxstat(int ver, const char* path, struct stat* st) {
  return stat_version(ver) ? lstat(path, st) : -1;
}
int __lxstat64(int ver, const char* path, struct stat64* st) {
  return stat_version(ver) ? lstat64(path, st) : -1;
}
int __fxstat(int ver, int fd, struct stat* st) { return stat_version(ver) ? fstat(fd, st) : -1; }
int __fxstat64(int ver, int fd, struct stat64* st) {
  return stat_version(ver) ? fstat64(fd, st) : -1;
}
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
  return stat_version(ver) ? fstatat(dirfd, path, st, flags) : -1;
}
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) {
  return stat_version(ver) ? fstatat64(dirfd, path, st, flags) : -1;
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* x) {
  return stat_at(dirfd, path, flags, mask, x);
}

}  // extern "C"
