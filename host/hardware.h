// The hardware description: the emulated library the host runs the driver
// on, read from a TOML file (format: docs/hardware.md).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "emul/changer.h"
#include "emul/faults.h"
#include "emul/library.h"

namespace host {

struct AdapterDesc {
  std::string driver;  // adapter driver name, e.g. "isp"
  int instance = 0;
  std::vector<std::pair<std::string, int>> caps;  // capabilities set for the whole adapter
  // A Fibre Channel adapter (one with a port name): the names of its port,
  // and the attachment point its port is known by ("c2"), if any.
  uint64_t wwnn = 0, wwpn = 0;
  std::string ap_id;
  int line = 0;
  std::string name() const { return driver + std::to_string(instance); }
};

struct PathDesc {
  std::string adapter;  // AdapterDesc::name()
  int target = 0;
  int lun = 0;
  int line = 0;
};

struct DriveDesc {
  emul::Identity id;
  emul::TapeOptions options;
  std::string cartridge;  // empty: no cartridge loaded
  // The loader of a drive with the changer function: its storage elements
  // and the cartridges in them.
  int loader_slots = 10;
  std::vector<std::string> loader_cartridges;
  std::vector<PathDesc> paths;
  std::vector<emul::FaultRule> faults;
  int line = 0;
  int serial_line = 0, cartridge_line = 0, cartridges_line = 0;
};

struct ChangerDesc {
  emul::Identity id;
  emul::ChangerConfig elements;            // element ranges and cartridges (no drives)
  std::vector<std::string> drive_serials;  // the drives it moves media to
  std::vector<int> drive_lines;            // the line of each
  std::vector<PathDesc> paths;
  std::vector<emul::FaultRule> faults;
  int line = 0;
  int serial_line = 0, cartridges_line = 0;
};

struct GatewayDesc {
  emul::Identity id;
  std::vector<emul::LunRoute> luns;
  std::vector<PathDesc> paths;
  std::vector<emul::FaultRule> faults;
  int line = 0;
  int serial_line = 0;
};

struct HardwareDesc {
  std::string file;  // the description's file, for FILE:LINE
  std::string state_dir = "var/opt/Mirvane/library";  // cartridges; relative to the root
  int state_dir_line = 0;                             // 0: the default
  std::vector<AdapterDesc> adapters;
  std::vector<DriveDesc> drives;
  std::vector<ChangerDesc> changers;
  std::vector<GatewayDesc> gateways;
};

// Parses a description; on error returns false with *error = "FILE:LINE: reason".
bool parse_hardware(const std::string& text, const std::string& file, HardwareDesc* out,
                    std::string* error);
bool load_hardware(const std::string& path, HardwareDesc* out, std::string* error);

// What the description asks of this host, checked before anything is made:
// the state directory is one, or can be made, under `root`, and the driver
// can attach every device address (at most `max_devices`).  False with
// *error = "FILE:LINE: reason".
bool check_hardware(const HardwareDesc& desc, const std::string& root, size_t max_devices,
                    std::string* error);

// A device address of the description: an adapter (its index in the
// description), a target and a LUN.
struct DeviceAddress {
  size_t adapter;
  int target, lun;
  auto operator<=>(const DeviceAddress&) const = default;
};
// Every device address the description's paths name, in order of adapter,
// target and LUN: the order in which the host offers them to the driver, so
// that the nth is the device node of instance n.
std::vector<DeviceAddress> device_addresses(const HardwareDesc& desc);

// The state directory of the description: relative to `root` unless it
// is absolute.
std::string state_path(const HardwareDesc& desc, const std::string& root);

// Builds the library the description names.  False with *error on failure
// (the library may then hold part of the description and is to be
// dropped), or as soon as `stop` (when given) says so.
bool build_library(const HardwareDesc& desc, const std::string& root, emul::Library* lib,
                   std::string* error, const std::function<bool()>& stop = {});

}  // namespace host
