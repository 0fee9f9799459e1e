// Unit-attention recovery: after a drive reported a reset, a power on,
// cleared commands, changed mode parameters or changed microcode, the
// reservation and the mode settings of this open may be gone, and after a
// reset the tape may stand elsewhere.  The hook makes sure the drive is
// still the same device, takes the reservation again, sends the mode
// settings again and puts the tape back where the unit knows it to be;
// the caller's sense data stay what the application sees.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "src/access/builders.h"
#include "src/access/recovery.h"
#include "src/access/reservations.h"
#include "src/access/runtime_attr.h"
#include "src/core/kmem_buffer.h"
#include "src/core/log.h"
#include "src/core/models.h"

namespace {

constexpr const char* TAG = "re_reservation";

constexpr int IDENTITY_TRIES = 3;
constexpr int RESERVE_TRIES = 4;
constexpr int READ_RESERVATION_CALLS = 3;
constexpr uint8_t VPD_SERIAL = 0x80;
constexpr size_t VPD_HEADER = 4;
constexpr size_t INQ_SERIAL_AT = 38;
constexpr uint8_t RESET_ASC = 0x29;

// Models whose standard INQUIRY data carry the serial number (from byte 38).
constexpr model_set kSerialInInquiry = model_codes({1, 3, 5, 9, 10, 20, 25, 34, 42, 43});

bool serial_is(const unit* un, std::span<const uint8_t> bytes) {
  const size_t n = std::min<size_t>(un->serial_len, sizeof un->serial - 1);
  return bytes.size() >= n && std::memcmp(bytes.data(), un->serial, n) == 0;
}

// The serial number the standard INQUIRY data give now: read again (the
// data held from open would never show another drive), the unit's copy
// left as it was.  When the drive does not answer, the copy held.
bool inquiry_serial_is(unit* un) {
  uint8_t held[sizeof un->inq_data];
  std::memcpy(held, un->inq_data, sizeof held);
  (void)inquiry(un, -1, NOPOST_SNS);
  const bool same = serial_is(un, std::span<const uint8_t>(un->inq_data).subspan(INQ_SERIAL_AT));
  std::memcpy(un->inq_data, held, sizeof held);
  return same;
}

// The identity check: the drive's unit serial number (VPD page 0x80) is
// the unit's, or, when the page cannot be read, on the models that carry
// it there, the serial number of the standard INQUIRY data.
bool same_device(unit* un) {
  for (int i = 0; i < IDENTITY_TRIES; ++i) {
    if (inquiry(un, VPD_SERIAL, NOPOST_SNS) == 0)
      return serial_is(un, std::span<const uint8_t>(un->vpd_data).subspan(VPD_HEADER));
    if (in_set(kSerialInInquiry, un->model_code) && inquiry_serial_is(un)) return true;
  }
  return false;
}

// One attempt to have the reservation again; 0 when nothing failed (also
// when nothing was sent).  `reset`: the unit attention was a reset, after
// which a drive with persistent reservations may have lost its
// registrations (READ RESERVATION then shows generation 0).
int reserve_again(unit* un, bool reset) {
  if (un->use_pr == 0) return reserve(un, NOPOST_SNS);
  if (!reset) return 0;
  for (int i = 0; i < READ_RESERVATION_CALLS; ++i) {
    un->power_reset = 0;
    if (const int rc = read_reservation(un, PR_READ_RESERVATION, nullptr, NOPOST_SNS); rc != 0) return rc;
  }
  if (un->power_reset == 0) return 0;
  const int rc = persistent_reserve(un, NOPOST_SNS);
  un->power_reset = 0;
  return rc;
}

// After a reset the drive may stand elsewhere than the unit knows (a power
// cycle rewinds the tape): the tape goes back to the position the unit
// holds, so that what follows (the closing filemarks above all) lands
// behind the data and not over it.
void restore_position(unit* un) {
  if (un->poscnt_valid == 0 || un->tape_state != NODE_OPEN) return;
  const uint32_t pos = un->poscnt;
  if (read_position(un, 1, 0) != 0 || un->poscnt == pos) return;
  KOV_LOG(un, CL_BASE, 6, LOG_NOTE, "%s: the tape moved in the reset, back to block %u\n", TAG, pos);
  if (locate(un, pos, 0, 0, NOPOST_SNS) == 0) (void)read_position(un, 1, 0);
}

}  // namespace

int re_reservation(unit* un) {
  KOV_ENTER(un, TAG);
  // Only a unit with the tape function has a tape session to restore.
  if (un->is_tape == 0) {
    KOV_EXIT(un, TAG, 0);
    return 0;
  }
  kmem_buffer saved_sense(sizeof un->sense_data);
  if (!saved_sense) {
    KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: Failed to allocate memory for save_sense\n", TAG);
    KOV_EXIT(un, TAG, ENOMEM);
    return ENOMEM;
  }
  std::memcpy(saved_sense.get(), un->sense_data, sizeof un->sense_data);
  const uint32_t saved_bytes = un->curr_sns_bytes;
  const uint8_t saved_cmd = un->cur_cmd;
  // The recovery's LOCATE is no motion of the program's: the close still
  // ends the file the program wrote.
  const uint8_t last_motion = un->last_motion_cmd;
  // The unit attention that called for the recovery, before the recovery's
  // own commands report theirs.
  const bool reset = (un->last_ascq >> 8) == RESET_ASC;
  un->re_reserving = 1;

  if (un->Dynamic_Runtime_Attribute != 0 && in_set(set_dra, un->model_code)) {
    if (const int rc = set_initiator_attributes(un, un->cur_path); rc != 0)
      KOV_LOG(un, CL_BASE, 6, LOG_NOTE, "%s: write dynamic runtime attribute failure (rc %d)\n", TAG, rc);
  }

  const bool replaced = !same_device(un);
  if (replaced) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: the device is replaced after the Unit Attention.\n", TAG);
  } else {
    if (un->reserved != 0) {
      for (int i = 0; i < RESERVE_TRIES; ++i) {
        if (reserve_again(un, reset) != 0) continue;
        KOV_LOG(un, CL_BASE, 6, LOG_CONT, "%s: Re-reservation the device after the UA.\n", TAG);
        break;
      }
    }
    (void)resend_mode_sel(un);
    if (reset) restore_position(un);
  }

  std::memcpy(un->sense_data, saved_sense.get(), sizeof un->sense_data);
  un->cur_cmd = saved_cmd;
  un->last_motion_cmd = last_motion;
  un->curr_sns_bytes = saved_bytes;  // the caller's sense, as long as it was
  un->re_reserving = 0;
  // What this session knows of the tape (where it stands, what lies behind
  // it) is not the other drive's: the request stays, so that the close
  // neither writes filemarks on its tape nor moves it (the power-on left it
  // at its start, where filemarks would end whatever it holds).  The next
  // open takes the drive as it finds it.
  if (replaced) un->ua_pending = 1;
  KOV_EXIT(un, TAG, 0);
  return 0;
}
