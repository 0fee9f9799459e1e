// The driver's user-SCSI command as the shim's translation of this
// system's generic SCSI request uses it (client/sg_host.cc), with no header
// of either side: the driver's record and code (client/scsi_driver.cc) and
// the system's <scsi/sg.h> cannot share a translation unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mvnscsi {

// One command for the device of a special file.
struct Request {
  const uint8_t* cdb = nullptr;  // the caller's command block
  uint8_t cdb_len = 0;
  bool data_in = false;          // data from the device; else to it (when len is not 0)
  void* data = nullptr;          // the caller's data buffer
  size_t len = 0;                // its length; 0: no data phase
  uint8_t* sense = nullptr;      // the caller's sense buffer
  uint8_t sense_room = 0;        // its length; 0: no sense wanted
  uint16_t timeout_s = 0;        // the command's time limit in seconds
};

// How it ended.
struct Result {
  uint8_t status = 0;      // the SCSI status byte
  size_t resid = 0;        // data bytes not moved
  uint8_t sense_len = 0;   // sense bytes written to the sense buffer
  bool transport = false;  // the command ended without a status (a transport failure)
};

// 0 when the device ran the command to its end (good or not, with *r
// filled); -1 with errno set when the driver refused it.
int run(int fd, const Request& q, Result* r);

}  // namespace mvnscsi
