// Generic SCSI ioctls (group 'S' and the older 'T' twins of the buffer and
// dump commands): inquiry, sense, test unit ready, reservation, the log
// and mode sense forms, the unit's paths, READ and WRITE BUFFER, forced and
// stored drive dumps, the driver's description, trace levels, the gateway
// address, REPORT LUNS and MAINTENANCE IN.
//
// The pseudo units of the control and daemon nodes have no device behind
// them: the commands that would send one a SCSI command end with ENXIO
// before anything is built.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "src/access/builders.h"
#include "src/access/dumps.h"
#include "src/access/mode_pages.h"
#include "src/access/reservations.h"
#include "src/access/subpage_buffer.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/ioctl/handlers.h"

namespace {

constexpr const char* kTag = IOC_TAG;

constexpr uint8_t OP_MODE_SENSE6 = 0x1A;
constexpr uint8_t OP_MODE_SENSE10 = 0x5A;
constexpr uint16_t DIAG_FORCE_DUMP = 0x160;
constexpr uint16_t DIAG_STORE_DUMP = 0x161;
constexpr int SIM_MIM_PAGE = 0x31;

// The commands that need a device: ENXIO on a pseudo unit.
int need_device(const ioc_call& c) {
  if (c.un->model_code != MODEL_PSEUDO) return 0;
  KOV_LOG(c.un, CL_BASE, 3, LOG_NOTE, "%s: %s has no device on this node.\n", kTag, c.row->name);
  return ENXIO;
}

void debug_wait() {
  if (KOV_wait != 0) wait_loop(KOV_wval);
}

}  // namespace

// ---------------------------------------------------------------------------
// Inquiry and sense.
// ---------------------------------------------------------------------------

int ioc_inquiry(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  const int rc = inquiry(c.un, -1, POST_SNS);
  if (rc == 0) std::memcpy(c.un->ioctl_buf, c.un->inq_data, sizeof(inquiry_t));
  return rc;
}

int ioc_inquiry_page(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  inquiry_page_t rec = ioc_load<inquiry_page_t>(c.un);
  const int rc = inquiry(c.un, rec.page_code, POST_SNS);
  if (rc != 0) return rc;
  const size_t n = std::min<size_t>(c.un->vpd_data[3] + 4u, sizeof rec.data);
  std::memcpy(rec.data, c.un->vpd_data, n);
  ioc_store(c.un, rec);
  return 0;
}

int ioc_request_sense(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  unit* un = c.un;
  KOV_LOG(un, CL_ARQSNS, 1, LOG_CONT, "%s: unit->curr_sns_bytes %7d\n", kTag,
          int(un->curr_sns_bytes));
  if (un->curr_sns_bytes == 0) {
    // A ready device is asked for its sense (which may announce a dump);
    // one that is not ready gives the sense of TEST UNIT READY.
    if (test_unit_ready(un, NEVERPOST_SNS) == 0) {
      if (int rc = request_sense(un, 0); rc != 0) return rc;
      dump_available(un);
    }
  }
  std::memcpy(un->ioctl_buf, un->sense_data, sizeof(request_sense_t));
  if (un->dump_avail != 0) dump_retrieval(un);
  un->curr_sns_bytes = 0;  // a saved sense is returned once
  return 0;
}

int ioc_test_unit_ready(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  return test_unit_ready(c.un, POST_SNS);
}

// ---------------------------------------------------------------------------
// Reservation.
// ---------------------------------------------------------------------------

int ioc_reserve(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  unit* un = c.un;
  int rc;
  if (un->use_pr != 0) {
    un->my_key = 0;
    rc = read_reservation(un, PR_READ_RESERVATION, nullptr, POST_SNS);
    if (rc == 0 && un->my_key != 0) {
      un->my_key = 0;  // this host holds the reservation already
    } else if (rc == 0) {
      rc = persistent_reserve(un, POST_SNS);
    }
  } else {
    rc = reserve(un, POST_SNS);
  }
  if (rc == 0) {
    un->res_retained = 1;  // the reservation outlasts close from now on
    un->reserved = 1;
  }
  return rc;
}

int ioc_release(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  unit* un = c.un;
  un->res_retained = 0;
  const int rc = un->use_pr != 0 ? persistent_release(un) : release(un);
  if (rc == 0) un->reserved = 0;
  return rc;
}

// ---------------------------------------------------------------------------
// Log sense: four record forms, one handler.
// ---------------------------------------------------------------------------

namespace {

constexpr size_t NONE = SIZE_MAX;

// Where a form keeps its fields (offsets in the record; NONE: not there).
struct log_form {
  uint32_t code;
  size_t subpage_at;
  size_t pointer_at;   // u16 parameter pointer
  size_t length_at;    // u16 allocation length (in) and the length returned (out)
  size_t data_at;      // page data in the record; NONE: at the caller's buffer
  size_t limit;        // bytes the data field takes; 0: the length field's value
};

constexpr log_form kLogForms[] = {
    {IOC_LOG_SENSE_PAGE, offsetof(log_sense_page_t, subpage_code), NONE, NONE,
     offsetof(log_sense_page_t, data), LOG_PAGE_MAX},
    {SIOC_LOG_SENSE10_PAGE, offsetof(log_sense10_page_t, subpage_code),
     offsetof(log_sense10_page_t, parm_pointer), offsetof(log_sense10_page_t, length),
     offsetof(log_sense10_page_t, data), LOG_PAGE_MAX},
    {IOC_OLD_LOG_SENSE_PAGE, NONE, NONE, NONE, offsetof(old_log_sense_page_t, data),
     sizeof(old_log_sense_page_t::data)},
    {IOC_ENH_LOG_SENSE_PAGE, offsetof(enh_log_sense_page_t, subpage_code),
     offsetof(enh_log_sense_page_t, parm_pointer), offsetof(enh_log_sense_page_t, length), NONE, 0},
};
static_assert(offsetof(enh_log_sense_page_t, length) == offsetof(enh_log_sense_page32_t, length));
static_assert(offsetof(enh_log_sense_page_t, parm_pointer) ==
              offsetof(enh_log_sense_page32_t, parm_pointer));

uint16_t load16(const unit* un, size_t at) {
  uint16_t v;
  std::memcpy(&v, un->ioctl_buf + at, sizeof v);
  return v;
}
void store16(unit* un, size_t at, uint16_t v) { std::memcpy(un->ioctl_buf + at, &v, sizeof v); }

// The page's length in a log page (bytes 2-3, big-endian) and its header.
size_t log_page_length(const uint8_t* page) { return (size_t(page[2]) << 8 | page[3]) + 4; }

}  // namespace

int ioc_log_sense(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  unit* un = c.un;
  const log_form* f = std::find_if(std::begin(kLogForms), std::end(kLogForms),
                                   [&](const log_form& x) { return x.code == c.cmd; });
  if (f == std::end(kLogForms)) f = &kLogForms[0];  // the 32-bit codes of no form: never bound
  const int page = un->ioctl_buf[0] & 0x3F;
  const int subpage = f->subpage_at != NONE ? un->ioctl_buf[f->subpage_at] : 0;
  const uint16_t pointer = f->pointer_at != NONE ? load16(un, f->pointer_at) : 0;
  const uint16_t length = f->length_at != NONE ? load16(un, f->length_at) : 0;
  // No copy passes the unit's 1024-byte log areas, whatever length is asked.
  const size_t limit = std::min<size_t>(f->limit != 0 ? f->limit : length, LOG_PAGE_MAX);
  const bool to_caller = f->data_at == NONE;
  uint64_t buffer = 0;
  if (to_caller) {
    buffer = ioc_user_address(c, ioc_load<enh_log_sense_page32_t>(un).buffer,
                          ioc_load<enh_log_sense_page_t>(un).buffer);
    if (buffer == 0) return EINVAL;
  }

  const uint8_t* source;
  size_t n;
  bool saved = false;
  if (in_set(fam_ent, un->model_code) && page == SIM_MIM_PAGE && un->page31_valid != 0 &&
      log_page_length(un->page31_copy) > 4) {
    source = un->page31_copy;  // the SIM/MIM page the engine saved
    n = std::min(log_page_length(un->page31_copy), limit);
    saved = true;
  } else {
    un->lgsns_pc = 0x40;  // current cumulative values
    const uint16_t alloc = static_cast<uint16_t>(std::min<size_t>(length, LOG_PAGE_MAX));
    if (int rc = log_sense(un, 0, page, subpage, pointer, alloc, POST_SNS); rc != 0) return rc;
    source = un->log_data;
    n = std::min(log_page_length(un->log_data), limit);
  }
  int rc = 0;
  if (to_caller) {
    rc = ioc_copyout_data(c, source, buffer, n);
    if (rc == 0 && kov_on(un, CL_BASE, 3)) dump_bytes(un, "ENH_LOG_SENSE on usr buff :", source, n);
  } else {
    std::memcpy(un->ioctl_buf + f->data_at, source, n);
  }
  if (rc == 0 && !saved && f->length_at != NONE) store16(un, f->length_at, static_cast<uint16_t>(n));
  if (saved) {
    std::memset(un->page31_copy, 0, sizeof un->page31_copy);
    un->page31_valid = 0;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Mode sense.
// ---------------------------------------------------------------------------

namespace {

// The mode data length of the last MODE SENSE and the command it used.
struct mode_reply {
  size_t length;
  uint8_t command;
};
mode_reply mode_reply_of(const unit* un) {
  if (un->use_md_sns_10 != 0)
    return {(size_t(un->mode_buf[0]) << 8 | un->mode_buf[1]) + 2, OP_MODE_SENSE10};
  return {size_t(un->mode_buf[0]) + 1, OP_MODE_SENSE6};
}

// A subpage's MODE SENSE into the request's buffer: the mode data length
// (bounded by the buffer), or the command's errno.
struct subpage_reply {
  int rc;
  size_t length;
};
subpage_reply sense_subpage(unit* un, SubpageBuffer& buf, int page, int subpage) {
  buf.lend();
  const int rc = mode_sense_subpage(un, 0, page, subpage, POST_SNS);
  if (rc != 0) return {rc, 0};
  const std::span<const uint8_t> b = buf.bytes();
  return {0, std::min<size_t>((size_t(b[0]) << 8 | b[1]) + 2, b.size())};
}

// No subpage buffer: the busy flags are released without the failure line.
int no_subpage_buffer(ioc_call& c) {
  KOV_LOG(c.un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
  c.failure_line = false;
  return ENOMEM;
}

}  // namespace

int ioc_mode_sense(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  unit* un = c.un;
  mode_sense_t rec = ioc_load<mode_sense_t>(un);
  if (int rc = mode_sense(un, 0, rec.page_code & 0x3F, POST_SNS); rc != 0) return rc;
  const mode_reply r = mode_reply_of(un);
  rec.command = r.command;
  std::memcpy(rec.data, un->mode_buf, std::min(r.length, sizeof rec.data));
  ioc_store(un, rec);
  if (kov_on(un, CL_IOCTL, 8)) dump_bytes(un, "IOC_MODE_SENSE:", &rec, sizeof rec);
  debug_wait();
  return 0;
}

int ioc_sioc_mode_sense(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  unit* un = c.un;
  if (un->use_md_sns_10 == 0) return EINVAL;
  sioc_mode_sense_t rec{};  // zero behind the bytes returned
  rec.page_code = un->ioctl_buf[0];
  rec.subpage_code = un->ioctl_buf[1];
  const int page = rec.page_code & 0x3F;
  int rc;
  if (rec.subpage_code == 0) {
    if ((rc = mode_sense(un, 0, page, POST_SNS)) != 0) return rc;
    const mode_reply r = mode_reply_of(un);
    rec.command = r.command;
    std::memcpy(rec.data, un->mode_buf, std::min(r.length, sizeof rec.data));
    rc = ioc_copyout_data(c, &rec, uint64_t(c.arg), sizeof rec);
  } else {
    const ModeHeaderScope header_scope(un);
    SubpageBuffer buf(un);
    if (!buf.allocated()) return no_subpage_buffer(c);
    const subpage_reply r = sense_subpage(un, buf, page, rec.subpage_code);
    if (r.rc != 0) return r.rc;
    rec.command = OP_MODE_SENSE10;
    std::memcpy(rec.data, buf.bytes().data(), std::min(r.length, sizeof rec.data));
    rc = ioc_copyout(c, &rec, uint64_t(c.arg), sizeof rec);
  }
  ioc_store(un, rec);  // the common end copies its first bytes back once more
  if (rc != 0) return rc;
  if (kov_on(un, rec.subpage_code == 0 ? CL_IOCTL : CL_BASE, rec.subpage_code == 0 ? 8 : 7))
    dump_bytes(un, "SIOC_MODE_SENSE:", &rec, sizeof rec);
  debug_wait();
  return 0;
}

int ioc_mode_sense_subpage(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  unit* un = c.un;
  if (un->use_md_sns_10 == 0) return EINVAL;
  mode_sense_subpage_t head = ioc_load<mode_sense_subpage_t>(un);
  const ModeHeaderScope header_scope(un);
  SubpageBuffer buf(un);
  if (!buf.allocated()) return no_subpage_buffer(c);
  const subpage_reply r = sense_subpage(un, buf, head.page_code & 0x3F, head.subpage_code);
  if (r.rc != 0) return r.rc;
  head.command = OP_MODE_SENSE10;
  ioc_store(un, head);
  // The header, then the answer behind it: 16 + M bytes of the caller's.
  if (int rc = ioc_copyout(c, &head, uint64_t(c.arg), sizeof head); rc != 0) return rc;
  if (int rc = ioc_copyout(c, buf.bytes().data(), uint64_t(c.arg) + sizeof head, r.length);
      rc != 0)
    return rc;
  if (kov_on(un, CL_BASE, 7)) {
    const size_t shown = std::min(sizeof head + r.length, SUBPAGE_BUF_SIZE);
    if (kmem_buffer both(shown); both) {
      std::memcpy(both.get(), &head, sizeof head);
      std::memcpy(both.get() + sizeof head, buf.bytes().data(), shown - sizeof head);
      dump_bytes(un, "IOC_MODE_SENSE_SUBPAGE:", both.get(), shown);
    }
  }
  debug_wait();
  return 0;
}

// ---------------------------------------------------------------------------
// Paths.
// ---------------------------------------------------------------------------

int ioc_set_path(ioc_call& c) {
  unit* un = c.un;
  const path_enable_t rec = ioc_load<path_enable_t>(un);
  const int32_t i = rec.path_index;
  if (i < 0 || i >= KOV_MAX_PATHS || uint32_t(i) >= un->number_paths ||
      un->scsi_path[i].path_no == 255) {
    KOV_LOG(un, CL_BASE, 3, LOG_NOTE, "%s: No path %d to enable or disable.\n", kTag, int(i));
    c.failure_line = false;
    return EINVAL;
  }
  un->scsi_path[i].enabled = rec.enable != 0 ? 1 : 0;
  return 0;
}

int ioc_check_paths(ioc_call& c) {
  unit* un = c.un;
  check_paths_t rec{};
  rec.number_paths = un->number_paths;
  for (uint32_t i = 0; i < un->number_paths && i < KOV_MAX_PATHS; ++i)
    rec.paths[i] = {un->scsi_path[i].path_no, un->scsi_path[i].enabled};
  ioc_store(un, rec);
  return 0;
}

int ioc_device_paths(ioc_call& c) {
  unit* un = c.un;
  device_paths_t rec{};
  rec.number_paths = un->number_paths;
  rec.cur_path = un->cur_path;
  for (uint32_t i = 0; i < un->number_paths && i < KOV_MAX_PATHS; ++i) {
    device_path_entry_t& e = rec.paths[i];
    std::memcpy(&e, &un->scsi_path[i], DEVICE_PATH_PREFIX_SIZE);
    e.enc_capable = un->enc_capable;
    e.enc_enabled = un->enc_enabled;
  }
  ioc_store(un, rec);  // the common end copies its first bytes back once more
  return ioc_copyout(c, &rec, uint64_t(c.arg), sizeof rec);
}

// ---------------------------------------------------------------------------
// Buffers and drive dumps.
// ---------------------------------------------------------------------------

namespace {

// A buffer request in the caller's layout.
buffer_io_t buffer_request(const ioc_call& c) {
  if (!c.ilp32()) return ioc_load<buffer_io_t>(c.un);
  const buffer_io32_t r = ioc_load<buffer_io32_t>(c.un);
  buffer_io_t out{};
  out.mode = r.mode;
  out.buffer_id = r.buffer_id;
  out.offset = r.offset;
  out.count = r.count;
  out.data = r.data;
  return out;
}

// WRITE BUFFER modes that download microcode (they change the drive for
// every host): only a privileged caller sends them.
bool downloads(uint8_t mode) {
  const uint8_t m = mode & 0x0F;
  return (m >= 0x04 && m <= 0x07) || (m >= 0x0D && m <= 0x0F);
}

}  // namespace

int ioc_read_buffer(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  const buffer_io_t r = buffer_request(c);
  return read_buffer(c.un, 0, r.mode, r.buffer_id, r.offset, r.count, ioc_user_pointer(r.data), c.mode);
}

int ioc_write_buffer(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  const buffer_io_t r = buffer_request(c);
  if (downloads(r.mode)) {
    if (int rc = ioc_need_priv(c); rc != 0) return rc;
  }
  return write_buffer(c.un, r.mode, r.buffer_id, r.offset, r.count, ioc_user_pointer(r.data), c.mode);
}

int ioc_force_dump(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  return send_diag(c.un, 0, DIAG_FORCE_DUMP);
}

int ioc_store_dump(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  return send_diag(c.un, 0, DIAG_STORE_DUMP);
}

// ---------------------------------------------------------------------------
// Driver description, trace levels, gateway address.
// ---------------------------------------------------------------------------

int ioc_driver_info(ioc_call& c) {
  driver_info_t rec = ioc_load<driver_info_t>(c.un);
  rec.ticks = static_cast<uint32_t>(qticks());
  std::snprintf(rec.name, sizeof rec.name, "%s", KOV_MODULE_NAME);
  std::snprintf(rec.version, sizeof rec.version, "%s", KOVverlnk);
  std::memcpy(rec.sversion, KOVsverlnk, sizeof KOVsverlnk);
  std::snprintf(rec.sccs_ver, sizeof rec.sccs_ver, "%s",
                std::strlen(KOVsccs_ver) < sizeof rec.sccs_ver ? KOVsccs_ver : "");
  std::snprintf(rec.os_release, sizeof rec.os_release, "%s", "Solaris 10");
  std::snprintf(rec.arch, sizeof rec.arch, "%s", "x64");
  ioc_store(c.un, rec);
  return 0;
}

int ioc_kov_trc(ioc_call& c) {
  kov_trc_t rec = ioc_load<kov_trc_t>(c.un);
  if (rec.request.op == 2) {  // sets a level: the driver's messages are everyone's
    if (int rc = ioc_need_priv(c); rc != 0) return rc;
  }
  const int rc = kov_trc(c.un, c.un->trc, &rec.request);
  ioc_store(c.un, rec);
  return rc;
}

int ioc_sdg_lun(ioc_call& c) {
  const unit* un = c.un;
  const sdg_lun_t rec{un->instance, un->target, un->lun, un->gw_bus, un->gw_target, un->gw_lun};
  ioc_store(c.un, rec);
  return 0;
}

// ---------------------------------------------------------------------------
// REPORT LUNS and MAINTENANCE IN.
// ---------------------------------------------------------------------------

int ioc_report_luns(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  const report_luns_t r64 = ioc_load<report_luns_t>(c.un);
  const uint32_t length = r64.length;
  const uint64_t buffer = ioc_user_address(c, ioc_load<report_luns32_t>(c.un).buffer, r64.buffer);
  if (buffer == 0) return EFAULT;
  uint8_t* list = nullptr;
  int rc = report_luns(c.un, &list, length);
  if (list == nullptr) return ENOMEM;  // the builder failed before it had a buffer
  if (rc == 0) rc = ioc_copyout_data(c, list, buffer, length);
  kmem_free(list, length);
  return rc;
}

int ioc_maint_in(ioc_call& c) {
  if (int rc = need_device(c); rc != 0) return rc;
  const maint_in_t r = ioc_load<maint_in_t>(c.un);
  const uint64_t buffer = ioc_user_address(c, ioc_load<maint_in32_t>(c.un).buffer, r.buffer);
  if (buffer == 0) return EFAULT;
  if (r.length > KOV_INFO_MAX_LEN) return EINVAL;
  kmem_buffer dest(std::max<uint32_t>(r.length, 1));
  if (!dest) return ENOMEM;
  int rc = maint_in(c.un, r.service_action, r.cdb_byte2, r.value, r.extra, r.length, dest.get());
  if (rc == 0) rc = ioc_copyout_data(c, dest.get(), buffer, r.length);
  return rc;
}
