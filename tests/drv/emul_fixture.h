// An emulated adapter with one tape drive behind it, a SCSI device record
// for the drive, and a builder-style helper that runs one command through
// the unit's command descriptor as the driver's command builders do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "emul/library.h"
#include "platform/scsa/scsa.h"
#include "src/command.h"
#include "src/unit.h"

namespace drvtest {

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvane-cmd-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline emul::Identity drive_identity(const char* product = "KVX7720-TD4") {
  emul::Identity id;
  id.vendor = "KOV";
  id.product = product;
  id.revision = "B7Q1";
  id.serial = "1013000123";
  id.device_type = 0x01;
  return id;
}

// One adapter ("emhba", instance 0) with a tape drive at target 3, LUN 0,
// a cartridge loaded and no power-on unit attention.
class EmulatedDrive {
 public:
  static constexpr int TARGET = 3;
  static constexpr int LUN = 0;

  explicit EmulatedDrive(const emul::Identity& id = drive_identity()) {
    adapter_ = &lib_.add_adapter("emhba", 0);
    emul::TapeOptions opts;
    opts.power_on_attention = false;
    std::string error;
    drive_ = lib_.add_tape_drive(id, dir_.path(), "cart0", opts, &error);
    if (drive_ == nullptr) {
      ADD_FAILURE() << "tape drive: " << error;
      return;
    }
    lib_.connect(*drive_, *adapter_, TARGET, LUN);
    std::memset(&sd_, 0, sizeof sd_);
    sd_.sd_address.a_hba_tran = adapter_;
    sd_.sd_address.a_target = TARGET;
    sd_.sd_address.a_lun = LUN;
  }

  emul::Adapter& adapter() { return *adapter_; }
  emul::TapeDrive& drive() { return *drive_; }
  scsi_device* device() { return &sd_; }

 private:
  TempDir dir_;
  emul::Library lib_;
  emul::Adapter* adapter_ = nullptr;
  emul::TapeDrive* drive_ = nullptr;
  scsi_device sd_;
};

// One command as a builder describes it.
struct CommandSpec {
  uint8_t opcode;
  uint8_t cdblen;
  std::vector<uint8_t> cdb_tail;  // CDB bytes 1 onwards
  uint64_t bflags = B_READ;
  uint32_t datalen = 0;
  const void* outdata = nullptr;  // data-out source (kernel address)
  int snsmode = POST_SNS;
};

struct CommandResult {
  int rc = -1;
  int pkt_time = -1;                // timeout the packet carried
  std::vector<uint8_t> packet_cdb;  // the CDB the packet carried
  std::vector<uint8_t> data;        // data-in (datalen bytes) on success
};

// Fills the descriptor, issue_cmd, reads the data, destroy_cmd, clears
// copy_cdb and outdata: the calling order of a command builder.
inline CommandResult run_command(unit* un, const CommandSpec& c) {
  scsi_data& sd = un->scsi_data;
  sd.cmd_bufp = un->bufp;
  sd.cmd_pktp = un->pktp;
  sd.cmd = c.opcode;
  sd.cdblen = c.cdblen;
  sd.bflags = c.bflags;
  sd.datalen = c.datalen;
  sd.snsmode = c.snsmode;
  sd.outdata = c.outdata != nullptr ? 1 : 0;
  sd.bufferp = const_cast<void*>(c.outdata);
  std::memset(sd.pkt_cdbp, 0, KOV_CDB_AREA);
  sd.pkt_cdbp[0] = c.opcode;
  std::copy(c.cdb_tail.begin(), c.cdb_tail.end(), sd.pkt_cdbp + 1);
  sd.copy_cdb = 1;

  CommandResult r;
  r.rc = issue_cmd(un);
  if (scsi_pkt* pkt = sd.cmd_pktp; pkt != nullptr) {
    r.pkt_time = pkt->pkt_time;
    r.packet_cdb.assign(pkt->pkt_cdbp, pkt->pkt_cdbp + pkt->pkt_cdblen);
  }
  if (r.rc == 0 && sd.cmd_bufp != nullptr && c.datalen != 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(sd.cmd_bufp->b_un.b_addr);
    r.data.assign(p, p + c.datalen);
  }
  destroy_cmd(un, &sd.cmd_bufp, &sd.cmd_pktp);
  sd.copy_cdb = 0;
  sd.outdata = 0;
  sd.bufferp = nullptr;
  return r;
}

// CDB bytes 2 to 4 of a six-byte command: a 24-bit big-endian count.
inline std::vector<uint8_t> count24(uint8_t byte1, uint32_t count) {
  return {byte1, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
}

}  // namespace drvtest
