/*
 * Makes a uniquely named directory with mkdtemp and deletes its tree on destruction; after a
 * failure only error_ is set and nothing is removed.
 */
#include "tools/labkit/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace labkit {

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = parent.empty() ? fs::temp_directory_path(ec) : fs::path(parent);
  if (ec) base = "/tmp";
  std::string name = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so name afterwards holds the real path.
  if (mkdtemp(name.data()) == nullptr) {
    error_ = "mkdtemp " + name + ": " + std::strerror(errno);
    return;
  }
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace labkit
