// The physical paths behind the tape mappings, and the Fibre Channel
// report of the inventory.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devinfo/devinfo.h"
#include "util/dalvorin.h"
#include "util/hba_inventory.h"
#include "util/scratch.h"

namespace {

// Scratch file that get_tape_info fills in its first pass, reads back in its second and then
// removes.
constexpr const char* kPhysDat = ".phys.dat";
// Longest mapping path kept; path_of_line cuts anything beyond this many characters.
constexpr size_t kPathMax = 135;

// The listing line of a mapping's device name, as a long listing shows it
// ("NAME -> TARGET" for a link); empty when there is no such file.
std::string listing_line(const std::string& name) {
  // The lookup goes through the rooted path, while the line built below carries the name as the
  // adapter reported it.
  const std::string path = devinfo::rooted(name);
  char target[PATH_MAX];
  // readlink writes no terminator, so the string below is built from the returned length.
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  // A negative result means either a file that is not a link or no file at all; the access check
  // below tells the two apart.
  if (n >= 0) return name + " -> " + std::string(target, size_t(n)) + "\n";
  return access(path.c_str(), F_OK) == 0 ? name + "\n" : "";
}

// The mapping path a listing line gives: from the first '/' after its last
// '.', without its newline; empty without them.
std::string path_of_line(const std::string& line) {
  // For "/dev/rmt/0 -> ../../devices/pci@0/tape@1:n" the last '.' ends the second "..", and the
  // '/' after it starts the result "/devices/pci@0/tape@1:n".
  const size_t dot = line.rfind('.');
  const size_t slash = dot == std::string::npos ? std::string::npos : line.find('/', dot);
  if (slash == std::string::npos) return "";
  // The extra 1 drops the line's last character, so the line must still end in its newline.
  std::string path = line.substr(slash, line.size() - slash - 1);
  return path.substr(0, kPathMax);
}

// The texts bring their own newline, so a format that prints one ends in a bare %s.
struct Text {
  uint32_t value;
  const char* text;
};

// text_of searches by value, so entries may stand in any order, but of two entries with one value
// only the first is found.
constexpr Text kPortTypes[] = {
    {HBA_PORTTYPE_UNKNOWN, "Unknown\n"},
    {HBA_PORTTYPE_OTHER, "Other\n"},
    {HBA_PORTTYPE_NOTPRESENT, "Not Present\n"},
    {HBA_PORTTYPE_NPORT, "Fabric\n"},
    {HBA_PORTTYPE_NLPORT, "Public Loop\n"},
    {HBA_PORTTYPE_FPORT, "Fabric Port\n"},
    {PORTTYPE_EPORT, "Fabric expansion port\n"},
    {PORTTYPE_GPORT, "Generic Fabric Port\n"},
    {HBA_PORTTYPE_LPORT, "Private Loop\n"},
    {HBA_PORTTYPE_PTP, "Point to Point\n"},
};
// Spelling used for an expansion port in the discovered list; the adapter's own ports take the one
// in kPortTypes.
constexpr const char* kDiscoveredEPort = "Fabric Expansion Port\n";

constexpr Text kPortStates[] = {
    {HBA_PORTSTATE_UNKNOWN, "Unknown\n"},
    {HBA_PORTSTATE_ONLINE, "Operational\n"},
    {HBA_PORTSTATE_OFFLINE, "User Offline\n"},
    {HBA_PORTSTATE_BYPASSED, "Bypassed\n"},
    {HBA_PORTSTATE_DIAGNOSTICS, "In Diagnostics Mode\n"},
    {HBA_PORTSTATE_LINKDOWN, "Link Down\n"},
    {HBA_PORTSTATE_ERROR, "Port Error\n"},
    {HBA_PORTSTATE_LOOPBACK, "Loopback\n"},
};

constexpr Text kSpeeds[] = {
    {HBA_PORTSPEED_UNKNOWN, "Unknown - transceiver incapable of reporting\n"},
    {HBA_PORTSPEED_1GBIT, "1 GBit/sec\n"},
    {HBA_PORTSPEED_2GBIT, "2 GBit/sec\n"},
    {HBA_PORTSPEED_10GBIT, "10 GBit/sec\n"},
    {HBA_PORTSPEED_NOT_NEGOTIATED, "Speed not established\n"},
    {PORTSPEED_4GBIT, "4 GBit/sec\n"},
    {PORTSPEED_8GBIT, "8 GBit/sec\n"},
    {PORTSPEED_16GBIT, "16 GBit/sec\n"},
};

// N is deduced from the table, so an entry can be added to a table without changing a count.
template <size_t N>
const char* text_of(const Text (&table)[N], uint32_t value) {
  for (const Text& t : table)
    if (t.value == value) return t.text;
  // A value the table lacks still ends the report line, leaving the label with nothing after it.
  return "\n";
}

// uint64_t may be unsigned long, which does not match the %llX of the callers; the return type
// makes the conversion.
unsigned long long wwn(const HBA_WWN& name) { return convertWWName(name); }

// The lines of one port as the adapter's ports and the discovered ports
// share them; `indent` is the tabs of the level.
void print_port_lines(const HBA_PORTATTRIBUTES& p, const char* indent, bool discovered) {
  // The width pads with blanks, not zeros: a name whose top digit is zero prints with a leading
  // blank.
  std::printf("%sWWNN: %16llX\n", indent, wwn(p.NodeWWN));
  std::printf("%sWWPN: %16llX\n", indent, wwn(p.PortWWN));
  // Printed in decimal, whereas print_mappings shows its ID in hex: 0x010200 appears here as
  // 66048.
  std::printf("%sPort FC ID: %d\n", indent, int(p.PortFcId));
  const char* type = discovered && p.PortType == PORTTYPE_EPORT ? kDiscoveredEPort
                                                                : text_of(kPortTypes, p.PortType);
  std::printf("%sPort Type: %s", indent, type);
  std::printf("%sPort State: %s", indent, text_of(kPortStates, p.PortState));
  std::printf("%sPort Symbolic Name: %s\n", indent, field_text(p.PortSymbolicName).c_str());
  std::printf("%sOS Device Name: %s\n", indent, field_text(p.OSDeviceName).c_str());
  std::printf("%sPort Supported Speed: %s", indent, text_of(kSpeeds, p.PortSupportedSpeed));
  std::printf("%sPort Speed: %s", indent, text_of(kSpeeds, p.PortSpeed));
}

// Mappings are kept per adapter, not per port, so the ones leading to `remote` are picked out by
// port name. An adapter with no mappings prints nothing; one whose mappings all lead elsewhere
// prints the "not found" line.
void print_mappings(const AdapterRecord& a, const HBA_PORTATTRIBUTES& remote) {
  if (a.mappings.empty()) return;
  std::printf("\t\t\tMAPPINGS INFORMATION\n");
  bool any = false;
  for (size_t e = 0; e < a.mappings.size(); ++e) {
    const MappingEntry& m = a.mappings[e];
    if (std::memcmp(m.FcpId.PortWWN.wwn, remote.PortWWN.wwn, sizeof remote.PortWWN.wwn) != 0) continue;
    any = true;
    std::printf("\t\t\tSCSI Bus Number/Target/Lun: %d, %d, %d\n", int(m.ScsiId.ScsiBusNumber),
                int(m.ScsiId.ScsiTargetNumber), int(m.ScsiId.ScsiOSLun));
    std::printf("\t\t\tFcpLun:%llX\n", static_cast<unsigned long long>(m.FcpId.FcpLun));
    std::printf("\t\t\t\tOS Device name: %s\n", field_text(m.ScsiId.OSDeviceName).c_str());
    // mapping_paths runs parallel to mappings, so the same index serves both; the path is empty
    // when get_tape_info found none.
    std::printf("\t\t\t\tPhysical Path: %s\n", a.mapping_paths[e].c_str());
    std::printf("\t\t\t\tFcpId: ID:%06x\n", unsigned(m.FcpId.FcId));
  }
  if (!any) std::printf("\t\t\tNO MAPPING INFORMATION FOUND\n");
}

void print_port(const AdapterRecord& a, size_t j) {
  const PortRecord& p = a.ports[j];
  std::printf("\t\tHBA Port Number: %d\n", int(j + 1));
  if (p.hba_instance == -1)
    std::printf("\t\tHBA Instance No: N/A \n");
  else
    std::printf("\t\tHBA Instance No: %d\n", int(p.hba_instance));
  print_port_lines(p.attributes, "\t\t", false);
  std::printf("\t\tNumber of Discovered Ports: %d\n", int(p.discovered_count));
  if (p.discovered_count > 0) std::printf("\t\tDISCOVERED PORTS ATTRIBUTES\n");
  // The bound is discovered_count, not the vector's size: read_discovered sizes the vector by the
  // number the port announces, and only the first discovered_count entries were read successfully.
  for (uint32_t k = 0; k < p.discovered_count; ++k) {
    std::printf("\t\t\tHBA Discovered Port Number %d\n", int(k + 1));
    print_port_lines(p.discovered[k], "\t\t\t", true);
    print_mappings(a, p.discovered[k]);
    std::printf("\t\t\t--------------------------\n");
  }
}

}  // namespace

// Works in two passes over a scratch file. The first writes an H line with the adapter index, an E
// line with the mapping index and then the listing; the second reads these back and stores each
// path at the place the two indexes name. Mappings without a device name are left out and keep an
// empty path.
void get_tape_info() {
  ScratchFile phys(kPhysDat);
  if (!phys.ok()) return;
  for (size_t i = 0; i < all_hba_info.adapters.size(); ++i) {
    AdapterRecord& a = all_hba_info.adapters[i];
    for (size_t j = 0; j < a.mappings.size(); ++j) {
      const std::string name = field_text(a.mappings[j].ScsiId.OSDeviceName);
      a.mapping_paths[j].clear();
      if (name.empty()) continue;
      // Mapping 2 of adapter 0 gives the lines "H 0" and "E 2".
      phys.append("H " + std::to_string(i) + "\nE " + std::to_string(j) + "\n");
      // For a tape name with no file behind it listing_line is empty, so no third line is written
      // and the path stays cleared.
      phys.append(name.find("rmt") != std::string::npos ? listing_line(name) : "NA\n");
    }
  }
  // -1 means that no such header has been read yet; a data line met in that state ends the pass.
  long adapter = -1, entry = -1;
  for (const std::string& line : phys.lines()) {
    // The first character alone tells the line kinds apart. This works because a listing line
    // begins with the device name, which must therefore not start with H, E or N.
    if (line[0] == 'H') {
      // The offset skips the letter and the blank after it.
      adapter = std::strtol(line.c_str() + 2, nullptr, 10);
    } else if (line[0] == 'E') {
      entry = std::strtol(line.c_str() + 2, nullptr, 10);
    } else if (adapter == -1 || entry == -1) {
      break;
    } else if (adapter >= 0 && size_t(adapter) < all_hba_info.adapters.size() && entry >= 0 &&
               size_t(entry) < all_hba_info.adapters[size_t(adapter)].mapping_paths.size()) {
      // The indexes come from text, so they are checked against both vectors before this store. An
      // "NA" line gives an empty path.
      all_hba_info.adapters[size_t(adapter)].mapping_paths[size_t(entry)] =
          line[0] == 'N' ? "" : path_of_line(line);
    }
  }
  ScratchFile::remove(kPhysDat);
}

// Prints the inventory and then drops its ports and mappings through freemem, so the data must be
// collected again before another full report. An adapter that could not be opened still has its
// record and prints with empty attributes.
void print_all_hba_info() {
  std::printf("\n------ All of FC HBAs Information -------\n");
  std::printf("Number of FC HBA Adapters: %d\n", all_hba_info.count);
  for (size_t i = 0; i < all_hba_info.adapters.size(); ++i) {
    const AdapterRecord& a = all_hba_info.adapters[i];
    const HBA_ADAPTERATTRIBUTES& at = a.attributes;
    std::printf("Adapter Index: %d\n", int(i + 1));
    std::printf("Adapter Name: %s\n", a.name.c_str());
    std::printf("HBAAPI LIBRARY ATTRIBUTES:\n");
    std::printf("\tVendor's Name:  %s\n", field_text(a.library.VName).c_str());
    std::printf("\tLibrary  Version:  %s\n", field_text(a.library.VVersion).c_str());
    std::printf("\tLibrary Path:  %s\n", field_text(a.library.LibPath).c_str());
    std::printf("HBA ATTRIBUTES:\n");
    std::printf("\tHBA Manufacturer: %s\n", field_text(at.Manufacturer).c_str());
    std::printf("\tHBA Model: %s\n", field_text(at.Model).c_str());
    std::printf("\tHBA Model Description: %s\n", field_text(at.ModelDescription).c_str());
    std::printf("\tHBA Serial Number: %s\n", field_text(at.SerialNumber).c_str());
    std::printf("\tHBA Hardware Version: %s\n", field_text(at.HardwareVersion).c_str());
    std::printf("\tHBA ROM Version: %s\n", field_text(at.OptionROMVersion).c_str());
    std::printf("\tHBA Firmware Version: %s\n", field_text(at.FirmwareVersion).c_str());
    std::printf("\tHBA Driver Name: %s\n", field_text(at.DriverName).c_str());
    std::printf("\tHBA Driver Version: %s\n", field_text(at.DriverVersion).c_str());
    std::printf("\tHBA Vendor ID: %d\n", int(at.VendorSpecificID));
    std::printf("\tHBA WWNN: %16llX\n", wwn(at.NodeWWN));
    std::printf("\tNumber Of HBA Ports: %d\n", int(a.port_count));
    if (a.port_count > 0) {
      std::printf("\tHBA PORT ATTRIBUTES\n");
      for (size_t j = 0; j < a.ports.size(); ++j) print_port(a, j);
      std::printf("\t\t--------------------------\n");
    }
    std::printf("********************************************\n");
  }
  freemem();
}

// Keeps the adapter records with their names, attributes and counts, and empties only their lists.
// mappings and mapping_paths must be cleared together because they share an index.
void freemem() {
  for (AdapterRecord& a : all_hba_info.adapters) {
    a.ports.clear();
    a.mappings.clear();
    a.mapping_paths.clear();
  }
}

// The result tells only whether the library loaded: with no adapters the report is skipped and the
// result is still true.
bool all_hba_report() {
  if (load_lib() != 0) return false;
  // Must run before get_more_hba_info, which reopens the adapters by the names stored here and
  // extends their port records. Its result is not needed: without adapters the count is 0, and the
  // next call returns -1.
  get_hba_wwname();
  const int rc = get_more_hba_info();
  // The library can go at this point because the steps below read only the copies in all_hba_info.
  free_lib();
  if (rc == 0) {
    get_tape_info();
    print_all_hba_info();
  }
  return true;
}
