/*
 * Makes a file afresh under a given name, appends text to it and reads it back as lines, all
 * through one descriptor that the object owns and closes.
 */
#include "util/scratch.h"

#include <fcntl.h>
#include <unistd.h>

ScratchFile::ScratchFile(const char* name) {
  remove(name);
  fd_ = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) close(fd_);
}

void ScratchFile::append(const std::string& text) {
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::vector<std::string> ScratchFile::lines() const {
  std::vector<std::string> out;
  if (fd_ < 0) return out;
  std::string all;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset, so reading back does not move the position at which append
    // writes next.
    const ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    all.append(buf, size_t(n));
    at += n;
  }
  for (size_t start = 0; start < all.size();) {
    const size_t nl = all.find('\n', start);
    // A last line without a newline is still returned, as it stands.
    const size_t end = nl == std::string::npos ? all.size() : nl + 1;
    out.push_back(all.substr(start, end - start));
    start = end;
  }
  return out;
}

void ScratchFile::remove(const char* name) { unlink(name); }
