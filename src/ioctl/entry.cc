// KOV_ioctl: device number to unit, the busy pair, the command table, the
// node gate, the caller's needs, the copies of the record and the common
// end with its failure line.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "src/access/reservations.h"
#include "src/core/busy.h"
#include "src/autoconf/detach.h"
#include "src/core/globals.h"
#include "src/ioctl/ioctl.h"
#include "src/core/log.h"
#include "src/access/open.h"
#include "src/core/registry.h"

// One call flows from KOV_ioctl, which settles the unit and its instance, into held_call, which
// settles the command and runs it. The record travels through un->ioctl_buf: the copy-in fills it,
// the handler works on it in place, and the copy-out sends it back only when the handler returned
// 0. What else a call needs sits in ioc_call, passed by reference, so a handler can name its
// operation or switch off the common failure line and failure_line sees it afterwards. Refusals by
// the gate or the caller's needs come before the area is touched. The ioc_ functions lend handlers
// the same checks and copies for user buffers outside the record.
uint64_t ioctl_count = 0;

namespace {

constexpr const char* kTag = IOC_TAG;
constexpr size_t kZeroedArea = 255;  // bytes of the area zeroed on every call
constexpr size_t kLabelLen = 64;

unit* soft(uint32_t instance) {
  return static_cast<unit*>(ddi_get_soft_state(KOV_state, static_cast<int>(instance)));
}

// The busy pair, held from its taking to the end of the call.
class BusyPair {
 public:
  explicit BusyPair(unit* un) : un_(un) {}
  ~BusyPair() {
    if (held_) kov_busy_exit(un_);
  }
  BusyPair(const BusyPair&) = delete;
  BusyPair& operator=(const BusyPair&) = delete;
  // Taking is apart from construction so that the errno can reach the caller. held_ is set only on
  // success, so after a refused take the destructor releases nothing.
  int take() {
    const int rc = kov_busy_enter(un_, kTag);
    held_ = rc == 0;
    return rc;
  }

 private:
  unit* un_;
  bool held_ = false;
};

// The node a request arrives on: the first that fits.
gate_node node_of(const unit* un, minor_t minor) {
  // The model is asked before the minor bits, so a pseudo or gateway unit keeps its node even when
  // the changer bit is set in the minor.
  if (un->model_code == MODEL_PSEUDO) return gate_node::pseudo;
  if (un->model_code == MODEL_GATEWAY) return gate_node::gateway;
  if ((minor & MINOR_CHANGER) != 0) return gate_node::changer;
  return gate_node::tape;
}

bool gate_holds(const unit* un, const gate_row& g, const ioc_row& row) {
  switch (g.check) {
    case gate_check::function:
      // The last arm covers every node other than gateway and changer, so a row for the pseudo
      // node would be checked against the tape fields, here and in node_open.
      return g.node == gate_node::gateway ? un->is_sdg != 0
             : g.node == gate_node::changer ? un->is_smc != 0
                                            : un->is_tape != 0;
    case gate_check::node_open: {
      const uint8_t state = g.node == gate_node::gateway ? un->sdg_state
                            : g.node == gate_node::changer ? un->smc_state
                                                           : un->tape_state;
      return state == NODE_OPEN;
    }
    case gate_check::group: {
      const uint16_t bit = group_bit(row.group);
      // Either mask can admit the group, but groups_with_smc counts only on a unit that also has a
      // changer.
      return (g.groups & bit) != 0 || (un->is_smc != 0 && (g.groups_with_smc & bit) != 0);
    }
  }
  // Reached only by a check value outside the three cases, which refuses the command instead of
  // letting it through.
  return false;
}

// The node gate: 0, or the errno of the first check that does not hold.
int gate(unit* un, gate_node node, const ioc_row& row, uint32_t cmd) {
  // Rows are tried in list order, so when several checks fail, the earliest row picks the errno
  // and the message. A node without rows passes.
  for (const gate_row& g : KOV_gate_list) {
    if (g.node != node || gate_holds(un, g, row)) continue;
    // Every message starts with the tag; the group refusals name the code.
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, g.message, kTag, cmd, row.name, char(ioc_group(cmd)));
    return g.error;
  }
  return 0;
}

// The refusals of an unprivileged caller that commands word themselves;
// the others get the entry's line.
struct privilege_text {
  ioc_handler handler;
  int severity;
  const char* format;  // with or without the tag
};
constexpr privilege_text kPrivilegeTexts[] = {
    {ioc_handler::uscsi, LOG_WARN, "%s: Need root permission to issue USCSI command."},
    {ioc_handler::scsi_reset, LOG_NOTE, "Need root permission to issue scsi reset command."},
    {ioc_handler::state_reset, LOG_NOTE, "Need root permission to issue state reset command."},
    {ioc_handler::clear_reserve, LOG_NOTE,
     "Need root permission to issue clear reservation command."},
};

// Logs exactly one line: the command's own wording if its handler is in the table, otherwise the
// general one. The errno is left to ioc_need_priv.
void refuse_unprivileged(const ioc_call& c) {
  for (const privilege_text& t : kPrivilegeTexts) {
    if (t.handler != c.row->handler) continue;
    KOV_LOG(c.un, CL_BASE, 1, t.severity, t.format, kTag);
    return;
  }
  KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: cmd 0x%x (%s) needs a privileged caller.\n", kTag, c.cmd,
          c.row->name);
}

// What the row asks of the caller beyond the gate (decided here for the
// whole command; the handlers decide the needs that depend on the record).
int needs(ioc_call& c, gate_node node, uint32_t instance) {
  const uint8_t n = c.row->needs;
  // NEED_PRIV applies on every node, NEED_PRIV_PSEUDO only when the call arrives on the pseudo
  // node. Privilege is checked first, so an unprivileged caller gets EPERM even if the node or the
  // open mode is wrong too.
  const bool priv_needed = (n & NEED_PRIV) != 0 || ((n & NEED_PRIV_PSEUDO) != 0 && node == gate_node::pseudo);
  if (priv_needed) {
    if (int rc = ioc_need_priv(c); rc != 0) return rc;
  }
  if ((n & NEED_DAEMON_NODE) != 0 && instance != KOV_DAEMON_INSTANCE) {
    KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: cmd 0x%x (%s) is taken on the daemon node only.\n",
            kTag, c.cmd, c.row->name);
    return EINVAL;
  }
  if ((n & NEED_WRITE) != 0) return ioc_need_write(c, kTag);
  return 0;
}

// Keys in the records the entry dumps.  A reservation key shows only its
// last two bytes; a data key and the reservation data of PERSISTENT
// RESERVE IN (registered keys, the holder's key) not at all.
struct record_keys {
  uint32_t code;
  dump_mask masks[2];
};
constexpr size_t PR_KEY_HIDDEN = PR_KEY_LEN - 2;
// Each row hides up to two ranges, given as offset and length from the start of the area; {0, 0}
// fills the unused one. The PERSISTENT RESERVE IN range has to cover both layouts: from 12, its
// length is 16 - 12 + PR_IN_DATA_MAX, so it ends where the LP64 data ends. A new command whose
// record carries a key needs a row here, or dump_record prints it unmasked.
constexpr record_keys kRecordKeys[] = {
    {SET_DATA_KEY, {{offsetof(data_key_t, key), DATA_KEY_LEN}, {0, 0}}},
    {STIOC_PERSISTENT_RESERVE_OUT,
     {{offsetof(pr_out_request, key), PR_KEY_HIDDEN},
      {offsetof(pr_out_request, sa_key), PR_KEY_HIDDEN}}},
    // The data at 12 in the ILP32 layout, at 16 in the LP64 one.
    {STIOC_PERSISTENT_RESERVE_IN,
     {{PR_IN_DATA32_OFFSET, PR_IN_DATA_OFFSET - PR_IN_DATA32_OFFSET + PR_IN_DATA_MAX}, {0, 0}}},
    {PRAV_DDIOC_QUERY_PRKEY, {{offsetof(prav_query_prkey, key), PR_KEY_HIDDEN}, {0, 0}}},
    {PRAV_DDIOC_SET_RESERVE_KEY, {{offsetof(prav_set_reserve_key, key), PR_KEY_HIDDEN}, {0, 0}}},
    {PRAV_DDIOC_PREEMP_ABORT,
     {{offsetof(prav_preempt_abort, new_key), PR_KEY_HIDDEN},
      {offsetof(prav_preempt_abort, old_key), PR_KEY_HIDDEN}}},
};

// The size byte's bytes of the record, keys masked.
void dump_record(unit* un, const ioc_row& row, const char* label) {
  // Stays empty for a command without keys. The span points into the static table, which is why
  // the loop must bind k by reference: a copy would be gone before the dump.
  std::span<const dump_mask> masks;
  for (const record_keys& k : kRecordKeys)
    if (k.code == row.code) masks = k.masks;
  dump_bytes_masked(un, label, {un->ioctl_buf, ioc_size_byte(row.code)}, masks);
}

// The INPUT DATA dump: the size byte's bytes, keys masked.
void dump_input(unit* un, const ioc_row& row, const char* label) {
  if (kov_on(un, CL_IOCTL, 6)) dump_record(un, row, label);
}

void dump_output(unit* un, const ioc_row& row, const char* label, bool pseudo) {
  if (row.code == IOC_REQUEST_SENSE) {
    if (kov_on(un, CL_IOCTL, 8)) {
      // Byte 7 of sense data is the additional length, counted from byte 8, so 10 there means 18
      // bytes in all. The size byte caps the result if the drive reports more.
      const size_t n = std::min<size_t>(un->ioctl_buf[7] + 8u, ioc_size_byte(row.code));
      dump_bytes(un, un->sn_labels[4], un->ioctl_buf, n);  // " IOCTL SENSE DATA:"
    }
  } else if (row.code == PRAV_DDIOC_LOG_SENSE) {
    if (kov_on(un, CL_IOCTL, 6)) {
      // The page header's length (bytes 2-3) and the header itself.
      const prav_log_sense rec = ioc_load<prav_log_sense>(un);
      // The length in the header leaves out the four header bytes: 0x01 0x20 gives 288 + 4 = 292.
      // It comes from the returned data, so the dump below limits it to the record's data array.
      const size_t page = (size_t(rec.data[2]) << 8 | rec.data[3]) + 4;
      dump_bytes(un, label, un->ioctl_buf,
                 offsetof(prav_log_sense, data) + std::min(page, sizeof rec.data));
    }
  } else if (!pseudo && kov_on(un, CL_IOCTL, 6)) {
    dump_record(un, row, label);
  }
}

// The failure line of the common end.
void failure_line(unit* un, const ioc_call& c, int rc) {
  // A line appears only if the handler left failure_line set and one of the two trace levels is
  // on.
  if (!c.failure_line || !(kov_on(un, CL_BASE, 4) || kov_on(un, CL_64BIT, 1))) return;
  if (c.cmd == STIOC_TAPE_OP && c.op_name != nullptr) {
    log_msg(un, LOG_NOTE, "%s: %s %s failed, rc=%d\n", kTag, c.row->name, c.op_name, rc);
  } else {
    log_msg(un, LOG_NOTE, "%s: %s failed, rc=%d\n", kTag, c.row->name, rc);
  }
}

// Steps 9 to 17 with the busy pair held; the caller releases it.
int held_call(unit* un, uint32_t cmd, intptr_t arg, int mode, uint32_t instance, minor_t minor) {
  if (cmd == 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: Null command %x\n", kTag, cmd);
    return EINVAL;
  }
  size_t index = 0;
  for (; index < KOV_IOC_COMMANDS; ++index) {
    if (kov_on(un, CL_64BIT, 7)) delay(static_cast<clock_t_k>(ONE_TWENTIETH_SEC));
    const ioc_row& r = KOV_ioc_list[index];
    KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: %s, cmdidx %d, cmd 0x%llx (%s) \n", kTag, un->node_kind,
            int(index), static_cast<unsigned long long>(r.code), r.name);
    if (static_cast<uint64_t>(r.code) == static_cast<uint64_t>(cmd)) break;
  }
  // The index gets this far only when no row matched, since a match leaves the loop early.
  if (index == KOV_IOC_COMMANDS) {
    KOV_LOG(un, CL_BASE, 4, LOG_NOTE, "%s: %s, Unknown ioctl %x, index %d\n", kTag, un->node_kind,
            cmd, int(index));
    delay(static_cast<clock_t_k>(ONE_TWENTIETH_SEC));
    return EINVAL;
  }
  const ioc_row& row = KOV_ioc_list[index];
  char in_label[kLabelLen];
  char out_label[kLabelLen];
  std::snprintf(in_label, sizeof in_label, "%s INPUT DATA:", row.name);
  std::snprintf(out_label, sizeof out_label, "%s OUTPUT DATA:", row.name);
  KOV_LOG(un, CL_IOCLOOKUP, 1, LOG_CONT, "%s: %s, cmd 0x%x (%s)\n", kTag, un->node_kind, cmd,
          row.name);

  const gate_node node = node_of(un, minor);
  // Gate and needs run before the area is cleared, so a refused command neither reads user memory
  // nor disturbs ioctl_buf.
  int rc = gate(un, node, row, cmd);
  if (rc != 0) return rc;
  ioc_call c{un, cmd, &row, arg, mode};
  if ((rc = needs(c, node, instance)) != 0) return rc;

  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: SOL_R7: \n", kTag);
  KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: _LP64: \n", kTag);

  const bool pseudo = kov_is_pseudo_instance(instance);
  // The area belongs to the unit and still holds the previous call's record. Clearing it keeps
  // those bytes out of commands that have no copy-in, and out of their copy-out.
  std::memset(un->ioctl_buf, 0, kZeroedArea);
  if (row.copy_in != 0) {
    if (ddi_copyin(reinterpret_cast<const void*>(arg), un->ioctl_buf, row.copy_in, mode) != 0) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyin failure, cmd %llx, rc %d\n", kTag,
              static_cast<unsigned long long>(cmd), EFAULT);
      return EFAULT;
    }
    if (!pseudo) {
      dump_input(un, row, in_label);
      if (kov_on(un, CL_64BIT, 7)) delay(static_cast<clock_t_k>(ONE_HALF_SEC));
    }
  }

  // These fields live in the unit and outlast a call, so they are reset before every handler; a
  // flag left by the last command would otherwise steer this one.
  un->doing_failover = 0;
  un->scsi_data.copyin_mode = mode;
  un->scsi_data.outdata = 0;
  un->scsi_data.copy_cdb = 0;
  un->scsi_data.set_time = 0;
  un->scsi_data.set_flags = 0;

  const ioc_fn handler = ioc_bound(row.handler);
  if (handler == nullptr) {
    KOV_LOG(un, CL_BASE, 4, LOG_NOTE, "%s: Unknown ioctl %x, index %d\n", kTag, cmd, int(index));
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: No function call for ioctl %llx\n", kTag,
            static_cast<unsigned long long>(cmd));
    delay(static_cast<clock_t_k>(ONE_TWENTIETH_SEC));
    return EINVAL;
  }
  rc = handler(c);
  // A failing handler skips the copy-out, so results it stored in the area, such as diagnostic
  // codes, do not reach the caller together with an errno.
  if (rc != 0) {
    failure_line(un, c, rc);
    return rc;
  }
  if (row.copy_out != 0) {
    KOV_LOG(un, CL_64BIT, 1, LOG_CONT, "%s: Sol_old copyout\n", kTag);
    // By now the handler has done its work: EFAULT here means the result was not delivered, not
    // that the command had no effect.
    if (ddi_copyout(un->ioctl_buf, reinterpret_cast<void*>(arg), row.copy_out, mode) != 0) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyout failure, cmd %llx, rc %d\n", kTag,
              static_cast<unsigned long long>(cmd), EFAULT);
      return EFAULT;
    }
    dump_output(un, row, out_label, pseudo);
  }
  return 0;
}

}  // namespace

// For user memory a handler reaches through a pointer in its record. The warning here already
// tells of the failure, so the common failure line is switched off.
int ioc_copyin(ioc_call& c, uint64_t uaddr, void* dst, size_t n) {
  if (ddi_copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(uaddr)), dst, n, c.mode) == 0) {
    return 0;
  }
  KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyin failure, cmd %llx, rc %d\n", kTag,
          static_cast<unsigned long long>(c.cmd), EFAULT);
  c.failure_line = false;
  return EFAULT;
}

// The caller supplies the format, which must take a string, an unsigned long long and an int, in
// that order.
int ioc_copyout(ioc_call& c, const void* src, uint64_t uaddr, size_t n, const char* fmt) {
  if (ddi_copyout(src, reinterpret_cast<void*>(static_cast<uintptr_t>(uaddr)), n, c.mode) == 0) {
    return 0;
  }
  KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, fmt, kTag, static_cast<unsigned long long>(c.cmd), EFAULT);
  c.failure_line = false;
  return EFAULT;
}

// Unlike ioc_copyout, this leaves failure_line as it is, so a failed copy can log both this
// warning and the common line.
int ioc_copyout_data(ioc_call& c, const void* src, uint64_t uaddr, size_t n) {
  if (ddi_copyout(src, ioc_user_pointer(uaddr), n, c.mode) == 0) return 0;
  KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: ddi_copyout failure, cmd %llx, rc %d\n", kTag,
          static_cast<unsigned long long>(c.cmd), EFAULT);
  return EFAULT;
}

int ioc_need_priv(ioc_call& c) {
  if (c.privileged()) return 0;
  refuse_unprivileged(c);
  return EPERM;
}

int ioc_need_write(ioc_call& c, const char* tag) {
  if (c.writable()) return 0;
  KOV_LOG(c.un, CL_BASE, 3, LOG_NOTE, "%s: Device not opened for writing.\n", tag);
  return EACCES;
}

int KOV_ioctl(dev_t dev, uint32_t cmd, intptr_t arg, int mode, cred_t* cred, int* rvalp) {
  (void)rvalp;
  std::atomic_ref<uint64_t>(ioctl_count).fetch_add(1);  // calls run at once on many threads
  const minor_t minor = getminor(dev);
  uint32_t instance = kov_minor_to_instance(minor);
  KOV_LOG(nullptr, CL_FAILOVER, 3, LOG_CONT, "%s: old inst %d minor %d devno %d\n", kTag,
          int(instance), int(minor), int(dev));
  // Pseudo instances keep their number; others go through get_instance, and the unit is looked up
  // by its answer.
  if (!kov_is_pseudo_instance(instance)) instance = uint32_t(get_instance(int(instance), 0));

  unit* un = soft(instance);
  if (un == nullptr) {
    KOV_LOG(nullptr, CL_BASE, 1, LOG_WARN, "%s: ddi_get_soft_state failure\n", kTag);
    return ENXIO;
  }
  if (user_set_trace) un->trc[CL_BASE] = KOV_trc[CL_BASE];

  // From here on the unit's own current instance counts, and the daemon-node check in needs()
  // compares against it. The device number is rebuilt to match: the unit's base minor with the
  // node bits of the minor the caller opened.
  instance = un->cur_inst;
  const minor_t new_minor = un->base_minor | (minor & MINOR_NODE_BITS);
  dev = makedevice(un->major, new_minor);
  KOV_ENTER(un, kTag);
  if (!kov_is_pseudo_instance(instance)) {
    KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: new inst %d minor %d devno %d cur inst %d\n", kTag,
            int(instance), int(new_minor), int(dev), int(un->cur_inst));
  }

  // Declared in this scope so that every return below releases the pair, after held_call has
  // finished with the unit.
  BusyPair busy(un);
  int rc = busy.take();
  if (rc != 0) return rc;

  // The caller's details are written into the shared unit only once the pair is held; a call
  // refused by take() leaves them alone.
  un->devno = dev;
  // drv_priv returns 0 for a privileged caller and an errno otherwise, so zero means privileged
  // here.
  un->caller_priv = static_cast<uint32_t>(drv_priv(cred));
  KOV_LOG(un, CL_IOCLOOKUP, 3, LOG_CONT, "%s: %s, cmd 0x%x (on entry)\n", kTag, un->node_kind, cmd);

  rc = held_call(un, cmd, arg, mode, instance, minor);
  if (rc == 0 && !kov_is_pseudo_instance(instance) && kov_exit_on(un)) {
    // The counter is read again, so with calls running in parallel the number can be higher than
    // the one this call added.
    const auto count = static_cast<unsigned long long>(std::atomic_ref<uint64_t>(ioctl_count).load());
    log_msg(un, 20, "%s: %7llx   exit (0)\n", kTag, count);
  }
  return rc;
}
