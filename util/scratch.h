// The utility's scratch files: fixed names in the current directory, each
// made afresh and exclusively (a stale file is removed first, no link is
// followed, mode 0600), read back through the descriptor that wrote it, and
// removed by the operation that made it.
#pragma once

#include <string>
#include <vector>

class ScratchFile {
 public:
  explicit ScratchFile(const char* name);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // False when the file could not be made.
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void append(const std::string& text);
  // The whole file from its start, line by line, each with its newline.
  std::vector<std::string> lines() const;
  // Removes the file (not what a link of that name points to).
  static void remove(const char* name);

 private:
  int fd_ = -1;
};
