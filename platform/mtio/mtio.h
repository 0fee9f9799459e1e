// The platform's tape requests: the tape operation (mtop), the tape status
// (mtget), the drive-type description (mt_drtype) with its request, and the
// device number, with their request codes.
//
// These are this system's own codes and record shapes, shared by the driver
// and the programs.  The host's <sys/mtio.h> has other codes and other
// layouts under the same names, so a translation unit includes one or the
// other, never both.
//
// A record that holds a long or a pointer has two layouts: the LP64 one
// under the platform's name and the ILP32 one of a 32-bit caller with the
// suffix 32.  Both compile in both data models: a user address is a
// fixed-width integer, never a pointer of the compiling program.  Integers
// are in host byte order.
#pragma once

#if defined(MTIOCTOP) || defined(MTIOCGET)
#error "platform/mtio/mtio.h and the host's <sys/mtio.h> cannot share a translation unit"
#endif

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Request codes.  The first three carry neither direction nor size bits:
// their handlers copy the records themselves, by the caller's data model.
// ---------------------------------------------------------------------------
constexpr uint32_t MTIOCTOP = 0x6d01;           // mtop, in
constexpr uint32_t MTIOCGET = 0x6d02;           // mtget, out
constexpr uint32_t MTIOCGETDRIVETYPE = 0x6d03;  // mtdrivetype_request, in; mt_drtype at its pointer
constexpr uint32_t MTDEVICE = 0x40046d45;       // u32 device number, out
static_assert(((MTDEVICE >> 16) & 0xff) == sizeof(uint32_t), "MTDEVICE carries a u32");

// ---------------------------------------------------------------------------
// Tape operations (mtop.mt_op).
// ---------------------------------------------------------------------------
constexpr int16_t MTWEOF = 0;    // write mt_count filemarks
constexpr int16_t MTFSF = 1;     // space forward mt_count filemarks
constexpr int16_t MTBSF = 2;     // space back mt_count filemarks
constexpr int16_t MTFSR = 3;     // space forward mt_count blocks
constexpr int16_t MTBSR = 4;     // space back mt_count blocks
constexpr int16_t MTREW = 5;     // rewind
constexpr int16_t MTOFFL = 6;    // rewind and unload
constexpr int16_t MTNOP = 7;     // no operation
constexpr int16_t MTRETEN = 8;   // retension
constexpr int16_t MTERASE = 9;   // erase the medium
constexpr int16_t MTEOM = 10;    // space to the end of recorded data
constexpr int16_t MTNBSF = 11;   // space back mt_count+1 filemarks, then forward one
constexpr int16_t MTSRSZ = 12;   // set the block size to mt_count
constexpr int16_t MTGRSZ = 13;   // get the block size into mt_count
constexpr int16_t MTLOAD = 14;   // load the medium

// ---------------------------------------------------------------------------
// Tape operation (MTIOCTOP): 16 bytes [8].
// ---------------------------------------------------------------------------
struct mtop {
  int16_t mt_op;       // operation
  uint8_t pad0[6];
  int64_t mt_count;    // count (a long)
};
static_assert(sizeof(mtop) == 16);
static_assert(offsetof(mtop, mt_op) == 0);
static_assert(offsetof(mtop, mt_count) == 8);

struct mtop32 {
  int16_t mt_op;
  uint8_t pad0[2];
  int32_t mt_count;
};
static_assert(sizeof(mtop32) == 8);
static_assert(offsetof(mtop32, mt_op) == 0);
static_assert(offsetof(mtop32, mt_count) == 4);

// ---------------------------------------------------------------------------
// Tape status (MTIOCGET): 40 bytes [24].
// ---------------------------------------------------------------------------
struct mtget {
  int16_t mt_type;    // type of drive
  int16_t mt_dsreg;   // drive status register
  int16_t mt_erreg;   // error register: sense key of the last failed command
  uint8_t pad0[2];
  int64_t mt_resid;   // residual of the last command (a long)
  int64_t mt_fileno;  // file number (a long)
  int64_t mt_blkno;   // block number (a long)
  uint16_t mt_flags;  // drive flags
  int16_t mt_bf;      // blocking factor
  uint8_t pad1[4];
};
static_assert(sizeof(mtget) == 40);
static_assert(offsetof(mtget, mt_type) == 0);
static_assert(offsetof(mtget, mt_dsreg) == 2);
static_assert(offsetof(mtget, mt_erreg) == 4);
static_assert(offsetof(mtget, mt_resid) == 8);
static_assert(offsetof(mtget, mt_fileno) == 16);
static_assert(offsetof(mtget, mt_blkno) == 24);
static_assert(offsetof(mtget, mt_flags) == 32);
static_assert(offsetof(mtget, mt_bf) == 34);

struct mtget32 {
  int16_t mt_type;
  int16_t mt_dsreg;
  int16_t mt_erreg;
  uint8_t pad0[2];
  int32_t mt_resid;
  int32_t mt_fileno;
  int32_t mt_blkno;
  uint16_t mt_flags;
  int16_t mt_bf;
};
static_assert(sizeof(mtget32) == 24);
static_assert(offsetof(mtget32, mt_type) == 0);
static_assert(offsetof(mtget32, mt_dsreg) == 2);
static_assert(offsetof(mtget32, mt_erreg) == 4);
static_assert(offsetof(mtget32, mt_resid) == 8);
static_assert(offsetof(mtget32, mt_fileno) == 12);
static_assert(offsetof(mtget32, mt_blkno) == 16);
static_assert(offsetof(mtget32, mt_flags) == 20);
static_assert(offsetof(mtget32, mt_bf) == 22);

// ---------------------------------------------------------------------------
// Drive-type description: 132 bytes in both data models.
// ---------------------------------------------------------------------------
struct mt_drtype {
  char name[64];                // drive name
  char vid[25];                 // vendor identification, terminated
  uint8_t type;                 // drive type
  uint8_t pad0[2];
  int32_t bsize;                // block size
  int32_t options;              // drive options
  int32_t max_rretries;         // read retries
  int32_t max_wretries;         // write retries
  uint8_t densities[4];         // density codes, low to high
  uint8_t default_density;      // the default density
  uint8_t speeds[4];            // speeds, low to high
  uint8_t pad1;
  uint16_t non_motion_timeout;  // seconds
  uint16_t io_timeout;
  uint16_t rewind_timeout;
  uint16_t space_timeout;
  uint16_t load_timeout;
  uint16_t unload_timeout;
  uint16_t erase_timeout;
};
static_assert(sizeof(mt_drtype) == 132);
static_assert(offsetof(mt_drtype, name) == 0);
static_assert(offsetof(mt_drtype, vid) == 64);
static_assert(offsetof(mt_drtype, type) == 89);
static_assert(offsetof(mt_drtype, bsize) == 92);
static_assert(offsetof(mt_drtype, options) == 96);
static_assert(offsetof(mt_drtype, max_rretries) == 100);
static_assert(offsetof(mt_drtype, max_wretries) == 104);
static_assert(offsetof(mt_drtype, densities) == 108);
static_assert(offsetof(mt_drtype, default_density) == 112);
static_assert(offsetof(mt_drtype, speeds) == 113);
static_assert(offsetof(mt_drtype, non_motion_timeout) == 118);
static_assert(offsetof(mt_drtype, io_timeout) == 120);
static_assert(offsetof(mt_drtype, rewind_timeout) == 122);
static_assert(offsetof(mt_drtype, space_timeout) == 124);
static_assert(offsetof(mt_drtype, load_timeout) == 126);
static_assert(offsetof(mt_drtype, unload_timeout) == 128);
static_assert(offsetof(mt_drtype, erase_timeout) == 130);

// ---------------------------------------------------------------------------
// Drive-type request (MTIOCGETDRIVETYPE): 16 bytes [8]: the bytes wanted and
// the caller's address of its mt_drtype.
// ---------------------------------------------------------------------------
struct mtdrivetype_request {
  int32_t size;    // bytes of mt_drtype wanted
  uint8_t pad0[4];
  uint64_t mtdtp;  // the caller's mt_drtype
};
static_assert(sizeof(mtdrivetype_request) == 16);
static_assert(offsetof(mtdrivetype_request, size) == 0);
static_assert(offsetof(mtdrivetype_request, mtdtp) == 8);

struct mtdrivetype_request32 {
  int32_t size;
  uint32_t mtdtp;
};
static_assert(sizeof(mtdrivetype_request32) == 8);
static_assert(offsetof(mtdrivetype_request32, size) == 0);
static_assert(offsetof(mtdrivetype_request32, mtdtp) == 4);
