// Recommended access order ioctls: the drive's limits, a list of user data
// segments sent for ordering, and the order the drive recommends, at the
// caller's buffers.
#include <cerrno>
#include <cstdio>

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

// The record of a call that moves a list between the caller and the drive,
// the list at the caller's address `list` (a pointer-sized field, 32 bits
// wide in the ILP32 record): the model gate and the trace, then the record
// with that address widened for the caller's data model.  EINVAL without a
// list or with one longer than any drive takes, which is not taken in at
// all.  Which way the list goes is the caller's.
template <typename Rec, typename Rec32>
int rao_list_request(ioc_call& c, const char* what, uint64_t Rec::*list, uint32_t Rec32::*list32,
                     Rec* rec) {
  const size_t record = c.ilp32() ? sizeof(Rec32) : sizeof(Rec);
  if (int rc = rao_request(c, what, record); rc != 0) return rc;
  *rec = ioc_load<Rec>(c.un);
  rec->*list = ioc_user_address(c, ioc_load<Rec32>(c.un).*list32, rec->*list);
  if (rec->*list == 0 || rec->length > RAO_LIST_MAX) return EINVAL;
  return 0;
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
  unit* un = c.un;
  generate_rao_t rec;
  if (int rc = rao_list_request(c, "GENERATE_RAO", &generate_rao_t::grao_list_ptr,
                                &generate_rao32_t::grao_list_ptr, &rec);
      rc != 0)
    return rc;
  kmem_buffer list(rec.length != 0 ? rec.length : 1);
  if (!list) {
    KOV_LOG(un, CL_BASE, 6, LOG_NOTE, "%s: grao memory allocation failed.\n", kTag);
    return ENOMEM;
  }
  if (ddi_copyin(ioc_user_pointer(rec.grao_list_ptr), list.get(), rec.length, c.mode) != 0) {
    KOV_LOG(un, CL_BASE, 6, LOG_NOTE, "%s: grao memory allocation ddi_copyin.\n", kTag);
    return EFAULT;
  }
  return generate_rao(un, &rec, list.bytes().first(rec.length));
}

int ioc_receive_rao(ioc_call& c) {
  unit* un = c.un;
  receive_rao_t rec;
  if (int rc = rao_list_request(c, "RECEIVE_RAO", &receive_rao_t::rrao_list_ptr,
                                &receive_rao32_t::rrao_list_ptr, &rec);
      rc != 0)
    return rc;
  kmem_buffer dest(rec.length != 0 ? rec.length : 1);
  if (!dest) {
    KOV_LOG(un, CL_BASE, 6, LOG_NOTE,
            "%s: rrao memory allocation is not enough doing multiple rao receive.\n", kTag);
    return ENOMEM;
  }
  int rc = receive_rao_list(un, &rec, dest.bytes().first(rec.length));
  if (rc == 0) rc = ioc_copyout_data(c, dest.get(), rec.rrao_list_ptr, rec.length);
  if (rc == 0 && kov_on(un, CL_BASE, 3))
    dump_bytes(un, "RECEIVE_RAO_LIST on usr buff :", dest.get(), rec.length);
  return rc;
}
