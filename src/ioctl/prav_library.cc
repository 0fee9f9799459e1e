// Group 'l', the backup product's library commands other than the
// inventories, and the completion-code and abnormal-state tables both of
// its groups use.  Every handler ends by writing the completion code of
// its result into the record's first word.
#include <cerrno>
#include <cstring>

#include "src/access/builders.h"
#include "src/access/changer.h"
#include "src/core/models.h"
#include "src/ioctl/handlers.h"
#include "src/ioctl/prav.h"

namespace {

// The completion-code table: {errno, key, ASC, ASCQ} (SENSE_ANY matches
// any value; the sense of the unit's last command) to a code, first match
// wins.
struct compcode_row {
  int errno_value;
  uint8_t key, asc, ascq;
  int code;
};
constexpr compcode_row prav_compcode[] = {
    {0, SENSE_ANY, SENSE_ANY, SENSE_ANY, 0},
    {EINVAL, 0x05, 0x3B, 0x0E, 314},
    {EINVAL, 0x05, 0x3B, 0x0D, 315},
    {EINVAL, SENSE_ANY, SENSE_ANY, SENSE_ANY, 207},
    {EIO, 0x06, SENSE_ANY, SENSE_ANY, 210},
    {EIO, 0x02, 0x53, 0x00, 307},
    {EIO, 0x04, 0x53, 0x00, 307},
    {EIO, 0x04, 0x53, 0x01, 307},
    {EIO, 0x04, 0x53, 0x03, 203},
    {EIO, 0x05, 0x3B, 0x0D, 315},
    {EIO, 0x05, 0x3B, 0x0E, 314},
};

struct abnormal_row {
  uint32_t asc_ascq;
  uint32_t state;
};
constexpr abnormal_row kAbnormal[] = {
    {0x1100, 0x0040}, {0x3003, 0x0200}, {0x3B11, 0x0004}, {0x8002, 0x0800},
    {0x8100, 0x0003}, {0x8200, 0x1000}, {0x8300, 0x0040},
};

// Models whose audit covers the whole library, and those that audit the
// import/export elements by range.
constexpr model_set kAuditAll = model_codes({3, 4, 6, 7, 8, 33, 35});
constexpr model_set kAuditIe = model_codes({4, 13, 14, 15, 19, 21, 24, 26});
// Models whose library description sets word 12.
constexpr model_set kInfoWord12 = model_codes({14, 15, 19, 21, 24, 26, 33, 35});

constexpr uint32_t AUDIT_IE_ONLY = 2;

// The record of the ioctl area with its completion code set; returns rc.
template <class R>
int finish(unit* un, R& rec, int rc) {
  rec.compcode = get_prav_compcode(un, rc);
  ioc_store(un, rec);
  return rc;
}

}  // namespace

int get_prav_compcode(unit* un, int err) {
  un->prav_errno = err;
  un->prav_cc = -1;
  const command_sense sense = last_command_sense(un);
  for (const compcode_row& r : prav_compcode) {
    if (r.errno_value != err || !sense_matches(sense, r.key, r.asc, r.ascq)) continue;
    un->prav_cc = r.code;
    break;
  }
  return un->prav_cc;
}

uint32_t get_prav_abnormal_state(uint32_t asc_ascq) {
  for (const abnormal_row& r : kAbnormal)
    if (r.asc_ascq == asc_ascq) return r.state;
  return 0;
}

int ioc_prav_element_count(ioc_call& c) {
  unit* un = c.un;
  prav_element_count r = ioc_load<prav_element_count>(un);
  const int rc = mode_sense(un, 0, 0x1D, POST_SNS);
  if (rc == 0) {
    r.drives = un->elem_map[7];
    r.slots = un->elem_map[3];
    r.transports = un->elem_map[1];
    r.ports = un->elem_map[5];
  }
  return finish(un, r, rc);
}

int ioc_prav_move_medium(ioc_call& c) {
  prav_move_medium r = ioc_load<prav_move_medium>(c.un);
  return finish(c.un, r, move_medium(c.un, r.transport, r.source, r.destination, r.invert));
}

int ioc_prav_position(ioc_call& c) {
  prav_position r = ioc_load<prav_position>(c.un);
  return finish(c.un, r, pos_to_elem(c.un, r.transport, r.destination, r.invert));
}

int ioc_prav_library_audit(ioc_call& c) {
  unit* un = c.un;
  prav_library_audit r = ioc_load<prav_library_audit>(un);
  un->audit_all = in_set(kAuditAll, un->model_code) ? 1 : 0;
  un->audit_ie = in_set(kAuditIe, un->model_code) ? 1 : 0;
  int rc = 0;
  if (r.audit_type == AUDIT_IE_ONLY && un->audit_ie != 0) {
    rc = mode_sense(un, 0, 0x1D, POST_SNS);
    if (rc == 0 && un->elem_map[5] != 0) {
      const smc_audit_range range{un->elem_map[4], un->elem_map[5]};
      rc = init_elem_status_range(un, &range);
    } else if (rc == 0) {
      rc = init_elem_status(un);
    }
  } else if (un->audit_all != 0) {
    rc = init_elem_status(un);
  }
  return finish(un, r, rc);
}

int ioc_prav_extend_retract(ioc_call& c) {
  prav_extend_retract r = ioc_load<prav_extend_retract>(c.un);
  return finish(c.un, r, 0);
}

int ioc_prav_library_info(ioc_call& c) {
  unit* un = c.un;
  prav_library_info r = ioc_load<prav_library_info>(un);
  uint32_t* w = r.words;
  for (size_t i : {2, 3, 4, 5, 7, 8, 9, 10, 11}) w[i] = 0;
  w[6] = 1;
  if (in_set(kInfoWord12, un->model_code)) w[12] = 1;
  const int rc = mode_sense(un, 0, 0x1D, POST_SNS);
  if (rc == 0) w[1] = un->elem_map[7] >= 4 || un->elem_map[3] > 40 ? 4 : 2;
  for (size_t i = 13; i <= 19; ++i) w[i] = 0;
  w[0] = static_cast<uint32_t>(get_prav_compcode(un, rc));
  ioc_store(un, r);
  return rc;
}
