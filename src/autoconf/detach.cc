// Device-number lookup, the instance registry lookup and detach.
//
// Detach undoes attach for one instance.  What it undoes depends on what
// the instance is: a pseudo node, a SAN data gateway, the only path of a
// device, the primary path of a device with further paths, or one of those
// further (alternate) paths.  It runs under the configuration busy flag and
// takes no unit lock: every node of the unit must be closed.
#include "src/autoconf/detach.h"

#include <cstdint>
#include <cstring>

#include "platform/scsa/scsa.h"
#include "src/autoconf/attach.h"
#include "src/access/dumps.h"
#include "src/core/busy.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/registry.h"

namespace {

// Turns a device number or instance into the unit that serves it, and takes one instance out of
// service on detach. The code looks up a tape or changer unit's soft state by the instance in path
// record 0, so an alternate's instance is first mapped to that one, through the parallel arrays
// instances and units or through the path records. KOV_detach makes its checks, then hands over to
// one of five routines chosen by device kind and path count. Once a unit's soft state is freed,
// the remaining registry and adapter row work uses only values saved beforehand.
constexpr const char* kModuleDescription = "KOV Tape/Medium Changer DD";

// Yields nullptr when the instance has no soft state. For a unit with several paths the caller
// passes the primary's instance, which get_instance in mode 0 supplies.
unit* soft_unit(int instance) { return static_cast<unit*>(ddi_get_soft_state(KOV_state, instance)); }

// Index of the first path record of `un` serving `instance`; number_paths
// when there is none.
uint32_t path_of(const unit* un, int instance) {
  // The scan is capped at the array size, but the "not found" result stays number_paths, so
  // callers must compare the result with number_paths and not with KOV_MAX_PATHS.
  const uint32_t n = un->number_paths < KOV_MAX_PATHS ? un->number_paths : KOV_MAX_PATHS;
  for (uint32_t j = 0; j < n; j++)
    if (un->scsi_path[j].instance == static_cast<uint32_t>(instance)) return j;
  return un->number_paths;
}

// Moves the unit onto path record k: its device record, instance, adapter
// row and statistics become those of the path.
void use_path(unit* un, uint32_t k) {
  // The kstat pointers become copies of the record's own pair, not new kstats. A later
  // kov_delete_path_kstats on that record therefore has to clear them in the unit too.
  const path_rec& p = un->scsi_path[k];
  un->cur_path = k;
  un->devp = p.devp;
  un->cur_inst = p.instance;
  un->cur_hba_index = p.hba_index;
  un->io_kstat = p.io_kstat;
  un->err_kstat = p.err_kstat;
  // The path supplies the minor bits outside MINOR_NODE_BITS, while the node bits the unit already
  // had are kept.
  un->cur_minor = p.minor | (un->cur_minor & MINOR_NODE_BITS);
}

// After path record `gone` stopped serving (removed, or disabled with its
// device gone): the unit leaves it for the first enabled record, and an
// index past a removed record moves down with the records.
void leave_path(unit* un, uint32_t gone, bool removed) {
  // Expects a removed record to be gone from scsi_path already, with number_paths lowered. Slot
  // `gone` then holds its successor and may be chosen; when the record was merely disabled, that
  // slot is skipped.
  if (un->cur_path == gone) {
    uint32_t k = 0;
    while (k < un->number_paths && (un->scsi_path[k].enabled == 0 || (!removed && k == gone))) k++;
    // With no enabled record left the unit falls back to record 0, even if that one is disabled,
    // so cur_path stays a usable index.
    if (k == un->number_paths) k = 0;
    use_path(un, k);
  } else if (removed && un->cur_path > gone) {
    // The unit keeps its path and only the index follows the shift: with cur_path 2 and record 1
    // removed, the same path is now record 1.
    un->cur_path--;
  }
}

// Gives one path back to adapter row r (rows stay where they are), then
// shows what the row holds.
void release_hba_row(unit* un, uint32_t r, const char* tag, const char* fmt, int inst) {
  // An index outside the table means the path has no adapter row to give back, and hbas[r] must
  // not be read.
  if (r >= KOV_MAX_HBAS) return;
  // Released before logging, so the message shows hba_count and reg_cnt as they are after the
  // change; a row that lost its last path shows its cleared contents.
  kov_hba_row_release(r);
  KOV_LOG(un, CL_BASE, 9, LOG_CONT, fmt, tag, inst, r, hba_count, hbas[r].instance, hbas[r].reg_cnt);
}

// Points the device record away from a unit that is going.
void unlink_device(scsi_device* devp, const unit* un) {
  // Only a record that still points at this unit is cleared. This also makes repeated calls
  // harmless: teardown_unit may meet the same record through scsi_path and again through un->devp,
  // and the second call finds sd_private already null.
  if (devp == nullptr || devp->sd_private != un) return;
  devp->sd_private = nullptr;
  devp->sd_sense = nullptr;
}

// The locks live inside the soft state, so this has to run before ddi_soft_state_free releases
// that memory.
void destroy_busy_flags(unit* un) {
  mutex_destroy(&un->unit_mutex);
  cv_destroy(&un->KOV_cv);
  mutex_destroy(&un->control_mutex);
  cv_destroy(&un->control_cv);
}

// Frees the unit of instance `inst` with everything attach gave it.  The
// unit's kstat pointers are copies of path record 0's pair, deleted once.
void teardown_unit(unit* un, int inst) {
  // kmem_free must be given the size that was allocated, so KOV_CDB_AREA has to match the
  // allocation of this buffer.
  kmem_free(un->scsi_data.pkt_cdbp, KOV_CDB_AREA);
  un->scsi_data.pkt_cdbp = nullptr;
  if (un->is_tape) {
    kov_delete_path_kstats(un, un->scsi_path[0]);
    un->io_kstat = nullptr;
    un->err_kstat = nullptr;
  }
  // Device records can outlive the unit, so each one still pointing here is detached from it
  // before the soft state is freed; otherwise sd_private would dangle.
  for (uint32_t j = 0; j < un->number_paths && j < KOV_MAX_PATHS; j++)
    unlink_device(un->scsi_path[j].devp, un);
  unlink_device(un->devp, un);
  mutex_destroy(&un->aux_mutex);
  destroy_busy_flags(un);
  // From here on `un` is invalid. Callers save is_tape and the adapter row beforehand and pass
  // nullptr to later logging.
  ddi_soft_state_free(KOV_state, inst);
}

// Judges the whole unit, not one path: a node that is open blocks the detach of an alternate path
// as well as that of the primary.
bool all_closed(const unit* un) {
  return un->tape_state == NODE_CLOSED && un->smc_state == NODE_CLOSED &&
         un->sdg_state == NODE_CLOSED;
}

// Does less than teardown_unit: it touches no kstats, path records, adapter rows or registry
// slots, and does not call scsi_unslave.
void detach_pseudo(unit* un, dev_info_t* dip, int instance, const char* tag) {
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: pseudo device detach\n", tag);
  kmem_free(un->scsi_data.pkt_cdbp, KOV_CDB_AREA);
  un->scsi_data.pkt_cdbp = nullptr;
  destroy_busy_flags(un);
  ddi_soft_state_free(KOV_state, instance);
  ddi_remove_minor_node(dip, nullptr);
}

void detach_gateway(unit* un, dev_info_t* dip, scsi_device* devp, int cur_inst, const char* tag) {
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: SAN Data Gateway detach\n", tag);
  for (gate_head_rec& g : kov_gate_head) {
    // The table belongs to the gateway whose dip matches. Entries without a table are passed over,
    // and the search ends at the first table freed.
    if (g.dip != un->dip || g.gate_tabp == nullptr) continue;
    kmem_free(g.gate_tabp, g.tabsize);
    g.gate_tabp = nullptr;
    g.tabsize = 0;
    g.count = 0;
    break;
  }
  // Must follow the table search, which still reads un->dip.
  teardown_unit(un, cur_inst);
  ddi_remove_minor_node(dip, nullptr);
  scsi_unslave(devp);
}

void detach_single(unit* un, dev_info_t* dip, scsi_device* devp, int instance, int cur_inst,
                   const char* tag) {
  KOV_LOG(un, CL_BASE, 0, LOG_CONT, "%s: Detach %s  Inst %d Cur_inst\n", tag, un->product_id,
          instance);
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: tape device detach\n", tag);
  // Both values are read now because teardown_unit frees the unit, while the adapter row is
  // released only after the registry slot is gone.
  const bool tape = un->is_tape != 0;
  const uint32_t pri_row = un->scsi_path[0].hba_index;
  teardown_unit(un, cur_inst);
  ddi_remove_minor_node(dip, nullptr);
  scsi_unslave(devp);
  // Mode 1 only closes the registry slot. It moves the stored unit pointer without reading through
  // it, which matters because the unit has already been freed.
  get_instance(cur_inst, 1);
  if (tape)
    release_hba_row(nullptr, pri_row, tag, "%s:Pri[%d] Update HBA[%d] cnt %d inst %d reg_cnt %d\n",
                    cur_inst);
}

// Retires the primary but keeps the unit for its alternates. Record 0, its registry slot, its
// adapter row and its kstats all stay, because the soft state is still found through the primary's
// instance. The last alternate to leave releases them in detach_alternate.
void detach_primary(unit* un, scsi_device* devp, int instance, int cur_inst, const char* tag) {
  KOV_LOG(un, CL_BASE, 0, LOG_CONT, "%s: Pri Detach %s  Inst %d Cur_inst %d\n", tag,
          un->product_id, instance, cur_inst);
  un->primary_removed = 1;
  // Disabled before leave_path runs, so that the search for another enabled record cannot settle
  // on the primary.
  un->scsi_path[0].enabled = 0;
  leave_path(un, 0, false);
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: remove node for primary dev\n", tag);
  ddi_remove_minor_node(un->dip, nullptr);
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: unprobe for primary dev\n", tag);
  unlink_device(devp, un);
  scsi_unslave(devp);
}

// Returns whether the unit lives on.
bool detach_alternate(unit* un, dev_info_t* dip, scsi_device* devp, int instance, int cur_inst,
                      uint32_t j, const char* tag) {
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: alternate device detach\n", tag);
  KOV_LOG(un, CL_BASE, 0, LOG_CONT, "%s: Atl detach %s  Inst %d cur_inst %d\n", tag,
          un->product_id, instance, cur_inst);
  const bool tape = un->is_tape != 0;
  // Saved, like the kstat deletion below, before get_instance in mode 2 shifts the records;
  // afterwards index j names a different path or an empty slot.
  const uint32_t alt_row = un->scsi_path[j].hba_index;
  if (tape) kov_delete_path_kstats(un, un->scsi_path[j]);
  ddi_remove_minor_node(dip, nullptr);
  unlink_device(devp, un);
  scsi_unslave(devp);
  if (un->attached_paths > 0) un->attached_paths--;
  // Mode 2 removes both the path record and the registry slot. It has to come before leave_path,
  // which works on the shifted records.
  get_instance(instance, 2);
  leave_path(un, j, true);
  if (tape)
    release_hba_row(un, alt_row, tag, "%s:Alt[%d] Updating HBA[%d] cnt %d inst %d reg_cnt %d\n",
                    instance);
  // detach_primary does not lower attached_paths, so a removed primary still counts as one. With a
  // primary and two alternates the count is 3: after the primary goes, the first alternate brings
  // it to 2 and the unit lives on, and the second brings it to 1 and the unit is torn down.
  if (un->attached_paths != 1 || un->primary_removed == 0) return true;

  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: primary device detach\n", tag);
  const uint32_t pri_row = un->scsi_path[0].hba_index;
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: free soft state for primary\n", tag);
  // Uses cur_inst, the primary's instance, since the soft state and the remaining registry slot
  // are held under that number rather than the alternate's.
  teardown_unit(un, cur_inst);
  get_instance(cur_inst, 1);
  if (tape)
    release_hba_row(nullptr, pri_row, tag,
                    "%s:Pri[%d] Updating HBA[%d] cnt %d inst %d reg_cnt %d\n", cur_inst);
  return false;
}

}  // namespace

int KOV_getinfo(dev_info_t*, ddi_info_cmd_t cmd, void* arg, void** result) {
  static const char* const tag = "_getinfo";
  KOV_ENTER(nullptr, tag);
  // For both supported commands the DDI passes the device number itself in the pointer argument,
  // not the address of one.
  const auto dev = static_cast<dev_t>(reinterpret_cast<uintptr_t>(arg));
  const minor_t minor = getminor(dev);
  int instance = static_cast<int>(kov_minor_to_instance(minor));
  KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: major=%d, minor=%d, instance=%d\n", tag,
          static_cast<int>(getmajor(dev)), static_cast<int>(minor), instance);
  KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: %s\n", tag, kModuleDescription);

  // Searches the path records directly, so any path's minor leads to its unit, and `instance` is
  // then replaced by that of record 0. Without a match the instance taken from the minor is kept.
  const unit* found = nullptr;
  for (uint32_t s = 0; s < kov_instance_count && found == nullptr; s++) {
    const unit* un = units[s];
    if (un == nullptr) continue;
    const uint32_t j = path_of(un, instance);
    if (j == un->number_paths) continue;
    KOV_LOG(nullptr, CL_BASE, 12, LOG_CONT, "%s: found instance [%d] %d\n", tag,
            static_cast<int>(s), static_cast<int>(un->scsi_path[j].instance));
    found = un;
    instance = static_cast<int>(un->scsi_path[0].instance);
  }
  // Used for the log line alone: the unit's current minor combined with the node bits of the minor
  // that was asked about.
  const minor_t shown =
      found != nullptr ? ((found->cur_minor & ~MINOR_NODE_BITS) | (minor & MINOR_NODE_BITS)) : minor;
  KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: new inst %d minor %d\n", tag, instance,
          static_cast<int>(shown));

  switch (cmd) {
    case DDI_INFO_DEVT2DEVINFO: {
      // The node returned is that of the path in use, because un->devp follows use_path. After a
      // switch to an alternate, the same device number therefore yields the alternate's node. A
      // pseudo unit answers with its own dip instead.
      const unit* un = soft_unit(instance);
      dev_info_t* node = nullptr;
      if (un != nullptr)
        node = un->model_code == MODEL_PSEUDO ? un->dip
               : un->devp != nullptr         ? un->devp->sd_dev
                                             : nullptr;
      if (node == nullptr) {
        KOV_LOG(nullptr, CL_BASE, 0, LOG_WARN, "%s: ddi_get_soft_state failure\n", tag);
        *result = nullptr;
        return DDI_FAILURE;
      }
      *result = node;
      break;
    }
    // Answers with the primary's instance and does not check that a unit exists, so this command
    // succeeds even when the soft state lookup would fail.
    case DDI_INFO_DEVT2INSTANCE:
      *result = reinterpret_cast<void*>(static_cast<uintptr_t>(instance));
      break;
    default:
      KOV_LOG(nullptr, CL_BASE, 0, LOG_WARN, "%s: Invalid command 0x%x\n", tag,
              static_cast<unsigned>(cmd));
      *result = nullptr;
      return DDI_FAILURE;
  }
  KOV_EXIT(nullptr, tag, 0);
  return DDI_SUCCESS;
}

// Mode 0 looks up and changes nothing: it returns the primary's instance, or the argument itself
// when no tape or changer unit matches. Mode 1 removes the registry slot, and mode 2 also removes
// the path record from its unit. Modes 1 and 2 return the argument unchanged.
int get_instance(int instance, int mode) {
  static const char* const tag = "get_instance";
  KOV_ENTER(nullptr, tag);
  int result = instance;
  for (uint32_t s = 0; s < kov_instance_count; s++) {
    KOV_LOG(nullptr, CL_FAILOVER, 6, LOG_CONT, "%s: inst[%d] %d kov_instance_count %d", tag,
            static_cast<int>(s), instances[s], static_cast<int>(kov_instance_count));
    if (instances[s] != instance) continue;
    unit* un = units[s];

    if (mode == 0) {
      if (un == nullptr || (un->is_tape == 0 && un->is_smc == 0)) continue;
      const uint32_t n = un->number_paths < KOV_MAX_PATHS ? un->number_paths : KOV_MAX_PATHS;
      uint32_t j = 0;
      for (; j < n; j++) {
        KOV_LOG(nullptr, CL_FAILOVER, 6, LOG_CONT, "%s: j=%d units[%d]->number_paths %d", tag,
                static_cast<int>(j), static_cast<int>(s), static_cast<int>(un->number_paths));
        if (un->scsi_path[j].instance == static_cast<uint32_t>(instance)) break;
      }
      if (j == n) continue;
      KOV_LOG(nullptr, CL_BASE, 9, LOG_CONT, "%s: found instance [%d] %d\n", tag,
              static_cast<int>(s), static_cast<int>(un->scsi_path[j].instance));
      result = static_cast<int>(un->scsi_path[0].instance);
      break;
    }
    if (mode != 1 && mode != 2) continue;

    if (mode == 2 && un != nullptr) {
      const uint32_t j = path_of(un, instance);
      if (j < un->number_paths) {
        KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: found inst[%d] %d for path update\n", tag,
                static_cast<int>(s), static_cast<int>(un->scsi_path[j].instance));
        const uint32_t n = un->number_paths;
        // Closes the gap so the records stay contiguous. With three records and j = 1, record 2
        // moves to slot 1 with its path_no lowered by one, slot 2 is cleared and number_paths
        // becomes 2.
        for (uint32_t k = j; k + 1 < n; k++) {
          KOV_LOG(nullptr, CL_BASE, 13, LOG_CONT, "%s: update path[%d]\n", tag,
                  static_cast<int>(k));
          un->scsi_path[k] = un->scsi_path[k + 1];
          un->scsi_path[k].path_no--;
        }
        un->scsi_path[n - 1] = path_rec{};
        un->number_paths = n - 1;
      }
    }

    // Both arrays shift together so that a slot keeps describing one instance and its unit.
    // Removing 5 from {3, 5, 7} leaves {3, 7, 0} with a count of 2.
    for (uint32_t t = s; t + 1 < kov_instance_count; t++) {
      instances[t] = instances[t + 1];
      units[t] = units[t + 1];
      KOV_LOG(nullptr, CL_FAILOVER, 6, LOG_CONT, "%s: update insts[%d] %d units[%d] %x\n", tag,
              static_cast<int>(t), instances[t], static_cast<int>(t),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(units[t])));
    }
    instances[kov_instance_count - 1] = 0;
    units[kov_instance_count - 1] = nullptr;
    kov_instance_count--;
    KOV_LOG(nullptr, CL_BASE, 13, LOG_CONT, "%s: update count %d\n", tag,
            static_cast<int>(kov_instance_count));
  }
  if (kov_exit_on(nullptr)) log_msg(nullptr, LOG_CONT, "%s: exit\n", tag);
  return result;
}

int KOV_detach(dev_info_t* dip, ddi_detach_cmd_t cmd) {
  static const char* const tag = "_detach";
  // Taken before any lookup, so the registry and path records hold still while the detach is
  // decided and carried out. Each return below has to give the flag back, either through refuse or
  // explicitly.
  kov_gbusy_enter(tag);
  KOV_ENTER(nullptr, tag);
  kov_set_base_level(tag);
  // Every refusal leaves the configuration as it was.
  auto refuse = [] {
    kov_gbusy_exit(tag);
    return DDI_FAILURE;
  };
  if (cmd != DDI_DETACH) {
    KOV_LOG(nullptr, CL_BASE, 0, LOG_WARN, "%s: Invalid command %d\n", tag, static_cast<int>(cmd));
    return refuse();
  }

  auto* devp = static_cast<scsi_device*>(ddi_get_driver_private(dip));
  const int instance = ddi_get_instance(dip);
  KOV_LOG(nullptr, CL_BASE, 9, LOG_NOTE, "%s: instance=%d", tag, instance);
  // Maps an alternate to its primary. If record 0 has instance 5 and record 1 has instance 8,
  // detaching 8 gives cur_inst 5, and the difference between the two marks it as an alternate.
  const int cur_inst = get_instance(instance, 0);
  KOV_LOG(nullptr, CL_BASE, 7, LOG_NOTE, "%s: cur_inst %d, inst %d", tag, cur_inst, instance);
  unit* un = soft_unit(cur_inst);
  if (un == nullptr) {
    KOV_LOG(nullptr, CL_BASE, 0, LOG_WARN,
            "%s: ddi_get_soft_state failure (cur_inst %d, inst %d)\n", tag, cur_inst, instance);
    return refuse();
  }

  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: hot_unplug %d trigger %d\n", tag,
          static_cast<int>(un->hot_unplug_support), KOV_detach_trigger);
  // Either setting is enough to permit a detach; it is refused only when both are zero.
  if (un->hot_unplug_support == 0 && KOV_detach_trigger == 0) {
    KOV_LOG(un, CL_BASE, 3, LOG_CONT, "%s: Invalid command %d\n", tag, static_cast<int>(cmd));
    return refuse();
  }

  dev_info_t* parent = ddi_get_parent(dip);
  if (parent != nullptr && std::strcmp(ddi_get_name(parent), "pseudo") == 0) {
    detach_pseudo(un, dip, instance, tag);
    KOV_EXIT(nullptr, tag, 0);
    kov_gbusy_exit(tag);
    return DDI_SUCCESS;
  }

  if (!all_closed(un)) {
    KOV_LOG(un, CL_BASE, 0, LOG_WARN,
            "%s: Device not in closed state.  State values: tape %d, smc %d, sdg %d \n", tag,
            un->tape_state, un->smc_state, un->sdg_state);
    return refuse();
  }
  // A unit that goes away takes its posted drive dump with it; one whose
  // dump the daemon is fetching stays until the fetch ends.
  if (un->number_paths < 2 && !dump_slot_drop(un)) {
    KOV_LOG(un, CL_BASE, 3, LOG_CONT, "%s: The drive dump of the device is being fetched.\n", tag);
    return refuse();
  }

  bool unit_lives = false;
  if (un->is_sdg) {
    detach_gateway(un, dip, devp, cur_inst, tag);
  } else {
    // Index 0 stands for the primary, whose instance equals cur_inst. An alternate needs an index
    // of its own, since detach_alternate removes exactly that record.
    uint32_t j = 0;
    if (instance != cur_inst) {
      j = path_of(un, instance);
      if (j == 0 || j >= un->number_paths) return refuse();  // no path record of its own
    }
    if (un->is_tape) {
      const uint32_t r = un->scsi_path[0].hba_index;
      KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s:Pri[%d] Find HBA[%d] cnt %d inst %d reg_cnt %d\n",
              tag, cur_inst, r, hba_count, r < KOV_MAX_HBAS ? hbas[r].instance : 0,
              r < KOV_MAX_HBAS ? hbas[r].reg_cnt : 0);
      if (j != 0) {
        const uint32_t a = un->scsi_path[j].hba_index;
        KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s:Alt[%d] Find HBA[%d] cnt %d inst %d reg_cnt %d\n",
                tag, instance, a, hba_count, a < KOV_MAX_HBAS ? hbas[a].instance : 0,
                a < KOV_MAX_HBAS ? hbas[a].reg_cnt : 0);
      }
    }
    // Path count is tested first: a lone path takes the unit with it. With more paths, the primary
    // is only disabled while an alternate's record is removed, and the unit may survive.
    if (un->number_paths < 2) {
      detach_single(un, dip, devp, instance, cur_inst, tag);
    } else if (instance == cur_inst) {
      detach_primary(un, devp, instance, cur_inst, tag);
      unit_lives = true;
    } else {
      unit_lives = detach_alternate(un, dip, devp, instance, cur_inst, j, tag);
    }
  }
  // The unit may have been freed by now, so it is handed to the trace only when it lives on.
  KOV_EXIT(unit_lives ? un : nullptr, tag, 0);
  kov_gbusy_exit(tag);
  return DDI_SUCCESS;
}

// Device numbers of different paths of one tape or changer lead to the same unit, because the
// instance is mapped to the primary's before the soft state lookup. Returns nullptr when there is
// no such unit.
unit* kov_unit_of(dev_t dev) {
  const int instance = static_cast<int>(kov_minor_to_instance(getminor(dev)));
  return soft_unit(get_instance(instance, 0));
}
