// A small operator's program for the changer node of a library: what the
// library holds, and moves of its cartridges, through the changer ioctls.
//
//   mvn-changer NODE info               first address and count of each element type
//   mvn-changer NODE inventory          one line per element: address, type, volume
//   mvn-changer NODE find VOLUME        the address of the element holding VOLUME
//   mvn-changer NODE move FROM TO       move a cartridge (addresses decimal or 0x...)
//
// It runs as its caller's own client of the host (MIRVANE_ROOT names the
// installation root).  Exit status 0, 1 when the driver refuses (its error
// text on stderr), 2 for a bad command line.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "src/abi/mirvane_ioctl.h"

namespace {

struct Type {
  const char* name;
  uint16_t smc_element_info::*first;
  uint16_t smc_element_info::*count;
};
constexpr Type kTypes[] = {
    {"transport", &smc_element_info::robot_addr, &smc_element_info::robot_count},
    {"slot", &smc_element_info::slot_addr, &smc_element_info::slot_count},
    {"port", &smc_element_info::port_addr, &smc_element_info::port_count},
    {"drive", &smc_element_info::drive_addr, &smc_element_info::drive_count},
};

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s NODE info | inventory | find VOLUME | move FROM TO\n", argv0);
  return 2;
}

bool address(const char* text, uint16_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

int failed(const char* what) {
  std::fprintf(stderr, "mvn-changer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// The volume tag of a record: the primary volume tag, blanks cut.
std::string volume(const element_status_t& e) {
  std::string v(reinterpret_cast<const char*>(e.rest), 32);
  v.resize(std::min(v.find(' '), v.find('\0')));
  return v;
}

// Every element of the library, by type.
bool inventory(int fd, smc_element_info* info, std::vector<element_status_t> (&records)[4]) {
  if (mvn_ioctl(fd, SMCIOC_ELEMENT_INFO, info) != 0) return false;
  smc_inventory inv{};
  uint64_t* arrays[] = {&inv.robot_status, &inv.cell_status, &inv.port_status, &inv.drive_status};
  for (size_t t = 0; t < 4; ++t) {
    records[t].assign(info->*kTypes[t].count, element_status_t{});
    *arrays[t] = records[t].empty() ? 0 : reinterpret_cast<uintptr_t>(records[t].data());
  }
  return mvn_ioctl(fd, SMCIOC_INVENTORY, &inv) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage(argv[0]);
  const std::string cmd = argv[2];
  const int fd = mvn_open(argv[1], O_RDONLY);
  if (fd < 0) return failed(argv[1]);

  int rc = 0;
  if (cmd == "info" && argc == 3) {
    smc_element_info info{};
    if (mvn_ioctl(fd, SMCIOC_ELEMENT_INFO, &info) != 0) {
      rc = failed("element information");
    } else {
      for (const Type& t : kTypes)
        std::printf("%-9s 0x%04x %u\n", t.name, info.*t.first, info.*t.count);
    }
  } else if ((cmd == "inventory" && argc == 3) || (cmd == "find" && argc == 4)) {
    smc_element_info info{};
    std::vector<element_status_t> records[4];
    if (!inventory(fd, &info, records)) {
      rc = failed("inventory");
    } else {
      bool found = cmd == "inventory";
      for (size_t t = 0; t < 4; ++t) {
        for (const element_status_t& e : records[t]) {
          const bool full = (e.flags & 0x01) != 0;
          if (cmd == "find") {
            if (full && volume(e) == argv[3]) {
              std::printf("0x%04x\n", e.element_address);
              found = true;
            }
            continue;
          }
          std::printf("0x%04x %-9s %s", e.element_address, kTypes[t].name,
                      full ? volume(e).c_str() : "-");
          if (full && (e.data[3] & 0x80) != 0) std::printf(" (from 0x%04x)", e.source_address);
          std::printf("\n");
        }
      }
      if (!found) {
        std::fprintf(stderr, "mvn-changer: no element holds %s\n", argv[3]);
        rc = 1;
      }
    }
  } else if (cmd == "move" && argc == 5) {
    smc_move_medium m{};
    if (!address(argv[3], &m.source) || !address(argv[4], &m.destination)) {
      mvn_close(fd);
      return usage(argv[0]);
    }
    if (mvn_ioctl(fd, SMCIOC_MOVE_MEDIUM, &m) != 0) rc = failed("move");
  } else {
    mvn_close(fd);
    return usage(argv[0]);
  }
  mvn_close(fd);
  return rc;
}
