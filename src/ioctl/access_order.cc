// Recommended access order ioctls: the drive's limits, a list of user data
// segments sent for ordering, and the order the drive recommends, at the
// caller's buffers.
#include <cerrno>
#include <cstdio>
#include <span>

#include "src/access/runtime_attr.h"
#include "src/core/kmem_buffer.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/ioctl/handlers.h"

namespace {

constexpr const char* kTag = IOC_TAG;

// The drives that order access: the two newest enterprise models.
constexpr model_set rao_models = model_codes({42, 43});

// The model gate and the trace of the caller's record.
int rao_request(ioc_call& c, const char* what, size_t record) {
  if (!in_set(rao_models, c.un->model_code)) return EINVAL;
  ioc_trace_user_record(c.un, what, c.un->ioctl_buf, record);
  return 0;
}

// A call that moves a list between the caller and the drive, the list at
// the caller's address `list` (a pointer-sized field, 32 bits wide in the
// ILP32 record): the model gate and the trace, the record with that
// address widened for the caller's data model, and a kernel buffer of the
// list's length for `move`, which takes the list in or hands it out.
// EINVAL without a list or with one longer than any drive takes, which is
// not taken in at all; ENOMEM, with the note `no_memory`, without the
// buffer.
template <typename Rec, typename Rec32, typename Move>
int rao_list_call(ioc_call& c, const char* what, uint64_t Rec::*list, uint32_t Rec32::*list32,
                  const char* no_memory, Move move) {
  const size_t record = c.ilp32() ? sizeof(Rec32) : sizeof(Rec);
  if (int rc = rao_request(c, what, record); rc != 0) return rc;
  Rec rec = ioc_load<Rec>(c.un);
  rec.*list = ioc_user_address(c, ioc_load<Rec32>(c.un).*list32, rec.*list);
  if (rec.*list == 0 || rec.length > RAO_LIST_MAX) return EINVAL;
  kmem_buffer buf(rec.length != 0 ? rec.length : 1);
  if (!buf) {
    KOV_LOG(c.un, CL_BASE, 6, LOG_NOTE, "%s: %s", kTag, no_memory);
    return ENOMEM;
  }
  return move(rec, buf.bytes().first(rec.length));
}

}  // namespace

int ioc_query_rao_info(ioc_call& c) {
  if (int rc = rao_request(c, "QUERY_RAO_INFO", sizeof(query_rao_info_t)); rc != 0) return rc;
  query_rao_info_t rec = ioc_load<query_rao_info_t>(c.un);
  const int rc = query_rao_info(c.un, &rec);
  ioc_store(c.un, rec);
  // The code has only the in bit: the handler gives the record back.
  if (ioc_copyout_data(c, &rec, uint64_t(c.arg), sizeof rec) != 0) return EFAULT;
  return rc;
}

int ioc_generate_rao(ioc_call& c) {
  return rao_list_call(
      c, "GENERATE_RAO", &generate_rao_t::grao_list_ptr, &generate_rao32_t::grao_list_ptr,
      "grao memory allocation failed.\n", [&](generate_rao_t& rec, std::span<uint8_t> list) {
        void* from = ioc_user_pointer(rec.grao_list_ptr);
        if (ddi_copyin(from, list.data(), list.size(), c.mode) != 0) {
          KOV_LOG(c.un, CL_BASE, 6, LOG_NOTE, "%s: grao memory allocation ddi_copyin.\n", kTag);
          return EFAULT;
        }
        return generate_rao(c.un, &rec, list);
      });
}

int ioc_receive_rao(ioc_call& c) {
  return rao_list_call(
      c, "RECEIVE_RAO", &receive_rao_t::rrao_list_ptr, &receive_rao32_t::rrao_list_ptr,
      "rrao memory allocation is not enough doing multiple rao receive.\n",
      [&](receive_rao_t& rec, std::span<uint8_t> dest) {
        int rc = receive_rao_list(c.un, &rec, dest);
        if (rc == 0) rc = ioc_copyout_data(c, dest.data(), rec.rrao_list_ptr, dest.size());
        if (rc == 0 && kov_on(c.un, CL_BASE, 3))
          dump_bytes(c.un, "RECEIVE_RAO_LIST on usr buff :", dest.data(), dest.size());
        return rc;
      });
}
