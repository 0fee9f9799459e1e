// This system's generic SCSI request (SG_IO with its sg_io_hdr, and the
// version query SG_GET_VERSION_NUM of <scsi/sg.h>) translated by the shim
// into the driver's user-SCSI command (client/scsi_requests.h), so that the
// system's SCSI tools send their commands to the devices of the special
// files.  Another request of the generic SCSI family is ENOTTY; every
// other request goes to the driver as it is.
//
// The header's fields map so (docs/pass-through.md):
//   cmdp, cmd_len               the command block
//   dxfer_direction             NONE: no data; TO_DEV: data out; FROM_DEV and
//                               TO_FROM_DEV: data in
//   dxferp, dxfer_len           the data (iovec_count: a list of pieces, moved
//                               through one buffer)
//   sbp, mx_sb_len              the sense buffer (at most 255 bytes)
//   timeout                     milliseconds, rounded up to seconds (0: 60 s)
//   status, masked_status       the SCSI status byte, and it shifted right by one
//   sb_len_wr, driver_status    the sense bytes written; DRIVER_SENSE with them
//   host_status                 DID_ERROR when the command ended without a status
//   resid, duration, info       the data not moved, milliseconds taken,
//                               SG_INFO_CHECK when anything is not good
// A command the device ran returns 0 whatever its status; a refusal by the
// driver returns -1 with its errno.
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/scsi_requests.h"
#include "client/sg_host.h"

namespace {

// What the shim reports as the generic SCSI driver's version: 3.5.36, the
// version of the request header served here.
constexpr int kVersion = 30536;
constexpr int kDefaultTimeoutSeconds = 60;
constexpr uint16_t kMaxTimeoutSeconds = 32767;
constexpr unsigned char kDidError = 0x07;
constexpr unsigned short kDriverSense = 0x08;
constexpr unsigned long kFamily = 0x22;  // the generic SCSI requests: 0x22nn

int fail(int e) {
  errno = e;
  return -1;
}

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

uint16_t timeout_seconds(unsigned int ms) {
  if (ms == 0) return kDefaultTimeoutSeconds;
  const uint64_t s = (uint64_t{ms} + 999) / 1000;
  return static_cast<uint16_t>(std::min<uint64_t>(s, kMaxTimeoutSeconds));
}

// The caller's pieces of data, moved through one buffer.
class Pieces {
 public:
  Pieces(const sg_iovec_t* v, size_t n, size_t len) : v_(v), n_(n), buf_(len) {}
  void* data() { return buf_.data(); }
  void gather() {
    size_t at = 0;
    for (size_t i = 0; i < n_ && at < buf_.size(); ++i) {
      const size_t k = std::min(v_[i].iov_len, buf_.size() - at);
      std::memcpy(buf_.data() + at, v_[i].iov_base, k);
      at += k;
    }
  }
  void scatter(size_t moved) {
    size_t at = 0;
    for (size_t i = 0; i < n_ && at < moved; ++i) {
      const size_t k = std::min(v_[i].iov_len, moved - at);
      std::memcpy(v_[i].iov_base, buf_.data() + at, k);
      at += k;
    }
  }

 private:
  const sg_iovec_t* v_;
  size_t n_;
  std::vector<uint8_t> buf_;
};

int sg_io(int fd, sg_io_hdr_t* h) {
  if (h->interface_id != 'S') return fail(ENOSYS);
  mvnscsi::Request q;
  switch (h->dxfer_direction) {
    case SG_DXFER_NONE: break;
    case SG_DXFER_TO_DEV: q.len = h->dxfer_len; break;
    case SG_DXFER_FROM_DEV:
    case SG_DXFER_TO_FROM_DEV:
      q.data_in = true;
      q.len = h->dxfer_len;
      break;
    default: return fail(EINVAL);
  }
  q.cdb = h->cmdp;
  q.cdb_len = h->cmd_len;
  q.data = h->dxferp;
  q.sense = h->sbp;
  q.sense_room = h->sbp != nullptr ? static_cast<uint8_t>(std::min<unsigned>(h->mx_sb_len, 255)) : 0;
  q.timeout_s = timeout_seconds(h->timeout);

  std::vector<Pieces> pieces;
  if (h->iovec_count != 0 && q.len != 0) {
    if (h->dxferp == nullptr) return fail(EFAULT);
    pieces.emplace_back(static_cast<const sg_iovec_t*>(h->dxferp), h->iovec_count, q.len);
    if (!q.data_in) pieces.back().gather();
    q.data = pieces.back().data();
  }

  const int64_t start = now_ms();
  mvnscsi::Result r;
  if (mvnscsi::run(fd, q, &r) != 0) return -1;
  if (!pieces.empty() && q.data_in) pieces.back().scatter(q.len - std::min(r.resid, q.len));

  h->status = r.status;
  h->masked_status = static_cast<unsigned char>((r.status & 0x3E) >> 1);
  h->msg_status = 0;
  h->sb_len_wr = r.sense_len;
  h->host_status = r.transport ? kDidError : 0;
  h->driver_status = r.sense_len != 0 ? kDriverSense : 0;
  h->resid = static_cast<int>(std::min<size_t>(r.resid, q.len));
  h->duration = static_cast<unsigned int>(now_ms() - start);
  const bool good = h->status == 0 && h->host_status == 0 && h->driver_status == 0;
  h->info = good ? SG_INFO_OK : SG_INFO_CHECK;
  return 0;
}

}  // namespace

int mvn_host_scsi_request(int fd, unsigned long request, void* arg, int* result) {
  if ((request >> 8) != kFamily) return 0;
  if (arg == nullptr) {
    *result = fail(EFAULT);
    return 1;
  }
  switch (request) {
    case SG_IO:
      *result = sg_io(fd, static_cast<sg_io_hdr_t*>(arg));
      return 1;
    case SG_GET_VERSION_NUM:
      *static_cast<int*>(arg) = kVersion;
      *result = 0;
      return 1;
    default:
      *result = fail(ENOTTY);
      return 1;
  }
}
