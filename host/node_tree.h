// The library the host runs and the device tree it offers the driver.
//
// The description (docs/hardware.md) is extended here by two more kinds of
// device, each with its own identity and paths like a drive:
//
//   [[changer]]              # a medium changer (device type 8)
//   product = "KVX7722-TL"
//   serial = "LIB0001"
//   slots = 20               # storage elements
//   drives = ["1013000501"]  # serial numbers of the drives it moves media to
//   paths = [ { adapter = "isp0", target = 5 } ]
//
//   [[gateway]]              # a SAN data gateway (device type 12)
//   product = "SAN Gateway"
//   luns = [ { lun = 1, bus = 0, target = 2, device_lun = 0 } ]
//   paths = [ { adapter = "isp0", target = 6 } ]
//
// The tree: "/pci@0" holds one node per adapter ("/pci@0/isp@0"), which
// holds one "Mirvane" node per device address behind it, with the
// properties "target" and "lun", the driver configuration's properties for
// that address and its SCSI device record as driver-private data; the
// pseudo instances of the configuration are "Mirvane" nodes under
// "/pseudo@0".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emul/changer.h"
#include "emul/library.h"
#include "host/driver_conf.h"
#include "host/hardware.h"
#include "platform/ddi/ddi.h"
#include "platform/scsa/scsa.h"

namespace host {

struct ChangerDesc {
  emul::Identity id;
  int slots = 20;
  std::vector<std::string> drive_serials;
  std::vector<PathDesc> paths;
  int line = 0;
};

struct GatewayDesc {
  emul::Identity id;
  std::vector<emul::LunRoute> luns;
  std::vector<PathDesc> paths;
  int line = 0;
};

struct LibraryDesc {
  HardwareDesc hardware;  // adapters and drives
  std::vector<ChangerDesc> changers;
  std::vector<GatewayDesc> gateways;
};

// Parses a description with changers and gateways; on error returns false
// with *error = "FILE:LINE: reason" and leaves *out as it was.
bool parse_library(const std::string& text, const std::string& file, LibraryDesc* out,
                   std::string* error);
bool load_library(const std::string& path, LibraryDesc* out, std::string* error);
// Builds every device of the description into `lib` (see build_library).
bool build_full_library(const LibraryDesc& desc, const std::string& root, emul::Library* lib,
                        std::string* error);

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
  void build(const LibraryDesc& desc, const emul::Library& lib, const DriverConf& conf,
             const char* driver);

  std::vector<Node>& nodes() { return nodes_; }

 private:
  std::vector<dev_info_t*> parents_;  // pci, pseudo: removed with their children
  std::vector<Node> nodes_;
};

}  // namespace host
