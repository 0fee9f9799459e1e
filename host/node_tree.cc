/*
 * Builds the tree of device nodes that the host offers to the driver one by one. Below a bus node
 * comes a node for each adapter, and below those a driver node for each device address; pseudo
 * instances from the configuration get a parent of their own. The configuration check has to pass
 * before the build, which takes the first string of a string property without looking.
 */
#include "host/node_tree.h"


#include "platform/ddi/ddi_host.h"

namespace host {

namespace {

// Matches on driver name plus instance, the form AdapterDesc::name() gives: "isp" and 0 make
// "isp0". Null when the library holds no such adapter.
emul::Adapter* adapter_named(const emul::Library& lib, const std::string& name) {
  for (const auto& a : lib.adapters())
    if (std::string(a->tran_driver_name()) + std::to_string(a->tran_instance()) == name) return a.get();
  return nullptr;
}

}  // namespace

bool check_conf_props(const DriverConf& conf, const std::string& file, std::string* error) {
  for (const ConfEntry& e : conf.entries) {
    for (const ConfProp& p : e.props) {
      // An empty list is refused too, since set_props calls front() on it.
      if (p.kind == ConfProp::Kind::Strings && p.strs.size() != 1) {
        *error = file + ":" + std::to_string(e.line) + ": property \"" + p.name +
                 "\" holds a list of strings; a node property holds one string";
        return false;
      }
    }
  }
  return true;
}

NodeTree::~NodeTree() {
  // Only the top nodes are listed here. The body runs before nodes_ is destroyed, so the
  // scsi_device objects the nodes point to still exist.
  for (auto it = parents_.rbegin(); it != parents_.rend(); ++it) plat::node_destroy(*it);
}

namespace {

void set_props(dev_info_t* dip, const std::vector<ConfProp>& props) {
  for (const ConfProp& p : props) {
    if (p.kind == ConfProp::Kind::Strings)
      plat::node_set_prop_string(dip, p.name.c_str(), p.strs.front());
    else if (p.ints.size() == 1)
      plat::node_set_prop_int(dip, p.name.c_str(), p.ints.front());
    else
      plat::node_set_prop_ints(dip, p.name.c_str(), p.ints);
  }
}

std::string path_of(dev_info_t* dip) {
  char path[MAXPATHLEN];
  return ddi_pathname(dip, path);
}

}  // namespace

void NodeTree::build(const HardwareDesc& desc, const emul::Library& lib, const DriverConf& conf,
                     const char* driver) {
  const std::vector<AdapterDesc>& adapters = desc.adapters;
  // The bus and each adapter's node are attached by their own drivers, as
  // on a running system, an adapter with its control minor node: the
  // programs that list devices find them in the snapshot.
  dev_info_t* pci = plat::node_create(nullptr, "pci", 0);
  plat::node_set_attached(pci, true);
  parents_.push_back(pci);
  std::vector<dev_info_t*> hba_nodes;
  for (const AdapterDesc& a : adapters) {
    dev_info_t* hba = plat::node_create(pci, a.driver.c_str(), a.instance, a.driver.c_str());
    ddi_create_minor_node(hba, "devctl", S_IFCHR_K, 0, plat::DDI_NT_NEXUS_CTL, 0);
    plat::node_set_attached(hba, true);
    // Kept in the order of desc.adapters, so DeviceAddress::adapter indexes both.
    hba_nodes.push_back(hba);
  }

  const std::vector<DeviceAddress> addresses = device_addresses(desc);
  // The position in the sorted addresses becomes the instance number.
  for (size_t instance = 0; instance < addresses.size(); ++instance) {
    const DeviceAddress& at = addresses[instance];
    dev_info_t* dip = plat::node_create(hba_nodes[at.adapter], driver, int(instance), driver);
    set_props(dip, conf.device_props(at.target, at.lun));
    // Written after the configured properties, from the address itself.
    plat::node_set_prop_int(dip, "target", at.target);
    plat::node_set_prop_int(dip, "lun", at.lun);
    auto sd = std::make_unique<scsi_device>();
    sd->sd_address.a_hba_tran = adapter_named(lib, adapters[at.adapter].name());
    sd->sd_address.a_target = uint16_t(at.target);
    sd->sd_address.a_lun = uint16_t(at.lun);
    sd->sd_dev = dip;
    ddi_set_driver_private(dip, sd.get());
    // nodes_ owns the scsi_device; the node keeps a raw pointer, which the move leaves valid.
    nodes_.push_back({dip, path_of(dip), std::move(sd)});
  }

  const std::vector<DriverConf::Pseudo> pseudo = conf.pseudo_instances();
  if (pseudo.empty()) return;
  dev_info_t* parent = plat::node_create(nullptr, "pseudo", 0);
  plat::node_set_attached(parent, true);
  parents_.push_back(parent);
  for (const DriverConf::Pseudo& p : pseudo) {
    dev_info_t* dip = plat::node_create(parent, driver, p.instance, driver);
    // A pseudo node has no SCSI address, hence the null; its instance number comes from the
    // configuration.
    nodes_.push_back({dip, path_of(dip), nullptr});
  }
}

}  // namespace host
