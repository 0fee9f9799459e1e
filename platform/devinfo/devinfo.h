// The device-tree snapshot: what the host has attached, written to a file
// for programs that list the driver's devices, which read it through the
// device-information library (libdevinfo.h).
//
// The system's names first, then one line per node and per minor node,
// fields separated by tabs:
//   system SYSNAME  NODENAME  RELEASE  VERSION  MACHINE
//   node   PATH  NAME  DRIVER  INSTANCE  PARENT-PATH
//   minor  NAME  MINOR  NODE-TYPE
// A minor line belongs to the node line before it.  Paths are device-tree
// paths without the "/devices" prefix ("/pci@0/isp@0/Mirvane@3"); MINOR is
// decimal.  No field holds a tab or a line end.  The system's names are
// those the driver is given (the host may set the release and version), so
// a program that asks which release it runs on gets the host's answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devinfo {

struct Minor {
  std::string name;
  uint32_t minor = 0;
  std::string node_type;
};

struct Node {
  std::string path;
  std::string name;
  std::string driver;
  int instance = -1;
  std::string parent;  // path of the parent node; "/" below the root
  std::vector<Minor> minors;
};

struct SystemNames {
  std::string sysname, nodename, release, version, machine;
};

struct Snapshot {
  SystemNames system;
  std::vector<Node> nodes;
  // The nodes bound to `driver`, in snapshot order.
  std::vector<const Node*> driver_nodes(const std::string& driver) const;
};

// The attached nodes of the device tree, in tree order, and the system's
// names (host side: mirvane_devinfo).
Snapshot take_snapshot();
// Writes the snapshot through a temporary file renamed into place, so a
// reader never sees half a file.  False with *error on failure.
bool write_snapshot(const Snapshot& snap, const std::string& file, std::string* error);
// Reads a snapshot; a malformed line gives false with *error = "FILE:LINE: reason".
bool read_snapshot(const std::string& file, Snapshot* out, std::string* error);

// For the programs: the installation root the host serves (MIRVANE_ROOT,
// default "/"), without a trailing '/' ("" for "/"), and a fixed path of
// the system ("/dev/rmt") under it.
std::string installation_root();
std::string rooted(const std::string& system_path);
// Where the host writes its snapshot, under the root.
std::string snapshot_file();

}  // namespace devinfo
