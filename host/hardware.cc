/*
 * Reads a TOML description of emulated tape hardware, checks it and builds the emulated library
 * from it. The parse functions turn tables into plain descriptions and throw at the first error,
 * which parse_hardware makes into a message with file and line. Rules that span devices are
 * checked once all tables are parsed, so tables may come in any order. check_hardware then tests
 * the result against the state directory and the driver's device limit. build_library creates
 * adapters first, then drives, because changers need both. Source lines stay in the descriptions
 * so that late errors can name them.
 */
#include "host/hardware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <toml++/toml.h>

#include "emul/adapter.h"
#include "emul/cartridge.h"
#include "emul/changer.h"
#include "emul/drive_models.h"
#include "emul/gateway.h"
#include "platform/ddi/ddi_host.h"

namespace host {

namespace {

// A description error: where and why.
struct DescError {
  // Thrown by the helpers below and caught in parse_hardware, which puts the file name in front.
  int line;
  std::string why;
};

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// The line of `key` in `t`, or the table's own when it is not there.
int key_line(const toml::table& t, const char* key) {
  const toml::node* n = t.get(key);
  return n != nullptr ? line_of(*n) : line_of(t);
}

// The keys a table may have; any other is an error at its own line.
void check_keys(const toml::table& t, std::initializer_list<const char*> allowed, const char* what) {
  // Catches a misspelt optional key, which would otherwise quietly leave its default in force. A
  // new key must therefore be added to the caller's list as well as read.
  for (const auto& [key, value] : t) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || key.str() == a;
    if (!ok)
      throw DescError{static_cast<int>(key.source().begin.line),
                      std::string("unknown key \"") + std::string(key.str()) + "\" in " + what};
  }
}

// An absent optional key gives dflt, but a key of the wrong type is an error even when optional.
// An empty string in the text counts as given, so it satisfies required.
std::string get_string(const toml::table& t, const char* key, bool required, const char* what,
                       const std::string& dflt = {}) {
  const toml::node* n = t.get(key);
  if (n == nullptr) {
    if (required) throw DescError{line_of(t), std::string(what) + " needs \"" + key + "\""};
    return dflt;
  }
  if (!n->is_string()) throw DescError{line_of(*n), std::string("\"") + key + "\" must be a string"};
  return std::string(*n->value<std::string>());
}

// Both lo and hi are allowed values. Only a number from the text is tested against them; dflt
// passes through as it is, so it must fit the type the caller casts to.
int64_t get_int(const toml::table& t, const char* key, bool required, const char* what, int64_t lo,
                int64_t hi, int64_t dflt = 0) {
  const toml::node* n = t.get(key);
  if (n == nullptr) {
    if (required) throw DescError{line_of(t), std::string(what) + " needs \"" + key + "\""};
    return dflt;
  }
  if (!n->is_integer()) throw DescError{line_of(*n), std::string("\"") + key + "\" must be an integer"};
  const int64_t v = *n->value<int64_t>();
  if (v < lo || v > hi)
    throw DescError{line_of(*n), std::string("\"") + key + "\" must be from " + std::to_string(lo) +
                                     " to " + std::to_string(hi)};
  return v;
}

bool get_bool(const toml::table& t, const char* key, bool dflt) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return dflt;
  if (!n->is_boolean()) throw DescError{line_of(*n), std::string("\"") + key + "\" must be true or false"};
  return *n->value<bool>();
}

// A 64-bit world wide name: an integer would not hold the top bit, so it is
// written as a string of 16 hexadecimal digits, with or without "0x".
uint64_t get_wwn(const toml::table& t, const char* key) {
  const std::string s = get_string(t, key, false, "a drive");
  // Absent and empty both give 0, which parse_adapter takes as "no name".
  if (s.empty()) return 0;
  // The digits are tested before stoull sees them, because it would accept a sign or leading
  // blanks, stop quietly at a bad character, or throw an exception that parse_hardware does not
  // catch. A bare "0x" leaves no digits and is refused.
  std::string digits = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? s.substr(2) : s;
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw DescError{line_of(*t.get(key)), std::string("\"") + key + "\" must be up to 16 hexadecimal digits"};
  return std::stoull(digits, nullptr, 16);
}

const toml::array* get_array(const toml::table& t, const char* key) {
  const toml::node* n = t.get(key);
  // Null means the key is absent; an empty array comes back as an array.
  if (n == nullptr) return nullptr;
  if (!n->is_array()) throw DescError{line_of(*n), std::string("\"") + key + "\" must be an array"};
  return n->as_array();
}

const toml::table& as_table(const toml::node& n, const char* what) {
  if (!n.is_table()) throw DescError{line_of(n), std::string(what) + " must be a table"};
  return *n.as_table();
}

// The identity texts every device has, each bounded by its INQUIRY field.
void parse_identity(const toml::table& t, emul::Identity* id, const char* what) {
  // One row for each text, with a null dflt marking a required key. The other defaults must fit
  // their own limits: the length error looks up the key's line, which needs the key to be in the
  // table.
  static constexpr struct {
    const char* key;
    size_t limit;
    std::string emul::Identity::*field;
    const char* dflt;
  } kTexts[] = {
      {"vendor", 8, &emul::Identity::vendor, "KOV"},
      {"product", 16, &emul::Identity::product, nullptr},
      {"revision", 4, &emul::Identity::revision, "0001"},
      {"serial", 32, &emul::Identity::serial, ""},
  };
  for (const auto& k : kTexts) {
    std::string v = get_string(t, k.key, k.dflt == nullptr, what, k.dflt != nullptr ? k.dflt : "");
    if (v.size() > k.limit)
      throw DescError{line_of(*t.get(k.key)),
                      std::string("\"") + k.key + "\" is at most " + std::to_string(k.limit) + " characters"};
    (*id).*k.field = std::move(v);
  }
}

// Checks only the form of each path. Whether its adapter exists and its address is free is settled
// in parse_root, when all devices are known.
std::vector<PathDesc> parse_paths(const toml::table& t, const char* what) {
  const toml::array* paths = get_array(t, "paths");
  if (paths == nullptr || paths->empty())
    throw DescError{line_of(t), std::string(what) + " needs at least one path"};
  std::vector<PathDesc> out;
  for (const toml::node& pn : *paths) {
    const toml::table& p = as_table(pn, "a path");
    check_keys(p, {"adapter", "target", "lun"}, "a path");
    out.push_back({get_string(p, "adapter", true, "a path"),
                   int(get_int(p, "target", true, "a path", 0, 65535)),
                   int(get_int(p, "lun", false, "a path", 0, 255, 0)), line_of(p)});
  }
  return out;
}

// The cartridges a device makes when one is new.
void parse_media(const toml::table& t, const char* what, emul::Cartridge::Params* media) {
  // media comes in holding the defaults, which are turned into MiB and back, so an omitted key
  // keeps its default down to a whole MiB. The largest value, 1 << 24 MiB, is 2^44 bytes and fits
  // easily in 64 bits.
  media->capacity = uint64_t(get_int(t, "capacity_mib", false, what, 1, 1 << 24,
                                     int64_t(media->capacity >> 20)))
                    << 20;
  media->early_warning = uint64_t(get_int(t, "early_warning_mib", false, what, 0, 1 << 24,
                                          int64_t(media->early_warning >> 20)))
                         << 20;
  // Equality is refused: with capacity_mib = 100 the warning may be at most 99. Defaults take part
  // in the test, so a small capacity may need an early_warning_mib of its own.
  if (media->early_warning >= media->capacity)
    throw DescError{line_of(t), "the early warning must lie before the end of the cartridge"};
  media->write_protected = get_bool(t, "write_protected", false);
  if (const std::string storage = get_string(t, "storage", false, what, "files"); storage == "memory")
    media->storage = emul::Cartridge::Storage::Memory;
  else if (storage != "files")
    throw DescError{line_of(*t.get("storage")), "\"storage\" is \"files\" or \"memory\""};
}

std::vector<emul::FaultRule> parse_fault_list(const toml::table& t) {
  std::vector<emul::FaultRule> out;
  if (const toml::array* faults = get_array(t, "faults")) {
    for (const toml::node& fn : *faults) {
      if (!fn.is_string()) throw DescError{line_of(fn), "a fault is a string"};
      std::optional<emul::FaultRule> rule;
      std::string why;
      if (!emul::parse_fault_line(*fn.value<std::string>(), &rule, &why))
        throw DescError{line_of(fn), "fault: " + why};
      // A line can parse without yielding a rule; it then adds nothing.
      if (rule) out.push_back(*rule);
    }
  }
  return out;
}

// Volume tags of the cartridges in storage elements, in element order.
std::vector<std::string> parse_volumes(const toml::table& t, size_t slots, const char* what) {
  std::vector<std::string> out;
  if (const toml::array* list = get_array(t, "cartridges")) {
    for (const toml::node& n : *list) {
      if (!n.is_string()) throw DescError{line_of(n), "\"cartridges\" holds volume tags (strings)"};
      std::string v = *n.value<std::string>();
      // The tag must pass through sanitise unchanged, so that the tag in the description and the
      // name made from it are the same text.
      if (v.empty() || v.size() > 32 || emul::Cartridge::sanitise(v) != v)
        throw DescError{line_of(n), "a volume tag is 1 to 32 letters, digits, - or _"};
      out.push_back(std::move(v));
    }
    // Fewer tags than slots are accepted. With no slots, even one tag is refused.
    if (out.size() > slots)
      throw DescError{line_of(*t.get("cartridges")),
                      std::string(what) + " has " + std::to_string(slots) + " storage elements"};
  }
  return out;
}

AdapterDesc parse_adapter(const toml::table& t) {
  check_keys(t, {"driver", "instance", "caps", "wwnn", "wwpn", "ap_id"}, "an adapter");
  AdapterDesc a;
  a.line = line_of(t);
  a.driver = get_string(t, "driver", true, "an adapter");
  if (a.driver.empty() || a.driver.size() > 15 ||
      a.driver.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    throw DescError{line_of(*t.get("driver")), "adapter driver names are 1 to 15 lower-case letters, digits or _"};
  a.instance = int(get_int(t, "instance", true, "an adapter", 0, 65535));
  if (const toml::node* caps = t.get("caps")) {
    for (const auto& [key, value] : as_table(*caps, "\"caps\"")) {
      const std::string name(key.str());
      // The emulator holds the capability names and their ranges, so a capability added there
      // needs no change here.
      const std::optional<std::pair<int, int>> range = emul::Adapter::cap_range(name);
      if (!range) throw DescError{line_of(value), "unknown capability \"" + name + "\""};
      if (!value.is_integer())
        throw DescError{line_of(value), "capability \"" + name + "\" must be an integer"};
      const int64_t v = *value.value<int64_t>();
      if (v < range->first || v > range->second)
        throw DescError{line_of(value), "capability \"" + name + "\" must be from " +
                                            std::to_string(range->first) + " to " +
                                            std::to_string(range->second)};
      a.caps.emplace_back(name, int(v));
    }
  }
  a.wwnn = get_wwn(t, "wwnn");
  a.wwpn = get_wwn(t, "wwpn");
  // A port name without a node name is accepted, but not the reverse. Since 0 stands for absent, a
  // wwpn of "0" fails here too.
  if (a.wwnn != 0 && a.wwpn == 0)
    throw DescError{key_line(t, "wwnn"), "a Fibre Channel adapter needs \"wwpn\""};
  a.ap_id = get_string(t, "ap_id", false, "an adapter");
  if (!a.ap_id.empty() && a.wwpn == 0)
    throw DescError{key_line(t, "ap_id"), "an attachment point is a Fibre Channel adapter's (\"wwpn\")"};
  // The digit search starts at index 1 to pass over the c: c4 and c1234567 are accepted, c and c4a
  // are not.
  if (!a.ap_id.empty() && (a.ap_id.size() < 2 || a.ap_id.size() > 8 || a.ap_id[0] != 'c' ||
                           a.ap_id.find_first_not_of("0123456789", 1) != std::string::npos))
    throw DescError{key_line(t, "ap_id"), "\"ap_id\" is c followed by up to 7 digits"};
  return a;
}

// The order of steps matters. The identity gives the product by which the model is found, the
// model fills the options, and many of the later reads use those options as their defaults.
DriveDesc parse_drive(const toml::table& t) {
  check_keys(t,
             {"vendor", "product", "revision", "serial", "wwnn", "wwpn", "protocol", "changer",
              "wide_bus", "serial_in_inquiry", "form", "cartridge", "capacity_mib",
              "early_warning_mib", "write_protected", "storage", "block_size", "max_block", "min_block",
              "density", "descriptor_sense", "power_on_attention", "power_on", "encryption", "key_manager",
              "rao", "runtime_attributes", "partitions", "protection", "paths", "faults", "slots",
              "cartridges"},
             "a drive");
  DriveDesc d;
  d.line = line_of(t);
  // These lines are kept for the checks across devices in parse_root, which work on the
  // descriptions and not on the tables.
  d.serial_line = key_line(t, "serial");
  d.cartridge_line = key_line(t, "cartridge");
  emul::Identity& id = d.id;
  parse_identity(t, &id, "a drive");
  id.wwnn = get_wwn(t, "wwnn");
  id.wwpn = get_wwn(t, "wwpn");
  id.protocol = uint8_t(get_int(t, "protocol", false, "a drive", 0, 15, 0));
  id.changer = get_bool(t, "changer", false);
  id.wide_bus = get_bool(t, "wide_bus", false);
  id.serial_in_inquiry = get_bool(t, "serial_in_inquiry", false);
  id.form = get_string(t, "form", false, "a drive");
  if (!id.form.empty() && id.form.size() != 2)
    throw DescError{line_of(*t.get("form")), "\"form\" must be two characters"};

  // A model the emulator knows starts from its densities; the keys below
  // override them.
  emul::TapeOptions& o = d.options;
  // An unknown product is no error and leaves the options at their initial values. This must come
  // before the reads below, or the model would overwrite what the text says.
  if (const emul::DriveModel* m = emul::find_drive_model(id.product)) o = emul::model_options(*m, o);
  parse_media(t, "a drive", &o.media);
  o.block_size = uint32_t(get_int(t, "block_size", false, "a drive", 0, 0xFFFFFF, 0));
  o.max_block = uint32_t(get_int(t, "max_block", false, "a drive", 1, 0xFFFFFF, o.max_block));
  o.min_block = uint16_t(get_int(t, "min_block", false, "a drive", 1, 0xFFFF, o.min_block));
  o.density = uint8_t(get_int(t, "density", false, "a drive", 0, 255, o.density));
  // Tested after both reads because either bound may be a default: a max_block given alone can
  // fall below the model's min_block. The error then names the drive's own line, as min_block is
  // not in the table.
  if (o.min_block > o.max_block)
    throw DescError{key_line(t, "min_block"), "\"min_block\" is above \"max_block\""};
  // Zero passes whatever the bounds are. Otherwise both ends are included: with min_block 4 and
  // max_block 65536, a block_size of 65536 passes and 2 does not.
  if (o.block_size != 0 && (o.block_size < o.min_block || o.block_size > o.max_block))
    throw DescError{key_line(t, "block_size"),
                    "\"block_size\" lies outside \"min_block\" to \"max_block\""};
  o.descriptor_sense = get_bool(t, "descriptor_sense", false);
  o.power_on_attention = get_bool(t, "power_on_attention", true);
  if (const std::string power_on = get_string(t, "power_on", false, "a drive", "rewind"); power_on == "unload")
    o.power_on = emul::PowerOn::Unloaded;
  else if (power_on != "rewind")
    throw DescError{line_of(*t.get("power_on")), "\"power_on\" is \"rewind\" or \"unload\""};
  o.encryption = get_bool(t, "encryption", false);
  // Who manages the keys of an encrypting drive: the application, or the
  // host's key manager, which the drive asks for its keys on page 0x25.
  const std::string keys = get_string(t, "key_manager", false, "a drive");
  if (!keys.empty() && keys != "application" && keys != "host")
    throw DescError{key_line(t, "key_manager"), "\"key_manager\" is \"application\" or \"host\""};
  // Relies on encryption having been read above. An empty key_manager counts as absent.
  if (!keys.empty() && !o.encryption)
    throw DescError{key_line(t, "key_manager"), "\"key_manager\" belongs to a drive with encryption"};
  // "application" changes neither field, so it has the same effect as leaving the key out.
  if (keys == "host") {
    o.key_manager_type = 0x10;
    o.key_path = 0x04;
  }
  o.rao = get_bool(t, "rao", false);
  o.runtime_attributes = get_bool(t, "runtime_attributes", false);
  o.partitions = uint8_t(get_int(t, "partitions", false, "a drive", 0, 3, 0));
  o.protection = get_bool(t, "protection", true);
  d.cartridge = get_string(t, "cartridge", false, "a drive");
  // The cartridge is a directory named after it under the state directory.
  if (d.cartridge.size() > NAME_MAX)
    throw DescError{key_line(t, "cartridge"),
                    "a cartridge name is at most " + std::to_string(NAME_MAX) + " characters"};

  // Looks for the keys themselves, not their values, so even slots = 0 is refused without the
  // changer function.
  if ((t.get("slots") != nullptr || t.get("cartridges") != nullptr) && !id.changer)
    throw DescError{d.line, "\"slots\" and \"cartridges\" belong to a drive with the changer function"};
  d.loader_slots = int(get_int(t, "slots", false, "a drive", 0, 255, d.loader_slots));
  // Bounded by loader_slots, which must be read first.
  d.loader_cartridges = parse_volumes(t, size_t(d.loader_slots), "the drive's loader");
  d.cartridges_line = key_line(t, "cartridges");

  d.paths = parse_paths(t, "a drive");
  d.faults = parse_fault_list(t);
  return d;
}

ChangerDesc parse_changer(const toml::table& t) {
  check_keys(t,
             {"vendor", "product", "revision", "serial", "slots", "ports", "transports", "first_slot",
              "first_port", "first_transport", "first_drive", "cartridges", "capacity_mib",
              "early_warning_mib", "write_protected", "storage", "barcode", "drives", "paths",
              "faults"},
             "a changer");
  ChangerDesc c;
  c.line = line_of(t);
  c.serial_line = key_line(t, "serial");
  c.id.device_type = 0x08;
  parse_identity(t, &c.id, "a changer");
  // Worked out from the product, so it has to follow parse_identity.
  c.id.serial_trailer = emul::library_serial_trailer(c.id.product);
  emul::ChangerConfig& e = c.elements;
  // Reads the count and first address of one kind of element. What the configuration already holds
  // serves as the default for each, so either key may be given alone.
  auto range = [&](const char* count_key, const char* first_key, int64_t max, emul::ElementRange* r) {
    r->count = uint16_t(get_int(t, count_key, false, "a changer", 0, max, r->count));
    r->first = uint16_t(get_int(t, first_key, false, "a changer", 0, 0xFFFF, r->first));
    // Addresses are 16 bits wide, so the last one, first + count - 1, may be at most 0xFFFF. With
    // first at 0xFFF0, 16 elements just fit and 17 do not.
    if (int64_t(r->first) + r->count > 0x10000)
      throw DescError{key_line(t, first_key), std::string("the elements of \"") + count_key +
                                                  "\" run past address 0xffff"};
  };
  range("slots", "first_slot", 0xFFFF, &e.storage);
  range("ports", "first_port", 255, &e.import_export);
  range("transports", "first_transport", 255, &e.transport);
  e.first_drive = uint16_t(get_int(t, "first_drive", false, "a changer", 0, 0xFFFF, e.first_drive));
  e.barcode = get_bool(t, "barcode", e.barcode);
  // The number of storage elements bounds this list, so the ranges are read before it.
  e.cartridges = parse_volumes(t, e.storage.count, "the changer");
  c.cartridges_line = key_line(t, "cartridges");
  parse_media(t, "a changer", &e.media);
  if (const toml::array* drives = get_array(t, "drives")) {
    for (const toml::node& n : *drives) {
      if (!n.is_string()) throw DescError{line_of(n), "\"drives\" holds serial numbers (strings)"};
      // drive_serials and drive_lines grow together, so one index serves both when parse_root
      // reports a serial that no drive has.
      c.drive_serials.push_back(*n.value<std::string>());
      c.drive_lines.push_back(line_of(n));
    }
  }
  c.paths = parse_paths(t, "a changer");
  c.faults = parse_fault_list(t);
  return c;
}

GatewayDesc parse_gateway(const toml::table& t) {
  check_keys(t, {"vendor", "product", "revision", "serial", "luns", "paths", "faults"},
             "a gateway");
  GatewayDesc g;
  g.line = line_of(t);
  g.serial_line = key_line(t, "serial");
  g.id.device_type = 0x0C;
  parse_identity(t, &g.id, "a gateway");
  // A gateway may have no routes, but a route that is given must name all four numbers.
  if (const toml::array* luns = get_array(t, "luns")) {
    for (const toml::node& rn : *luns) {
      const toml::table& r = as_table(rn, "a LUN route");
      check_keys(r, {"lun", "bus", "target", "device_lun"}, "a LUN route");
      g.luns.push_back({uint16_t(get_int(r, "lun", true, "a LUN route", 0, 255)),
                        uint8_t(get_int(r, "bus", true, "a LUN route", 0, 255)),
                        uint8_t(get_int(r, "target", true, "a LUN route", 0, 255)),
                        uint16_t(get_int(r, "device_lun", true, "a LUN route", 0, 255))});
    }
  }
  g.paths = parse_paths(t, "a gateway");
  g.faults = parse_fault_list(t);
  return g;
}

// A throw can leave out half filled, so parse_hardware passes in a local description and drops it
// on failure.
void parse_root(const toml::table& root, HardwareDesc* out) {
  check_keys(root, {"state_dir", "adapter", "drive", "changer", "gateway"}, "the description");
  out->state_dir = get_string(root, "state_dir", false, "the description", out->state_dir);
  if (root.get("state_dir") != nullptr) {
    out->state_dir_line = key_line(root, "state_dir");
    if (out->state_dir.empty()) throw DescError{out->state_dir_line, "\"state_dir\" is empty"};
  }
  std::set<std::string> names;
  if (const toml::array* adapters = get_array(root, "adapter")) {
    for (const toml::node& n : *adapters) {
      out->adapters.push_back(parse_adapter(as_table(n, "an adapter")));
      // Duplicates are told by name(), the same text by which a path picks its adapter.
      if (!names.insert(out->adapters.back().name()).second)
        throw DescError{out->adapters.back().line, "adapter " + out->adapters.back().name() + " given twice"};
    }
  }
  // A kind of device that is absent from the text leaves its list empty and is no error.
  auto each = [&](const char* key, auto parse) {
    if (const toml::array* list = get_array(root, key))
      for (const toml::node& n : *list) parse(as_table(n, key));
  };
  each("drive", [&](const toml::table& t) { out->drives.push_back(parse_drive(t)); });
  each("changer", [&](const toml::table& t) { out->changers.push_back(parse_changer(t)); });
  each("gateway", [&](const toml::table& t) { out->gateways.push_back(parse_gateway(t)); });

  // Every path names an adapter; an address holds one device.
  std::set<std::tuple<std::string, int, int>> addresses;
  // One address set serves drives, changers and gateways, so devices of different kinds cannot
  // share an address. One device may have several paths, but repeating an address among them is
  // refused as well.
  auto claim = [&](const std::vector<PathDesc>& paths) {
    for (const PathDesc& p : paths) {
      if (names.count(p.adapter) == 0) throw DescError{p.line, "no adapter " + p.adapter};
      if (!addresses.insert({p.adapter, p.target, p.lun}).second)
        throw DescError{p.line, "two devices at " + p.adapter + " target " + std::to_string(p.target) +
                                    " lun " + std::to_string(p.lun)};
    }
  };
  for (const DriveDesc& d : out->drives) claim(d.paths);
  for (const ChangerDesc& c : out->changers) claim(c.paths);
  for (const GatewayDesc& g : out->gateways) claim(g.paths);

  // A serial number names one device: two would be taken for one unit.
  std::map<std::string, int> serials;
  auto serial = [&](const emul::Identity& id, int line) {
    if (id.serial.empty()) return;
    if (const auto [it, fresh] = serials.emplace(id.serial, line); !fresh)
      throw DescError{line, "serial " + id.serial + " is the device's at line " + std::to_string(it->second)};
  };
  for (const DriveDesc& d : out->drives) serial(d.id, d.serial_line);
  for (const ChangerDesc& c : out->changers) serial(c.id, c.serial_line);
  for (const GatewayDesc& g : out->gateways) serial(g.id, g.serial_line);

  // A changer moves media to drives of the description.
  for (const ChangerDesc& c : out->changers)
    for (size_t i = 0; i < c.drive_serials.size(); ++i)
      if (std::none_of(out->drives.begin(), out->drives.end(),
                       [&](const DriveDesc& d) { return d.id.serial == c.drive_serials[i]; }))
        throw DescError{c.drive_lines[i], "no drive has serial " + c.drive_serials[i]};

  // A volume is one cartridge, in one place of the library: a drive (when
  // it is kept in files), a slot of a loader or of a changer.
  std::map<std::string, int> volumes;
  // Names are compared after sanitise, so two spellings that it maps to one text count as the same
  // volume. Volume tags already have that form, but parse_drive bounds a drive's cartridge name
  // only in length.
  auto place = [&](const std::string& v, int line) {
    if (v.empty()) return;
    if (const auto [it, fresh] = volumes.emplace(emul::Cartridge::sanitise(v), line); !fresh)
      throw DescError{line, "cartridge " + v + " is also at line " + std::to_string(it->second)};
  };
  for (const DriveDesc& d : out->drives) {
    // Drives that keep their cartridge in memory are left out, so they may repeat a name.
    if (d.options.media.storage == emul::Cartridge::Storage::Files) place(d.cartridge, d.cartridge_line);
    for (const std::string& v : d.loader_cartridges) place(v, d.cartridges_line);
  }
  for (const ChangerDesc& c : out->changers)
    for (const std::string& v : c.elements.cartridges) place(v, c.cartridges_line);
}

}  // namespace

// Fills a local description and moves it out at the end, so out is untouched on failure. Syntax
// errors from toml++ and errors from the checks come out in the same FILE:LINE form.
bool parse_hardware(const std::string& text, const std::string& file, HardwareDesc* out,
                    std::string* error) {
  HardwareDesc desc;
  try {
    const toml::table root = toml::parse(text, file);
    parse_root(root, &desc);
  } catch (const toml::parse_error& e) {
    *error = file + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  } catch (const DescError& e) {
    *error = file + ":" + std::to_string(e.line) + ": " + e.why;
    return false;
  }
  // check_hardware starts its messages with this name.
  desc.file = file;
  *out = std::move(desc);
  return true;
}

// The path doubles as the file name in error messages. A failed read skips parsing.
bool load_hardware(const std::string& path, HardwareDesc* out, std::string* error) {
  std::string text;
  return plat::read_file(path, &text, error) && parse_hardware(text, path, out, error);
}

// An address holds the adapter's index in desc.adapters instead of its name, so it is only
// meaningful together with this description. The set sorts the addresses and drops repeats, so
// their order does not follow the text. A path naming an unknown adapter adds nothing.
std::vector<DeviceAddress> device_addresses(const HardwareDesc& desc) {
  std::set<DeviceAddress> addresses;
  auto add = [&](const std::vector<PathDesc>& paths) {
    for (const PathDesc& p : paths) {
      for (size_t a = 0; a < desc.adapters.size(); ++a)
        if (desc.adapters[a].name() == p.adapter) addresses.insert({a, p.target, p.lun});
    }
  };
  for (const DriveDesc& d : desc.drives) add(d.paths);
  for (const ChangerDesc& c : desc.changers) add(c.paths);
  for (const GatewayDesc& g : desc.gateways) add(g.paths);
  return {addresses.begin(), addresses.end()};
}

// root matters only when state_dir is relative: under /var/emul, "state" gives /var/emul/state and
// "../state" gives /var/state. The dots are resolved in the text alone, without following links,
// so the directory need not exist.
std::string state_path(const HardwareDesc& desc, const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path state(desc.state_dir);
  return (state.is_absolute() ? state : fs::path(root) / state).lexically_normal().string();
}

// Only looks at the file system and creates nothing, so it can run ahead of build_library.
bool check_hardware(const HardwareDesc& desc, const std::string& root, size_t max_devices,
                    std::string* error) {
  const auto fail = [&](int line, const std::string& why) {
    *error = desc.file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + why;
    return false;
  };
  // The state directory, or the nearest directory above it that exists,
  // in which the rest can be made.
  const std::string state = state_path(desc, root);
  std::string dir = state;
  struct stat st{};
  // Climbs one directory at a time while the path is missing. For /srv/lab/state with only /srv
  // present, it tries the full path, then /srv/lab, and stops at /srv. Another errno ends the
  // climb as an error, such as ENOTDIR when a plain file stands in the middle of the path.
  while (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(desc.state_dir_line, "state directory " + state + ": " + std::strerror(errno));
    const size_t slash = dir.find_last_of('/');
    // A slash at index 0 means the parent is the root directory, for which substr would give an
    // empty string. Without a slash the parent is the current directory.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  }
  // Reached when the state path itself names something other than a directory.
  if (!S_ISDIR(st.st_mode))
    return fail(desc.state_dir_line, "state directory " + state + ": " + dir + " is not a directory");
  // Making an entry in a directory takes both write and search permission on it.
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return fail(desc.state_dir_line, "state directory " + state + " cannot be made in " + dir + ": " +
                                         std::strerror(errno));
  // Every path is a device address the driver attaches a unit to.
  std::vector<int> lines;
  for (const DriveDesc& d : desc.drives)
    for (const PathDesc& p : d.paths) lines.push_back(p.line);
  for (const ChangerDesc& c : desc.changers)
    for (const PathDesc& p : c.paths) lines.push_back(p.line);
  for (const GatewayDesc& g : desc.gateways)
    for (const PathDesc& p : g.paths) lines.push_back(p.line);
  if (lines.size() > max_devices) {
    // The lines were gathered by kind of device, so they are sorted back into text order. Index
    // max_devices is then the first path over the limit: with a limit of 8 and 10 paths, the error
    // names the ninth.
    std::sort(lines.begin(), lines.end());
    return fail(lines[max_devices], std::to_string(lines.size()) + " device addresses; the driver attaches at most " +
                                        std::to_string(max_devices));
  }
  return true;
}

// Stops at the first failure and takes nothing back, so after a false return lib holds whatever
// was added up to then.
bool build_library(const HardwareDesc& desc, const std::string& root, emul::Library* lib,
                   std::string* error, const std::function<bool()>& stop) {
  namespace fs = std::filesystem;
  const fs::path state = state_path(desc, root);
  std::error_code ec;
  // Makes missing parents too and accepts a directory that is already there. The error_code form
  // reports a failure without throwing.
  fs::create_directories(state, ec);
  if (ec) {
    *error = state.string() + ": " + ec.message();
    return false;
  }
  const auto stopped = [&] {
    // An empty stop function means the build is never interrupted. It is asked before each drive,
    // so a request takes effect between drives and not in the middle of one.
    if (!stop || !stop()) return false;
    *error = "stopped";
    return true;
  };
  // Runs parallel to desc.adapters, so connect_all can use the index of a matching name. It holds
  // the addresses of what add_adapter returned, so adapters must not move while more are added.
  std::vector<emul::Adapter*> adapters;
  for (const AdapterDesc& a : desc.adapters) {
    emul::Adapter& hba = lib->add_adapter(a.driver, a.instance);
    for (const auto& [name, value] : a.caps) hba.configure_cap(name, value, true);
    adapters.push_back(&hba);
  }
  // Attaches one device at each of its paths and gives up at the first that fails. The null test
  // matters for a description that did not come from parse_hardware, which refuses unknown
  // adapters.
  auto connect_all = [&](emul::Device& dev, const std::vector<PathDesc>& paths, const std::string& what) {
    for (const PathDesc& p : paths) {
      emul::Adapter* hba = nullptr;
      for (size_t i = 0; i < desc.adapters.size(); ++i)
        if (desc.adapters[i].name() == p.adapter) hba = adapters[i];
      if (hba == nullptr || lib->connect(dev, *hba, p.target, p.lun) != 0) {
        *error = what + ": path " + p.adapter + " target " + std::to_string(p.target) +
                 " cannot be connected";
        return false;
      }
    }
    return true;
  };
  // The loader and changer steps below use an index into desc.drives to find the emulated drive
  // here, so there must be one element for each description.
  std::vector<emul::TapeDrive*> drives;  // by the description's order
  for (const DriveDesc& d : desc.drives) {
    if (stopped()) return false;
    std::string why;
    emul::TapeDrive* drive = lib->add_tape_drive(d.id, state.string(), d.cartridge, d.options, &why);
    drives.push_back(drive);
    if (drive == nullptr) {
      *error = "drive " + d.id.product + " (line " + std::to_string(d.line) + "): " + why;
      return false;
    }
    // The fault rules go in before the device is connected, so they are in place when an adapter
    // can first reach it.
    for (const emul::FaultRule& f : d.faults) drive->faults().add(f);
    if (!connect_all(*drive, d.paths, "drive " + d.id.product)) return false;
  }
  // Where a changer keeps its element state: beside the cartridges.
  auto state_file = [&](const char* kind, const emul::Identity& id) {
    // The kind keeps a loader and a changer apart even when the rest is equal: serial AB12 gives
    // loader-AB12.elements for one and changer-AB12.elements for the other. The product stands in
    // for a missing serial.
    return (state / (std::string(kind) + "-" +
                     emul::Cartridge::sanitise(id.serial.empty() ? id.product : id.serial) + ".elements"))
        .string();
  };
  for (size_t i = 0; i < desc.drives.size(); ++i) {
    const DriveDesc& d = desc.drives[i];
    if (!d.id.changer) continue;
    emul::ChangerConfig loader;
    loader.storage.count = uint16_t(d.loader_slots);
    loader.cartridges = d.loader_cartridges;
    // A loader is given one drive, the one it is added to, by identifier alone. A changer's
    // entries below also carry a pointer to the drive.
    loader.drives = {{emul::t10_identifier(d.id)}};
    loader.state_dir = state.string();
    loader.state_file = state_file("loader", d.id);
    // The drive's table has one set of media keys, so cartridges of its loader follow the same
    // settings as its own.
    loader.media = d.options.media;
    std::string why;
    if (!drives[i]->add_loader(loader, &why)) {
      *error = "drive " + d.id.product + " (line " + std::to_string(d.line) + "): " + why;
      return false;
    }
  }
  for (const ChangerDesc& c : desc.changers) {
    // Works on a copy, because desc is const and the state paths and drives are only known here.
    emul::ChangerConfig config = c.elements;
    config.state_dir = state.string();
    config.state_file = state_file("changer", c.id);
    for (const std::string& serial : c.drive_serials) {
      auto d = std::find_if(desc.drives.begin(), desc.drives.end(),
                            [&](const DriveDesc& dd) { return dd.id.serial == serial; });
      if (d == desc.drives.end()) {  // parse_hardware refuses such a changer
        *error = "changer " + c.id.product + ": no drive with serial " + serial;
        return false;
      }
      // The iterator's distance from the start is the drive's index, which picks the emulated
      // drive built from the same description.
      config.drives.push_back({emul::t10_identifier(d->id), drives[size_t(d - desc.drives.begin())]});
    }
    std::string why;
    emul::Changer* changer = lib->add_changer(c.id, config, &why);
    if (changer == nullptr) {
      *error = "changer " + c.id.product + " (line " + std::to_string(c.line) + "): " + why;
      return false;
    }
    for (const emul::FaultRule& f : c.faults) changer->faults().add(f);
    // Changers are connected by the same rule as drives: a single path that fails ends the whole
    // build.
    if (!connect_all(*changer, c.paths, "changer " + c.id.product)) return false;
  }
  for (const GatewayDesc& g : desc.gateways) {
    // A gateway gets its identity and routes only; unlike drives and changers, it is given no
    // state directory.
    emul::Gateway* gateway = lib->add_gateway(g.id, g.luns);
    for (const emul::FaultRule& f : g.faults) gateway->faults().add(f);
    if (!connect_all(*gateway, g.paths, "gateway " + g.id.product)) return false;
  }
  return true;
}

}  // namespace host
