// The mode page resend: after a reset or a path switch the drive may have
// lost what open set, so its current pages are read and the unit's
// settings sent again, in a fixed order.  Every command goes out with
// NOPOST_SNS (the subpages with POST_SNS), up to three times, and not again
// once the path is gone.
#include <cerrno>
#include <cstring>
#include <span>

#include "src/access/builders.h"
#include "src/access/mode_pages.h"
#include "src/access/recovery.h"
#include "src/access/subpage_buffer.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"

namespace {

constexpr const char* TAG = "re_md_sel";
constexpr int TRIES = 3;

constexpr uint8_t MODEL_6419 = 20;
constexpr uint8_t IFACE_SAS = 3;
constexpr uint8_t WORM_MEDIUM = 0x01;
constexpr uint8_t WRITE_PROTECTED = 0x80;
constexpr uint8_t LBP_CAPABLE = 1;

// The tries of one command, with the trace of a dead path.
template <class F>
recovery_try tries(unit* un, F send) {
  const recovery_try t = kov_try(un, TRIES, send);
  if (t.dead) {
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: rc %d rsn %d stat %d\n", TAG, t.rc,
            static_cast<int>(un->last_pkt_reason), static_cast<int>(un->last_status));
  }
  return t;
}

bool failover_or_base9(unit* un) { return kov_on(un, CL_FAILOVER, 3) || kov_on(un, CL_BASE, 9); }

// MODE SELECT of a stored page; a failure gives the warning `fail`.
int select_page(unit* un, int page, const char* fail) {
  const recovery_try t = tries(un, [&] { return mode_select(un, 0, page, NOPOST_SNS); });
  if (t.rc != 0 && fail != nullptr && failover_or_base9(un)) log_msg(un, LOG_WARN, fail, TAG);
  return t.rc;
}

// Step 2: every page, in the 10-byte form when it is in use and the 6-byte
// form when that fails.
int sense_all_pages(unit* un) {
  const auto sense = [&] { return mode_sense(un, 0, 0x3F, NOPOST_SNS); };
  recovery_try t = tries(un, sense);
  if (t.rc == 0) return 0;
  if (t.dead) {
    log_msg(un, LOG_WARN, "%s: mode_sense_6 0x3F failure", TAG);
    return t.rc;
  }
  if (un->use_md_sns_10 == 0) {
    log_msg(un, LOG_NOTE, "%s: mode_sense_6(3F) for use_md_sns_6 failure, rc %d", TAG, t.rc);
    return t.rc;
  }
  un->use_md_sns_10 = 0;
  log_msg(un, LOG_NOTE, "%s: mode_sns_10 failure; trying mode_sns_6...\n", TAG);
  t = tries(un, sense);
  if (t.rc != 0) log_msg(un, LOG_WARN, "%s: mode_sense_6 failure, rc %d", TAG, t.rc);
  return t.rc;
}

// Steps 3 and 4: page 0x25 with its encryption settings.
int encryption_page(unit* un) {
  std::span<uint8_t> p = un->mode_data.page_25;
  if (un->model_code == MODEL_6419 && p[1] != 0) {
    p[8] |= 0x01;
    if (const int rc = select_page(un, 0x25, "%s: MODE_SELECT 0x25 failure"); rc != 0) return rc;
  }
  if (!in_set(fam_6419, un->model_code)) return 0;
  p[8] |= 0x01;
  if (in_set(fam_6419e, un->model_code)) {
    p[9] = un->enc_saved_25[0];
    p[10] = un->enc_saved_25[1];
  }
  return select_page(un, 0x25, "%s: MODE_SELECT 0x25 failure");
}

// Step 5: time of day (its failure only noted) and recovery limits.
int time_and_limits(unit* un) {
  if (!in_set(fam_6419, un->model_code)) return 0;
  if (tries(un, [&] { return set_tod(un, NOPOST_SNS); }).rc != 0)
    KOV_LOG(un, CL_FAILOVER, 3, LOG_WARN, "%s: MODE_SELECT 0x21 failure", TAG);
  if (un->limit_read_recov.working < 0 && un->limit_write_recov.working < 0) return 0;
  const recovery_try t = tries(un, [&] { return limit_recov(un, NOPOST_SNS); });
  if (t.rc != 0 && failover_or_base9(un)) log_msg(un, LOG_WARN, "%s: MODE_SELECT 0x01 failure", TAG);
  return t.rc;
}

// Step 6: block size, compression and buffered mode.
int device_configuration(unit* un) {
  prepare_device_configuration(un);
  const int rc = select_page(un, 0x10, "%s: MODE_SELECT 0x10 failure");
  if (rc != 0 && un->iface_type == IFACE_SAS && un->blksz.working % 4 != 0)
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: The block size must be multiple of 4 for SAS drive!", TAG);
  return rc;
}

// One subpage: read into a buffer of its own, edited by `edit`, written
// back; the messages name the subpage.
template <class Edit>
int resend_subpage(unit* un, int page, int subpage, const char* alloc_fail, const char* sense_fail,
                   const char* select_fail, Edit edit) {
  SubpageBuffer sp(un);
  if (!sp.allocated()) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, alloc_fail, TAG);
    return ENOMEM;
  }
  const PgSaveScope ps_scope;
  recovery_try t = tries(un, [&] {
    sp.lend();
    return mode_sense_subpage(un, 0, page, subpage, POST_SNS);
  });
  if (t.rc != 0) {
    log_msg(un, LOG_WARN, sense_fail, TAG);
    return t.rc;
  }
  const std::span<uint8_t> b = sp.bytes();
  edit(b);
  // The list goes out with the header of this subpage's MODE SENSE.
  std::memcpy(un->mode_data.header, b.data(), sizeof un->mode_data.header);
  t = tries(un, [&] {
    sp.lend();
    return mode_select_subpage(un, 0, page, subpage, POST_SNS);
  });
  if (t.rc != 0) log_msg(un, LOG_WARN, select_fail, TAG);
  return t.rc;
}

// Steps 8 to 11.
int medium_and_subpages(unit* un) {
  if ((un->medium_flags & (WORM_MEDIUM | WRITE_PROTECTED)) != 0) {
    log_msg(un, LOG_NOTE, "%s: Tape WORM or physically write protected", TAG);
    return 0;
  }
  if (in_set(fam_6419, un->model_code) && un->medium_flags != 0) {
    un->mode_data.page_23[10] = un->medium_flags;
    if (const int rc = select_page(un, 0x23, "%s: MODE_SELECT 0x23 failure"); rc != 0) return rc;
  }
  if (un->datasafe_mode != 0) {
    const int rc = resend_subpage(
        un, 0x10, 0x01, "%s: Error allocating buffer.\n", "%s: MODE_SENSE(pg 0x10 subpg 0x01) failed",
        "%s: MODE_SELECT(pg 0x10 subpg 0x01) failed", [&](std::span<uint8_t> b) {
          pg_save = b[8] >> 7;
          b[8] &= 0x7F;
          b[13] = static_cast<uint8_t>((b[13] & 0x0F) | ((un->datasafe_mode << 4) & 0xF0));
        });
    if (rc != 0) return rc;
  }
  static_assert(sizeof(logical_block_protection_t) == sizeof un->lbp_info);
  logical_block_protection_t lbp;
  std::memcpy(&lbp, un->lbp_info, sizeof lbp);
  if (lbp.lbp_capable != LBP_CAPABLE) return 0;
  return resend_subpage(un, 0x0A, 0xF0, "%s: Error allocating buffer.", "%s: MODE_SENSE(pg 0xA subpg 0xF0) failed",
                        "%s: MODE_SELECT(pg 0xA subpg 0xF0) failed", [&](std::span<uint8_t> b) {
                          pg_save = 0;
                          b[0] = b[1] = b[2] = 0;
                          b[8] |= 0x40;  // SPF
                          b[12] = lbp.lbp_method;
                          b[13] = static_cast<uint8_t>((b[13] & 0xC0) | (lbp.lbp_info_length & 0x3F));
                          b[14] = static_cast<uint8_t>((b[14] & 0x1F) | (lbp.lbp_w & 1) << 7 |
                                                       (lbp.lbp_r & 1) << 6 | (lbp.rbdp & 1) << 5);
                        });
}

int resend(unit* un) {
  std::memset(&un->mode_data, 0, sizeof un->mode_data);
  std::memset(un->mode_buf, 0, sizeof un->mode_buf);
  un->use_md_sns_10 = static_cast<uint8_t>(KOV_use_md_sns_10);
  using step = int (*)(unit*);
  constexpr step steps[] = {sense_all_pages, encryption_page, time_and_limits, device_configuration};
  for (step s : steps) {
    if (const int rc = s(un); rc != 0) return rc;
  }
  if (in_set(fam_lto3p, un->model_code) && un->compression != 0) {
    un->mode_data.page_0F[2] |= 0x80;
    if (const int rc = select_page(un, 0x0F, nullptr); rc != 0) return rc;
  }
  return medium_and_subpages(un);
}

}  // namespace

bool kov_path_dead(const unit* un) {
  return un->last_pkt_reason == CMD_INCOMPLETE || un->last_pkt_reason == CMD_TRAN_ERR ||
         un->last_pkt_reason == CMD_ABORTED;
}

int resend_mode_sel(unit* un) {
  KOV_ENTER(un, TAG);
  const int rc = resend(un);
  if (rc == 0 && kov_exit_on(un)) log_msg(un, LOG_CONT, "%s: exit\n", TAG);
  if (rc != 0) KOV_EXIT(un, TAG, rc);
  return rc;
}
