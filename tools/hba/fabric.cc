/*
 * Joins the hardware description, the device-tree snapshot and the dev/rmt links into a list of
 * adapters, each with its remote ports and mappings. load() first builds two lookup maps, link by
 * device path and identity by address. It then walks the adapters and, for each, all device
 * addresses, whose position in the list is the driver instance looked up in the snapshot. Nothing
 * is cached between calls.
 */
#include "tools/hba/fabric.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <tuple>

#include "host/hardware.h"
#include "platform/devinfo/devinfo.h"

namespace fabric {

namespace {

constexpr const char* kDriver = "Mirvane";
// Minor names of the special file a mapping names, in order of choice.
constexpr const char* kMappedMinors[] = {"st", "smc"};

// The dev/rmt link of each special file: "/devices...:minor" -> "/dev/rmt/N..."
std::map<std::string, std::string> rmt_links() {
  // Keys start at "/devices/", so a link 0st to "../../devices/x:st" gives "/devices/x:st" ->
  // "/dev/rmt/0st"; the value leaves out the installation root. A missing directory gives an empty
  // map.
  std::map<std::string, std::string> out;
  const std::string dir = devinfo::rooted("/dev/rmt");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    char target[PATH_MAX];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // readlink fails on entries that are not links, "." and ".." among them, which drops them
    // here. It adds no terminator, hence the length given to the string.
    if (n <= 0) continue;
    std::string t(target, size_t(n));
    const size_t at = t.find("/devices/");
    if (at != std::string::npos) out[t.substr(at)] = std::string("/dev/rmt/") + e->d_name;
  }
  closedir(d);
  return out;
}

// The identity of the device at each address of the description.
using Address = std::tuple<std::string, int, int>;  // adapter name, target, LUN
// The values point into desc, which must outlive the map and stay unchanged. A device with several
// paths appears once per path.
std::map<Address, const emul::Identity*> identities(const host::HardwareDesc& desc) {
  std::map<Address, const emul::Identity*> out;
  auto add = [&](const emul::Identity& id, const std::vector<host::PathDesc>& paths) {
    for (const host::PathDesc& p : paths) out[{p.adapter, p.target, p.lun}] = &id;
  };
  for (const host::DriveDesc& d : desc.drives) add(d.id, d.paths);
  for (const host::ChangerDesc& c : desc.changers) add(c.id, c.paths);
  for (const host::GatewayDesc& g : desc.gateways) add(g.id, g.paths);
  return out;
}

const devinfo::Node* node_of(const devinfo::Snapshot& snap, const std::string& driver, int instance) {
  for (const devinfo::Node* n : snap.driver_nodes(driver))
    if (n->instance == instance) return n;
  return nullptr;
}

}  // namespace

bool load(Fabric* out, std::string* error) {
  *out = {};
  const char* file = std::getenv("MIRVANE_HARDWARE");
  if (file == nullptr || *file == '\0') return true;
  host::HardwareDesc desc;
  if (!host::load_hardware(file, &desc, error)) return false;
  devinfo::Snapshot snap;
  if (!devinfo::read_snapshot(devinfo::snapshot_file(), &snap, error)) return false;
  const std::map<std::string, std::string> links = rmt_links();
  const auto ids = identities(desc);
  const std::vector<host::DeviceAddress> addresses = host::device_addresses(desc);

  for (size_t a = 0; a < desc.adapters.size(); ++a) {
    const host::AdapterDesc& ad = desc.adapters[a];
    // Skipped adapters still count in a, so port ids follow the position in the description.
    if (ad.wwpn == 0) continue;
    Adapter fc;
    fc.name = "emulfc-" + ad.driver + "-" + std::to_string(ad.instance);
    fc.driver = ad.driver;
    fc.instance = ad.instance;
    if (const devinfo::Node* n = node_of(snap, ad.driver, ad.instance)) fc.node_path = n->path;
    fc.wwnn = ad.wwnn;
    fc.wwpn = ad.wwpn;
    // The first adapter gets 0x010100, the second 0x010200; remote ports use 0x020000 plus the
    // target, so target 3 is 0x020003.
    fc.fc_id = 0x010000 | uint32_t(a + 1) << 8;
    fc.ap_id = ad.ap_id;
    fc.os_device_name = !ad.ap_id.empty() ? "/dev/cfg/" + ad.ap_id : "/devices" + fc.node_path + ":devctl";
    for (size_t instance = 0; instance < addresses.size(); ++instance) {
      const host::DeviceAddress& at = addresses[instance];
      if (at.adapter != a) continue;
      const auto id = ids.find({ad.name(), at.target, at.lun});
      if (id == ids.end() || id->second->wwpn == 0) continue;
      const emul::Identity& dev = *id->second;
      const uint32_t fc_id = 0x020000 | uint32_t(at.target & 0xFFFF);
      bool known = false;
      // Several LUNs behind one port name give one remote port but a mapping each.
      for (const RemotePort& r : fc.discovered) known = known || r.wwpn == dev.wwpn;
      if (!known) fc.discovered.push_back({dev.wwnn, dev.wwpn, fc_id, dev.vendor + " " + dev.product});
      Mapping m;
      // Without a node or a link the mapping is still reported, with an empty device name.
      if (const devinfo::Node* n = node_of(snap, kDriver, int(instance))) {
        for (const char* minor : kMappedMinors) {
          const auto link = links.find("/devices" + n->path + ":" + minor);
          if (link == links.end()) continue;
          m.os_device_name = link->second;
          break;
        }
      }
      m.target = uint32_t(at.target);
      m.lun = uint32_t(at.lun);
      m.fc_id = fc_id;
      m.wwnn = dev.wwnn;
      m.wwpn = dev.wwpn;
      // LUN 1 becomes 0x0001000000000000.
      m.fcp_lun = uint64_t(at.lun) << 48;
      fc.mappings.push_back(m);
    }
    out->adapters.push_back(std::move(fc));
  }
  return true;
}

}  // namespace fabric
