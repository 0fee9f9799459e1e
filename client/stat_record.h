// A file's stat record in the forms programs ask for (the client library
// and the preload shim).  The one form both data models share is statx(2)'s;
// struct stat and struct stat64 are made from it.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <utility>

namespace mvnclient {

// What the host reports of an open special file, or of the special file
// `path` names without opening it: 0, or -1 with errno.
int fstat_record(int fd, struct statx* x);
int stat_record(const char* path, struct statx* x);

namespace detail {
template <typename F, typename V>
bool put(F& field, V value) {
  if (!std::in_range<F>(value)) return false;
  field = static_cast<F>(value);
  return true;
}
}  // namespace detail

// `x` as the record `Stat` (struct stat or struct stat64 of this data
// model): 0, or -1 (EOVERFLOW) where an inode number, a size or a time does
// not fit the record (a 32-bit program's struct stat), as libc answers.
template <typename Stat>
int from_statx(const struct statx& x, Stat* st) {
  using detail::put;
  Stat s{};
  if (!put(s.st_ino, x.stx_ino) || !put(s.st_size, x.stx_size) ||
      !put(s.st_blocks, x.stx_blocks) || !put(s.st_atim.tv_sec, x.stx_atime.tv_sec) ||
      !put(s.st_mtim.tv_sec, x.stx_mtime.tv_sec) || !put(s.st_ctim.tv_sec, x.stx_ctime.tv_sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  s.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  s.st_mode = x.stx_mode;
  s.st_nlink = x.stx_nlink;
  s.st_uid = x.stx_uid;
  s.st_gid = x.stx_gid;
  s.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  s.st_blksize = x.stx_blksize;
  s.st_atim.tv_nsec = x.stx_atime.tv_nsec;
  s.st_mtim.tv_nsec = x.stx_mtime.tv_nsec;
  s.st_ctim.tv_nsec = x.stx_ctime.tv_nsec;
  *st = s;
  return 0;
}

}  // namespace mvnclient
