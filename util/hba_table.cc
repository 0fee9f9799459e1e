// The driver's adapter table (-t, -T; quietly inside -x and -A): the rows
// with the world wide names of their Fibre Channel ports filled from the
// HBA inventory, and the usage update of one row.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/dalvorin.h"
#include "util/hba_inventory.h"

namespace {

constexpr size_t kRows = 56;  // the driver's table
constexpr uint8_t kTypeFc = 2;

// The first port of the inventory that serves the row's adapter: its HBA
// instance is the row's, on an adapter of the row's driver.  Its index in
// its adapter goes to *index.
const PortRecord* port_of(const HbaEntry& row, uint32_t* index) {
  const std::string driver = field_text(row.hba_driver);
  for (const AdapterRecord& a : all_hba_info.adapters) {
    if (driver != a.attributes.DriverName) continue;
    for (size_t j = 0; j < a.ports.size(); ++j) {
      if (a.ports[j].hba_instance != int32_t(row.instance)) continue;
      *index = uint32_t(j);
      return &a.ports[j];
    }
  }
  return nullptr;
}

// A zero name of an FC row taken from its port, with the row's port
// number; printed "%16llX " or as not known.
void fill_name(HbaEntry& row, uint64_t HbaEntry::*name, HBA_WWN HBA_PORTATTRIBUTES::*port_name) {
  if (row.*name == 0 && row.type == kTypeFc) {
    uint32_t index = 0;
    if (const PortRecord* p = port_of(row, &index)) {
      row.*name = convertWWName(p->attributes.*port_name);
      row.port = index + 1;
    }
  }
  if (!verbose) return;
  if (row.*name != 0)
    std::printf("%16llX ", static_cast<unsigned long long>(row.*name));
  else
    std::printf("       N/A      ");
}

const char* type_text(uint8_t type) {
  static constexpr const char* kTypes[] = {"  N/A  ", " pSCSI ", "  FC   ", "  SAS  "};
  return type < std::size(kTypes) ? kTypes[type] : kTypes[0];
}

// -T: one row's usage, as the operator gives it.
int update_usage(std::vector<HbaEntry>& rows, HbaInfoRequest& req) {
  std::printf("\nEnter HBA Index to be updated: ");
  uint32_t index = 0, usage = 0;
  if (!read_number(&index)) {
    std::printf("ERROR: Invalid HBA index\n");
    return -1;
  }
  std::printf("Enter HBA Usage to be updated: ");
  if (!read_number(&usage)) {
    std::printf("ERROR: Invalid HBA usage\n");
    return -1;
  }
  rows.assign(kRows, HbaEntry{});
  req.rows = reinterpret_cast<uintptr_t>(rows.data());
  req.update = 1;
  req.index = index;
  req.usage = usage;
  const int rc = control_ioctl(IOC_GET_HBA_INFO, &req);
  if (rc != 0) {
    std::perror("IOC_GET_HBA_INFO failed for update!");
    std::printf("\n");
    return rc;
  }
  rows.resize(std::min<size_t>(req.count, kRows));
  std::printf("\nHBA information after the update: \n");
  std::printf("hba_index hba_inst    hba_drive   reg_count usage_count           HBA Path          "
              "           \n");
  std::printf("--------- -------- -------------- --------- ----------- "
              "----------------------------------------\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const HbaEntry& r = rows[i];
    std::printf(" %-10d ", int(i));
    std::printf("%-9d ", int(r.instance));
    std::printf("%-15s ", field_text(r.hba_driver).c_str());
    std::printf("%-9u", unsigned(r.reg_cnt));
    std::printf("%-9u", unsigned(r.usage));
    std::printf("%-35s\n", field_text(r.path).c_str());
  }
  return rc;
}

}  // namespace

int hba_table(std::vector<HbaEntry>& rows) {
  rows.assign(kRows, HbaEntry{});
  HbaInfoRequest req{};
  req.rows = reinterpret_cast<uintptr_t>(rows.data());
  int rc = control_ioctl(IOC_GET_HBA_INFO, &req);
  if (rc != 0) {
    if (verbose) {
      std::perror("IOC_GET_HBA_INFO failed");
      std::printf("\n");
    }
    req.count = 0;
  }
  rows.resize(std::min<size_t>(req.count, kRows));
  if (verbose) {
    std::printf("\n               ------------------------- HBA Information  ---------------------------\n");
    std::printf("index inst#  driver  reg usage       WWNN             WWPN       Port  Type            "
                "Physical Path \n");
    std::printf("----- ----- -------- --- ----- ---------------- ---------------- ---- ------ "
                "----------------------------------\n");
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    HbaEntry& r = rows[i];
    if (verbose) {
      std::printf(" %-4d", int(i));
      std::printf(" %-5d", int(r.instance));
      std::printf(" %-9s", field_text(r.hba_driver).c_str());
      std::printf(" %-3u", unsigned(r.reg_cnt));
      std::printf(" %-5u", unsigned(r.usage));
    }
    fill_name(r, &HbaEntry::wwnn, &HBA_PORTATTRIBUTES::NodeWWN);
    fill_name(r, &HbaEntry::wwpn, &HBA_PORTATTRIBUTES::PortWWN);
    if (!verbose) continue;
    if (r.port != 0)
      std::printf(" %-4d", int(r.port));
    else
      std::printf("  N/A  ");
    std::printf("%s", type_text(r.type));
    std::printf(" %-35s\n", field_text(r.path).c_str());
  }
  if (update_flag) rc = update_usage(rows, req);
  return rc;
}
