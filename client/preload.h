// What the pieces of the LD_PRELOAD shim share (preload*.cc).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace mvnshim {

// The next definition of a libc entry point the shim replaces.
template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The kernel's statx(2) (the shim's own answers special files): the one
// stat record of both data models.
inline bool kernel_statx(int dirfd, const char* path, int flags, unsigned mask,
                         struct statx* x) {
  return syscall(SYS_statx, dirfd, path, flags, mask, x) == 0;
}

// `path` as seen from `dirfd` (openat(2) rules), for the library, which
// takes paths from the current directory.
std::string at_path(int dirfd, const char* path);

// Whether `path` (from `dirfd`) names a special file, links followed.
bool special_path(int dirfd, const char* path);

// The open(2) flags of a stdio mode ("r", "w+", "ae" ...), -1 for a mode
// fopen(3) refuses.
int stdio_flags(const char* mode);

// Makes the standard stream of descriptor 0, 1 or 2 a stream of the
// library when that descriptor is a special file the program inherited.
void adopt_standard_stream(int fd);

}  // namespace mvnshim
