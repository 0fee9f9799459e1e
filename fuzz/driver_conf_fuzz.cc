// Arbitrary text into the parser of the driver configuration file
// (Mirvane.conf).  A text it refuses gets an error naming the file and a
// line of the text; one it takes holds only named properties with at least
// one value each, entries at lines of the text, and the properties of a
// device node once per name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/checks.h"
#include "host/driver_conf.h"

namespace {

const std::string kFile = "fuzz.conf";

void unique_names(const std::vector<host::ConfProp>& props) {
  std::set<std::string> names;
  for (const host::ConfProp& p : props) require(names.insert(p.name).second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const long lines = line_count(text);

  host::DriverConf conf;
  std::string error;
  if (!host::parse_driver_conf(text, kFile, &conf, &error)) {
    const long line = error_line(error, kFile);
    require(line >= 1 && line <= lines);
    return 0;
  }
  require(error.empty());
  for (const host::ConfEntry& e : conf.entries) {
    require(e.line >= 1 && e.line <= lines && !e.props.empty());
    for (const host::ConfProp& p : e.props) {
      require(!p.name.empty());
      require(p.kind == host::ConfProp::Kind::Ints ? !p.ints.empty() && p.strs.empty()
                                                   : !p.strs.empty() && p.ints.empty());
    }
  }
  unique_names(conf.global_props());
  for (const host::ConfEntry& e : conf.entries) {
    const auto target = e.int_value("target");
    const auto lun = e.int_value("lun");
    if (target && lun) unique_names(conf.device_props(*target, *lun));
  }
  for (const host::DriverConf::Pseudo& p : conf.pseudo_instances())
    require(p.entry != nullptr && p.entry->int_value("instance") == p.instance);
  return 0;
}
