// The driver side of the shim's generic SCSI translation: the platform's
// user-SCSI command USCSICMD, in this program's own data model.
#include <cerrno>
#include <cstdint>
#include <type_traits>

#include "client/mirvane_client.h"
#include "client/scsi_requests.h"
#include "platform/uscsi/uscsi.h"

namespace mvnscsi {
namespace {

// This program's data model decides the record (the driver lays it out by
// the caller's model).
constexpr bool kIlp32 = sizeof(void*) == 4;
using Record = std::conditional_t<kIlp32, uscsi_cmd32, uscsi_cmd>;
using Address = decltype(Record::uscsi_cdb);

Address address(const void* p) { return static_cast<Address>(reinterpret_cast<uintptr_t>(p)); }

// Set before the call: a status the driver never writes tells a refusal by
// the entry (EIO for a node without the function) from a failed command.
constexpr int16_t kNoStatus = -1;

}  // namespace

int run(int fd, const Request& q, Result* r) {
  Record u{};
  u.uscsi_flags = (q.data_in ? USCSI_READ : 0) | (q.sense_room != 0 ? USCSI_RQENABLE : 0);
  u.uscsi_timeout = static_cast<int16_t>(q.timeout_s);
  u.uscsi_cdb = address(q.cdb);
  u.uscsi_cdblen = q.cdb_len;
  u.uscsi_bufaddr = address(q.data);
  u.uscsi_buflen = q.len;
  u.uscsi_rqbuf = address(q.sense);
  u.uscsi_rqlen = q.sense_room;
  u.uscsi_status = kNoStatus;
  if constexpr (kIlp32) {
    if (q.len > UINT32_MAX) {
      errno = EINVAL;
      return -1;
    }
  }
  const int rc = mvn_ioctl(fd, USCSICMD, &u);
  if (rc != 0 && (errno != EIO || u.uscsi_status == kNoStatus)) return -1;
  *r = {};
  r->status = static_cast<uint8_t>(u.uscsi_status);
  r->resid = u.uscsi_resid;
  r->sense_len = q.sense_room != 0 ? static_cast<uint8_t>(q.sense_room - u.uscsi_rqresid) : 0;
  // A failed command without a status never reached its end on the device.
  r->transport = rc != 0 && r->status == 0;
  return 0;
}

}  // namespace mvnscsi
