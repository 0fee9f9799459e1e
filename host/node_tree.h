// The library the host runs and the device tree it offers the driver.
//
// The tree: "/pci@0" holds one node per adapter ("/pci@0/isp@0"; the bus
// and the adapters are attached by their own drivers), which holds one
// "Mirvane" node per device address behind it, with the properties "target" and "lun", the
// driver configuration's properties for that address and its SCSI device
// record as driver-private data; the pseudo instances of the configuration
// are "Mirvane" nodes under "/pseudo@0".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emul/library.h"
#include "host/driver_conf.h"
#include "host/hardware.h"
#include "platform/ddi/ddi.h"
#include "platform/scsa/scsa.h"

namespace host {

// Checks that every property of the configuration can be given to a node;
// false with *error = "FILE:LINE: reason" otherwise.
bool check_conf_props(const DriverConf& conf, const std::string& file, std::string* error);

class NodeTree {
 public:
  // One node the driver is offered.
  struct Node {
    dev_info_t* dip;
    std::string path;  // ddi_pathname of the node
    std::unique_ptr<scsi_device> device;  // null for a pseudo node
  };

  NodeTree() = default;
  ~NodeTree();  // removes the nodes it made (after the driver let them go)
  NodeTree(const NodeTree&) = delete;
  NodeTree& operator=(const NodeTree&) = delete;

  // Makes the tree for the device addresses of `desc` (built into `lib`)
  // and the pseudo instances of `conf`, in the order the driver is to see
  // them: device nodes by adapter, target and LUN, then the pseudo nodes.
  // Instances of device nodes count from 0.
  void build(const HardwareDesc& desc, const emul::Library& lib, const DriverConf& conf,
             const char* driver);

  std::vector<Node>& nodes() { return nodes_; }

 private:
  std::vector<dev_info_t*> parents_;  // pci, pseudo: removed with their children
  std::vector<Node> nodes_;
};

}  // namespace host
