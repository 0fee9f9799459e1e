// The utility's option flags and shared state, with their initial values.
#include "util/dalvorin.h"

int all_hba = 0;
int init_set = 0;
// Listings start in the long, labelled form; the other option flags start off.
int long_listing = 1;
int column_headers = 1;
int verbose = 0;
int brevomat = 0;
int set_parm = 0;
int hba_info = 0;
const char* device_file = nullptr;
int open_flag = 0;
int lib_info = 0;
int short_listing = 0;
int all_kov_hba = 0;
int scsi_reset = 0;
int state_reset = 0;
int clear_reserve = 0;
int update_flag = 0;

// Not a usable descriptor until open_control_node stores one.
int control_fd = -1;
uint32_t inst_count = 0;
uint32_t kov_parm = 0;
std::vector<InstanceInfo> new_inst_info;
std::vector<ElementDevidRecord> devid_info;
std::vector<SpecialFileEntry> dsf_info;
// Static storage, so its fields are zeroed until filled.
struct utsname hostinfo;
