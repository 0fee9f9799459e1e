// The HBA API entry points the utility calls, answered from a scripted
// inventory, for the tests of the inventory's every branch (statuses the
// test vendor library never gives, counts it never reaches).  The mapping
// queries follow the standard: the entry count says how many fit, comes
// back as how many there are, with the more-data status when they did not
// fit.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include <hbaapi.h>

namespace fakehba {

struct Port {
  HBA_PORTATTRIBUTES attributes{};
  HBA_STATUS status = HBA_STATUS_OK;        // of its attributes
  std::vector<HBA_PORTATTRIBUTES> discovered;  // read until the list ends
  std::vector<HBA_FCPSCSIENTRYV2> mappings_v2;  // seen through this port
  HBA_STATUS v2_status = HBA_STATUS_OK;     // of every version 2 query, when not OK
};

struct Adapter {
  std::string name;
  HBA_STATUS name_status = HBA_STATUS_OK;
  bool open_fails = false;
  HBA_ADAPTERATTRIBUTES attributes{};
  HBA_STATUS attributes_status = HBA_STATUS_OK;
  std::vector<Port> ports;
  std::vector<HBA_FCPSCSIENTRY> mappings;
  HBA_STATUS second_mapping_status = HBA_STATUS_OK;  // of its second adapter-wide query
  int mapping_queries = 0;
};

struct Model {
  HBA_STATUS load_status = HBA_STATUS_OK;
  std::vector<Adapter> adapters;
  // Observations.
  int loads = 0, frees = 0, opens = 0, closes = 0;
  std::vector<uint32_t> mapping_rooms;  // entry counts the adapter-wide queries came with
};

extern Model model;

HBA_WWN wwn(uint64_t v);

}  // namespace fakehba
