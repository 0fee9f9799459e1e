// The whole text of a file, or why it cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ddi/ddi_impl.h"

namespace plat {

// Reads a file in pieces of up to 64 KiB and sets *text only once the end is reached, so a failure
// leaves *text untouched and puts the path and reason in *error if given.
bool read_file(const std::string& path, std::string* text, std::string* error) {
  constexpr size_t kLargest = 64u << 20;
  const auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory can be opened for reading, so it is refused here. The error is saved because
    // close may change errno.
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    return fail(std::strerror(e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : 0;
      close(fd);
      if (e != 0) return fail(std::strerror(e));
      break;
    }
    // Counts bytes actually read, so a file that grows meanwhile is still bounded. Exactly 64 MiB
    // is accepted.
    if (out.size() + size_t(n) > kLargest) {
      close(fd);
      return fail("larger than 64 MiB");
    }
    out.append(buf, size_t(n));
  }
  *text = std::move(out);
  return true;
}

}  // namespace plat
