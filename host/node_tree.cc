#include "host/node_tree.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <toml++/toml.h>

namespace host {

namespace {

// A description error: where and why.
struct DescError {
  int line;
  std::string why;
};

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

const toml::node& require(const toml::table& t, const char* key, const char* what) {
  const toml::node* n = t.get(key);
  if (n == nullptr) throw DescError{line_of(t), std::string(what) + " needs \"" + key + "\""};
  return *n;
}

std::string string_of(const toml::node& n, const char* key) {
  if (!n.is_string()) throw DescError{line_of(n), std::string("\"") + key + "\" must be a string"};
  return *n.value<std::string>();
}

int int_of(const toml::node& n, const char* key, int lo, int hi) {
  const std::optional<int64_t> v = n.value<int64_t>();
  if (!n.is_integer() || *v < lo || *v > hi)
    throw DescError{line_of(n), std::string("\"") + key + "\" must be an integer from " +
                                    std::to_string(lo) + " to " + std::to_string(hi)};
  return int(*v);
}

const toml::array& array_of(const toml::node& n, const char* key) {
  if (!n.is_array()) throw DescError{line_of(n), std::string("\"") + key + "\" must be an array"};
  return *n.as_array();
}

const toml::table& table_of(const toml::node& n, const char* what) {
  if (!n.is_table()) throw DescError{line_of(n), std::string(what) + " must be a table"};
  return *n.as_table();
}

constexpr struct {
  const char* key;
  size_t limit;
  std::string emul::Identity::*field;
} kIdentityTexts[] = {
    {"vendor", 8, &emul::Identity::vendor},
    {"product", 16, &emul::Identity::product},
    {"revision", 4, &emul::Identity::revision},
    {"serial", 32, &emul::Identity::serial},
};

// Identity texts and paths, shared by changers and gateways; false for a
// key that is neither.
bool read_common(const std::string& key, const toml::node& value, emul::Identity& id,
                 std::vector<PathDesc>& paths) {
  for (const auto& t : kIdentityTexts) {
    if (key != t.key) continue;
    std::string s = string_of(value, t.key);
    if (s.size() > t.limit)
      throw DescError{line_of(value), "\"" + key + "\" is at most " + std::to_string(t.limit) +
                                          " characters"};
    id.*t.field = std::move(s);
    return true;
  }
  if (key != "paths") return false;
  for (const toml::node& pn : array_of(value, "paths")) {
    const toml::table& p = table_of(pn, "a path");
    PathDesc d{string_of(require(p, "adapter", "a path"), "adapter"),
               int_of(require(p, "target", "a path"), "target", 0, 65535), 0, line_of(p)};
    for (const auto& [k, v] : p) {
      if (k.str() == "lun")
        d.lun = int_of(v, "lun", 0, 255);
      else if (k.str() != "adapter" && k.str() != "target")
        throw DescError{line_of(v), "unknown key \"" + std::string(k.str()) + "\" in a path"};
    }
    paths.push_back(d);
  }
  return true;
}

void finish_common(const toml::table& t, const char* what, emul::Identity& id,
                   const std::vector<PathDesc>& paths) {
  if (id.product.empty()) throw DescError{line_of(t), std::string(what) + " needs \"product\""};
  if (paths.empty()) throw DescError{line_of(t), std::string(what) + " needs at least one path"};
  if (id.vendor.empty()) id.vendor = "KOV";
  if (id.revision.empty()) id.revision = "0001";
}

ChangerDesc parse_changer(const toml::table& t) {
  ChangerDesc c;
  c.line = line_of(t);
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (read_common(key, v, c.id, c.paths)) continue;
    if (key == "slots") {
      c.slots = int_of(v, "slots", 0, 1000);
    } else if (key == "drives") {
      for (const toml::node& d : array_of(v, "drives")) c.drive_serials.push_back(string_of(d, "drives"));
    } else {
      throw DescError{line_of(v), "unknown key \"" + key + "\" in a changer"};
    }
  }
  finish_common(t, "a changer", c.id, c.paths);
  return c;
}

GatewayDesc parse_gateway(const toml::table& t) {
  GatewayDesc g;
  g.line = line_of(t);
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (read_common(key, v, g.id, g.paths)) continue;
    if (key != "luns") throw DescError{line_of(v), "unknown key \"" + key + "\" in a gateway"};
    for (const toml::node& rn : array_of(v, "luns")) {
      const toml::table& r = table_of(rn, "a LUN route");
      g.luns.push_back({uint16_t(int_of(require(r, "lun", "a LUN route"), "lun", 0, 255)),
                        uint8_t(int_of(require(r, "bus", "a LUN route"), "bus", 0, 255)),
                        uint8_t(int_of(require(r, "target", "a LUN route"), "target", 0, 255)),
                        uint16_t(int_of(require(r, "device_lun", "a LUN route"), "device_lun", 0, 255))});
    }
  }
  finish_common(t, "a gateway", g.id, g.paths);
  return g;
}

// The sections the drive parser reads are the text with the changer and
// gateway sections blanked, line for line, so its line numbers hold.
bool is_section(const std::string& line, const char* name) {
  const size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '[') return false;
  const std::string rest = line.substr(at);
  for (const std::string& head : {std::string("[[") + name + "]]", std::string("[[") + name + ".",
                                   std::string("[") + name + "."})
    if (rest.rfind(head, 0) == 0) return true;
  return false;
}

bool is_header(const std::string& line) {
  const size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '[') return false;
  const size_t name = line.find_first_not_of("[ \t", at);
  return name != std::string::npos && (std::isalpha(static_cast<unsigned char>(line[name])) || line[name] == '"');
}

std::string without_own_sections(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  bool blank = false;
  while (std::getline(in, line)) {
    if (is_header(line)) blank = is_section(line, "changer") || is_section(line, "gateway");
    out += blank ? std::string() : line;
    out += '\n';
  }
  return out;
}

void parse_own_sections(const toml::table& root, LibraryDesc* out) {
  if (const toml::node* n = root.get("changer"))
    for (const toml::node& c : array_of(*n, "changer")) out->changers.push_back(parse_changer(table_of(c, "a changer")));
  if (const toml::node* n = root.get("gateway"))
    for (const toml::node& g : array_of(*n, "gateway")) out->gateways.push_back(parse_gateway(table_of(g, "a gateway")));

  std::set<std::string> adapters;
  for (const AdapterDesc& a : out->hardware.adapters) adapters.insert(a.name());
  std::set<std::tuple<std::string, int, int>> addresses;
  for (const DriveDesc& d : out->hardware.drives)
    for (const PathDesc& p : d.paths) addresses.insert({p.adapter, p.target, p.lun});
  auto claim = [&](const std::vector<PathDesc>& paths) {
    for (const PathDesc& p : paths) {
      if (adapters.count(p.adapter) == 0) throw DescError{p.line, "no adapter " + p.adapter};
      if (!addresses.insert({p.adapter, p.target, p.lun}).second)
        throw DescError{p.line, "two devices at " + p.adapter + " target " + std::to_string(p.target) +
                                    " lun " + std::to_string(p.lun)};
    }
  };
  for (const ChangerDesc& c : out->changers) claim(c.paths);
  for (const GatewayDesc& g : out->gateways) claim(g.paths);
}

emul::Adapter* adapter_named(const emul::Library& lib, const std::string& name) {
  for (const auto& a : lib.adapters())
    if (std::string(a->tran_driver_name()) + std::to_string(a->tran_instance()) == name) return a.get();
  return nullptr;
}

bool connect_all(emul::Library* lib, emul::Device& dev, const std::vector<PathDesc>& paths,
                 const std::string& what, std::string* error) {
  for (const PathDesc& p : paths) {
    emul::Adapter* hba = adapter_named(*lib, p.adapter);
    if (hba == nullptr || lib->connect(dev, *hba, p.target, p.lun) != 0) {
      *error = what + ": path " + p.adapter + " target " + std::to_string(p.target) + " cannot be connected";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_library(const std::string& text, const std::string& file, LibraryDesc* out,
                   std::string* error) {
  LibraryDesc desc;
  if (!parse_hardware(without_own_sections(text), file, &desc.hardware, error)) return false;
  try {
    parse_own_sections(toml::parse(text, file), &desc);
  } catch (const toml::parse_error& e) {
    *error = file + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  } catch (const DescError& e) {
    *error = file + ":" + std::to_string(e.line) + ": " + e.why;
    return false;
  }
  *out = std::move(desc);
  return true;
}

bool load_library(const std::string& path, LibraryDesc* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_library(text.str(), path, out, error);
}

bool build_full_library(const LibraryDesc& desc, const std::string& root, emul::Library* lib,
                        std::string* error) {
  if (!build_library(desc.hardware, root, lib, error)) return false;
  for (const ChangerDesc& c : desc.changers) {
    emul::ChangerConfig config;
    config.storage.count = uint16_t(c.slots);
    for (const std::string& serial : c.drive_serials) {
      auto d = std::find_if(desc.hardware.drives.begin(), desc.hardware.drives.end(),
                            [&](const DriveDesc& dd) { return dd.id.serial == serial; });
      if (d == desc.hardware.drives.end()) {
        *error = "changer " + c.id.product + " (line " + std::to_string(c.line) + "): no drive with serial " + serial;
        return false;
      }
      config.drive_ids.push_back(emul::t10_identifier(d->id));
    }
    emul::Changer* changer = lib->add_changer(c.id, config);
    if (!connect_all(lib, *changer, c.paths, "changer " + c.id.product, error)) return false;
  }
  for (const GatewayDesc& g : desc.gateways) {
    emul::Gateway* gateway = lib->add_gateway(g.id, g.luns);
    if (!connect_all(lib, *gateway, g.paths, "gateway " + g.id.product, error)) return false;
  }
  return true;
}

bool check_conf_props(const DriverConf& conf, const std::string& file, std::string* error) {
  for (const ConfEntry& e : conf.entries) {
    for (const ConfProp& p : e.props) {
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

void NodeTree::build(const LibraryDesc& desc, const emul::Library& lib, const DriverConf& conf,
                     const char* driver) {
  struct Address {
    size_t adapter;
    int target, lun;
    bool operator<(const Address& o) const {
      return std::tie(adapter, target, lun) < std::tie(o.adapter, o.target, o.lun);
    }
  };
  const std::vector<AdapterDesc>& adapters = desc.hardware.adapters;
  std::set<Address> addresses;
  auto add = [&](const std::vector<PathDesc>& paths) {
    for (const PathDesc& p : paths) {
      const size_t a = size_t(std::find_if(adapters.begin(), adapters.end(),
                                           [&](const AdapterDesc& ad) { return ad.name() == p.adapter; }) -
                              adapters.begin());
      addresses.insert({a, p.target, p.lun});
    }
  };
  for (const DriveDesc& d : desc.hardware.drives) add(d.paths);
  for (const ChangerDesc& c : desc.changers) add(c.paths);
  for (const GatewayDesc& g : desc.gateways) add(g.paths);

  dev_info_t* pci = plat::node_create(nullptr, "pci", 0);
  parents_.push_back(pci);
  std::vector<dev_info_t*> hba_nodes;
  for (const AdapterDesc& a : adapters)
    hba_nodes.push_back(plat::node_create(pci, a.driver.c_str(), a.instance, a.driver.c_str()));

  int instance = 0;
  for (const Address& at : addresses) {
    if (at.adapter >= adapters.size()) continue;
    dev_info_t* dip = plat::node_create(hba_nodes[at.adapter], driver, instance++, driver);
    set_props(dip, conf.device_props(at.target, at.lun));
    plat::node_set_prop_int(dip, "target", at.target);
    plat::node_set_prop_int(dip, "lun", at.lun);
    auto sd = std::make_unique<scsi_device>();
    sd->sd_address.a_hba_tran = adapter_named(lib, adapters[at.adapter].name());
    sd->sd_address.a_target = uint16_t(at.target);
    sd->sd_address.a_lun = uint16_t(at.lun);
    sd->sd_dev = dip;
    ddi_set_driver_private(dip, sd.get());
    nodes_.push_back({dip, path_of(dip), std::move(sd)});
  }

  const std::vector<DriverConf::Pseudo> pseudo = conf.pseudo_instances();
  if (pseudo.empty()) return;
  dev_info_t* parent = plat::node_create(nullptr, "pseudo", 0);
  parents_.push_back(parent);
  for (const DriverConf::Pseudo& p : pseudo) {
    dev_info_t* dip = plat::node_create(parent, driver, p.instance, driver);
    nodes_.push_back({dip, path_of(dip), nullptr});
  }
}

}  // namespace host
