// Arbitrary text into the parser of the hardware description (TOML).  A
// text it refuses gets an error naming the file and a line of the text; a
// description it takes keeps the rules it checks: every path names one of
// its adapters, an address holds one device, a serial number names one
// device, a changer moves media to drives it describes, a cartridge's
// early warning lies before its end and a drive's block sizes are in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include "fuzz/checks.h"
#include "host/hardware.h"

namespace {

const std::string kFile = "fuzz.toml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const long lines = line_count(text);

  host::HardwareDesc desc;
  std::string error;
  if (!host::parse_hardware(text, kFile, &desc, &error)) {
    const long line = error_line(error, kFile);
    require(line >= 0 && line <= lines);
    return 0;
  }
  require(desc.file == kFile && !desc.state_dir.empty());

  std::set<std::string> adapters;
  for (const host::AdapterDesc& a : desc.adapters) require(adapters.insert(a.name()).second);
  std::set<std::tuple<std::string, int, int>> addresses;
  std::set<std::string> serials;
  auto device = [&](const emul::Identity& id, const std::vector<host::PathDesc>& paths) {
    require(!paths.empty());
    for (const host::PathDesc& p : paths) {
      require(adapters.count(p.adapter) == 1);
      require(addresses.insert({p.adapter, p.target, p.lun}).second);
    }
    require(id.serial.empty() || serials.insert(id.serial).second);
  };
  std::set<std::string> drives;
  for (const host::DriveDesc& d : desc.drives) {
    device(d.id, d.paths);
    drives.insert(d.id.serial);
    const emul::TapeOptions& o = d.options;
    require(o.media.early_warning < o.media.capacity);
    require(o.min_block <= o.max_block);
    require(o.block_size == 0 || (o.block_size >= o.min_block && o.block_size <= o.max_block));
  }
  for (const host::ChangerDesc& c : desc.changers) {
    device(c.id, c.paths);
    for (const std::string& s : c.drive_serials) require(drives.count(s) == 1);
  }
  for (const host::GatewayDesc& g : desc.gateways) device(g.id, g.paths);
  return 0;
}
