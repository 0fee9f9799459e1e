// dalvorin: the command line, the setparm sub-command and the order in
// which one run does its one thing.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devinfo/devinfo.h"
#include "util/dalvorin.h"
#include "util/hba_inventory.h"

namespace {

constexpr const char* kBuildId = "dalvorin " MIRVANE_VERSION " (" __DATE__ ")";

constexpr const char* kUsage[] = {
    "usage: dalvorin [-l] [-c] [-L] [-f device_file] [-t] [-a] [-A] [-h]\n",
    "        [l]  Print column headers in long list\n",
    "        [c]  Don't print column headers in long list\n",
    "        [L]  List the information of drives in library\n",
    "        [f]  Show the info for a particular file\n",
    "        [t]  Display the info of HBA configured with Mirvane\n",
    "        [a]  Get the info of all of HBAs on the host\n",
    "        [A]  List the Mirvane device info by HBA\n",
    "        [h]  help menu\n",
};

// Prints the whole help text on stdout and ends the run with status 2, for -h as well as for a bad
// option.
[[noreturn]] void usage() {
  for (const char* line : kUsage) std::fputs(line, stdout);
  std::exit(2);
}

// The system's names: those of the system the host stands for, whose
// release the driver is given, where a host serves the root.
void read_hostinfo() {
  // uname fills the structure first, so its values remain when the snapshot cannot be read or
  // carries no release.
  uname(&hostinfo);
  devinfo::Snapshot snap;
  std::string error;
  if (!devinfo::read_snapshot(devinfo::snapshot_file(), &snap, &error) || snap.system.release.empty())
    return;
  // snprintf cuts a longer string to the field and always terminates it.
  std::snprintf(hostinfo.release, sizeof hostinfo.release, "%s", snap.system.release.c_str());
  std::snprintf(hostinfo.version, sizeof hostinfo.version, "%s", snap.system.version.c_str());
}

// Options act in the order given and overwrite shared flags, so "-v -a" ends with verbose 0 while
// "-a -v" ends with 1.
void parse_options(int argc, char** argv) {
  // Silences getopt's own message; an unknown option or a -f without its argument comes back as
  // '?' and reaches usage() through the default case.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "aAcmirsplLxvtTf:hH?")) != -1) {
    switch (c) {
      case 'a': all_hba = 1; column_headers = 0; verbose = 0; break;
      case 'A': all_kov_hba = 1; long_listing = 1; column_headers = 0; brevomat = 1; break;
      case 'c': column_headers = 0; break;
      case 'l': long_listing = 1; column_headers = 0; brevomat = 1; break;
      case 'L': lib_info = 1; brevomat = 1; break;
      case 'm': short_listing = 1; brevomat = 1; break;
      case 'r': scsi_reset = 1; long_listing = 1; column_headers = 0; brevomat = 1; break;
      case 's': state_reset = 1; long_listing = 1; column_headers = 0; brevomat = 1; break;
      case 'p': clear_reserve = 1; long_listing = 1; column_headers = 0; brevomat = 1; break;
      case 't': hba_info = 1; brevomat = 1; verbose = 1; update_flag = 0; break;
      case 'T': hba_info = 1; update_flag = 1; brevomat = 1; break;
      // optarg points into argv, so the name stays valid for the whole run without a copy.
      case 'f': device_file = optarg; brevomat = 1; break;
      case 'i': open_flag = 1; brevomat = 1; break;
      case 'x': init_set = 1; brevomat = 1; break;
      case 'v': verbose = 1; break;
      case 'H': std::printf("SCCS ID: %s\n", kBuildId); usage();
      default: usage();
    }
  }
}

// The setparm sub-command: `dalvorin setparm NAME VALUE`.
int setparm(int argc, char** argv) {
  // The count includes the program name and "setparm" itself.
  if (argc != 4) {
    std::printf("set_parm failed with the argument.\n");
    return EINVAL;
  }
  // Any other parameter name succeeds without reaching the driver.
  if (std::strcmp(argv[2], "detach_trigger") != 0) return 0;
  // A value that is not a number sets nothing (it would clear the trigger).
  char* end = nullptr;
  // strtol reports overflow through errno and never clears it, so an old value would reject a good
  // number.
  errno = 0;
  const long v = std::strtol(argv[3], &end, 10);
  // Refuses text without digits, trailing characters such as "1x", and values beyond 32 bits where
  // long is wider.
  if (end == argv[3] || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
    std::printf("set_parm failed with the argument.\n");
    return EINVAL;
  }
  // Negative values keep their 32-bit pattern: -1 is sent as 0xFFFFFFFF.
  kov_parm = uint32_t(int32_t(v));
  const int rc = control_ioctl(IOC_KOV_SETPARM, &kov_parm);
  if (rc != 0) std::printf("set_parm failed (rc %d)\n", rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  read_hostinfo();
  if (argc > 1 && std::strcmp(argv[1], "setparm") == 0) {
    set_parm = 1;
    brevomat = 1;
  } else {
    parse_options(argc, argv);
  }
  // When the report returns false, the run goes on to the control node below.
  if (all_hba && all_hba_report()) {
    all_hba_info = {};
    return 0;
  }
  if (init_set && load_lib() == 0) {
    get_hba_wwname();
    free_lib();
  }

  const int found = open_control_node();
  // A negative result ends the run quietly, with status 0.
  if (found < 0) return 0;
  // Comes after open_control_node() because setparm issues a control ioctl.
  if (set_parm) return setparm(argc, argv);
  if (hba_info) {
    std::vector<HbaEntry> rows;
    hba_table(rows);
    return found;
  }
  if (control_ioctl(IOC_INST_COUNT, &inst_count) != 0) {
    // Saved at once, since fprintf may change errno before it is used as the exit status.
    const int e = errno;
    std::fprintf(stderr, "IOC_INST_COUNT rc %d (%s)\n", e, std::strerror(e));
    return e;
  }
  find_special_files();
  if (const int rc = read_instances(lib_info != 0); rc != 0) {
    std::perror("IOC_NEW_GET_INST_INFO failed");
    std::printf("\n");
    return rc;
  }
  // The order of these tests settles combined options: -m wins over -x, then -L, then -A.
  if (short_listing) {
    short_list();
    return 0;
  }
  if (init_set) return load_names();
  if (lib_info) {
    library_view();
    return 0;
  }
  if (all_kov_hba) {
    std::vector<HbaEntry> rows;
    // The table is built with verbose off; the user's setting is back before devices_by_hba()
    // runs.
    const int saved = verbose;
    verbose = 0;
    const int rc = hba_table(rows);
    verbose = saved;
    // A failed table gives its own code and skips the device list.
    return rc != 0 ? rc : devices_by_hba();
  }
  device_listing();
  dialogs();
  return 0;
}
