// The control node's commands (group 'X'): the instance registry as
// records, the special-file and world wide names the utility gives back,
// the adapter table, the SCSI reset, state reset and reservation clear of a
// device by instance, the staged global trace level and the detach trigger.
//
// The handlers work on the registries and on the units they name, never on
// the node's own unit, whose CL_BASE level gates their messages.  The
// registries are read without a lock (only attach and detach change them).
// Privilege is the table's (NEED_PRIV, and NEED_PRIV_RECORD for the forms
// of a record that change something, tested here).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/access/reservations.h"
#include "src/core/busy.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/access/open.h"
#include "src/core/registry.h"
#include "src/core/trace.h"
#include "src/ioctl/handlers.h"
#include "src/ioctl/reset_levels.h"

namespace {

constexpr const char* kTag = IOC_TAG;

// Copies with the control node's messages: EFAULT with the warning and no
// failure line of the entry.
int copy_out(ioc_call& c, const void* src, uint64_t uaddr, size_t n, int level = 1) {
  // The mode goes along because it tells ddi_copyout whether the address belongs to user space or
  // to a kernel caller (FKIOCTL).
  if (ddi_copyout(src, reinterpret_cast<void*>(static_cast<uintptr_t>(uaddr)), n, c.mode) == 0)
    return 0;
  KOV_LOG(c.un, CL_BASE, level, LOG_WARN, "%s: copyout failure, cmd %llx, rc %d\n", kTag,
          static_cast<unsigned long long>(c.cmd), EFAULT);
  c.failure_line = false;
  return EFAULT;
}
// Takes the user address before the kernel buffer, the reverse of copy_out.
int copy_in(ioc_call& c, uint64_t uaddr, void* dst, size_t n) {
  if (ddi_copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(uaddr)), dst, n, c.mode) == 0)
    return 0;
  KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: copyin failure, cmd %llx, rc %d\n", kTag,
          static_cast<unsigned long long>(c.cmd), EFAULT);
  c.failure_line = false;
  return EFAULT;
}

// A name the caller knows where the registry has none (0): taken.  Known
// names are never replaced.
template <class T>
bool take_unknown(T& ours, T theirs) {
  // With ours 0 and theirs 5 the 5 is stored and true comes back; a later 6 finds 5 in place and
  // returns false. Callers log only on true, so a message means a real change.
  if (theirs == 0 || ours != 0) return false;
  ours = theirs;
  return true;
}

// Copies a string field into a record field, at most `max` characters and
// never past either field; the rest of the record field stays zero.
template <size_t N, size_t M>
void put_string(char (&dst)[N], const char (&src)[M], size_t max = N) {
  // No terminator is written, so dst must be zeroed beforehand. A caller that needs a terminated
  // string passes the field size less one; with the default max a source that fills the field
  // leaves no room for a zero byte.
  std::memcpy(dst, src, strnlen(src, std::min({max, M, N})));
}

// ---------------------------------------------------------------------------
// The registry walk: slot i's own path is the path record of units[i]
// whose instance is instances[i].
// ---------------------------------------------------------------------------
path_rec* slot_path(uint32_t i) {
  // Null means an empty slot or a unit without a path record of this instance; callers skip both
  // alike. A unit with several paths can stand in several slots, and the instance number picks the
  // path that belongs to this one.
  unit* u = units[i];
  if (u == nullptr) return nullptr;
  for (uint32_t j = 0; j < u->number_paths && j < KOV_MAX_PATHS; ++j) {
    if (int32_t(u->scsi_path[j].instance) == instances[i]) return &u->scsi_path[j];
  }
  return nullptr;
}

// Slot i's record; `kinds` adds what depends on the device kind.
InstanceInfo instance_record(const unit* u, const path_rec& p, bool kinds) {
  // The zero start matters: put_string adds no terminator, and fields left unset below go to the
  // caller as zero.
  InstanceInfo r{};
  r.instance = p.instance;
  r.target = p.target;
  r.lun = p.lun;
  r.wwnn = p.wwnn;
  r.wwpn = p.wwpn;
  put_string(r.serial, u->serial_cmp);
  put_string(r.product, u->product_id, sizeof r.product - 1);
  // The length is that of the unit's field, so the record's field must be at least as long.
  std::memcpy(r.revision, u->revision, sizeof u->revision);
  put_string(r.phys_path, p.name, sizeof p.name - 1);
  r.path_type = p.path_no;
  r.cur_path = u->cur_path;
  r.minor = p.minor;
  put_string(r.dsf, p.dsf);
  r.enc_capable = u->enc_capable;
  r.enc_enabled = u->enc_enabled;
  r.iface_type = u->iface_type;
  // The tape flag is tested first and wins if both flags are set.
  r.device_kind = u->is_tape ? INST_KIND_TAPE : u->is_smc ? INST_KIND_CHANGER : INST_KIND_NONE;
  // Without `kinds` the library type, drive form and devid count stay zero.
  if (!kinds) return r;
  if (r.device_kind == INST_KIND_TAPE) {
    r.library_type = u->lib_type;
    if (u->lto_form[0] != 0) std::memcpy(r.drive_form, u->lto_form, sizeof r.drive_form);
  } else if (r.device_kind == INST_KIND_CHANGER) {
    r.library_type = u->lib_type;
    // Capped at KOV_MAX_LIBINFO because new_get_inst_info uses this count as the number of rows to
    // copy out of libinfo.
    r.devid_count = std::min<uint16_t>(u->num_drives, KOV_MAX_LIBINFO);
  }
  return r;
}

// The slots a command of an instance number acts on: every slot of that
// instance, with its own path.  `act` returns the slot's result; no slot:
// -1.
template <class Act>
int for_instance(uint32_t instance, Act act) {
  // Results of several slots are not combined: the last one with a path decides. `act` must return
  // zero or a positive errno, since callers read a negative result as "no such instance".
  int rc = -1;
  for (uint32_t i = 0; i < kov_instance_count; ++i) {
    if (instances[i] != int32_t(instance)) continue;
    path_rec* p = slot_path(i);
    if (p != nullptr) rc = act(units[i], *p);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Instance records.
// ---------------------------------------------------------------------------
template <class Req>
int new_get_inst_info(ioc_call& c) {
  // Two output arrays advance separately: one record for each reported slot, and the drive rows of
  // all changers end to end. Two changers with 2 and 3 drives, within the limit, fill rows 0-1 and
  // 2-4, and devid_count ends at 5.
  Req req = ioc_load<Req>(c.un);
  uint64_t rec_off = 0, row_off = 0;
  uint32_t rows = 0;
  for (uint32_t i = 0; i < kov_instance_count; ++i) {
    const path_rec* p = slot_path(i);
    // A skipped slot does not move the offsets, so the caller's records lie without gaps.
    if (p == nullptr) continue;
    const unit* u = units[i];
    const InstanceInfo r = instance_record(u, *p, true);
    if (r.device_kind == INST_KIND_CHANGER && u->num_drives != 0) {
      // More drives than the limit only cause a message; the record's count is already capped, so
      // the copy below stays within it.
      if (u->num_drives > KOV_MAX_LIBINFO) {
        KOV_LOG(c.un, CL_BASE, 0, LOG_CONT, "%s: out of max libinfo support %d\n", kTag,
                KOV_MAX_LIBINFO);
      }
      // A zero address means the caller wants no rows. The total then stays 0, while each
      // changer's record still gives its own devid_count.
      if (req.devid_ptr != 0) {
        const size_t n = size_t{r.devid_count} * sizeof(ElementDevidRecord);
        (void)copy_out(c, u->libinfo, req.devid_ptr + row_off, n, 6);  // the command goes on
        // A failed copy_out has cleared this flag. Since the failure is tolerated here, the flag
        // is put back so that it does not affect how the rest of the command is reported.
        c.failure_line = true;
        // Moves on even after a failed copy, so the rows of later changers keep their places.
        row_off += n;
        rows += r.devid_count;
      }
    }
    if (copy_out(c, &r, req.info_ptr + rec_off, sizeof r) != 0) return EFAULT;
    rec_off += sizeof r;
    // The total is stored after each record, so the ioctl area always agrees with the records
    // delivered so far, also when a later copy ends the call with EFAULT.
    req.devid_count = rows;
    ioc_store(c.un, req);
  }
  return 0;
}

// The argument is itself the address of the caller's array, so Ptr is only an integer of the
// caller's pointer width.
template <class Ptr>
int get_inst_info(ioc_call& c) {
  const Ptr array = ioc_load<Ptr>(c.un);
  uint64_t off = 0;
  for (uint32_t i = 0; i < kov_instance_count; ++i) {
    const path_rec* p = slot_path(i);
    if (p == nullptr) continue;
    const InstanceInfo r = instance_record(units[i], *p, false);
    LegacyInstanceInfo l{};
    // The older record is the leading part of InstanceInfo up to reserved2. Both structures must
    // keep the same layout before that offset: a field inserted or moved there in one of them
    // would shift what old callers read. The remainder stays zero.
    std::memcpy(&l, &r, offsetof(LegacyInstanceInfo, reserved2));
    if (copy_out(c, &l, array + off, sizeof l) != 0) return EFAULT;
    off += sizeof l;
  }
  return 0;
}

// Record i of the caller's array is paired with slot i. It is read even for a slot that is then
// skipped, so the array must hold kov_instance_count records.
template <class Req>
int set_inst_info(ioc_call& c) {
  const Req req = ioc_load<Req>(c.un);
  for (uint32_t i = 0; i < kov_instance_count; ++i) {
    InstanceInfo r{};
    if (copy_in(c, req.info_ptr + uint64_t{i} * sizeof r, &r, sizeof r) != 0) return EFAULT;
    // A record whose instance differs from its slot's is passed over, not looked up elsewhere.
    if (int32_t(r.instance) != instances[i] || units[i] == nullptr) continue;
    // The bytes come from the caller and may lack a terminator, which the %s of the message below
    // needs.
    r.dsf[sizeof r.dsf - 1] = '\0';
    unit* u = units[i];
    // The unit and each of its paths hold names of their own, so each is filled separately and one
    // may be known while the other is not.
    take_unknown(u->wwnn, r.wwnn);
    take_unknown(u->wwpn, r.wwpn);
    for (uint32_t j = 0; j < u->number_paths && j < KOV_MAX_PATHS; ++j) {
      path_rec& p = u->scsi_path[j];
      if (int32_t(p.instance) != instances[i]) continue;
      // Unlike the world wide names, the special-file name is replaced on every call, even by an
      // empty one.
      std::memcpy(p.dsf, r.dsf, sizeof p.dsf);
      KOV_LOG(c.un, CL_BASE, 12, LOG_CONT, "%s: Set_inst_info, instance %d, file %s dsf %s\n", kTag,
              int(p.instance), r.dsf, p.dsf);
      if (take_unknown(p.wwnn, r.wwnn)) {
        KOV_LOG(c.un, CL_BASE, 12, LOG_CONT, "%s: Set_inst_info, WWNN %16llX.", kTag,
                static_cast<unsigned long long>(p.wwnn));
      }
      if (take_unknown(p.wwpn, r.wwpn)) {
        KOV_LOG(c.un, CL_BASE, 12, LOG_CONT, "%s: Set_inst_info, WWPN %16llX.", kTag,
                static_cast<unsigned long long>(p.wwpn));
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The adapter table.
// ---------------------------------------------------------------------------
template <class Req>
int get_hba_info(ioc_call& c) {
  Req req = ioc_load<Req>(c.un);
  // Only the form that changes the table needs privilege; a plain query skips this block. The
  // change is made before the rows go out, so the caller sees the new usage in the same call.
  if (req.update != 0) {
    if (int rc = ioc_need_priv(c); rc != 0) return rc;
    // The index comes from the caller and must be checked before it selects a row to write.
    if (req.index >= KOV_MAX_HBAS) {
      KOV_LOG(c.un, CL_BASE, 1, LOG_WARN, "%s: hba index %u out of range.\n", kTag,
              unsigned(req.index));
      return EINVAL;
    }
    hbas[req.index].usage = req.usage;
  }
  // The count is the full hba_count, while the loop below copies at most KOV_MAX_HBAS rows.
  req.count = hba_count;
  ioc_store(c.un, req);
  for (uint32_t r = 0; r < hba_count && r < KOV_MAX_HBAS; ++r) {
    HbaEntry row{};
    std::memcpy(&row, &hbas[r], sizeof row);
    if (copy_out(c, &row, req.rows + uint64_t{r} * sizeof row, sizeof row) != 0) return EFAULT;
  }
  return 0;
}

// A driver name of a row, terminated for messages.
struct driver_name {
  // A name may fill its field without a terminator. The text is one byte longer and starts zeroed,
  // so the byte after the copy always ends the string.
  explicit driver_name(const char (&n)[sizeof HbaEntry::hba_driver]) {
    std::memcpy(text, n, sizeof n);
  }
  char text[sizeof HbaEntry::hba_driver + 1] = {};
};

// Each row of the caller is matched to an adapter by driver name and instance together, not by its
// position. A row without a match changes nothing.
template <class Req>
int set_hba_info(ioc_call& c) {
  // The count is compared as a signed number, so zero or a value with the top bit set gives no
  // pass at all.
  for (int32_t k = 0; k < int32_t(ioc_load<Req>(c.un).count); ++k) {
    const Req req = ioc_load<Req>(c.un);
    HbaEntry in{};
    if (copy_in(c, req.rows + uint64_t(k) * sizeof in, &in, sizeof in) != 0) return EFAULT;
    KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s hba_count = %d.", kTag, int(hba_count));
    const driver_name caller(in.hba_driver);
    for (uint32_t r = 0; r < hba_count && r < KOV_MAX_HBAS; ++r) {
      HbaEntry& row = hbas[r];
      KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s hbas[%d].hba_driver = %s.", kTag, int(r),
              driver_name(row.hba_driver).text);
      KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s hba_info.hba_driver = %s.", kTag, caller.text);
      // Bounded by the field size, so two names that fill the field without a terminator still
      // compare correctly.
      if (std::strncmp(row.hba_driver, in.hba_driver, sizeof row.hba_driver) != 0 ||
          row.instance != in.instance) {
        continue;
      }
      KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s hba_info.wwnn = %16llX.", kTag,
              static_cast<unsigned long long>(in.wwnn));
      KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s hbas[%d].wwnn = %16llX.", kTag, int(r),
              static_cast<unsigned long long>(row.wwnn));
      if (take_unknown(row.wwnn, in.wwnn)) {
        KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s Set_hba_info WWNN %16llX.", kTag,
                static_cast<unsigned long long>(row.wwnn));
      }
      if (take_unknown(row.wwpn, in.wwpn)) {
        KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s Set_hba_info WWPN %16llX.", kTag,
                static_cast<unsigned long long>(row.wwpn));
      }
      // Zero counts as unknown for the port too, so a caller's port 0 is never stored.
      if (take_unknown(row.port, in.port)) {
        KOV_LOG(c.un, CL_BASE, 8, LOG_NOTE, "%s Set_hba_info Port %d.", kTag, int(row.port));
      }
      // Only the first matching adapter takes the names.
      break;
    }
  }
  return 0;
}

// A path's serial number, terminated for messages.
struct serial_text {
  // Same scheme as driver_name: the extra zero byte ends a serial number that fills its field.
  explicit serial_text(const path_rec& p) { std::memcpy(text, p.serial, sizeof p.serial); }
  char text[sizeof path_rec::serial + 1] = {};
};

// Whether the adapter of a path says a reset is supported (-1: undefined)
// and enabled (0: disabled); informs only.
void reset_capability(unit* node, uint32_t cap, const char* name) {
  if (cap == uint32_t(-1)) {
    KOV_LOG(node, CL_BASE, 1, LOG_CONT, "%s: SCSI RESET(%s) doesn't supported in this HBA!\n", kTag,
            name);
  } else if (cap == 0) {
    KOV_LOG(node, CL_BASE, 1, LOG_CONT, "%s: SCSI RESET(%s) is disable in this HBA!\n", kTag, name);
  }
}

}  // namespace

// Counts every slot, also those the record commands skip, so an array sized by it has room for all
// their records.
int ioc_inst_count(ioc_call& c) {
  ioc_store<uint32_t>(c.un, kov_instance_count);
  return 0;
}

int ioc_get_inst_info(ioc_call& c) {
  return c.ilp32() ? get_inst_info<uint32_t>(c) : get_inst_info<uint64_t>(c);
}

int ioc_new_get_inst_info(ioc_call& c) {
  return c.ilp32() ? new_get_inst_info<InstInfoRequest32>(c) : new_get_inst_info<InstInfoRequest>(c);
}

int ioc_set_inst_info(ioc_call& c) {
  return c.ilp32() ? set_inst_info<InstInfoRequest32>(c) : set_inst_info<InstInfoRequest>(c);
}

int ioc_get_hba_info(ioc_call& c) {
  return c.ilp32() ? get_hba_info<HbaInfoRequest32>(c) : get_hba_info<HbaInfoRequest>(c);
}

int ioc_set_hba_info(ioc_call& c) {
  return c.ilp32() ? set_hba_info<HbaInfoRequest32>(c) : set_hba_info<HbaInfoRequest>(c);
}

int ioc_scsi_reset(ioc_call& c) {
  const scsi_reset_t req = ioc_load<scsi_reset_t>(c.un);
  unit* node = c.un;
  // The level is looked up before the walk, so an invalid one reaches no device.
  const reset_level_row* level = kov_reset_level(req.level);
  if (level == nullptr) {
    KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: SCSI RESET(%d) failed, invalid reset level\n", kTag,
            int(req.level));
    return EINVAL;
  }
  const int rc = for_instance(req.instance, [&](unit* u, path_rec& p) {
    const serial_text serial(p);
    KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: Sending SCSI RESET(%d) to %s, S/N: %s, Target: %d, Lun: %d\n",
            kTag, int(req.level), u->product_id, serial.text, int(p.target), int(p.lun));
    // The capability check only logs; the reset below is sent whatever it says.
    if (req.level == KOV_RESET_BUS) reset_capability(node, u->getcap_bus_reset, "RESET_BUS");
    if (req.level == KOV_RESET_LUN) reset_capability(node, u->getcap_lun_reset, "RESET_LUN");
    // A path without a device is not reset and is reported as failed. The reset returns 1 for
    // success, unlike the zero of the errno-style calls around it.
    if (p.devp != nullptr && kov_scsi_reset(&p.devp->sd_address, req.level) == 1) {
      KOV_LOG(node, CL_BASE, 1, LOG_CONT, "%s: SCSI RESET(%d) successful\n", kTag, int(req.level));
      return 0;
    }
    KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: SCSI RESET(%d) failed!\n", kTag, int(req.level));
    return EIO;
  });
  // Both EIO and 0 pass here; only the -1 of an instance with no slot and path goes on to ENXIO.
  if (rc >= 0) return rc;
  KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: SCSI RESET(%d) failed, invalid instance number: %d\n",
          kTag, int(req.level), int(req.instance));
  return ENXIO;
}

int ioc_state_reset(ioc_call& c) {
  const uint32_t instance = ioc_load<uint32_t>(c.un);
  unit* node = c.un;
  const int rc = for_instance(instance, [&](unit* u, path_rec& p) {
    const serial_text serial(p);
    KOV_LOG(node, CL_BASE, 1, LOG_WARN,
            "%s: Resetting device state to CLOSED, %s, S/N: %s, Target: %d, Lun: %d\n", kTag,
            u->product_id, serial.text, int(p.target), int(p.lun));
    // The order decides: a gateway uses its own state even if the changer bit is set in its minor
    // number, and the changer bit is tested before the model can select the tape state.
    uint8_t* state = u->model_code == MODEL_GATEWAY                       ? &u->sdg_state
                     : (getminor(dev_t(u->devno)) & MINOR_CHANGER) != 0 ? &u->smc_state
                     : u->model_code != MODEL_PSEUDO                      ? &u->tape_state
                                                                          : nullptr;
    // A pseudo device without the changer bit has no state to reset; the command still succeeds
    // for it.
    if (state != nullptr) {
      mutex_enter(&u->unit_mutex);
      *state = NODE_CLOSED;
      mutex_exit(&u->unit_mutex);
    }
    return 0;
  });
  if (rc >= 0) return rc;
  KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: Device state reset failed, invalid instance number: %d\n",
          kTag, int(instance));
  return ENXIO;
}

int ioc_clear_reserve(ioc_call& c) {
  const uint32_t instance = ioc_load<uint32_t>(c.un);
  unit* node = c.un;
  const int rc = for_instance(instance, [&](unit* u, path_rec& p) {
    // The reservation commands fill the unit's one descriptor: they wait
    // for its busy flags as any call on its nodes does.
    const bool own = u == node;
    // When the caller names the node's own unit, no busy flags are taken here; the release further
    // down repeats the same test so that enter and exit stay paired.
    if (!own) {
      const int busy = kov_busy_enter(u, kTag);
      // Nothing has been changed or taken yet, so this return needs no kov_busy_exit.
      if (busy != 0) return busy;
    }
    u->ua_pending = 0;
    const serial_text serial(p);
    KOV_LOG(node, CL_BASE, 1, LOG_WARN,
            "%s: Clear persistent reservations and keys, %s, S/N: %s, Target: %d, Lun: %d\n", kTag,
            u->product_id, serial.text, int(p.target), int(p.lun));
    const int r = clear_persist_reserve(u);
    // Released before the result is looked at, so success and failure both give the flags back.
    if (!own) kov_busy_exit(u);
    if (r == 0) {
      KOV_LOG(node, CL_BASE, 1, LOG_CONT, "%s: Clear persistent reservations and keys successful!\n",
              kTag);
    } else {
      KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: Clear persistent reservations and keys failed!\n",
              kTag);
    }
    return r;
  });
  if (rc >= 0) return rc;
  KOV_LOG(node, CL_BASE, 1, LOG_WARN, "%s: CLEAR RESERVATION failed, invalid instance number: %d\n",
          kTag, int(instance));
  return ENXIO;
}

int ioc_kov_dtrace(ioc_call& c) {
  dtrace_t rec = ioc_load<dtrace_t>(c.un);
  KOV_LOG(c.un, CL_BASE, 9, LOG_CONT, "%s: user_set_trace %d status %d", kTag, user_set_trace,
          int(rec.op));
  // The query is also the highest op, so the range test leaves it as the only value that can reach
  // the default case.
  constexpr uint32_t kQuery = 4;
  if (rec.op > kQuery) {
    KOV_LOG(c.un, CL_BASE, 7, LOG_WARN, "%s: invalid trace op\n", kTag);
    return EINVAL;
  }
  // Reading the trace state is open to callers without privilege; the four ops that change it are
  // not.
  if (rec.op != kQuery) {
    if (int rc = ioc_need_priv(c); rc != 0) return rc;
  }
  switch (rec.op) {
    case 0:  // off
      KOV_trc[CL_BASE] = 0;
      // Off also forgets the staged level, so a following "on" without a new stage gives level 0.
      kov_trace = {0, 0};
      break;
    case 1:  // stage
      // Staging leaves the active level alone; it takes effect with op 2.
      kov_trace.level = rec.value;
      kov_trace.state = 1;
      break;
    case 2:  // on
      // Only the low eight bits become active: a staged 0x107 gives level 7, while a query still
      // returns 0x107.
      KOV_trc[CL_BASE] = static_cast<int8_t>(kov_trace.level & 0xFF);
      kov_trace.state = 2;
      break;
    case 3:  // suspend
      // The staged level is kept, so op 2 restores it: stage 7, on, suspend, on gives levels
      // unchanged, 7, 0, 7.
      KOV_trc[CL_BASE] = 0;
      kov_trace.state = 3;
      break;
    default:  // query
      // The record is reused for the answer: the value carries the staged level and op the state,
      // 0 to 3, numbered like the op that set it.
      rec.value = kov_trace.level;
      rec.op = static_cast<uint32_t>(kov_trace.state);
      ioc_store(c.un, rec);
      return 0;
  }
  // Reached only by the ops that change the trace; a query has returned above and leaves the mark
  // as it was.
  user_set_trace = 1;
  return 0;
}

int ioc_kov_setparm(ioc_call& c) {
  // The trigger is one global for the whole driver, not a field of the calling unit.
  KOV_detach_trigger = static_cast<int>(ioc_load<uint32_t>(c.un));
  return 0;
}
