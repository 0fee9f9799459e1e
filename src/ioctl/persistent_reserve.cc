// Persistent reservation pass-through: PERSISTENT RESERVE IN with the
// caller's service action into the record, PERSISTENT RESERVE OUT of the
// caller's parameter list.
#include <cerrno>
#include <cstring>

#include "src/access/reservations.h"
#include "src/ioctl/handlers.h"

namespace {

// Service actions that take away another host's reservation or
// registration: only a privileged caller sends them.
constexpr uint8_t PR_CLEAR = 3, PR_PREEMPT = 4, PR_PREEMPT_AND_ABORT = 5;
bool removes_others(uint8_t sa) {
  sa &= 0x1F;
  return sa == PR_CLEAR || sa == PR_PREEMPT || sa == PR_PREEMPT_AND_ABORT;
}

}  // namespace

int ioc_pr_in(ioc_call& c) {
  unit* un = c.un;
  if (un->use_pr == 0) return EINVAL;
  if (!c.ilp32()) return persist_reserve_in(un, un->ioctl_buf, POST_SNS);
  // The driver's image is the 64-bit layout: the 32-bit one has its data
  // four bytes earlier.
  static_assert(sizeof(pr_in_image) <= sizeof(unit::ioctl_buf));
  pr_in_image img = ioc_load<pr_in_image>(un);
  const int rc = persist_reserve_in(un, reinterpret_cast<uint8_t*>(&img), POST_SNS);
  if (rc != 0) return rc;
  pr_in_image32 out = ioc_load<pr_in_image32>(un);
  std::memcpy(out.header, img.header, sizeof out.header);
  std::memcpy(out.data, img.data, sizeof out.data);
  ioc_store(un, out);
  return 0;
}

int ioc_pr_out(ioc_call& c) {
  unit* un = c.un;
  if (un->use_pr == 0) return EINVAL;
  const uint8_t sa = un->ioctl_buf[offsetof(pr_out_request, service_action)];
  if (removes_others(sa)) {
    if (int rc = ioc_need_priv(c); rc != 0) return rc;
  }
  return persist_reserve_out(un, un->ioctl_buf, POST_SNS);
}
