// A temporary directory for the tests and the benchmarks.
#pragma once

#include <string>

namespace labkit {

// A fresh directory `prefix`-XXXXXX under `parent` (the system's temporary
// directory when empty), removed with everything in it when the object
// goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mirvane", const std::string& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made; error() then says why.
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace labkit
