// The special files: the tape and changer nodes under the root's dev/rmt
// (the links named by device number and minor name, "0st", "0smc"), or the
// one file given with -f, each with its minor number and instance.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/mirvane_client.h"
#include "platform/devinfo/devinfo.h"
#include "src/abi/minors.h"
#include "util/dalvorin.h"

namespace {

constexpr size_t kNameMax = 31;  // what the driver's special-file name holds
constexpr const char* kRmt = "/dev/rmt";
constexpr int kOpenTries = 5;

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The minor number of the special file at `path` (links followed); false
// for anything that is not a character special file.  Where the host may
// not make character special files, a plain file stands in for one: the
// host says what it stands for.
bool minor_of(const std::string& path, uint32_t* minor) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && mvn_is_special(path.c_str()) && mvn_stat(path.c_str(), &st) != 0) return false;
  if (!S_ISCHR(st.st_mode)) return false;
  *minor = ::minor(st.st_rdev);
  return true;
}

// With -i: the file is opened and closed again, up to five times, until an
// open fails.
void open_close(const std::string& path) {
  for (int i = 0; i < kOpenTries; ++i) {
    const int fd = mvn_open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    mvn_close(fd);
  }
}

SpecialFileEntry entry(const std::string& name, uint32_t minor) {
  SpecialFileEntry e;
  e.name = name.substr(0, kNameMax);
  e.minor = minor;
  e.instance = instance_of_minor(minor);
  return e;
}

// The number of a dev/rmt name: the digits after "/dev/rmt/".
long number_of(const std::string& name) {
  return std::strtol(name.c_str() + std::strlen(kRmt) + 1, nullptr, 10);
}

}  // namespace

uint32_t instance_of_minor(uint32_t minor) { return kov_minor_to_instance(minor); }

std::string minor_name_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  return base.substr(std::min(base.find_first_not_of("0123456789"), base.size()));
}

void find_special_files() {
  dsf_info.clear();
  if (device_file != nullptr) {
    uint32_t minor = 0;
    if (minor_of(device_file, &minor)) {
      if (open_flag) open_close(device_file);
      dsf_info.push_back(entry(device_file, minor));
    }
    return;
  }
  DIR* d = opendir(devinfo::rooted(kRmt).c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string base = e->d_name;
    if (base[0] == '.' || !(ends_with(base, "smc") || ends_with(base, "st"))) continue;
    const std::string name = std::string(kRmt) + "/" + base;
    uint32_t minor = 0;
    if (minor_of(devinfo::rooted(name), &minor)) dsf_info.push_back(entry(name, minor));
  }
  closedir(d);
  // In order of the device number, then of the minor number.
  std::sort(dsf_info.begin(), dsf_info.end(), [](const SpecialFileEntry& a, const SpecialFileEntry& b) {
    const long na = number_of(a.name), nb = number_of(b.name);
    if (na != nb) return na < nb;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.name < b.name;
  });
  if (open_flag)
    for (const SpecialFileEntry& f : dsf_info) open_close(devinfo::rooted(f.name));
}
