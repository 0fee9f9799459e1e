// The close entry of every special file of the driver.
//
// A tape node is finished the way the tape conventions ask: the closing
// filemarks that the last motion command calls for, the position a
// no-rewind node leaves for the next open, a key discard, the rewind of a
// rewind node, the release of the reservation unless it is retained.  The
// changer node gives its reservation up, a gateway node only closes; the
// daemon node marks the monitor daemon absent.
//
// Close waits for the unit's busy flags without a signal ending it: every
// holder of the flags is bounded, and a close that gave up would leave the
// node open for good (the platform calls close once), its filemarks
// unwritten and its reservation held.
#include <cerrno>
#include <cstdint>

#include "src/access/builders.h"
#include "src/core/busy.h"
#include "src/autoconf/detach.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/engine/opcodes.h"
#include "src/access/open.h"
#include "src/core/registry.h"
#include "src/access/reservations.h"
#include "src/access/runtime_attr.h"
#include "src/engine/sense.h"
#include "src/core/shared_int.h"

namespace {

constexpr const char* TAG = "_close";
constexpr uint8_t NO_MOTION = 0xFF;
constexpr uint8_t ANY_MAX = 0xFF;

// ---------------------------------------------------------------------------
// Closing filemarks and positioning: data, and one pure function over it.
// ---------------------------------------------------------------------------

// What the tape node's close knows when it decides.
struct close_inputs {
  uint8_t last_motion;  // opcode of the last motion command, NO_MOTION for none
  uint8_t close_fm;     // working "close_fm"
  uint8_t wfm_count;    // filemarks written since the last successful WRITE
  bool no_rewind;
  bool bsd;
  uint32_t oflag;
  bool eot;
  bool at_filemark;     // the last sense reported a filemark under sense key 0
};

// What it does: filemarks first, then (when they were written) a space
// over filemarks.
struct close_plan {
  uint8_t marks = 0;
  int8_t space = 0;  // -1 back over one filemark, 1 forward over one, 0 none
  const char* trace = nullptr;  // CL_FM 6; nullptr: none
  bool write_trace = false;  // the trace line also shows under CL_WRITE 6
  const char* marks_fail = nullptr;
  const char* space_fail = nullptr;
  // CL_BASE level of the space failure text: 4, but 9 for the back-space
  // of the WRITE FILEMARKS rows.
  int space_fail_level = 4;
};

// Filemarks after a WRITE or WRITE FILEMARKS, by close_fm and wfm_count.
struct fm_rule {
  uint8_t motion;
  uint8_t fm_min, fm_max;    // close_fm
  uint8_t wfm_min, wfm_max;  // wfm_count
  uint8_t marks;
  const char* trace;  // nullptr: none
  const char* fail;
};

// clang-format off
constexpr fm_rule fm_rules[] = {
    {OP_WRITE, 2, ANY_MAX, 0, ANY_MAX, 2, nullptr,
     "%s: Close failure: SCMD_WRITE(1) wfm(2)"},
    {OP_WRITE, 0, 1, 0, 0, 2, "%s: case SCMD_WRITE == 0 need 2 FM... \n",
     "%s: Close failure: SCMD_WRITE(4) wfm(2)"},
    {OP_WRITE, 0, 1, 1, 1, 1, "%s: case SCMD_WRITE == 1 need 1 FM...\n",
     "%s: Close failure: SCMD_WRITE(3) wfm(1)"},
    {OP_WRITE, 1, 1, 2, ANY_MAX, 1, "%s: case SCMD_WRITE >= 2 need 1 FM...\n",
     "%s: Close failure: SCMD_WRITE(2) wfm(1)"},
    {OP_WRITE, 0, 0, 2, ANY_MAX, 0, "%s: case SCMD_WRITE >= 2 no need to write FM... \n", nullptr},
    {OP_WRITE_FILEMARKS, 2, ANY_MAX, 0, ANY_MAX, 1, nullptr,
     "%s: Close failure: SCMD_WRITE_FILE_MARK(1) wfm(1)"},
    {OP_WRITE_FILEMARKS, 0, 1, 0, 0, 2, "%s: case SCMD_WRITE_FILE_MARK == 0 need 2 FM...\n",
     "%s: Close failure: SCMD_WRITE_FILE_MARK(4) wfm(2)"},
    {OP_WRITE_FILEMARKS, 0, 1, 1, 1, 1, "%s: case SCMD_WRITE_FILE_MARK == 1 need 1 FM...\n",
     "%s: Close failure: SCMD_WRITE_FILE_MARK(3) wfm(1)"},
    {OP_WRITE_FILEMARKS, 1, 1, 2, ANY_MAX, 1, "%s: case SCMD_WRITE_FILE_MARK >= 2 need 1 FM...\n",
     "%s: Close failure: SCMD_WRITE_FILE_MARK(2) wfm(1)"},
    {OP_WRITE_FILEMARKS, 0, 0, 2, ANY_MAX, 0,
     "%s: case SCMD_WRITE_FILE_MARK >= 2 no need to write FM...\n", nullptr},
};
// clang-format on

close_plan plan_after_writing(const close_inputs& in) {
  close_plan p;
  for (const fm_rule& r : fm_rules) {
    if (r.motion != in.last_motion || in.close_fm < r.fm_min || in.close_fm > r.fm_max ||
        in.wfm_count < r.wfm_min || in.wfm_count > r.wfm_max)
      continue;
    p.marks = r.marks;
    p.trace = r.trace;
    p.write_trace = r.motion == OP_WRITE;
    p.marks_fail = r.fail;
    break;
  }
  if (in.no_rewind) {
    const bool wrote_data = in.last_motion == OP_WRITE;
    p.space = -1;
    p.space_fail = wrote_data ? "%s: Close failure: SCMD_WRITE space"
                              : "%s: Close failure: SCMD_WRITE_FILE_MARK space";
    p.space_fail_level = wrote_data ? 4 : 9;
  }
  return p;
}

close_plan close_plan_for(const close_inputs& in) {
  if (in.last_motion == OP_WRITE || in.last_motion == OP_WRITE_FILEMARKS)
    return plan_after_writing(in);
  close_plan p;
  if (in.last_motion != OP_READ && in.last_motion != NO_MOTION) {
    p.trace = "%s: case default; no FM written... \n";
  } else if (in.last_motion == OP_READ && in.no_rewind && !in.bsd && !in.eot &&
             !in.at_filemark) {
    // The tape moves past the end of the file being read.
    p.space = 1;
    p.space_fail = "%s: Close failure: SCMD_READ space";
  } else if (in.last_motion == NO_MOTION && in.no_rewind && in.bsd &&
             (in.oflag & (FREAD | FWRITE)) == FWRITE) {
    p.marks = 2;
    p.space = -1;
    p.marks_fail = "%s: Close failure: SCMD_NO_MOTION wfm(2)";
    p.space_fail = "%s: Close failure: SCMD_NO_MOTION space";
  }
  return p;
}

close_inputs inputs_of(const unit* un) {
  const sense_view s = unit_sense(un);
  return {un->last_motion_cmd,
          un->close_fm.working,
          un->wfm_count,
          (getminor(static_cast<dev_t>(un->devno)) & MINOR_NOREWIND) != 0,
          un->bsd_mode != 0,
          un->oflag,
          un->eot != 0,
          s.length != 0 && s.key == 0 && s.filemark};
}

// Runs a plan; 0 or the errno of the first command that failed.
int run_plan(unit* un, const close_plan& p) {
  if (p.trace != nullptr && (kov_on(un, CL_FM, 6) || (p.write_trace && kov_on(un, CL_WRITE, 6))))
    log_msg(un, LOG_CONT, p.trace, TAG);
  if (p.marks != 0) {
    const int rc = write_file_mark(un, p.marks, 0);
    if (rc != 0) {
      KOV_LOG(un, CL_BASE, 4, LOG_WARN, p.marks_fail, TAG);
      return rc;
    }
  }
  if (p.space != 0) {
    const int rc = space(un, p.space, SPACE_FILEMARKS, 0);
    if (rc != 0) {
      KOV_LOG(un, CL_BASE, p.space_fail_level, LOG_WARN, p.space_fail, TAG);
      return rc;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Node states.
// ---------------------------------------------------------------------------

void set_state(unit* un, uint8_t* state, uint8_t value) {
  mutex_enter(&un->unit_mutex);
  *state = value;
  mutex_exit(&un->unit_mutex);
}

// ---------------------------------------------------------------------------
// The nodes.
// ---------------------------------------------------------------------------

int discard_key(unit* un) {
  if (!un->enc_key_discard && !un->proxy_active) return 0;
  const int rc = encryption_handling(un, 5);
  if (rc != 0) KOV_LOG(un, CL_BASE, 4, LOG_WARN, "%s: Close failure: Discard key", TAG);
  return rc;
}

int rewind_node(unit* un) {
  int rc = test_unit_ready(un, NEVERPOST_SNS);
  if (rc != 0) return rc;
  rc = rewind(un, 0);
  if (rc != 0)
    KOV_LOG(un, CL_BASE, 4, LOG_WARN, "%s: Close failure: rewind for openning in rewind mode",
            TAG);
  return rc;
}

// A tape session gives up its reservation at its close unless it is
// retained or the unit's changer node is still open: that session holds
// the drive too, and the changer close gives the reservation up.
void give_up_reservation(unit* un) {
  if (un->res_retained || un->smc_state != NODE_CLOSED) return;
  if (un->use_pr) {
    if (persistent_release(un) != 0)
      KOV_LOG(un, CL_BASE, 4, LOG_WARN, "%s: Close: Failed to Persistent release", TAG);
  } else if (release(un) != 0) {
    KOV_LOG(un, CL_BASE, 4, LOG_WARN, "%s: Close: Failed to release", TAG);
  }
}

int close_tape(unit* un) {
  set_state(un, &un->tape_state, NODE_TRANSITIONAL);
  int rc = 0;
  if (un->ua_pending) {
    KOV_LOG(un, CL_BASE, 3, LOG_WARN,
            "%s: Reservation may lost. Need to check tape position and condition!", TAG);
  } else {
    un->close_motion_cmd = un->last_motion_cmd;
    rc = run_plan(un, close_plan_for(inputs_of(un)));
    (void)discard_key(un);
    if (un->rewind_on_close && rc == 0) rc = rewind_node(un);
    if (rc != 0 && !un->medium_ready) rc = 0;  // nothing was ready at open
  }
  give_up_reservation(un);
  set_state(un, &un->tape_state, NODE_CLOSED);
  kov_usage_uncount(un, KOV_NODE_TAPE);
  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: cur_path %d cur_hba_index %d usage %u\n", TAG,
          static_cast<int>(un->cur_path), static_cast<int>(un->cur_hba_index),
          un->cur_hba_index < KOV_MAX_HBAS ? hbas[un->cur_hba_index].usage : 0u);
  return rc;
}

// The changer node of a unit whose tape node is open leaves the
// reservation to the tape session, which took it and gives it up at its
// own close (as the changer open left that session alone).  The last of
// the two to close gives it up, the persistent one as it was taken.
int close_changer(unit* un) {
  set_state(un, &un->smc_state, NODE_TRANSITIONAL);
  int rc = 0;
  if (un->tape_state == NODE_CLOSED)
    rc = un->reserve_kind == RESERVE_PERSISTENT ? persistent_release(un) : release(un);
  set_state(un, &un->smc_state, NODE_CLOSED);
  kov_usage_uncount(un, KOV_NODE_CHANGER);
  if (rc != 0 && !un->medium_ready) rc = 0;
  return rc;
}

int close_gateway(unit* un) {
  set_state(un, &un->sdg_state, NODE_CLOSED);
  kov_usage_uncount(un, KOV_NODE_GATEWAY);
  return 0;
}

// The node kinds: their state, the close of an open node, the trace line
// that names the kind and the warning of a node that is not open.
struct node_kind {
  kov_node node;
  uint8_t unit::*state;
  int (*close)(unit*);
  const char* kind_msg;  // CL_BASE 9
  const char* closed_msg;
};

constexpr node_kind tape_node = {KOV_NODE_TAPE, &unit::tape_state, close_tape,
                                 "%s: tape drive\n", "%s: tape drive already closed\n"};
constexpr node_kind changer_node = {KOV_NODE_CHANGER, &unit::smc_state, close_changer,
                                    "%s: medium changer\n",
                                    "%s: medium changer device already closed\n"};
constexpr node_kind gateway_node = {KOV_NODE_GATEWAY, &unit::sdg_state, close_gateway,
                                    "%s: SAN Data Gateway\n", "%s: gateway already closed\n"};

const node_kind& kind_of(const unit* un, minor_t minor) {
  if (un->model_code == MODEL_GATEWAY) return gateway_node;
  if ((minor & MINOR_CHANGER) != 0) return changer_node;
  return tape_node;
}

int close_pseudo(unit* un, uint32_t instance) {
  if (instance == KOV_DAEMON_INSTANCE) {
    KOV_LOG(un, CL_BASE, 3, LOG_CONT, "%s: kovdaemon pseudo device closed.\n", TAG);
    kov_store(KOV_daemon_state, DAEMON_NONE);  // key-manager requests are refused from now on
  } else {
    KOV_LOG(un, CL_BASE, 3, LOG_CONT, "%s: kovcontrol pseudo device closed.\n", TAG);
  }
  return 0;
}

// The common end of the gateway, changer and tape nodes.
int common_end(unit* un, minor_t minor, int flag, int rc) {
  if (un->Dynamic_Runtime_Attribute && in_set(set_dra, un->model_code)) {
    const int arc = clear_initiator_attributes(un);
    if (arc != 0)
      KOV_LOG(un, CL_BASE, 6, LOG_NOTE, "%s: clear attribute failure (rc %d)\n", TAG, arc);
  }
  kov_busy_exit(un);
  KOV_LOG(un, CL_BASE, 2, 12, "%s: Inst %d, Minor %d (%s), Flags 0x%x, exit(%d)\n", TAG,
          static_cast<int>(un->cur_inst), static_cast<int>(minor), un->node_kind, flag, rc);
  KOV_EXIT(un, TAG, rc);
  return rc;
}

}  // namespace

int KOV_close(dev_t dev, int flag, int, cred_t*) {
  KOV_ENTER(nullptr, TAG);
  uint32_t instance = kov_minor_to_instance(getminor(dev));
  KOV_LOG(nullptr, CL_FAILOVER, 3, LOG_CONT, "%s: old inst %d minor %d devno %d\n", TAG,
          static_cast<int>(instance), static_cast<int>(getminor(dev)), static_cast<int>(dev));
  if (!kov_is_pseudo_instance(instance))
    instance = static_cast<uint32_t>(get_instance(static_cast<int>(instance), 0));
  auto* un = static_cast<unit*>(ddi_get_soft_state(KOV_state, static_cast<int>(instance)));
  if (un == nullptr) {
    KOV_LOG(nullptr, CL_BASE, 1, LOG_WARN, "%s: ddi_get_soft_state failure\n", TAG);
    return ENXIO;
  }
  if (user_set_trace) {
    kov_sync_base(un);
    KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: user_set_trace %d level %d status %d", TAG,
            user_set_trace, kov_trace.level, kov_trace.state);
  }
  if (un->model_code == MODEL_PSEUDO) return close_pseudo(un, instance);

  const minor_t minor = un->base_minor | (getminor(dev) & MINOR_NODE_BITS);
  KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: new inst %d minor %d devno %d cur inst %d\n", TAG,
          static_cast<int>(instance), static_cast<int>(minor), static_cast<int>(dev),
          static_cast<int>(un->cur_inst));
  kov_busy_enter(un, TAG, busy_wait::uninterruptible);  // close waits whatever signal comes
  un->devno = makedevice(static_cast<major_t>(un->major), minor);

  const node_kind& kind = kind_of(un, minor);
  KOV_LOG(un, CL_BASE, 9, LOG_CONT, kind.kind_msg, TAG);
  const uint8_t state = un->*kind.state;
  if (state != NODE_OPEN) {
    kov_busy_exit(un);
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, kind.closed_msg, TAG);
    // An open in progress keeps its count; a node the state reset forced
    // closed still gives its open's count back.
    if (state != NODE_OPENING) kov_usage_uncount(un, kind.node);
    return 0;
  }
  return common_end(un, minor, flag, kind.close(un));
}
