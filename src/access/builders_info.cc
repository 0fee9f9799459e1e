// Builders of the commands that read identification, sense, log and limit
// data or drive diagnostics and the operator display: REQUEST SENSE,
// INQUIRY, LOG SENSE, SEND DIAGNOSTIC, DISPLAY MESSAGE, REPORT LUNS,
// MAINTENANCE IN, REPORT DENSITY SUPPORT and READ BLOCK LIMITS.
//
// Every length a device reports is bounded by the bytes it sent and by the
// unit area or record it fills.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/core/kmem_buffer.h"
#include "src/access/builders.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/access/mode_pages.h"
#include "src/core/models.h"

namespace {

const char* tag_of(builder_id id) { return builder_row_of(id).tag; }

// --- INQUIRY ---

constexpr uint32_t INQ_ALLOC = 254;  // allocation of every INQUIRY
// Placed in the one-byte allocation field of the standard INQUIRY, so the drive is asked for no
// more than inq_data holds; the size must stay at or below 255.
constexpr uint32_t INQ_STD_LEN = sizeof(unit::inq_data);
constexpr size_t VPD_IMAGE = 254;  // vpd_page and 253 data bytes
constexpr size_t VPD_DATA_LEN = VPD_IMAGE - 1;
constexpr int VPD_PAGE_FF_TIMEOUT = 180;  // seconds

// A drive inside an automated library: `lib_type` 99 when one of the
// rows matches.
struct LibraryRule {
  // The set of model codes the row applies to; `byte` is an index into inq_data and is read only
  // for those models.
  model_set models;
  uint8_t byte;
  uint8_t mask;       // nonzero: the byte has one of these bits set
  uint8_t values[3];  // else: the byte equals one of these
};
// With the first row, model 3 and byte 52 equal to 0x06 match, since 0x06 & 0x04 is nonzero. With
// the second, model 20 needs byte 54 to be exactly 0x01, 0x0B or 0x51.
constexpr LibraryRule kLibraryRules[] = {
    {model_codes({1, 3, 5, 9, 10}), 52, 0x04, {}},
    {model_codes({20, 25, 34}), 54, 0, {0x01, 0x0B, 0x51}},
};
constexpr uint32_t LIB_TYPE_AUTOMATED = 99;

// Reads the stored standard INQUIRY data, so inq_data must be filled before the call. The first
// matching row decides; a row for another model is skipped.
bool in_library(const unit* un) {
  for (const LibraryRule& r : kLibraryRules) {
    if (!in_set(r.models, un->model_code)) continue;
    const uint8_t b = un->inq_data[r.byte];
    // A nonzero mask selects the bit test and leaves `values` unread, which is why the first table
    // row can leave them empty.
    if (r.mask != 0
            ? (b & r.mask) != 0
            : std::find(std::begin(r.values), std::end(r.values), b) != std::end(r.values)) {
      return true;
    }
  }
  return false;
}

// --- LOG SENSE ---

constexpr uint32_t LOG_DATA_LEN = sizeof(unit::log_data);
constexpr int SIM_MIM_PAGE = 0x31;
constexpr int SIM_MIM_LABEL = 3;  // sn_labels row " SIM/MIM DATA:"

// --- REPORT DENSITY SUPPORT ---

constexpr uint32_t DENSITY_DESC_LEN = 52;
// Also bounds the copy into the record: the largest reply asked for is 4 + 4 * 52 = 212 bytes.
constexpr uint32_t DENSITY_MAX_DESC = 4;
// The reply that fills the record: the 4-byte header and 4 descriptors.
constexpr uint32_t DENSITY_LEN = 4 + DENSITY_MAX_DESC * DENSITY_DESC_LEN;

}  // namespace

int request_sense(unit* un, int flags) {
  constexpr uint32_t LEN = sizeof(unit::sense_data);
  // Byte 0 stays 0 in the CDBs built here; the command is chosen by the builder id. The braces
  // reject a narrowing constant, so the build stops if sense_data outgrows the one-byte length
  // field.
  const uint8_t cdb[6] = {0, 0, 0, 0, LEN, 0};
  const BuilderCall call{.flags = flags, .cdb = cdb, .datalen = LEN, .pkt_flags = 0x400};
  return run_builder(
      un, BLD_REQUEST_SENSE, call,
      [&](int& rc, std::span<const uint8_t> data) {
        // A failed command leaves the earlier sense bytes, their count and last_ascq as they were.
        if (rc != 0) return;
        const uint32_t received = builder_received(un, LEN);
        // Byte 7 counts the sense bytes after the first 8, so a value of 10 means 18 in total. If
        // 7 bytes or fewer arrived, that count is absent and the received length stands in. The
        // copy takes the smaller: 18 announced but 14 received stores at most 14.
        const uint32_t sense_len = received > 7 ? data[7] + 8u : received;
        const size_t n = take_data(un->sense_data, data, std::min(received, sense_len));
        un->curr_sns_bytes = static_cast<uint32_t>(n);
        // ASC goes in the high byte and ASCQ in the low one: 0x04 and 0x01 give 0x0401.
        un->last_ascq = (uint32_t(un->sense_data[12]) << 8) | un->sense_data[13];
      },
      [&] {
        trace_start_pair(
            un, tag_of(BLD_REQUEST_SENSE),
            "%s: unit->scsi_data.cmd_bufp 0x%x,  unit->scsi_data.cmd_pktp 0x%x ... \n");
      });
}

// A negative page asks for the standard data and 0 to 0xFF for that vital product data page.
// Larger values are refused before anything is issued, because the page code has one byte in the
// CDB.
int inquiry(unit* un, int page, int sns) {
  const char* tag = tag_of(BLD_INQUIRY);
  if (kov_enter_on(un)) log_msg(un, LOG_CONT, "%s: enter (Page 0x%X)\n", tag, page);
  if (page > 0xFF) {
    KOV_EXIT(un, tag, EINVAL);
    return EINVAL;
  }
  const bool vpd = page >= 0;
  uint8_t cdb[6] = {};
  if (vpd) {
    cdb[1] = 0x01;  // EVPD
    cdb[2] = static_cast<uint8_t>(page);
    cdb[4] = INQ_ALLOC;
  } else {
    cdb[4] = INQ_STD_LEN;
  }
  // The data length is 254 for both forms; the standard form is held to its smaller size by the
  // CDB alone. Only page 0xFF gets its own timeout, the others pass 0.
  const BuilderCall call{.cdb = cdb,
                         .datalen = INQ_ALLOC,
                         .snsmode = sns,
                         .time_ovr = page == 0xFF ? VPD_PAGE_FF_TIMEOUT : 0,
                         .entered = true};
  return run_builder(un, BLD_INQUIRY, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0) return;
    const uint32_t received = builder_received(un, INQ_ALLOC);
    if (vpd) {
      // Byte 3 is the page length without the 4-byte header: 16 means 20 bytes. It is usable only
      // once a fourth byte has arrived, and the result is cut to what was received and then to 253
      // bytes.
      const uint32_t n = received > 3 ? data[3] + 4u : received;
      take_data(std::span(un->vpd_data).first(VPD_DATA_LEN), data, std::min(n, received));
      // Records the page that was requested, and only on success, so vpd_page and vpd_data change
      // together.
      un->vpd_page = static_cast<uint8_t>(page);
      if (kov_on(un, CL_BASE, 7)) {
        // Joins the page number and the data into one dump, which is 254 bytes long however short
        // the reply was.
        uint8_t image[VPD_IMAGE];
        image[0] = un->vpd_page;
        std::memcpy(image + 1, un->vpd_data, VPD_DATA_LEN);
        dump_bytes(un, "INQUIRY PAGE DATA :", image, sizeof image);
      }
      return;
    }
    take_data(un->inq_data, data, received);
    if (kov_on(un, CL_BASE, 7)) dump_bytes(un, "INQUIRY DATA:", un->inq_data, INQ_STD_LEN);
    // Must follow the copy into inq_data, which the rules examine. Without a match lib_type keeps
    // its value.
    if (in_library(un)) un->lib_type = LIB_TYPE_AUTOMATED;
  });
}

// Reads one log page into log_data. A length of 0 asks for as much as log_data holds; a longer
// request is refused and leaves log_data untouched.
int log_sense(unit* un, int flags, int page, int subpage, uint16_t parm_pointer, uint16_t length,
              int sns) {
  const char* tag = tag_of(BLD_LOG_SENSE);
  if (kov_enter_on(un)) {
    log_msg(un, LOG_CONT, "%s: enter (Page 0x%x)\n", tag, page & 0x3F);
    log_msg(un, LOG_CONT, "(SubPage 0x%x), parm_pointer=%x\n", subpage, parm_pointer);
  }
  const uint32_t len = length == 0 ? LOG_DATA_LEN : length;
  if (len > LOG_DATA_LEN) {  // more than log_data holds
    KOV_EXIT(un, tag, EINVAL);
    return EINVAL;
  }
  // Cleared before the command is issued, so a failure does not leave an older page in these
  // bytes. Anything past `len` is not cleared.
  std::memset(un->log_data, 0, len);

  uint8_t cdb[10] = {};
  // The top two bits come from lgsns_pc and the low six are the page code: 0x40 with page 0x31
  // gives 0x71.
  cdb[2] = static_cast<uint8_t>((un->lgsns_pc & 0xC0) | (page & 0x3F));
  cdb[3] = static_cast<uint8_t>(subpage);
  put_be(cdb, 5, parm_pointer, 2);
  put_be(cdb, 7, len, 2);
  const BuilderCall call{
      .flags = flags, .cdb = cdb, .datalen = len, .snsmode = sns, .entered = true};
  return run_builder(
      un, BLD_LOG_SENSE, call,
      [&](int& rc, std::span<const uint8_t> data) {
        if (rc != 0) return;
        const uint32_t received = builder_received(un, len);
        // The page length in bytes 2 and 3 leaves out the 4-byte header, so 0x0100 means 260
        // bytes. With fewer than 4 bytes received there is no length to read.
        const uint32_t n = received >= 4 ? get_be(data, 2, 2) + 4 : received;
        KOV_LOG(un, CL_LGSNS, 1, LOG_CONT, "%s: log_data_len %d length %d\n", tag, int(n),
                int(len));
        const size_t stored =
            take_data(std::span(un->log_data).first(len), data, std::min(n, received));
        // Follows the length the drive announced, not the bytes stored, so the cap is what keeps
        // the dumps inside log_data.
        const size_t shown = std::min<size_t>(n, LOG_DATA_LEN);
        if (in_set(fam_ent, un->model_code) && (page & 0x3F) == SIM_MIM_PAGE) {
          // Taken from log_data after the copy above, so it gets no more than the bytes really
          // stored from this reply.
          take_data(un->page31_copy, un->log_data, static_cast<uint32_t>(stored));
          un->page31_valid = 1;
          if (un->post_sim.working >= 2 && kov_on(un, CL_BASE, 1)) {
            // One byte longer than a label row and zeroed, so the text is terminated even when the
            // row fills its whole width.
            char label[sizeof un->sn_labels[0] + 1] = {};
            std::memcpy(label, un->sn_labels[SIM_MIM_LABEL], sizeof un->sn_labels[0]);
            dump_bytes(un, label, un->log_data, shown);
          }
        }
        if (kov_on(un, CL_BASE, 10)) dump_bytes(un, "RAW LOG PAGE DATA:", un->log_data, shown);
      },
      [&] {
        if (!kov_on(un, CL_IOCTL, 8)) return;
        uint8_t shown[10];
        // Works on a local copy, because byte 0 is then replaced by the command code and the
        // packet's CDB must not change.
        std::memcpy(shown, un->scsi_data.pkt_cdbp, sizeof shown);
        shown[0] = un->scsi_data.cmd;
        dump_bytes(un, "CDB: ", shown, sizeof shown);
      });
}

// Ids 2 and 3 send a fixed 10-byte list; any other id sends 8 bytes with the id itself in bytes 4
// and 5.
int send_diag(unit* un, int flags, uint16_t id) {
  const char* tag = tag_of(BLD_SEND_DIAG);
  KOV_ENTER(un, tag);
  const bool long_list = id == 2 || id == 3;
  const uint32_t plen = long_list ? 10 : 8;
  // Has to live until run_builder returns, since data_out points into it.
  kmem_buffer list(plen);
  if (!list) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", tag);
    KOV_EXIT(un, tag, ENOMEM);
    return ENOMEM;
  }
  const std::span<uint8_t> p(list.get(), plen);
  p[0] = 0x80;  // vendor diagnostic page
  // The page length excludes the 4-byte header: 6 for the long list, 4 for the short one.
  put_be(p, 2, plen - 4, 2);
  if (long_list) {
    p[4] = 0xE0;
    p[5] = 0;
    p[6] = 1;
    p[8] = 0x20;
    // With bit 0 of flags clear both ids send 0x0F; with it set, id 2 sends 1 and id 3 sends 0.
    p[9] = (flags & 1) == 0 ? 0x0F : id == 2 ? 1 : 0;
  } else {
    put_be(p, 4, id, 2);
  }
  const uint8_t cdb[6] = {0, 0x10 /* PF */, 0, 0, static_cast<uint8_t>(plen), 0};
  const BuilderCall call{
      .flags = flags, .cdb = cdb, .datalen = plen, .data_out = p.data(), .entered = true};
  return run_builder(un, BLD_SEND_DIAG, call);
}

// The list is an 8-byte header and two 8-byte messages. A null message leaves its half zero.
int display_msg(unit* un, uint8_t function, const uint8_t msg0[8], const uint8_t msg1[8]) {
  constexpr uint32_t LEN = 24;
  uint8_t list[LEN] = {};
  list[0] = 0x80;
  // Drops the two lowest bits of the caller's value: 0x47 is sent as 0x44.
  list[1] = function & 0xFC;
  list[7] = 16;
  if (msg0 != nullptr) std::memcpy(list + 8, msg0, 8);
  if (msg1 != nullptr) std::memcpy(list + 16, msg1, 8);
  const uint8_t cdb[6] = {0, 0, 0, 0, LEN, 0};
  const BuilderCall call{.cdb = cdb, .datalen = LEN, .data_out = list};
  return run_builder(un, BLD_DISPLAY_MSG, call);
}

// If *bufpp is null, a buffer of `len` bytes is allocated and belongs to the caller on success.
// Otherwise the caller's buffer must hold `len` bytes.
int report_luns(unit* un, uint8_t** bufpp, uint32_t len) {
  const char* tag = tag_of(BLD_REPORT_LUNS);
  KOV_ENTER(un, tag);
  if (len == 0 || len > KOV_INFO_MAX_LEN || bufpp == nullptr) {
    KOV_EXIT(un, tag, EINVAL);
    return EINVAL;
  }
  const bool own = *bufpp == nullptr;
  if (own) {
    *bufpp = static_cast<uint8_t*>(kmem_zalloc(len, KM_NOSLEEP));
    if (*bufpp == nullptr) {
      KOV_EXIT(un, tag, ENOMEM);
      return ENOMEM;
    }
  }
  uint8_t cdb[12] = {};
  put_be(cdb, 6, len, 4);
  const BuilderCall call{.cdb = cdb, .datalen = len, .entered = true};
  const int rc =
      run_builder(un, BLD_REPORT_LUNS, call, [&](int& result, std::span<const uint8_t> data) {
        if (result == 0) take_data({*bufpp, len}, data, builder_received(un, len));
      });
  // Only a buffer allocated here is released, and the pointer is reset so that the caller is not
  // left with a freed address.
  if (rc != 0 && own) {
    kmem_free(*bufpp, len);
    *bufpp = nullptr;
  }
  return rc;
}

int maint_in(unit* un, int sa, int second, uint16_t lun, int /*x*/, uint32_t len, void* dest) {
  uint8_t cdb[12] = {};
  cdb[1] = 0x19;
  cdb[2] = 0;
  put_be(cdb, 4, lun, 2);
  put_be(cdb, 6, len, 4);
  // Only the service action 0x19 is sent; anything else, or a length the
  // caller's area cannot take, issues nothing (the hooks still run).
  const bool refused =
      sa != 0x19 || second != 0 || len > KOV_INFO_MAX_LEN || (dest == nullptr && len != 0);
  const BuilderCall call{.cdb = cdb, .datalen = len, .refuse = refused ? EINVAL : 0};
  return run_builder(un, BLD_MAINT_IN, call, [&](int& rc, std::span<const uint8_t> data) {
    // The check also protects `dest`, which may be null when the request was refused; an accepted
    // null comes with a length of 0.
    if (rc == 0) take_data({static_cast<uint8_t*>(dest), len}, data, builder_received(un, len));
  });
}

// `media` in the record is input, while `count` and `desc` are output and are written only on
// success.
int report_density(unit* un, report_density_support_t* rec) {
  const char* tag = tag_of(BLD_REPORT_DENSITY);
  KOV_ENTER(un, tag);
  if (rec == nullptr) {
    KOV_EXIT(un, tag, EINVAL);
    return EINVAL;
  }
  KOV_LOG(un, CL_BASE, 8, LOG_CONT, "%s: media bit is %d\n", tag, rec->media);
  uint8_t cdb[10] = {};
  cdb[1] = rec->media & 0x01;
  put_be(cdb, 7, DENSITY_LEN, 2);  // what the record can take
  const BuilderCall call{.cdb = cdb, .datalen = DENSITY_LEN, .entered = true};
  return run_builder(un, BLD_REPORT_DENSITY, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc != 0) return;
    const uint32_t received = builder_received(un, DENSITY_LEN);
    // The length counts the bytes after its own two, hence the 2 added below.
    const uint32_t length = received >= 2 ? get_be(data, 0, 2) : 0;
    // Descriptors follow the 4-byte header; only whole ones that arrived count.
    const uint32_t avail = std::min(length + 2, received);
    // A length of 106 makes 108 bytes, and (108 - 4) / 52 gives 2 descriptors. If only 100 bytes
    // arrived, 96 / 52 gives 1, and the partial one is dropped.
    const uint32_t count =
        avail >= 4 ? std::min(DENSITY_MAX_DESC, (avail - 4) / DENSITY_DESC_LEN) : 0;
    KOV_LOG(un, CL_BASE, 8, LOG_CONT, "%s: report length %d, density descriptors %d\n", tag,
            int(length), int(count));
    if (kov_on(un, CL_BASE, 12))
      dump_bytes(un, "REPORT DENSITY DATA:", data.first(std::min(length, received)));
    rec->count = static_cast<uint8_t>(count);
    std::memcpy(rec->desc, data.data() + 4, count * DENSITY_DESC_LEN);
  });
}

int read_block_limits(unit* un, int sns) {
  constexpr uint32_t LEN = sizeof(unit::blk_limits);
  // Zeroed first, so after a failure the limits read as zero instead of those from an earlier
  // call.
  std::memset(un->blk_limits, 0, LEN);
  const uint8_t cdb[6] = {};
  const BuilderCall call{.cdb = cdb, .datalen = LEN, .snsmode = sns};
  return run_builder(un, BLD_READ_BLOCK_LIMITS, call, [&](int& rc, std::span<const uint8_t> data) {
    if (rc == 0) take_data(un->blk_limits, data, builder_received(un, LEN));
  });
}
