/*
 * Trailing slashes come off the root before joining, so "/" plus "/etc/wex.conf" gives
 * "/etc/wex.conf".
 */
#include "wex/paths.h"

#include <cstdlib>

namespace wex {

std::string root_path(std::string_view fixed) {
  const char* root = std::getenv("MIRVANE_ROOT");
  std::string path = root != nullptr ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += fixed;
  return path;
}

}  // namespace wex
