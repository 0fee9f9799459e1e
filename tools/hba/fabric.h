// The Fibre Channel side of the emulated library, as an FC adapter's
// vendor library sees it: the adapters of the hardware description that
// have a port name, each with its one port, the remote ports it has
// discovered (the devices with port names behind it) and its FCP target
// mappings (each device address behind it, with the special file that
// stands for it).
//
// It is read from the hardware description the environment names
// (MIRVANE_HARDWARE), the device-tree snapshot of the host that serves the
// installation root (MIRVANE_ROOT) and the root's dev/rmt links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fabric {

struct RemotePort {
  uint64_t wwnn = 0, wwpn = 0;
  uint32_t fc_id = 0;
  std::string symbolic_name;  // vendor and product of the device
};

struct Mapping {
  std::string os_device_name;  // "/dev/rmt/0st", or empty for a device without a special file there
  uint32_t bus = 0, target = 0, lun = 0;
  uint32_t fc_id = 0;
  uint64_t wwnn = 0, wwpn = 0;
  uint64_t fcp_lun = 0;  // the LUN in the first two bytes of the eight
};

struct Adapter {
  std::string name;    // the adapter's name in the HBA API
  std::string driver;  // its driver and instance in the device tree
  int instance = 0;
  std::string node_path;  // its node's path, without "/devices"
  uint64_t wwnn = 0, wwpn = 0;
  uint32_t fc_id = 0;
  std::string ap_id;           // its attachment point, or empty
  std::string os_device_name;  // of its port: the attachment point or its node's control minor
  std::vector<RemotePort> discovered;
  std::vector<Mapping> mappings;
};

struct Fabric {
  std::vector<Adapter> adapters;
};

// False with *error when the description or the snapshot cannot be read;
// no description named gives an empty fabric.
bool load(Fabric* out, std::string* error);

}  // namespace fabric
