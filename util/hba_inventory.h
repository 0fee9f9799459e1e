// The Fibre Channel side of dalvorin: the inventory of the host's FC
// adapters read through the HBA API library (which loads the vendor
// libraries /etc/hba.conf names), the HBA instance of every adapter port
// in the device tree, the physical paths behind the tape mappings, and the
// Fibre Channel report.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include <hbaapi.h>

// Port types and speeds the library's header does not name.
inline constexpr HBA_PORTTYPE PORTTYPE_EPORT = 9;   // fabric expansion port
inline constexpr HBA_PORTTYPE PORTTYPE_GPORT = 10;  // generic fabric port
inline constexpr HBA_PORTSPEED PORTSPEED_4GBIT = 8;
inline constexpr HBA_PORTSPEED PORTSPEED_8GBIT = 16;
inline constexpr HBA_PORTSPEED PORTSPEED_16GBIT = 32;

struct PortRecord {
  int32_t hba_instance = -1;  // instance of the adapter's driver node serving the port
  uint32_t discovered_count = 0;
  HBA_PORTATTRIBUTES attributes{};
  std::vector<HBA_PORTATTRIBUTES> discovered;  // room for the port's discovered ports
};

// One mapping entry, as the adapter-wide query gives it.
using MappingEntry = HBA_FCPSCSIENTRY;

struct AdapterRecord {
  uint32_t port_count = 0;
  std::string name;
  HBA_LIBRARYATTRIBUTES library{};
  HBA_ADAPTERATTRIBUTES attributes{};
  std::vector<MappingEntry> mappings;
  std::vector<PortRecord> ports;
  std::vector<std::string> mapping_paths;  // one per mapping, the /devices path or empty
};

struct AllHbaInfo {
  int count = 0;
  std::vector<AdapterRecord> adapters;
};
extern AllHbaInfo all_hba_info;

uint64_t convertWWName(const HBA_WWN& name);

int load_lib();
int free_lib();
int get_hba_wwname();
int get_more_hba_info();
void get_tape_info();
void print_all_hba_info();
void freemem();
// -a: the whole inventory and, when it was collected, the report; false
// when the HBA API library does not load.
bool all_hba_report();
