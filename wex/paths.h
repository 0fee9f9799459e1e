// The daemon's fixed paths.  Each lies under the installation root
// (MIRVANE_ROOT, else "/"), read when the path is asked for.
#pragma once

#include <string>
#include <string_view>

namespace wex {

inline constexpr const char* kConfigFile = "/etc/wex.conf";
inline constexpr const char* kOptConfigFile = "/opt/Mirvane/wex.conf";
inline constexpr const char* kPidFile = "/etc/wex.pid";
inline constexpr const char* kUtility = "/opt/Mirvane/dalvorin";
inline constexpr const char* kDumpDirectory = "/var/opt/Mirvane";
inline constexpr const char* kDevDir = "/dev/";
// Where the platform's device tree keeps the special files of the pseudo
// instances.
inline constexpr const char* kPseudoDir = "/devices/pseudo@0/";

// `fixed` (an absolute path) under the installation root.
std::string root_path(std::string_view fixed);

}  // namespace wex
