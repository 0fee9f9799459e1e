// The control node: found under /dev, else under the pseudo nexus of
// /devices, and the driver requests on it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/mirvane_client.h"
#include "platform/devinfo/devinfo.h"
#include "src/abi/minors.h"
#include "util/dalvorin.h"

namespace {

constexpr const char* kDevDir = "/dev";
// Where this platform's device tree keeps the special files of the pseudo
// instances (the pseudo nexus is "pseudo@0" here).
constexpr const char* kPseudoDir = "/devices/pseudo@0";

// The first entry of directory `dir` (a system path) whose name holds the
// control node's name; false when the directory cannot be read or has none.
bool find_entry(const char* dir, std::string* name) {
  DIR* d = opendir(devinfo::rooted(dir).c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (std::strstr(e->d_name, KOV_CONTROL_NODE) != nullptr) {
      *name = e->d_name;
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

void say_not_found() {
  if (verbose && !brevomat) std::printf("Could not find control node.\n");
}

}  // namespace

int open_control_node() {
  std::string name;
  if (find_entry(kDevDir, &name)) {
    const std::string path = std::string(kDevDir) + "/" + name;
    control_fd = mvn_open(devinfo::rooted(path).c_str(), O_RDONLY | O_NDELAY);
    if (control_fd >= 0) return 0;
    if (verbose) std::printf("Fail to open at %s.\n", path.c_str());
  } else {
    say_not_found();
  }
  if (!find_entry(kPseudoDir, &name)) {
    say_not_found();
    return -1;
  }
  control_fd = mvn_open(devinfo::rooted(std::string(kPseudoDir) + "/" + name).c_str(), O_RDONLY | O_NDELAY);
  return control_fd >= 0 ? 1 : -1;
}

int control_ioctl(uint32_t code, void* record) { return mvn_ioctl(control_fd, code, record); }

namespace {

// An array the driver writes into with no capacity in its request: it ends
// at a page that may not be written, so a driver that writes more than was
// asked for fails with EFAULT instead of writing over this program's memory.
template <class T>
class GuardedArray {
 public:
  explicit GuardedArray(size_t n) : n_(n) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    data_len_ = (n * sizeof(T) + page - 1) / page * page;
    map_len_ = data_len_ + page;
    void* m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char*>(m);
    mprotect(base_ + data_len_, page, PROT_NONE);
  }
  ~GuardedArray() {
    if (base_ != nullptr) munmap(base_, map_len_);
  }
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;

  bool ok() const { return base_ != nullptr; }
  // The elements end where the guard page begins.
  T* data() const { return reinterpret_cast<T*>(base_ + data_len_ - n_ * sizeof(T)); }
  uint64_t address() const { return n_ == 0 ? 0 : reinterpret_cast<uintptr_t>(data()); }

 private:
  size_t n_, data_len_ = 0, map_len_ = 0;
  char* base_ = nullptr;
};

}  // namespace

int read_instances(bool with_rows) {
  GuardedArray<InstanceInfo> records(inst_count);
  if (!records.ok()) {
    errno = ENOMEM;
    return -1;
  }
  InstInfoRequest req{};
  req.info_ptr = records.address();
  int rc = control_ioctl(IOC_NEW_GET_INST_INFO, &req);
  if (rc != 0) return rc;
  new_inst_info.assign(records.data(), records.data() + inst_count);
  if (!with_rows) return 0;
  // Each changer's record says how many drive rows it has: room for all.
  size_t rows = 0;
  for (const InstanceInfo& r : new_inst_info)
    if (r.device_kind == INST_KIND_CHANGER) rows += r.devid_count;
  GuardedArray<ElementDevidRecord> table(rows);
  if (!table.ok()) {
    errno = ENOMEM;
    return -1;
  }
  req = {};
  req.info_ptr = records.address();
  req.devid_ptr = table.address();
  rc = control_ioctl(IOC_NEW_GET_INST_INFO, &req);
  if (rc != 0) return rc;
  new_inst_info.assign(records.data(), records.data() + inst_count);
  devid_info.assign(table.data(), table.data() + std::min<size_t>(req.devid_count, rows));
  return 0;
}
