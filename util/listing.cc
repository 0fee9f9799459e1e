// The listings of the driver's instance records: the device listing
// (labelled blocks or table rows), the short list, the library view and
// the devices by adapter; and the load of the special-file names into the
// driver.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/dalvorin.h"

namespace {

// Driver name handed to get_phys_path when a special file's place in the device tree is looked up.
constexpr const char* kDriver = "Mirvane";
constexpr uint32_t kSinglePath = 255;  // path_type of a device without failover

// The place of the first blank among the first 22 characters, or the end
// of the text when it has none.
size_t first_blank(const std::string& t) {
  // When there is no blank, find returns npos, which is not below 22 either, so one test covers
  // both cases. "ZEPHRAN 9" gives 7.
  const size_t at = t.find(' ');
  return at < 22 ? at : t.size();
}

// `s` written over the text from `at` on (the text grows when it ends
// sooner).
void overwrite(std::string& t, size_t at, std::string_view s) {
  // Callers pass a place within the text or at its end, so the characters added here are all
  // overwritten by the replace.
  if (t.size() < at + s.size()) t.resize(at + s.size());
  t.replace(at, s.size(), s);
}

// The encryption marks: "(e/e)" for a drive that encrypts, "(e)" for one
// that can, at the first blank; the text ends there.
void encryption_marks(std::string& t, const InstanceInfo& r) {
  // Any value other than 1 leaves the text as it was, including what follows the blank.
  if (r.enc_capable != 1) return;
  t = t.substr(0, first_blank(t)) + (r.enc_enabled == 1 ? "(e/e)" : "(e)");
}

// `format` must take exactly one unsigned long long. `none` is padded by the caller to suit its
// own column.
void print_wwn(uint64_t wwn, const char* format, const char* none) {
  if (wwn != 0)
    std::printf(format, static_cast<unsigned long long>(wwn));
  else
    std::fputs(none, stdout);
}

// The path type texts of the table rows: single path, primary, alternate n.
void print_path(uint32_t path_type, uint32_t n, const char* single) {
  // The caller chooses what n means: the rows pass path_type for the device's own path and
  // cur_path for the active one. With path_type 0 and cur_path 1 a row shows Primary, then
  // Alt_path_1.
  if (path_type == kSinglePath)
    std::fputs(single, stdout);
  else if (n == 0)
    std::fputs("  Primary", stdout);
  else
    std::printf("  Alt_path_%d", int(n));
}

// The same in the labelled form.
void print_path_labelled(uint32_t path_type, uint32_t n) {
  if (path_type == kSinglePath)
    std::fputs("      Path Type : N/A   \n", stdout);
  else if (n == 0)
    std::fputs("      Path Type : Primary\n", stdout);
  else
    std::printf("      Path Type : Alt_path_%d\n", int(n));
}

// The target, LUN and revision, as every table prints them.
void print_address(const InstanceInfo& r) {
  std::printf("%3d/%-3d ", int(r.target), int(r.lun));
  std::printf("%-6s ", field_text(r.revision).c_str());
}

// True when one of the operator dialogs was requested; list_row then leaves out its pause between
// blocks.
bool dialog_asked() { return scsi_reset || state_reset || clear_reserve; }

// Takes the index of the special file rather than the entry, because get_phys_path works by index.
void list_row(const InstanceInfo& r, size_t file) {
  const SpecialFileEntry& f = dsf_info[file];
  const std::string dsf = r.dsf[0] != '\0' ? field_text(r.dsf) : f.name;
  const std::string phys = field_text(r.phys_path);
  // Must come before f.device_path is printed as the fallback. f is a reference into dsf_info, so
  // it shows whatever the call stores in that entry.
  if (phys.empty()) get_phys_path(int(file), kDriver, nullptr);
  // Despite the name, a set column_headers selects the labelled blocks, and a clear one the table
  // rows.
  if (!column_headers) {
    std::printf("%-5d ", int(r.instance));
    std::printf("%-16s", dsf.c_str());
    std::printf("%-22s", device_text(r).c_str());
    std::printf("%-16s ", field_text(r.serial).c_str());
    print_address(r);
    print_wwn(r.wwnn, "%16llX", "      N/A       ");
    print_wwn(r.wwpn, " %16llX", "      N/A       ");
    if (!phys.empty())
      std::printf(" %-35s", phys.c_str());
    else
      std::printf("  %-s:%-s", f.device_path.c_str(), minor_name_of(f.name).c_str());
    print_path(r.path_type, r.path_type, "  N/A   ");
    print_path(r.path_type, r.cur_path, "  N/A   ");
    std::printf("\n");
    return;
  }
  std::printf("       Instance : %d\n", int(r.instance));
  std::printf("   Special File : %s\n", dsf.c_str());
  std::printf("         Device : %s\n", device_text(r).c_str());
  std::printf("  Serial Number : %s\n", field_text(r.serial).c_str());
  std::printf("        TGT/LUN : %d/%-d\n", int(r.target), int(r.lun));
  std::printf("          Ucode : %s\n", field_text(r.revision).c_str());
  print_wwn(r.wwnn, "  World Wide NN : %16llX\n", "  World Wide NN : N/A       \n");
  print_wwn(r.wwpn, "  World Wide PN : %16llX\n", "  World Wide PN : N/A       \n");
  if (!phys.empty())
    std::printf("   Dev Phy Path : %-s\n", phys.c_str());
  else
    std::printf("   Dev Phy Path : %-s:%-s\n", f.device_path.c_str(), minor_name_of(f.name).c_str());
  print_path_labelled(r.path_type, r.path_type);
  print_path_labelled(r.path_type, r.cur_path);
  std::printf("\n");
  // The pause is for paging through the whole list; it is skipped when a single device was named
  // or a dialog is to follow.
  if (device_file == nullptr && !dialog_asked()) {
    std::printf("        --- more ---\n");
    // stdout may be buffered, so the prompt is pushed out before the program waits for a key.
    std::fflush(stdout);
    (void)std::getchar();
  }
}

}  // namespace

// Builds the device column in steps that depend on each other. "ZEPHRAN 9" with form "HH" becomes
// "ZEPHRAN(HH) ", and a drive that can encrypt then gives "ZEPHRAN(HH)(e)". The form's trailing
// blank is where the marks attach, so the form must be written first.
std::string device_text(const InstanceInfo& r) {
  // The cut keeps the result within the 22 columns of list_row: 13 characters, 4 for the form and
  // 5 for "(e/e)" make exactly 22.
  std::string t = field_text(r.product).substr(0, 13);
  const bool lto = t.rfind("KVX7720", 0) == 0 || t.rfind("ZEPHRAN", 0) == 0;
  if (lto && r.drive_form[0] != '\0')
    overwrite(t, first_blank(t), "(" + std::string(r.drive_form, 2) + ") ");
  encryption_marks(t, r);
  return t;
}

// Prints one line for each pair of record and special file with the same instance, in the order of
// the driver's records. A record without a special file does not appear.
void short_list() {
  std::printf("Inst#    Special File    minor#\n");
  std::printf("----- ----------------- --------\n");
  for (const InstanceInfo& r : new_inst_info) {
    for (const SpecialFileEntry& f : dsf_info) {
      if (f.instance != r.instance) continue;
      std::printf("%-5d ", int(r.instance));
      std::printf("%-18s", f.name.c_str());
      std::printf("%-6d\n", int(r.minor));
    }
  }
}

// Sends the driver two things: the instance records with their names filled in, then the adapter
// table. A failure of the first is only reported; the return value is that of the second.
int load_names() {
  for (const SpecialFileEntry& f : dsf_info) {
    for (InstanceInfo& r : new_inst_info) {
      if (r.instance != f.instance) continue;
      // Clearing first removes the tail of a longer old name, and copying at most one byte less
      // than the field keeps a terminator. If several files share an instance, the last one's name
      // stays.
      std::memset(r.dsf, 0, sizeof r.dsf);
      std::memcpy(r.dsf, f.name.data(), std::min(f.name.size(), sizeof r.dsf - 1));
    }
  }
  InstInfoRequest req{};
  req.info_ptr = reinterpret_cast<uintptr_t>(new_inst_info.data());
  if (control_ioctl(IOC_SET_INST_INFO, &req) != 0) std::printf("set_inst in init failed\n");
  std::vector<HbaEntry> rows;
  // hba_table prints its table when verbose is set; here only the rows are wanted, with the port
  // names it fills from the inventory.
  verbose = 0;
  hba_table(rows);
  verbose = 1;
  HbaInfoRequest hreq{};
  // hba_table has already cut the vector to the rows the driver returned, so after a failed query
  // this is 0.
  hreq.count = uint32_t(rows.size());
  hreq.rows = reinterpret_cast<uintptr_t>(rows.data());
  const int rc = control_ioctl(IOC_SET_HBA_INFO, &hreq);
  if (rc != 0) std::printf("set_hba in init failed\n");
  return rc;
}

// Joins three lists: each changer record, the element rows carrying its instance, and the tape
// records whose serial matches the row's. An element without a matching drive prints nothing. A
// second pass lists the records with library_type 99 under their own heading.
void library_view() {
  std::printf("\n                ---------------  KOV Tape Library Information ------------------ \n");
  std::printf("Addr  Inst#   Special File       Device        Serial No       TGT/LUN   Ucode    World "
              "Wide NN    World Wide PN    Path Type\n");
  std::printf("----- ----- --------------- ---------------- ---------------- --------- ------- "
              "---------------- ----------------- -----------\n");
  auto identity = [](const InstanceInfo& r, const std::string& device) {
    std::printf("%-5d ", int(r.instance));
    std::printf("%-16s", field_text(r.dsf).c_str());
    std::printf("%-17s", device.c_str());
    std::printf("%-16s ", field_text(r.serial).c_str());
    print_address(r);
  };
  auto names = [](const InstanceInfo& r) {
    print_wwn(r.wwnn, "%16llX", "      N/A       ");
    print_wwn(r.wwpn, " %16llX", "      N/A        ");
  };
  for (const InstanceInfo& lib : new_inst_info) {
    if (lib.device_kind != INST_KIND_CHANGER) continue;
    std::printf("Library (%s) Info:\n", field_text(lib.dsf).c_str());
    // Six blanks stand in for the Addr column, which a drive's row fills with a five-wide number
    // and a blank.
    std::printf("      ");
    identity(lib, field_text(lib.product).substr(0, 13));
    names(lib);
    print_path(lib.path_type, lib.path_type, "     N/A   ");
    std::printf("\n");
    for (const ElementDevidRecord& row : devid_info) {
      if (row.instance != lib.instance) continue;
      for (const InstanceInfo& d : new_inst_info) {
        // The comparison is bounded by the row's field, so a serial filling it without a
        // terminator is not read past its end.
        if (d.device_kind != INST_KIND_TAPE || std::strncmp(d.serial, row.serial, sizeof row.serial) != 0)
          continue;
        std::string device = field_text(row.product);
        // The element's own product text serves unless the drive can encrypt; then the drive
        // record's product is cut at its first blank, at most 16 characters, and marked: "ZEPHRAN
        // 9" gives "ZEPHRAN(e)".
        if (d.enc_capable == 1) {
          device = field_text(d.product).substr(0, 16);
          device = device.substr(0, first_blank(device) < 16 ? first_blank(device) : 16) +
                   (d.enc_enabled == 1 ? "(e/e)" : "(e)");
        }
        std::printf("%-5d ", int(row.element));
        std::printf("%-5d ", int(d.instance));
        std::printf("%-16s", field_text(d.dsf).c_str());
        // The precision limits the text to 16 characters, and the width leaves at least one blank
        // before the serial.
        std::printf("%-17.16s", device.c_str());
        std::printf("%-16.12s ", field_text(row.serial).c_str());
        print_address(d);
        names(d);
        print_path(d.path_type, d.path_type, "     N/A  ");
        std::printf("\n");
      }
    }
    std::printf("\n");
  }
  // Set at the first match, so the heading and the closing blank line appear only when there is a
  // drive to list.
  bool heading = false;
  for (const InstanceInfo& d : new_inst_info) {
    if (d.library_type != 99) continue;
    if (!heading) std::printf("Library 2718 Info:\n");
    heading = true;
    std::string device = field_text(d.product).substr(0, 13);
    encryption_marks(device, d);
    std::printf("      ");
    identity(d, device);
    names(d);
    print_path(d.path_type, d.path_type, "     N/A   ");
    std::printf("\n");
  }
  if (heading) std::printf("\n");
}

// Groups the devices under the adapter that serves them. When the query fails the column headings
// are still printed, no adapter follows, and the driver call's result is returned.
int devices_by_hba() {
  std::vector<HbaEntry> rows(64);
  HbaInfoRequest req{};
  req.rows = reinterpret_cast<uintptr_t>(rows.data());
  const int rc = control_ioctl(IOC_GET_HBA_INFO, &req);
  if (rc != 0) req.count = 0;
  std::printf("\n         --------------- KOV Tape Device and HBA Information --------------------- \n");
  std::printf("Inst#  Special File     Device           Serial No      TGT/LUN Ucode   World Wide NN    "
              "World Wide PN    Device Physical Path \n");
  std::printf("----- --------------- ---------------- ---------------- ------- ------ ---------------- "
              "---------------- --------------------------------------------\n");
  // The count comes from the driver, so it is also held to the room of the vector.
  for (uint32_t h = 0; h < req.count && h < rows.size(); ++h) {
    const HbaEntry& hba = rows[h];
    const std::string driver = field_text(hba.hba_driver);
    std::printf("HBA Info - (Instance: %d  Driver: %s ) +++ \n", int(hba.instance), driver.c_str());
    for (size_t k = 0; k < dsf_info.size(); ++k) {
      // Called before the comparison below, which reads the adapter instance and driver from the
      // same dsf_info entry.
      get_phys_path(int(k), kDriver, nullptr);
      const SpecialFileEntry& f = dsf_info[k];
      // Both must match, because instance numbers are counted per driver: two drivers may each
      // have an instance 0.
      if (f.hba_instance != int(hba.instance) || f.hba_driver != driver) continue;
      for (const InstanceInfo& r : new_inst_info) {
        if (r.instance != f.instance) continue;
        std::printf("%-5d ", int(r.instance));
        for (const SpecialFileEntry& g : dsf_info)
          if (g.instance == r.instance) std::printf("%-16s", g.name.c_str());
        std::printf("%-16s ", field_text(r.product).c_str());
        std::printf("%-16s ", field_text(r.serial).c_str());
        print_address(r);
        print_wwn(r.wwnn, "%16llX ", "      N/A       ");
        print_wwn(r.wwpn, "%16llX ", "      N/A       ");
        std::printf(" %-35s", field_text(r.phys_path).c_str());
        std::printf("\n");
      }
    }
    std::printf("\n");
  }
  return rc;
}

void device_listing() {
  // This title belongs to the labelled form; the ruled heading below is for the whole table only,
  // not for a single named device.
  if (column_headers) std::printf("KOV Tape Device Information :\n");
  if (brevomat && long_listing && device_file == nullptr) {
    std::printf("\n               ------------ KOV Tape Device Information --------------- \n");
    std::printf("Inst#  Special File     Device           Serial No      TGT/LUN Ucode   World Wide NN    "
                "World Wide PN    Device Physical Path                         Path Type   Current "
                "Active Path\n");
    std::printf("----- --------------- ---------------- ---------------- ------- ------ ---------------- "
                "---------------- -------------------------------------------- ---------- "
                "-------------------\n");
  }
  // Follows the order of the driver's records and calls list_row once per matching special file,
  // so an instance with two files is listed twice.
  for (const InstanceInfo& r : new_inst_info)
    for (size_t k = 0; k < dsf_info.size(); ++k)
      if (dsf_info[k].instance == r.instance) list_row(r, k);
}
