// dalvorin, the administration utility: its option flags and shared state,
// and the routines of its listings, dialogs and Fibre Channel inventory.
//
// The program is single-threaded and keeps its options in global flags.
// It talks to the driver only by ioctl on the control node (through the
// client library), finds the special files under the installation root's
// dev/rmt and the driver's nodes in the device tree the host attached.
#pragma once

#include <sys/utsname.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/abi/control_ioctl.h"

// A text field of a record: up to its terminator, or the whole field when
// it fills it.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// ---------------------------------------------------------------------------
// Option flags (initial values as the program starts).
// ---------------------------------------------------------------------------
extern int all_hba;         // -a: the Fibre Channel report
extern int init_set;        // -x: load special-file and HBA names into the driver
extern int long_listing;    // 1
extern int column_headers;  // 1: labelled blocks; 0: table rows
extern int verbose;
extern int brevomat;        // quiet about a missing control node; allows the table heading
extern int set_parm;        // the setparm sub-command
extern int hba_info;        // -t, -T
extern const char* device_file;  // -f
extern int open_flag;       // -i
extern int lib_info;        // -L
extern int short_listing;   // -m
extern int all_kov_hba;     // -A
extern int scsi_reset;      // -r
extern int state_reset;     // -s
extern int clear_reserve;   // -p
extern int update_flag;     // -T

// ---------------------------------------------------------------------------
// Shared state.
// ---------------------------------------------------------------------------
extern int control_fd;
extern uint32_t inst_count;
extern uint32_t kov_parm;
extern std::vector<InstanceInfo> new_inst_info;    // the records IOC_NEW_GET_INST_INFO returned
extern std::vector<ElementDevidRecord> devid_info;  // -L: the changers' drive rows
extern struct utsname hostinfo;                     // the system's names, the host's release

// One special file found under dev/rmt (or given with -f).
struct SpecialFileEntry {
  std::string name;  // as the system names it ("/dev/rmt/0st"), at most 31 characters
  uint32_t minor = 0;
  uint32_t instance = 0;  // derived from the minor
  // Filled on demand by the device-tree lookup.
  std::string device_path;  // "/devices" + the path of the driver's node of that instance
  int hba_instance = -1;
  std::string hba_path;     // "/devices" + the path of its adapter
  std::string hba_driver;
};
extern std::vector<SpecialFileEntry> dsf_info;

// ---------------------------------------------------------------------------
// Control node and driver requests (control.cc).
// ---------------------------------------------------------------------------
// Finds and opens the control node: 0 from /dev, 1 from /devices/pseudo,
// -1 when there is none to open.
int open_control_node();
// One ioctl on the control node: its result, errno set on failure.
int control_ioctl(uint32_t code, void* record);
// Reads the instance records (and with `with_rows` the changers' drive
// rows) into new_inst_info and devid_info; the ioctl's result.
int read_instances(bool with_rows);

// ---------------------------------------------------------------------------
// Special files (special_files.cc).
// ---------------------------------------------------------------------------
uint32_t instance_of_minor(uint32_t minor);
// Fills dsf_info: the tape and changer special files under dev/rmt, or the
// one named with -f; with -i each is opened and closed as it is found.
void find_special_files();
// The minor name a special file's name carries after its number ("st" of
// "/dev/rmt/0st").
std::string minor_name_of(const std::string& name);

// ---------------------------------------------------------------------------
// Device-tree lookup (phys_path.cc).
// ---------------------------------------------------------------------------
// index -1: the instance of the driver's node whose "/devices" path is
// `path`, else -1.  An index of dsf_info: fills that entry's device and
// adapter fields from the node of its instance; 0.
int get_phys_path(int index, const char* driver, const char* path);

// ---------------------------------------------------------------------------
// Listings and dialogs (listing.cc, hba_table.cc, dialogs.cc).
// ---------------------------------------------------------------------------
std::string device_text(const InstanceInfo& r);
void short_list();
int load_names();
void library_view();
int devices_by_hba();
void device_listing();
// The HBA table: reads the rows into `rows` (the caller keeps them), fills
// the world wide names of FC rows from the HBA inventory, prints with
// verbose, updates with update_flag; the last ioctl's result.
int hba_table(std::vector<HbaEntry>& rows);
void dialogs();

// Reads one answer line from standard input (prompts flushed first): false
// at the end of input.  A number is digits only, with blanks around.
bool read_answer(std::string* line);
bool read_number(uint32_t* value);
