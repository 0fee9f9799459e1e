// A driver unit on an emulated device, made as attach makes it but without
// attach: a device-tree node under the adapter, the SCSI device
// record as the node's private data, the unit in the driver's soft state,
// filled as far as the command descriptor needs it.  And run_command: one
// command through the unit's descriptor in a command builder's calling
// order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emul/adapter.h"
#include "platform/scsa/scsa.h"
#include "src/core/unit.h"
#include "tools/labkit/cdb.h"

namespace drvtest {

// One command as a builder describes it.
struct CommandDesc {
  std::vector<uint8_t> cdb;  // the whole CDB, its length the command's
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
  uint8_t status = 0;               // status byte of the command
  uint8_t sense_key = 0, asc = 0, ascq = 0;  // auto request sense, when there was one
};

// Fills the descriptor, issue_cmd, reads the data, destroy_cmd, clears
// copy_cdb and outdata: the calling order of a command builder.
CommandResult run_command(unit* un, const CommandDesc& c);

// A unit of the loaded driver for the device at (target, lun) of `hba`.
// The driver must be loaded (_init) first; the unit is gone before it is
// unloaded.
class BenchUnit {
 public:
  BenchUnit(emul::Adapter& hba, int target, int lun, int instance);
  ~BenchUnit();
  BenchUnit(const BenchUnit&) = delete;
  BenchUnit& operator=(const BenchUnit&) = delete;

  // Empty when the unit was made; else what went wrong.
  const std::string& error() const { return error_; }
  unit* get() const { return un_; }
  // INQUIRY data seen by the probe (vendor at 8, product at 16 ...).
  const std::vector<uint8_t>& inquiry() const { return inq_; }

 private:
  std::string error_;
  int instance_;
  dev_info_t* hba_node_ = nullptr;
  scsi_device sd_{};
  unit* un_ = nullptr;
  std::vector<uint8_t> inq_;
};

}  // namespace drvtest
