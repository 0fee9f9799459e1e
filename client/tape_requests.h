// The driver's tape requests as the shim's translation of this system's
// own tape requests uses them (client/mtio_host.cc), with no header of
// either side: the driver's codes and records (client/tape_driver.cc) and
// the system's <sys/mtio.h> cannot share a translation unit.
//
// Every call returns 0, or -1 with errno set as the driver answered.
#pragma once

#include <cstdint>

namespace mvntape {

// The driver's tape operations, by what they do.
enum class Op : uint8_t {
  weof,        // write count filemarks
  fsf,         // space forward count filemarks
  bsf,         // space back count filemarks, before the last
  fsr,         // space forward count blocks
  bsr,         // space back count blocks
  rewind,
  offline,     // unload
  nop,         // TEST UNIT READY
  retension,   // a rewind
  erase,       // erase from the position on, then rewind
  eom,         // to the end of the recorded data
  nbsf,        // space back count+1 filemarks, then forward over one
  block_size,  // set the block size to count (0: variable blocks)
  load,
  unload,
};
int op(int fd, Op op, int64_t count);

// The drive as the driver reports it.
struct Status {
  int64_t resid = 0;       // of the last command
  int64_t fileno = 0;      // filemarks passed since the beginning of the tape
  uint32_t block = 0;      // the position: blocks and filemarks from the beginning
  bool online = false;     // a medium is loaded and ready
  bool end_warning = false;  // past the early warning
  uint32_t block_size = 0;  // 0: variable blocks
  uint8_t density = 0;
  bool write_protected = false;
};
int status(int fd, Status* st);

// The position, as `block` of Status, and a move to one.
int position(int fd, uint32_t* block);
int locate(int fd, uint32_t block);

int set_compression(int fd, bool on);

}  // namespace mvntape
