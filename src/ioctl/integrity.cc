// Logical block protection and verification ioctls: whether the drive
// protects its blocks and how (VPD page 0x86, the control data protection
// subpage 0x0A/0xF0), a new protection setup, and VERIFY.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/access/builders.h"
#include "src/access/mode_pages.h"
#include "src/access/subpage_buffer.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/ioctl/handlers.h"

namespace {

constexpr const char* kTag = IOC_TAG;

constexpr int EXTENDED_INQUIRY_PAGE = 0x86;
constexpr int CONTROL_PAGE = 0x0A;
constexpr int PROTECTION_SUBPAGE = 0xF0;
// The subpage's bytes in the subpage buffer (the 8-byte mode header first).
constexpr size_t LBP_METHOD = 12;
constexpr size_t LBP_LENGTH = 13;  // bits 5-0
constexpr size_t LBP_FLAGS = 14;   // bit 7 LBP_W, 6 LBP_R, 5 RBDP
constexpr uint8_t METHOD_CRC32C = 1;

// The record's fields in the unit's lbp_info (bytes 0 to 5).
constexpr size_t LBP_FIELDS = 6;

// Models that verify: the LTO drives and the two newest enterprise ones.
constexpr model_set verify_models = fam_lto | model_codes({42, 43});

// The block protection is on for transfers (no transfer limit then).
bool protects_transfers(uint8_t method, uint8_t w, uint8_t r) {
  return method == METHOD_CRC32C && (w != 0 || r != 0);
}

// The control data protection subpage read into `buf` (lent for it); the
// caller holds the mode header's scope and the buffer, whose bytes it then
// reads or changes.  ENOMEM when the buffer was not allocated, else the
// MODE SENSE's result, its `failure` text logged when it failed.
int sense_protection(unit* un, SubpageBuffer& buf, const char* failure) {
  if (!buf.allocated()) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Error allocating buffer.\n", kTag);
    return ENOMEM;
  }
  buf.lend();
  const int rc = mode_sense_subpage(un, 0, CONTROL_PAGE, PROTECTION_SUBPAGE, POST_SNS);
  if (rc != 0) KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: %s", kTag, failure);
  return rc;
}

}  // namespace

int ioc_query_lbp(ioc_call& c) {
  unit* un = c.un;
  std::memset(un->vpd_data, 0, sizeof un->vpd_data);
  if (int rc = inquiry(un, EXTENDED_INQUIRY_PAGE, POST_SNS); rc != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: inquiry(pg x86) failure for query lbp!\n", kTag);
    return rc;
  }
  uint8_t* lbp = un->lbp_info;
  lbp[0] = (un->vpd_data[4] >> 3) & 0x07;
  if (lbp[0] != 1) {
    un->xfer_limit = 1;
    std::memset(lbp + 1, 0, LBP_FIELDS - 1);
  } else {
    const ModeHeaderScope header_scope(un);
    SubpageBuffer buf(un);
    if (int rc = sense_protection(un, buf, "Mode Sense(pg x0A,subpg 0xF0) failed"); rc != 0)
      return rc;
    const std::span<const uint8_t> b = buf.bytes();
    lbp[1] = b[LBP_METHOD];
    lbp[2] = b[LBP_LENGTH] & 0x3F;
    lbp[3] = (b[LBP_FLAGS] >> 7) & 1;
    lbp[4] = (b[LBP_FLAGS] >> 6) & 1;
    lbp[5] = (b[LBP_FLAGS] >> 5) & 1;
    if (protects_transfers(lbp[1], lbp[3], lbp[4])) un->xfer_limit = 0;
  }
  static_assert(sizeof un->lbp_info == sizeof(logical_block_protection_t));
  std::memcpy(un->ioctl_buf, un->lbp_info, sizeof un->lbp_info);
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "QUERY_LBP", un->lbp_info, sizeof un->lbp_info);
  return 0;
}

int ioc_set_lbp(ioc_call& c) {
  unit* un = c.un;
  const logical_block_protection_t rec = ioc_load<logical_block_protection_t>(un);
  const ModeHeaderScope header_scope(un);
  SubpageBuffer buf(un);
  if (int rc = sense_protection(un, buf, "Mode Sense (pg xA, sunpg xF0) failed.\n"); rc != 0)
    return rc;
  const PgSaveScope save;
  pg_save = 0;
  const std::span<uint8_t> b = buf.bytes();
  b[0] = b[1] = b[2] = 0;
  b[8] |= 0x40;  // SPF
  if (rec.lbp_method != 0) {
    b[LBP_METHOD] = rec.lbp_method;
    b[LBP_LENGTH] = static_cast<uint8_t>((b[LBP_LENGTH] & 0xC0) | (rec.lbp_info_length & 0x3F));
    b[LBP_FLAGS] = static_cast<uint8_t>((b[LBP_FLAGS] & 0x1F) | (rec.lbp_w & 1) << 7 |
                                        (rec.lbp_r & 1) << 6 | (rec.rbdp & 1) << 5);
  } else {
    b[LBP_METHOD] = 0;
    b[LBP_LENGTH] &= 0xC0;
    b[LBP_FLAGS] &= 0x1F;
  }
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "MODE SELECT LBP", b);
  buf.lend();
  if (int rc = mode_select_subpage(un, 0, CONTROL_PAGE, PROTECTION_SUBPAGE, POST_SNS); rc != 0) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Mode Select (pg xA, sunpg xF0) failed.\n", kTag);
    return rc;
  }
  un->xfer_limit = protects_transfers(rec.lbp_method, rec.lbp_w, rec.lbp_r) ? 0
                   : un->pew_size == 0                                     ? 1
                                                                           : 0;
  if (un->lbp_info[0] == 0) un->lbp_info[0] = 1;
  // Kept for the mode page resend after a reset or a path change.
  std::memcpy(un->lbp_info + 1, &rec.lbp_method, LBP_FIELDS - 1);
  if (kov_on(un, CL_BASE, 9)) dump_bytes(un, "SET_LBP", un->lbp_info, sizeof un->lbp_info);
  return 0;
}

int ioc_verify_tape_data(ioc_call& c) {
  unit* un = c.un;
  if (!in_set(verify_models, un->model_code)) return EINVAL;
  const verify_tape_data_t rec = ioc_load<verify_tape_data_t>(un);
  ioc_trace_user_record(un, "VERIFY_TAPE_DATA", &rec, sizeof rec);
  return verify_tape_data(un, &rec);
}

void ioc_trace_user_record(unit* un, const char* what, const void* rec, size_t n) {
  if (kov_on(nullptr, CL_ENTER, 1) || kov_on(un, CL_BASE, 3))
    log_msg(un, LOG_CONT, "%s: %s data from user dump:\n", kTag, what);
  if (kov_on(un, CL_BASE, 3)) {
    char label[48];
    std::snprintf(label, sizeof label, "%s dump:", what);
    dump_bytes(un, label, rec, n);
  }
}
