// This system's own tape requests (MTIOCTOP, MTIOCGET, MTIOCPOS of
// <sys/mtio.h>, with its codes and records) translated by the shim into the
// driver's tape requests (client/tape_requests.h), so that the system's
// tape tools position and query the drive on the special files.  A tape
// request of this system that the driver has no counterpart for is ENOTTY;
// every other request goes to the driver as it is.
#include <sys/ioctl.h>
#include <sys/mtio.h>

#include <cerrno>

#include "client/mtio_host.h"
#include "client/tape_requests.h"

namespace {

using mvntape::Op;

int fail(int e) {
  errno = e;
  return -1;
}

// To the end of the recorded data, where a file is appended.  A tape
// closed on a no-rewind node ends with two filemarks and the next file
// belongs between them: when the data ends so, the tape goes back over the
// last one.
int end_of_data(int fd) {
  if (mvntape::op(fd, Op::eom, 0) != 0) return -1;
  uint32_t last = 0, before = 0;
  const int saved = errno;
  const bool two = mvntape::op(fd, Op::bsf, 1) == 0 && mvntape::position(fd, &last) == 0 &&
                   mvntape::op(fd, Op::bsf, 1) == 0 && mvntape::position(fd, &before) == 0 &&
                   before + 1 == last;
  errno = saved;
  if (two) return mvntape::op(fd, Op::fsf, 1);
  return mvntape::op(fd, Op::eom, 0);
}

// One operation of MTIOCTOP.
int tape_op(int fd, const struct mtop& m) {
  const int64_t n = m.mt_count;
  switch (m.mt_op) {
    case MTFSF: return mvntape::op(fd, Op::fsf, n);
    case MTBSF: return mvntape::op(fd, Op::bsf, n);
    case MTFSR: return mvntape::op(fd, Op::fsr, n);
    case MTBSR: return mvntape::op(fd, Op::bsr, n);
    case MTWEOF: return mvntape::op(fd, Op::weof, n);
#ifdef MTWEOFI
    case MTWEOFI: return mvntape::op(fd, Op::weof, n);
#endif
    case MTREW: return mvntape::op(fd, Op::rewind, 0);
    case MTOFFL: return mvntape::op(fd, Op::offline, 0);
    case MTNOP: return mvntape::op(fd, Op::nop, 0);
    case MTRETEN: return mvntape::op(fd, Op::retension, 0);
    case MTEOM: return end_of_data(fd);
    case MTERASE: return mvntape::op(fd, Op::erase, 0);
    case MTSETBLK: return mvntape::op(fd, Op::block_size, n);
    case MTLOAD: return mvntape::op(fd, Op::load, 0);
    case MTUNLOAD: return mvntape::op(fd, Op::unload, 0);
    // Over the filemarks, then back onto the side of the last one that
    // faces where the motion came from.
    case MTFSFM:
      if (mvntape::op(fd, Op::fsf, n) != 0) return -1;
      return mvntape::op(fd, Op::bsf, 1);
    case MTBSFM:
      if (mvntape::op(fd, Op::bsf, n) != 0) return -1;
      return mvntape::op(fd, Op::fsf, 1);
    case MTSEEK:
      if (n < 0 || n > UINT32_MAX) return fail(EINVAL);
      return mvntape::locate(fd, static_cast<uint32_t>(n));
    case MTCOMPRESSION: return mvntape::set_compression(fd, n != 0);
    default: return fail(ENOTTY);  // reset, self tests, setmarks, door, partitions ...
  }
}

// The block within the current file.  The driver counts the position from
// the beginning of the tape; file n begins after filemark n - 1, so the
// tape is spaced back over that filemark and forward again to find where,
// then returned to where it was.  -1 when it cannot be told.
int64_t block_in_file(int fd, const mvntape::Status& st) {
  if (st.fileno <= 0 || st.block == 0) return st.block;
  uint32_t filemark = 0;
  int64_t blkno = -1;
  if (mvntape::op(fd, Op::bsf, 1) == 0 && mvntape::position(fd, &filemark) == 0 &&
      mvntape::op(fd, Op::fsf, 1) == 0 && st.block > filemark) {
    blkno = st.block - filemark - 1;
  }
  uint32_t now = 0;
  if (mvntape::position(fd, &now) != 0 || now != st.block) mvntape::locate(fd, st.block);
  return blkno;
}

int tape_status(int fd, struct mtget* g) {
  mvntape::Status st;
  if (mvntape::status(fd, &st) != 0) return -1;
  *g = {};
  g->mt_type = MT_ISSCSI2;
  g->mt_resid = static_cast<long>(st.resid);
  g->mt_dsreg = static_cast<long>(((st.block_size << MT_ST_BLKSIZE_SHIFT) & MT_ST_BLKSIZE_MASK) |
                                  ((uint64_t{st.density} << MT_ST_DENSITY_SHIFT) & MT_ST_DENSITY_MASK));
  g->mt_fileno = static_cast<__daddr_t>(st.fileno);
  unsigned long gstat = 0;
  if (st.online) {
    const int saved = errno;
    const int64_t blkno = block_in_file(fd, st);
    errno = saved;
    g->mt_blkno = static_cast<__daddr_t>(blkno);
    gstat |= 0x01000000;                                    // GMT_ONLINE
    if (st.block == 0) gstat |= 0x40000000;                 // GMT_BOT
    if (blkno == 0 && st.fileno > 0) gstat |= 0x80000000;   // GMT_EOF
    if (st.end_warning) gstat |= 0x20000000;                // GMT_EOT
    if (st.write_protected) gstat |= 0x04000000;            // GMT_WR_PROT
  } else {
    g->mt_blkno = -1;
    gstat |= 0x00040000;                                    // GMT_DR_OPEN
  }
  g->mt_gstat = static_cast<long>(gstat);
  return 0;
}

}  // namespace

int mvn_host_tape_request(int fd, unsigned long request, void* arg, int* result) {
  const bool tape = request == MTIOCTOP || request == MTIOCGET || request == MTIOCPOS;
  if (tape && arg == nullptr) {
    *result = fail(EFAULT);
    return 1;
  }
  switch (request) {
    case MTIOCTOP:
      *result = tape_op(fd, *static_cast<const struct mtop*>(arg));
      return 1;
    case MTIOCGET:
      *result = tape_status(fd, static_cast<struct mtget*>(arg));
      return 1;
    case MTIOCPOS: {
      uint32_t block = 0;
      *result = mvntape::position(fd, &block);
      if (*result == 0) static_cast<struct mtpos*>(arg)->mt_blkno = block;
      return 1;
    }
    case MTIOCGETCONFIG:
    case MTIOCSETCONFIG:
      *result = fail(ENOTTY);
      return 1;
    default:
      return 0;
  }
}
