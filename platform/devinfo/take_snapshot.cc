// The snapshot of the host's device tree (the host side of devinfo.h).
#include "platform/ddi/ddi_host.h"
#include "platform/devinfo/devinfo.h"

namespace devinfo {

namespace {

std::string path_of(dev_info_t* dip) {
  char buf[MAXPATHLEN];
  return ddi_pathname(dip, buf);
}

// Records a node before its children, the order in which di_init can resolve parents. The starting
// node itself is not recorded.
void walk(dev_info_t* dip, Snapshot* snap) {
  for (dev_info_t* child : plat::node_children(dip)) {
    if (plat::node_attached(child)) {
      Node n;
      n.path = path_of(child);
      n.name = ddi_get_name(child);
      n.driver = ddi_driver_name(child);
      n.instance = ddi_get_instance(child);
      // The root is written as "/", the key di_init gives its own root.
      n.parent = dip == plat::node_root() ? "/" : path_of(dip);
      for (const plat::MinorNode& m : plat::node_minor_nodes(child))
        n.minors.push_back({m.name, m.minor, m.node_type});
      snap->nodes.push_back(std::move(n));
    }
    // Outside the attached test, so attached nodes below an unattached one are still listed.
    walk(child, snap);
  }
}

}  // namespace

Snapshot take_snapshot() {
  Snapshot snap;
  const ddi_utsname_t* u = ddi_get_utsname();
  snap.system = {u->sysname, u->nodename, u->release, u->version, u->machine};
  walk(plat::node_root(), &snap);
  return snap;
}

}  // namespace devinfo
