// The device-tree lookup: a driver's node by its /devices path, or the
// driver node and adapter of a special file's instance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devinfo/libdevinfo.h"
#include "util/dalvorin.h"

namespace {

std::string devfs_path(di_node_t node) {
  char* p = di_devfs_path(node);
  std::string out = "/devices";
  if (p != nullptr) out += p;
  di_devfs_path_free(p);
  return out;
}

}  // namespace

int get_phys_path(int index, const char* driver, const char* path) {
  di_node_t root = di_init("/", DINFOCPYALL);
  if (root == DI_NODE_NIL) {
    std::perror("di_init() failed");
    std::exit(1);
  }
  int rc = index < 0 ? -1 : 0;
  for (di_node_t node = di_drv_first_node(driver, root); node != DI_NODE_NIL;
       node = di_drv_next_node(node)) {
    if (di_minor_next(node, DI_MINOR_NIL) == DI_MINOR_NIL) continue;
    const std::string devices = devfs_path(node);
    if (index < 0) {
      if (devices == path) {
        rc = di_instance(node);
        break;
      }
      continue;
    }
    SpecialFileEntry& f = dsf_info[size_t(index)];
    if (di_instance(node) != int(f.instance)) continue;
    f.device_path = devices;
    // A Fibre Channel device sits below its port node, which sits below
    // the adapter.
    di_node_t hba = di_parent_node(node);
    if (devices.find("fp") != std::string::npos) hba = di_parent_node(hba);
    f.hba_instance = di_instance(hba);
    f.hba_path = devfs_path(hba);
    f.hba_driver = di_driver_name(hba) != nullptr ? di_driver_name(hba) : "";
  }
  di_fini(root);
  return rc;
}
