// Group 'd': the backup product's drive commands (inquiries, the last error,
// a log page) and its persistent-reservation key commands, which on a
// pseudo node name the drive by special-file name or serial number.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "src/access/builders.h"
#include "src/access/reservations.h"
#include "src/core/busy.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/registry.h"
#include "src/ioctl/handlers.h"
#include "src/ioctl/prav.h"

namespace {

// Loads the caller's record from the node, runs a SCSI command or key operation on a unit and
// stores the record back with its outcome. The inquiry, log and last-error commands work on the
// node itself and give ENXIO on a pseudo node. A key command that resolves its drive through
// find_drive holds that drive's busy pair in a Target before touching its state. The last-error
// command reads prav_errno and prav_cc, which get_prav_compcode left on the unit in earlier
// commands. Where a key handler sets app_reservation or user_key_set, it resets them before
// returning.
constexpr const char* kTag = IOC_TAG;
constexpr const char kDriverId[] = "KOV Tape/Medium Changer DD";
constexpr int CC_NOT_PERSISTENT = 212;  // the drive holds no persistent reservation of this driver
constexpr int CC_KEY_FAILED = 213;      // a key operation failed
constexpr size_t VERSION_MAX = 9;
constexpr size_t SERIAL_MAX = 35;
constexpr size_t NAA_LEN = 8;
constexpr uint8_t DESIGNATOR_NAA = 3;

bool on_pseudo(const ioc_call& c) { return c.un->model_code == MODEL_PSEUDO; }

// A step of the inquiry and log sense commands: its trace line, and at the
// highest levels of CL_64BIT a pause after it.
template <class... A>
void step(unit* un, const char* fmt, A... args) {
  // kTag goes in ahead of the other arguments, so a format given to step must begin with a %s for
  // it.
  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, fmt, kTag, args...);
  if (kov_on(un, CL_64BIT, 7)) delay(static_cast<clock_t_k>(TWO_SEC));
}

// The first byte alone decides: a key that starts with a zero byte counts as null whatever follows
// it.
bool null_key(const uint8_t* key) { return key[0] == 0; }

// A text field of a caller's record, up to its first NUL.
std::string_view field(const char* p, size_t n) { return {p, strnlen(p, n)}; }

std::string_view basename_of(std::string_view path) {
  // "/dev/rmt/1stn" gives "1stn", a name without a slash is returned whole, and one ending in a
  // slash gives an empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The drive a key command names on a pseudo node: the first path whose
// special-file name the record's name begins with (compared by their last
// components, so that "11stn" is not taken for "1stn"), else the unit whose
// serial number equals the record's (an empty serial names none).
unit* find_drive(unit* node, std::string_view dsf, std::string_view serial, const char* cmd) {
  // An empty name skips the path search altogether and leaves the choice to the serial number.
  const std::string_view wanted = basename_of(dsf);
  for (uint32_t i = 0; i < kov_instance_count && !wanted.empty(); ++i) {
    unit* u = units[i];
    if (u == nullptr) continue;
    for (uint32_t p = 0; p < u->number_paths && p < KOV_MAX_PATHS; ++p) {
      const std::string_view own =
          basename_of(field(u->scsi_path[p].dsf, sizeof u->scsi_path[p].dsf));
      // The record's name may be longer than the path's: "1stn" matches a path named "1st", but
      // "1st" does not match "1stn". An empty path name is skipped because it would be a prefix of
      // every name.
      if (own.empty() || wanted.substr(0, own.size()) != own) continue;
      KOV_LOG(node, CL_BASE, 9, LOG_CONT, "%s: Find inst %d using dsf in prav %s ioctl.", kTag,
              int(u->scsi_path[p].instance), cmd);
      return u;
    }
  }
  for (uint32_t i = 0; i < kov_instance_count && !serial.empty(); ++i) {
    unit* u = units[i];
    if (u == nullptr || field(u->serial, sizeof u->serial) != serial) continue;
    KOV_LOG(node, CL_BASE, 9, LOG_CONT, "%s: Find the inst# %d using sn in prav %s ioctl.", kTag,
            int(u->instance), cmd);
    return u;
  }
  KOV_LOG(node, CL_BASE, 9, LOG_CONT, "%s: Can't find the instance number in prav %s ioctl.", kTag,
          cmd);
  return nullptr;
}

// The unit a key command works on, with its busy pair taken when it is not
// the node's own (the frame holds that one), released at the end.
class Target {
 public:
  // Nothing is taken here, because a constructor could not return the errno; the caller has to
  // call take and check it before using the drive.
  Target(ioc_call& c, unit* u) : node_(c.un), un_(u) {}
  ~Target() {
    if (held_) kov_busy_exit(un_);
  }
  // A copy would release the same busy pair a second time.
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  int take(const char* tag) {
    // held_ stays false here, so the destructor leaves the frame's own hold alone.
    if (un_ == node_) return 0;
    const int rc = kov_busy_enter(un_, tag);
    // Set on success only, so that a failed enter is not followed by an exit.
    held_ = rc == 0;
    return rc;
  }
  unit* get() const { return un_; }

 private:
  unit* node_;
  unit* un_;
  bool held_ = false;
};

// The completion code into a record's field; the result unchanged.
template <class R>
int coded(unit* node, R& r, int rc, int code) {
  r.compcode = code;
  ioc_store(node, r);
  return rc;
}

}  // namespace

int ioc_prav_inquiry(ioc_call& c) {
  unit* un = c.un;
  prav_inquiry r = ioc_load<prav_inquiry>(un);
  // A pseudo node has no device to ask.
  const int rc = on_pseudo(c) ? ENXIO : inquiry(un, -1, POST_SNS);
  // On failure the inquiry and driver_id fields go back as the caller sent them, and compcode is
  // the field that changes.
  if (rc == 0) {
    step(un, "%s: Before copy inq data to prav struct... \n");
    std::memcpy(r.inquiry, un->inq_data, sizeof r.inquiry);
    step(un, "%s: Before copy driver id to prav struct... \n");
    std::memset(r.driver_id, 0, sizeof r.driver_id);
    // Copies 27 bytes, the 26 characters and their NUL; the memset has already zeroed the rest of
    // the field.
    std::memcpy(r.driver_id, kDriverId, sizeof kDriverId);
  }
  step(un, "%s: Before setting prav compcode... \n");
  return coded(un, r, rc, get_prav_compcode(un, rc));
}

int ioc_prav_xinquiry(ioc_call& c) {
  unit* un = c.un;
  prav_xinquiry r = ioc_load<prav_xinquiry>(un);
  std::memset(r.version, 0, sizeof r.version);
  std::memset(r.serial, 0, sizeof r.serial);
  // The inquiry bytes are not cleared on failure, so this flag is what tells the caller whether
  // they were filled. The other flag bits are kept.
  r.flags &= ~PRAV_INQUIRY_VALID;
  const int rc = on_pseudo(c) ? ENXIO : inquiry(un, -1, POST_SNS);
  if (rc == 0) {
    std::memcpy(r.inquiry, un->inq_data, sizeof r.inquiry);
    // At most nine characters and no NUL are copied; what follows them is the zeros set above.
    std::memcpy(r.version, KOVverlnk, strnlen(KOVverlnk, VERSION_MAX));
    std::memcpy(r.serial, un->serial_cmp, strnlen(un->serial_cmp, SERIAL_MAX));
    r.flags |= PRAV_INQUIRY_VALID;
  }
  std::memset(r.naa, 0, sizeof r.naa);
  r.flags &= ~PRAV_NAA_VALID;
  // This second inquiry is optional: its failure leaves PRAV_NAA_VALID off and does not change rc.
  if (!on_pseudo(c) && inquiry(un, 0x83, POST_SNS) == 0) {
    // The designation descriptors, within the page length and the bytes kept.
    const uint8_t* v = un->vpd_data;
    // Bytes 2 and 3 hold the page length without the 4-byte header: 0x00 0x24 gives 36 + 4 = 40 as
    // the end.
    const size_t limit = std::min<size_t>((size_t(v[2]) << 8 | v[3]) + 4, sizeof un->vpd_data);
    // The condition keeps a descriptor's 4-byte header within the limit before its length is read,
    // which also keeps the subtraction in the copy below from wrapping.
    for (size_t at = 4; at + 4 <= limit;) {
      const size_t len = v[at + 3];
      if ((v[at + 1] & 0x0F) == DESIGNATOR_NAA) {
        // A 16-byte identifier is cut to its first 8 bytes; a shorter or truncated one leaves
        // zeros behind it. The first match ends the search.
        std::memcpy(r.naa, v + at + 4, std::min({len, NAA_LEN, limit - (at + 4)}));
        r.flags |= PRAV_NAA_VALID;
        break;
      }
      // From 4, a descriptor of 34 bytes leads to 42. An empty one still advances by 4, so the
      // loop ends.
      at += len + 4;
    }
  }
  return coded(un, r, rc, get_prav_compcode(un, rc));
}

int ioc_prav_return_err(ioc_call& c) {
  unit* un = c.un;
  if (on_pseudo(c)) return ENXIO;
  prav_return_err r = ioc_load<prav_return_err>(un);
  // Sense already held by the unit is reported as it is; the drive is asked only when there is
  // none.
  const int rc = un->curr_sns_bytes == 0 ? request_sense(un, 0) : 0;
  if (rc == 0) std::memcpy(r.sense, un->sense_data, sizeof r.sense);
  // Read after the request above, so that the count goes with the sense now in the unit. These
  // fields are filled even when that request failed.
  r.sense_count = un->curr_sns_bytes;
  r.last_errno = un->prav_errno;
  r.last_cc = un->prav_cc;
  ioc_store(un, r);
  return rc;
}

int ioc_prav_log_sense(ioc_call& c) {
  unit* un = c.un;
  prav_log_sense r = ioc_load<prav_log_sense>(un);
  // The page control goes through the unit, as log_sense gets no argument for it here, and so must
  // be set before the call.
  un->lgsns_pc = r.page_control;
  const int rc =
      on_pseudo(c) ? ENXIO : log_sense(un, 0, int(r.page_code & 0x3F), 0, 0, 0, POST_SNS);
  if (rc == 0) {
    step(un, "%s: Before copy log sense data to prav struct... \n");
    // Bytes 2 and 3 are the length after the 4-byte header: 0x01 0x40 gives 320 + 4 = 324. A page
    // longer than the record's field is cut in the copy, though the trace shows the full length.
    const size_t n = (size_t(un->log_data[2]) << 8 | un->log_data[3]) + 4;
    step(un, "%s: prav log page data len %d \n", int(n));
    std::memcpy(r.data, un->log_data, std::min(n, sizeof r.data));
  }
  return coded(un, r, rc, get_prav_compcode(un, rc));
}

int ioc_prav_query_prkey(ioc_call& c) {
  prav_query_prkey r = ioc_load<prav_query_prkey>(c.un);
  unit* du = c.un;
  if (on_pseudo(c)) {
    // From here du is the drive, while the record still belongs to c.un. The reservation kind is
    // checked only when the node is the drive itself.
    du = find_drive(c.un, field(r.dsf, sizeof r.dsf), field(r.serial, sizeof r.serial), "qk");
    if (du == nullptr) return coded(c.un, r, EINVAL, CC_KEY_FAILED);
  } else if (du->reserve_kind != RESERVE_PERSISTENT) {
    KOV_LOG(du, CL_BASE, 9, LOG_CONT, "%s: the drive is in SCSI-2 reserve in prav qk ioctl.\n",
            kTag);
    // Returns 0: the caller learns of this case from compcode, not from an errno.
    return coded(c.un, r, 0, CC_NOT_PERSISTENT);
  }
  Target t(c, du);
  if (const int rc = t.take(kTag); rc != 0) return coded(c.un, r, rc, CC_KEY_FAILED);
  uint8_t key[PR_KEY_LEN] = {};
  du->app_reservation = 1;
  const int rc = read_reservation(du, PR_READ_RESERVATION, key, POST_SNS);
  // Cleared before rc is looked at, so that the failure path does not leave the flag set.
  du->app_reservation = 0;
  if (rc != 0) return coded(c.un, r, rc, CC_KEY_FAILED);
  std::memcpy(r.key, key, sizeof r.key);
  // A plain memset of a buffer not read again may be optimized away; explicit_bzero is not.
  explicit_bzero(key, sizeof key);
  // The code is computed from the drive and remembered there, not on the pseudo node.
  return coded(c.un, r, 0, get_prav_compcode(du, 0));
}

int ioc_prav_set_reserve_key(ioc_call& c) {
  unit* un = c.un;
  prav_set_reserve_key r = ioc_load<prav_set_reserve_key>(un);
  if (un->reserve_kind != RESERVE_PERSISTENT) {
    KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: the drive is in SCSI-2 reserve in prav sr ioctl.\n",
            kTag);
    return coded(un, r, 0, CC_NOT_PERSISTENT);
  }
  if (null_key(r.key)) {
    KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: A NULL QEB key in prav sr ioctl.", kTag);
    return coded(un, r, EINVAL, CC_KEY_FAILED);
  }
  if (kov_on(un, CL_BASE, 9)) dump_key(un, "newkey: ", r.key);
  un->user_key_set = 1;
  std::memcpy(un->user_key, r.key, sizeof un->user_key);
  // Registering with the ignore form does not depend on a key this host registered before.
  int rc = handle_reservation(un, PR_REGISTER_IGNORE, PR_TYPE_EXCLUSIVE, un->user_key, nullptr,
                              NOPOST_SNS);
  int code = CC_KEY_FAILED;
  if (rc != 0) {
    // The failed key is made null by its first byte, which is all null_key looks at.
    un->user_key_set = 0;
    un->user_key[0] = 0;
    KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: Failed to set reservation key for QEB!\n", kTag);
  } else {
    KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: Succeed to set reservation key for QEB!\n", kTag);
    (void)read_reservation(un, PR_READ_KEYS, nullptr, NOPOST_SNS);
    // The result of the key read just above is dropped: the registration has already succeeded and
    // rc stays 0.
    code = get_prav_compcode(un, 0);
  }
  un->user_key_set = 0;
  return coded(un, r, rc, code);
}

int ioc_prav_clear_reserve_key(ioc_call& c) {
  prav_clear_reserve_key r = ioc_load<prav_clear_reserve_key>(c.un);
  // The reverse of the other drive commands: this one is accepted on a pseudo node and refused on
  // a tape path.
  if (!on_pseudo(c)) {
    KOV_LOG(c.un, CL_BASE, 9, LOG_CONT,
            "%s: Can't issue the cmd via the tape path in prav ck ioctl.", kTag);
    return coded(c.un, r, EINVAL, CC_KEY_FAILED);
  }
  unit* du = find_drive(c.un, field(r.dsf, sizeof r.dsf), field(r.serial, sizeof r.serial), "ck");
  if (du == nullptr) return coded(c.un, r, EINVAL, CC_KEY_FAILED);
  Target t(c, du);
  if (const int rc = t.take(kTag); rc != 0) return coded(c.un, r, rc, CC_KEY_FAILED);
  du->app_reservation = 1;
  const int rc = clear_persist_reserve(du);
  du->app_reservation = 0;
  if (rc != 0) {
    KOV_LOG(c.un, CL_BASE, 9, LOG_CONT, "%s: Clear persist reservations and keys failed for QEB!\n",
            kTag);
    return coded(c.un, r, rc, CC_KEY_FAILED);
  }
  KOV_LOG(c.un, CL_BASE, 9, LOG_CONT,
          "%s: Clear persist reservations and keys successful for QEB!\n", kTag);
  return coded(c.un, r, 0, get_prav_compcode(du, 0));
}

int ioc_prav_preempt_abort(ioc_call& c) {
  prav_preempt_abort r = ioc_load<prav_preempt_abort>(c.un);
  // Both keys are checked before a drive is looked up, so a null key changes nothing on any unit.
  if (null_key(r.new_key) || null_key(r.old_key)) {
    KOV_LOG(c.un, CL_BASE, 1, LOG_CONT, "%s: A NULL QEB key in prav pa ioctl.", kTag);
    return coded(c.un, r, EINVAL, CC_KEY_FAILED);
  }
  unit* du = c.un;
  if (on_pseudo(c)) {
    du = find_drive(c.un, field(r.dsf, sizeof r.dsf), field(r.serial, sizeof r.serial), "pa");
    if (du == nullptr) return coded(c.un, r, EINVAL, CC_KEY_FAILED);
  }
  Target t(c, du);
  if (const int rc = t.take(kTag); rc != 0) return coded(c.un, r, rc, CC_KEY_FAILED);
  // Cleared first and set again only after both the registration and the preemption succeed.
  du->app_preempted = 0;
  du->app_reservation = 1;
  du->user_key_set = 1;
  std::memcpy(du->user_key, r.new_key, sizeof du->user_key);
  if (kov_on(du, CL_BASE, 9)) {
    dump_key(du, "newkey: ", r.new_key);
    dump_key(du, "oldkey: ", r.old_key);
  }
  int code = CC_KEY_FAILED;
  // Registration has to come first, since a drive accepts a preempt only from a registered host.
  int rc =
      handle_reservation(du, PR_REGISTER_IGNORE, PR_TYPE_EXCLUSIVE, r.new_key, nullptr, NOPOST_SNS);
  if (rc != 0) {
    KOV_LOG(du, CL_BASE, 9, LOG_CONT, "%s: Failed to register a key for QEB!\n", kTag);
  } else {
    KOV_LOG(du, CL_BASE, 9, LOG_CONT, "%s: Succeed to register a key for QEB!\n", kTag);
    // The new key identifies this host and the old key names the registration to remove.
    rc = handle_reservation(du, PR_PREEMPT_ABORT, PR_TYPE_EXCLUSIVE, r.new_key, r.old_key,
                            NOPOST_SNS);
    if (rc != 0) {
      KOV_LOG(du, CL_BASE, 9, LOG_CONT, "%s: Failed to preempt the key for QEB!\n", kTag);
    } else {
      KOV_LOG(du, CL_BASE, 9, LOG_CONT, "%s: Succeed to preempt the key for QEB!\n", kTag);
      (void)read_reservation(du, PR_READ_KEYS, nullptr, NOPOST_SNS);
      // The unit's own key changes only once the preemption has succeeded; after a failure this
      // handler leaves it as it was.
      std::memcpy(du->reserve_key, r.new_key, sizeof du->reserve_key);
      code = get_prav_compcode(du, 0);
      du->app_preempted = 1;
    }
  }
  // Reached on success and on either failure, so the temporary key and both flags do not outlast
  // the command.
  du->app_reservation = 0;
  du->user_key[0] = 0;
  du->user_key_set = 0;
  return coded(c.un, r, rc, code);
}
