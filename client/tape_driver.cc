// The driver side of the shim's tape request translation: the driver's
// tape operation, status, parameter and position requests, laid out in
// this program's own data model.
#include <cerrno>
#include <cstring>

#include "client/mirvane_client.h"
#include "client/tape_requests.h"
#include "src/abi/tape_ioctl.h"

namespace mvntape {
namespace {

// This program's data model decides the records and codes (the driver
// lays a record out by the caller's model).
constexpr bool kIlp32 = sizeof(void*) == 4;

constexpr int16_t kOps[] = {
    MTWEOF,  // weof
    MTFSF,   // fsf
    MTBSF,   // bsf
    MTFSR,   // fsr
    MTBSR,   // bsr
    MTREW,   // rewind
    MTOFFL,  // offline
    MTNOP,   // nop
    MTRETEN, // retension
    MTERASE, // erase
    MTEOM,   // eom
    MTNBSF,  // nbsf
    MTSRSZ,  // block_size
    MTLOAD,  // load
    STUNLOAD,  // unload
};
static_assert(sizeof kOps / sizeof kOps[0] == static_cast<size_t>(Op::unload) + 1);

int parm(int fd, uint32_t code, uint8_t type, uint32_t* value) {
  stioc_parm_t p{};
  p.type = type;
  p.value = *value;
  if (mvn_ioctl(fd, code, &p) != 0) return -1;
  *value = p.value;
  return 0;
}

}  // namespace

int op(int fd, Op what, int64_t count) {
  const int16_t code = kOps[static_cast<size_t>(what)];
  if constexpr (kIlp32) {
    if (count < INT32_MIN || count > INT32_MAX) {
      errno = EINVAL;
      return -1;
    }
    mtop32 m{};
    m.mt_op = code;
    m.mt_count = static_cast<int32_t>(count);
    return mvn_ioctl(fd, STIOC_TAPE_OP_32, &m);
  } else {
    mtop m{};
    m.mt_op = code;
    m.mt_count = count;
    return mvn_ioctl(fd, STIOC_TAPE_OP, &m);
  }
}

int status(int fd, Status* st) {
  *st = Status{};
  // A TEST UNIT READY first: whether a medium is there, and a fresh
  // position in the driver's status.
  st->online = op(fd, Op::nop, 0) == 0;
  if constexpr (kIlp32) {
    mtget32 g{};
    if (mvn_ioctl(fd, STIOC_GET_DEV_STAT_32, &g) != 0) return -1;
    st->resid = g.mt_resid;
    st->fileno = g.mt_fileno;
    st->block = static_cast<uint32_t>(g.mt_blkno);
  } else {
    mtget g{};
    if (mvn_ioctl(fd, STIOC_GET_DEVICE_STATUS, &g) != 0) return -1;
    st->resid = g.mt_resid;
    st->fileno = g.mt_fileno;
    st->block = static_cast<uint32_t>(g.mt_blkno);
  }
  if (!st->online) return 0;
  uint32_t size = 0;
  if (parm(fd, STIOC_GET_PARM, 1, &size) == 0) st->block_size = size;
  media_info_t mi{};
  if (mvn_ioctl(fd, STIOC_GET_MEDIA_INFO, &mi) == 0) {
    st->density = static_cast<uint8_t>(mi.density);
    st->write_protected = mi.write_protect != 0;
  }
  qry_position_t q{};
  q.block_type = 1;
  if (mvn_ioctl(fd, STIOCQRYPOS, &q) == 0) st->end_warning = q.eop != 0;
  return 0;
}

int position(int fd, uint32_t* block) {
  qry_position_t q{};
  q.block_type = 1;
  if (mvn_ioctl(fd, STIOCQRYPOS, &q) != 0) return -1;
  *block = q.curpos;
  return 0;
}

int locate(int fd, uint32_t block) {
  qry_position_t q{};
  q.block_type = 1;
  q.curpos = block;
  return mvn_ioctl(fd, STIOCSETPOS, &q);
}

int set_compression(int fd, bool on) {
  uint32_t v = on ? 1 : 0;
  return parm(fd, STIOC_SET_PARM, 2, &v);
}

}  // namespace mvntape
