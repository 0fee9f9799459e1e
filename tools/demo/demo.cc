// The main job on the embedded emulated library, as far as the driver goes
// today: load the module, put units on the library's drives, run commands
// through the driver's command builders and engine (identify, write a tape,
// rewind, read it back, space, ask for the position), and unload with
// nothing left behind.
//
//   mirvane-demo [--root DIR] [--state DIR]
//
// --root: installation root; DIR/etc/system, when present, holds tunables
//         ("set Mirvane:NAME=VALUE") applied before load.
// --state: where the cartridges live (kept between runs); default: a
//         temporary directory removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emul/library.h"
#include "platform/ddi/ddi.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "tools/labkit/bench_unit.h"

namespace {

using labkit::CommandSpec;
using labkit::count24;
using labkit::run_command;

struct DriveSpec {
  const char* product;
  const char* serial;
  uint64_t wwnn;
  std::vector<int> adapters;  // the paths: adapter ids
  int target;
};

// The embedded library: two adapters, two LTO drives, the first one seen
// on both adapters.
const DriveSpec kDrives[] = {
    {"KVX7720-TD5", "1013000501", 0x500507630F5A0001ull, {0, 1}, 3},
    {"ZEPHRAN-TD6", "1013000602", 0x500507630F5A0002ull, {0}, 4},
};

std::string trimmed(const std::vector<uint8_t>& b, size_t off, size_t len) {
  std::string s(b.begin() + long(off), b.begin() + long(off + len));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

uint32_t be32(const uint8_t* b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
         b[off + 3];
}

const char* errname(int rc) { return rc == 0 ? "ok" : strerrorname_np(rc); }

// Identifies the drive through the command builders, writes a small tape
// and reads it back; false on any mismatch.
bool exercise(unit* un, int n) {
  // The first command a drive sees after power-on reports the power-on
  // unit attention; the sense analysis takes it and the next command finds
  // the drive ready.
  int rc = test_unit_ready(un, POST_SNS);
  std::printf("    TEST UNIT READY: %s (sense %02x/%02x/%02x)\n", errname(rc), un->sense_data[2] & 0x0F,
              un->last_ascq >> 8, un->last_ascq & 0xFF);
  rc = test_unit_ready(un, POST_SNS);
  std::printf("    TEST UNIT READY: %s\n", errname(rc));
  if (rc != 0) return false;
  rc = read_block_limits(un, POST_SNS);
  std::printf("    READ BLOCK LIMITS: %s, blocks of %u to %u bytes\n", errname(rc),
              unsigned(un->blk_limits[4]) << 8 | un->blk_limits[5],
              unsigned(un->blk_limits[1]) << 16 | unsigned(un->blk_limits[2]) << 8 | un->blk_limits[3]);
  rc = rewind(un, 0);
  std::printf("    REWIND: %s\n", errname(rc));

  // READ and WRITE go through the data path's own packets, which the
  // special files bring; here they run through the command descriptor.
  const uint32_t block_len = 64 * 1024;
  const int blocks = 4;
  std::vector<std::vector<uint8_t>> written;
  for (int b = 0; b < blocks; ++b) {
    std::vector<uint8_t> data(block_len);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 131 + b * 17 + n) ^ (i >> 9));
    labkit::CommandResult r =
        run_command(un, {0x0A, 6, count24(0, block_len), B_WRITE, block_len, data.data()});
    if (r.rc != 0) {
      std::printf("    WRITE block %d: %s\n", b, errname(r.rc));
      return false;
    }
    written.push_back(std::move(data));
  }
  rc = write_file_mark(un, 1, 0);
  std::printf("    WRITE %d blocks of %u bytes, WRITE FILEMARKS 1: %s\n", blocks, block_len, errname(rc));
  rc = rewind(un, 0);
  std::printf("    REWIND: %s\n", errname(rc));
  int same = 0;
  for (int b = 0; b < blocks; ++b) {
    labkit::CommandResult r = run_command(un, {0x08, 6, count24(0, block_len), B_READ, block_len});
    if (r.rc == 0 && r.data == written[size_t(b)]) ++same;
  }
  std::printf("    READ %d blocks back: %d identical byte for byte\n", blocks, same);
  rc = space(un, 1, 1, 0);
  std::printf("    SPACE over the filemark: %s\n", errname(rc));
  rc = read_position(un, 0, 0);
  if (rc == 0) std::printf("    READ POSITION: block %u\n", be32(un->rdposdat_t, RDPOS_FIRSTB));
  return same == blocks && rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, state;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--root" || a == "--state") && i + 1 < argc) {
      (a == "--root" ? root : state) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--root DIR] [--state DIR]\n", argv[0]);
      return 2;
    }
  }
  std::unique_ptr<char, void (*)(char*)> tmp(nullptr, [](char* p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    std::free(p);
  });
  if (state.empty()) {
    std::string t = (std::filesystem::temp_directory_path() / "mirvane-demo-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) {
      std::perror("mirvane-demo: temporary directory");
      return 1;
    }
    tmp.reset(strdup(t.c_str()));
    state = t;
  }
  if (!root.empty()) {
    std::string tunables = root + "/etc/system", error;
    if (access(tunables.c_str(), F_OK) == 0 && plat::tunables_apply_file(tunables, &error) != 0) {
      std::fprintf(stderr, "mirvane-demo: %s\n", error.c_str());
      return 1;
    }
  }

  std::printf("Mirvane on the embedded emulated library (cartridges in %s)\n", state.c_str());
  emul::Library lib;
  lib.add_adapter("isp", 0);
  lib.add_adapter("qus", 1);
  std::vector<emul::TapeDrive*> drives;
  for (const DriveSpec& d : kDrives) {
    emul::Identity id;
    id.vendor = "KOV";
    id.product = d.product;
    id.revision = "B7Q1";
    id.serial = d.serial;
    id.wwnn = d.wwnn;
    emul::TapeOptions opt;
    opt.media.capacity = 64ull << 20;
    opt.media.early_warning = 4ull << 20;
    std::string error;
    emul::TapeDrive* drive =
        lib.add_tape_drive(id, state, std::string("VOL") + d.serial, opt, &error);
    if (drive == nullptr) {
      std::fprintf(stderr, "mirvane-demo: drive %s: %s\n", d.product, error.c_str());
      return 1;
    }
    std::string paths;
    for (int a : d.adapters) {
      lib.connect(*drive, *lib.adapter(a), d.target, 0);
      paths += std::string(paths.empty() ? "" : ", ") + lib.adapter(a)->tran_driver_name() +
               std::to_string(lib.adapter(a)->tran_instance()) + " target " + std::to_string(d.target);
    }
    std::printf("  drive %s serial %s on %s\n", d.product, d.serial, paths.c_str());
    drives.push_back(drive);
  }

  const plat::KmemStats before = plat::kmem_stats();
  int rc = _init();
  if (rc != 0) {
    std::fprintf(stderr, "mirvane-demo: the driver did not load: %s\n", errname(rc));
    return 1;
  }
  std::printf("  driver loaded (version %s)\n", KOVver);

  bool ok = true;
  int instance = 0;
  for (size_t d = 0; d < std::size(kDrives); ++d) {
    for (int a : kDrives[d].adapters) {
      labkit::BenchUnit bu(*lib.adapter(a), kDrives[d].target, 0, instance);
      if (!bu.error().empty()) {
        std::printf("  instance %d: %s\n", instance, bu.error().c_str());
        ok = false;
        continue;
      }
      unit* un = bu.get();
      std::printf("  instance %d: %s %s rev %s via %s%d, model code %u, %s\n", instance,
                  trimmed(bu.inquiry(), 8, 8).c_str(), trimmed(bu.inquiry(), 16, 16).c_str(),
                  trimmed(bu.inquiry(), 32, 4).c_str(), lib.adapter(a)->tran_driver_name(),
                  lib.adapter(a)->tran_instance(), un->model_code,
                  un->is_tape ? "tape drive" : "no tape function");
      ok = exercise(un, instance) && ok;
      ++instance;
    }
  }

  rc = _fini();
  const plat::KmemStats after = plat::kmem_stats();
  std::printf("  driver unloaded: %s; kernel memory %s (%lld bytes in %lld blocks outstanding)\n",
              errname(rc), after.outstanding_count == before.outstanding_count ? "balanced" : "LEAKED",
              (long long)(after.outstanding_bytes - before.outstanding_bytes),
              (long long)(after.outstanding_count - before.outstanding_count));
  ok = ok && rc == 0 && after.outstanding_count == before.outstanding_count;

  std::printf(
      "This run stops at the driver's command engine: probe and attach, the special files,\n"
      "open/read/write/close, the host process, the daemon and the utility are not built yet.\n");
  std::printf("%s\n", ok ? "Done: every check passed." : "FAILED: see above.");
  return ok ? 0 : 1;
}
