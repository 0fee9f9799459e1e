// The platform's user-SCSI command: the request code USCSICMD, the command
// record uscsi_cmd (LP64, 64 bytes) and uscsi_cmd32 (ILP32, 36 bytes), and
// the flags the driver acts upon.
//
// These are this system's own definitions, shared by the driver and the
// programs.  Both layouts compile in both data models: user addresses are
// fixed-width integers.  Integers are in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// No direction or size bits: the handler copies the record itself, by the
// caller's data model.
constexpr uint32_t USCSICMD = 0x04c9;

// Flags (uscsi_flags) acted upon; every other bit is ignored.
constexpr int32_t USCSI_DIAGNOSE = 0x2;        // run without recovery
constexpr int32_t USCSI_READ = 0x8;            // data in; without it data out
constexpr int32_t USCSI_ASYNC = 0x1000;        // switch "synchronous" off
constexpr int32_t USCSI_SYNC = 0x2000;         // switch "synchronous" on
constexpr int32_t USCSI_RESET = 0x4000;        // reset the target
constexpr int32_t USCSI_RESET_ALL = 0x8000;    // reset the bus
constexpr int32_t USCSI_RQENABLE = 0x10000;    // return request-sense information
constexpr int32_t USCSI_RESET_LUN = 0x40000;   // reset the logical unit

struct uscsi_cmd {
  int32_t uscsi_flags;     // USCSI_*
  int16_t uscsi_status;    // out: SCSI status byte (reset: 1 done, 0 failed)
  int16_t uscsi_timeout;   // seconds
  uint64_t uscsi_cdb;      // caller's CDB
  uint64_t uscsi_bufaddr;  // caller's data buffer
  uint64_t uscsi_buflen;   // data length (a size)
  uint64_t uscsi_resid;    // out: data residual (a size)
  uint8_t uscsi_cdblen;    // CDB length
  uint8_t uscsi_rqlen;     // length of the caller's sense buffer
  uint8_t uscsi_rqstatus;  // out: status of the request sense
  uint8_t uscsi_rqresid;   // out: request sense residual
  uint8_t pad0[4];
  uint64_t uscsi_rqbuf;    // caller's sense buffer
  uint64_t uscsi_reserved; // not used by this driver
};
static_assert(sizeof(uscsi_cmd) == 64);
static_assert(offsetof(uscsi_cmd, uscsi_flags) == 0);
static_assert(offsetof(uscsi_cmd, uscsi_status) == 4);
static_assert(offsetof(uscsi_cmd, uscsi_timeout) == 6);
static_assert(offsetof(uscsi_cmd, uscsi_cdb) == 8);
static_assert(offsetof(uscsi_cmd, uscsi_bufaddr) == 16);
static_assert(offsetof(uscsi_cmd, uscsi_buflen) == 24);
static_assert(offsetof(uscsi_cmd, uscsi_resid) == 32);
static_assert(offsetof(uscsi_cmd, uscsi_cdblen) == 40);
static_assert(offsetof(uscsi_cmd, uscsi_rqlen) == 41);
static_assert(offsetof(uscsi_cmd, uscsi_rqstatus) == 42);
static_assert(offsetof(uscsi_cmd, uscsi_rqresid) == 43);
static_assert(offsetof(uscsi_cmd, uscsi_rqbuf) == 48);
static_assert(offsetof(uscsi_cmd, uscsi_reserved) == 56);

struct uscsi_cmd32 {
  int32_t uscsi_flags;
  int16_t uscsi_status;
  int16_t uscsi_timeout;
  uint32_t uscsi_cdb;
  uint32_t uscsi_bufaddr;
  uint32_t uscsi_buflen;
  uint32_t uscsi_resid;
  uint8_t uscsi_cdblen;
  uint8_t uscsi_rqlen;
  uint8_t uscsi_rqstatus;
  uint8_t uscsi_rqresid;
  uint32_t uscsi_rqbuf;
  uint32_t uscsi_reserved;
};
static_assert(sizeof(uscsi_cmd32) == 36);
static_assert(offsetof(uscsi_cmd32, uscsi_flags) == 0);
static_assert(offsetof(uscsi_cmd32, uscsi_status) == 4);
static_assert(offsetof(uscsi_cmd32, uscsi_timeout) == 6);
static_assert(offsetof(uscsi_cmd32, uscsi_cdb) == 8);
static_assert(offsetof(uscsi_cmd32, uscsi_bufaddr) == 12);
static_assert(offsetof(uscsi_cmd32, uscsi_buflen) == 16);
static_assert(offsetof(uscsi_cmd32, uscsi_resid) == 20);
static_assert(offsetof(uscsi_cmd32, uscsi_cdblen) == 24);
static_assert(offsetof(uscsi_cmd32, uscsi_rqlen) == 25);
static_assert(offsetof(uscsi_cmd32, uscsi_rqstatus) == 26);
static_assert(offsetof(uscsi_cmd32, uscsi_rqresid) == 27);
static_assert(offsetof(uscsi_cmd32, uscsi_rqbuf) == 28);
static_assert(offsetof(uscsi_cmd32, uscsi_reserved) == 32);
