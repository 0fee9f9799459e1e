// Probe and attach.
//
// Attach builds an instance step by step; every step that leaves something
// behind records it in an Undo so that any failure leaves nothing of the
// instance: nodes removed, soft state freed with its locks and CDB area, the
// device record unlinked and released, adapter row given back.  The registry
// slot is published last, once nothing can fail any more.
#include "src/autoconf/attach.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/scsa/scsa.h"
#include "src/core/busy.h"
#include "src/core/globals.h"
#include "src/autoconf/identify.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/autoconf/properties.h"
#include "src/core/registry.h"
#include "src/core/trace.h"

namespace {

// Decides which devices the driver takes and builds the state behind their nodes. Probe judges the
// INQUIRY data and lets the device go again, so attach probes it a second time. Attach then joins
// the device to a registered unit as a further path or gives it a registry slot of its own; pseudo
// instances and gateways take shorter routes without a slot. Instances share the units and
// instances arrays with their count, the adapter rows, the gateway table and MAX_CDB_SIZE, and
// each attach runs between entering and leaving the global busy gate.
constexpr const char* PROBE_TAG = "KOV_probe";
constexpr const char* ATTACH_TAG = "KOV_attach";
constexpr const char* ERRSTATS_TAG = "kov_create_errstats";
constexpr const char* NT_SDG = "ddi_byte:KOVsdg";
constexpr const char* DEVICES = "/devices";

// Attach-time command timeouts until open sets the per-model ones.
constexpr int64_t ATTACH_TIMEOUT = 900;

// The adapter capability "max-cdb-length" is held to what the command area
// of the builders and the pass-through can carry.
constexpr int MIN_CDB = 6;
constexpr int MAX_CDB = 16;

// Fills a fixed-width field: a short text is padded with zeros, a long one is cut. A text of N
// bytes or more leaves no terminator, so a caller that needs one must write it. `src` must not lie
// inside `dst`, which is cleared before the copy.
template <size_t N>
void copy_field(char (&dst)[N], std::string_view src) {
  const size_t n = std::min(N, src.size());
  std::memset(dst, 0, N);
  std::memcpy(dst, src.data(), n);
}

// "/devices" followed by the node's device path, cut to the field.
template <size_t N>
void device_path(char (&dst)[N], dev_info_t* dip) {
  // ddi_pathname is given no length, so its buffer has to hold a path of any legal size; only the
  // finished string is cut to N.
  char path[MAXPATHLEN];
  std::snprintf(dst, N, "%s%s", DEVICES, ddi_pathname(dip, path));
}

bool parent_is_pseudo(dev_info_t* dip) {
  dev_info_t* parent = ddi_get_parent(dip);
  return parent != nullptr && std::strcmp(ddi_get_name(parent), "pseudo") == 0;
}

// Looks at the node itself and not at its parents (DDI_PROP_DONTPASS). A missing property comes
// back as -1, which probe takes as unconfigured.
int node_int(dev_info_t* dip, const char* name) {
  return ddi_prop_get_int(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, name, -1);
}

// A view into the INQUIRY buffer, not a copy: it has no terminator and must not be used after
// scsi_unslave has released the data.
std::string_view inq_text(const uint8_t* inq, size_t off, size_t len) {
  return {reinterpret_cast<const char*>(inq) + off, len};
}

// ---------------------------------------------------------------------------
// Probe
// ---------------------------------------------------------------------------

int probe_fail(scsi_device* devp) {
  scsi_unslave(devp);
  KOV_EXIT(nullptr, PROBE_TAG, DDI_PROBE_FAILURE);
  return DDI_PROBE_FAILURE;
}

}  // namespace

int KOV_probe(dev_info_t* dip) {
  KOV_ENTER(nullptr, PROBE_TAG);
  kov_set_base_level(PROBE_TAG);
  const int instance = ddi_get_instance(dip);
  if (parent_is_pseudo(dip)) {
    KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: pseudo device probed, instance %d\n", PROBE_TAG,
            instance);
    return DDI_PROBE_DONTCARE;
  }
  const int target = node_int(dip, "target");
  const int lun = node_int(dip, "lun");
  auto* devp = static_cast<scsi_device*>(ddi_get_driver_private(dip));
  // Nothing has been probed yet, so this return has nothing to release, unlike the ones after
  // scsi_probe.
  if (target == -1 || lun == -1 || devp == nullptr) {
    KOV_LOG(nullptr, CL_BASE, 0, LOG_CONT, "%s: unconfigured target-lun\n", PROBE_TAG);
    return DDI_PROBE_FAILURE;
  }
  const int rc = scsi_probe(devp, NULL_FUNC);
  if (rc != SCSIPROBE_EXISTS) {
    // A failed scsi_probe can still leave resources on the device record, so they are released
    // here too.
    scsi_unslave(devp);
    KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT,
            "%s: scsi_probe failure   , Inst %4d, Tgt %3d, Lun %3d, rc %d\n", PROBE_TAG, instance,
            target, lun, rc);
    return DDI_PROBE_FAILURE;
  }
  const uint8_t* inq = devp->sd_inq;
  const int dtype = inq[0] & 0x1F;
  // The whole byte is kept because the two tests below need the peripheral qualifier (the top
  // three bits) with the type. 0x7F is qualifier 3 with type 0x1F, a LUN the target cannot
  // support; 0x3F is qualifier 1 with the same type, a LUN with no device connected.
  const int qual_type = inq[0];
  char vid[17] = {};
  // Sixteen bytes run past the 8-byte vendor field into the product field, because the second name
  // accepted below is 15 characters long and spans both. The 17th byte stays zero and ends the
  // string.
  std::memcpy(vid, inq + 8, 16);
  char pid[17] = {};
  std::memcpy(pid, inq + 16, 16);
  const std::string_view product = inq_text(inq, 16, 16);

  if (std::memcmp(vid, "KOV", 3) != 0 && std::memcmp(vid, "QUELTRIXSAN Gat", 15) != 0) {
    KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT,
            "%s: Non-KOV Device unsupported, VID %s, PID %s, Tgt %d, Lun %d\n", PROBE_TAG, vid,
            pid, target, lun);
    return probe_fail(devp);
  }
  KOV_LOG(nullptr, CL_GATE, 1, LOG_CONT, "%s: inst/parent/devinfop %d 0x%llx 0x%llx \n",
          PROBE_TAG, instance, (unsigned long long)(uintptr_t)ddi_get_parent(dip),
          (unsigned long long)(uintptr_t)dip);
  if (qual_type == 0x7F) {
    KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: LUN/Device %s, Tgt %d, Lun %d\n", PROBE_TAG,
            "Not Supported", target, lun);
    return probe_fail(devp);
  }
  if (qual_type == 0x3F) {
    KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT,
            "%s: LUN/Device Not Present               , Inst %4d, Tgt %3d, Lun %3d \n",
            PROBE_TAG, instance, target, lun);
    return probe_fail(devp);
  }
  if (dtype == 0x0C) {
    if (!kov_probe_product(product, dtype)) return probe_fail(devp);
    if (kov_on(nullptr, CL_BASE, 3) || kov_on(nullptr, CL_GATE, 1))
      log_msg(nullptr, LOG_NOTE, "%s: Found Fibre Channel  %s, Inst %4d, Tgt %3d, Lun %3d",
              PROBE_TAG, pid, instance, target, lun);
    delay(clock_t_k(ONE_TWENTIETH_SEC));
    scsi_unslave(devp);
    return DDI_PROBE_SUCCESS;
  }
  // Apart from type 0x0C, dealt with above, just sequential-access devices (0x01) and medium
  // changers (0x08) go on.
  if (dtype != 0x01 && dtype != 0x08) {
    KOV_LOG(nullptr, CL_BASE, 8, LOG_CONT, "%s: %x %s unsupported, PID %s, Tgt %d, Lun %d\n",
            PROBE_TAG, dtype, vid, pid, target, lun);
    return probe_fail(devp);
  }
  if (!kov_probe_product(product, dtype)) {
    KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: %s unrecognized, PID %s, Tgt %d, Lun %d\n",
            PROBE_TAG, vid, pid, target, lun);
    return probe_fail(devp);
  }
  // The found-device notice goes to the console and the log whatever
  // KOV_output says, without touching the global.
  char shown[17] = {};
  std::memcpy(shown, pid, 16);
  // On tape drives of this product only the first eight characters are shown. The cut is made in
  // the copy, so `pid` stays whole.
  if (dtype == 0x01 && std::memcmp(pid, "06251C", 6) == 0) shown[8] = '\0';
  if (kov_on(nullptr, CL_BASE, 0))
    log_msg_both(nullptr, LOG_NOTE,
                 dtype == 0x08 ? "%s: Found Medium Changer %s, Inst %4d, Tgt %3d, Lun %3d"
                               : "%s: Found Tape Drive     %s, Inst %4d, Tgt %3d, Lun %3d",
                 PROBE_TAG, shown, instance, target, lun);
  KOV_LOG(nullptr, CL_BASE, 13, LOG_CONT, "%s: tid01%d ", PROBE_TAG, target);
  delay(clock_t_k(ONE_TWENTIETH_SEC));
  // Success releases the device as well: attach starts with a scsi_probe of its own and relies on
  // nothing kept from here.
  scsi_unslave(devp);
  return DDI_PROBE_SUCCESS;
}

// ---------------------------------------------------------------------------
// Kstats and adapter rows
// ---------------------------------------------------------------------------

namespace {

struct errstat_entry {
  const char* name;
  uchar_t type;
};
// The order is fixed by make_errstats, which fills the entries by index: 3 vendor, 4 product, 5
// revision, 6 serial number. A new entry belongs at the end, or those indices must move with it.
constexpr errstat_entry kov_errstat_entries[] = {
    {"Soft Errors", KSTAT_DATA_UINT32}, {"Hard Errors", KSTAT_DATA_UINT32},
    {"Transport Errors", KSTAT_DATA_UINT32}, {"Vendor", KSTAT_DATA_CHAR},
    {"Product", KSTAT_DATA_CHAR},       {"Revision", KSTAT_DATA_CHAR},
    {"Serial No", KSTAT_DATA_CHAR},
};
constexpr uint_t KOV_NUM_ERRSTATS = sizeof kov_errstat_entries / sizeof kov_errstat_entries[0];

void set_text(kstat_named_t& e, const char* src, size_t len) {
  std::memset(e.value.c, 0, sizeof e.value.c);
  // strnlen bounds the read as well as the write, so a source field without a terminator is fine.
  // A text as long as value.c fills it and leaves no terminator there.
  std::memcpy(e.value.c, src, strnlen(src, std::min(len, sizeof e.value.c)));
}

// The error kstat of `instance`, describing `owner` (the unit that stays).
kstat_t* make_errstats(unit* owner, int instance) {
  char name[KSTAT_STRLEN];
  // Named after the instance of the path, which for an alternate path differs from the owner's, so
  // that the paths of one unit get kstats with different names.
  std::snprintf(name, sizeof name, "Mirvane%d,err", instance);
  kstat_t* ks = kstat_create("Mirvaneerr", instance, name, "device_error", KSTAT_TYPE_NAMED,
                             KOV_NUM_ERRSTATS, KSTAT_FLAG_PERSISTENT);
  if (ks == nullptr) {
    KOV_LOG(owner, CL_BASE, 6, LOG_CONT, "%s: kstat_create for err_stats fails\n", ERRSTATS_TAG);
    return nullptr;
  }
  kstat_named_t* e = KSTAT_NAMED_PTR(ks);
  for (uint_t i = 0; i < KOV_NUM_ERRSTATS; ++i)
    kstat_named_init(&e[i], kov_errstat_entries[i].name, kov_errstat_entries[i].type);
  ks->ks_private = owner;
  kstat_install(ks);
  set_text(e[3], owner->vendor_product, 3);
  set_text(e[4], owner->product_id, 16);
  set_text(e[5], owner->revision, 4);
  set_text(e[6], owner->serial, 12);
  return ks;
}

}  // namespace

int kov_create_errstats(unit* un, int instance) {
  kstat_t* ks = make_errstats(un, instance);
  if (ks == nullptr) return -1;
  un->err_kstat = ks;
  return 0;
}

kstat_t* kov_create_iostats(int instance) {
  kstat_t* ks = kstat_create(KOV_MODULE_NAME, instance, "", "tape", KSTAT_TYPE_IO, 1,
                             KSTAT_FLAG_PERSISTENT);
  if (ks != nullptr) kstat_install(ks);
  return ks;
}

void kov_delete_path_kstats(unit* un, path_rec& path) {
  // The unit's pointers are aliases of one path's kstats. They are dropped before the kstats are
  // deleted, and only if they belong to this path, so another path's statistics stay in use.
  if (un != nullptr && un->io_kstat == path.io_kstat) un->io_kstat = nullptr;
  if (un != nullptr && un->err_kstat == path.err_kstat) un->err_kstat = nullptr;
  if (path.io_kstat != nullptr) kstat_delete(path.io_kstat);
  if (path.err_kstat != nullptr) kstat_delete(path.err_kstat);
  path.io_kstat = nullptr;
  path.err_kstat = nullptr;
}

// Finds the adapter by driver name and instance and counts one more path on it, or sets up a new
// row, in the first hole if there is one. With hba_count 3 and row 1 empty, a new adapter gets row
// 1 and the count stays 3. Returns the row, or -1 when the table is full. Rows are not moved,
// because units and paths store the index.
int kov_hba_row_add(const char* hba_driver, uint32_t hba_inst, const char* path, uint8_t type) {
  // Zero-padded so that memcmp can compare the full 16 bytes; of a longer name the first 16 count.
  char drv[16] = {};
  std::memcpy(drv, hba_driver, std::min(sizeof drv, std::strlen(hba_driver)));
  int free_row = -1;
  for (uint32_t r = 0; r < hba_count && r < KOV_MAX_HBAS; ++r) {
    HbaEntry& row = hbas[r];
    const bool unused = row.reg_cnt == 0 && row.hba_driver[0] == '\0';
    if (unused) {
      if (free_row < 0) free_row = int(r);
      continue;
    }
    if (std::memcmp(row.hba_driver, drv, sizeof drv) == 0 && row.instance == hba_inst) {
      row.reg_cnt++;
      // A row first made with type 0 takes the type from a later path that has one; a type already
      // set is kept.
      if (row.type == 0 && type != 0) row.type = type;
      return int(r);
    }
  }
  if (free_row < 0) {
    if (hba_count >= KOV_MAX_HBAS) return -1;
    free_row = int(hba_count);
  }
  HbaEntry& row = hbas[free_row];
  std::memset(&row, 0, sizeof row);
  std::memcpy(row.hba_driver, drv, sizeof drv);
  row.instance = hba_inst;
  std::snprintf(row.path, sizeof row.path, "%s", path);
  row.reg_cnt = 1;
  row.type = type;
  hba_count = std::max(hba_count, uint32_t(free_row) + 1);
  return free_row;
}

void kov_hba_row_release(uint32_t row) {
  if (row >= KOV_MAX_HBAS) return;
  HbaEntry& h = hbas[row];
  // The count stops at zero, so one release too many cannot wrap it and keep the row in use.
  if (h.reg_cnt > 0) h.reg_cnt--;
  if (h.reg_cnt != 0) return;
  std::memset(&h, 0, sizeof h);
  // Only empty rows at the end are trimmed, since an index in use must stay valid. With rows 0 to
  // 2 in use, releasing row 1 leaves the count at 3; releasing row 2 after that brings it down to
  // 1.
  while (hba_count > 0 && hbas[hba_count - 1].reg_cnt == 0 && hbas[hba_count - 1].hba_driver[0] == '\0')
    hba_count--;
}

// ---------------------------------------------------------------------------
// Attach
// ---------------------------------------------------------------------------

namespace {

// What a failed attach must give back, in reverse order of making.
class Undo {
 public:
  // Made once the device has been probed, since from then on a failure has to unslave it. A pseudo
  // instance passes a null `devp`, and the device steps are skipped.
  Undo(dev_info_t* dip, scsi_device* devp, int instance)
      : dip_(dip), devp_(devp), instance_(instance) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (done_) return;
    if (hba_row_ >= 0) kov_hba_row_release(uint32_t(hba_row_));
    // An empty record has a null dip, which is how gate_row recognises a free row.
    if (gate_ != nullptr) *gate_ = gate_head_rec{};
    // A null name removes all minor nodes of the instance, so a set that was only partly created
    // goes too.
    if (nodes_) ddi_remove_minor_node(dip_, nullptr);
    // The device record must stop pointing into the unit before the unit is freed: sd_sense is the
    // unit's own sense buffer. The test leaves the record alone if it does not refer to this unit.
    if (devp_ != nullptr && un_ != nullptr && devp_->sd_private == un_) {
      devp_->sd_private = nullptr;
      devp_->sd_sense = nullptr;
    }
    if (un_ != nullptr) free_unit(un_, instance_);
    if (devp_ != nullptr) scsi_unslave(devp_);
  }

  // Frees a unit that is no longer wanted: locks, CDB area, soft state.
  static void free_unit(unit* un, int instance) {
    // kmem_free needs the size that was allocated, so this must stay the same constant as in
    // alloc_cdb_area. The area goes before the soft state, which holds the only pointer to it.
    if (un->scsi_data.pkt_cdbp != nullptr) kmem_free(un->scsi_data.pkt_cdbp, KOV_CDB_AREA);
    un->scsi_data.pkt_cdbp = nullptr;
    mutex_destroy(&un->unit_mutex);
    cv_destroy(&un->KOV_cv);
    mutex_destroy(&un->control_mutex);
    cv_destroy(&un->control_cv);
    mutex_destroy(&un->aux_mutex);
    ddi_soft_state_free(KOV_state, instance);
  }

  void unit_made(unit* un) { un_ = un; }
  void nodes_made() { nodes_ = true; }
  void hba_row(int row) { hba_row_ = row; }
  void gate_row(gate_head_rec* g) { gate_ = g; }
  // Hands the device record over to reattach, which unslaves it on its own failures; otherwise it
  // would be released twice.
  void keep_device() { devp_ = nullptr; }
  void keep_nodes() { nodes_ = false; }
  void commit() { done_ = true; }

 private:
  dev_info_t* dip_;
  scsi_device* devp_;
  int instance_;
  unit* un_ = nullptr;
  bool nodes_ = false;
  int hba_row_ = -1;
  gate_head_rec* gate_ = nullptr;
  bool done_ = false;
};

// One special file; a failure logs `what` at the warning level.
bool make_node(unit* un, dev_info_t* dip, const char* name, minor_t minor, const char* type,
               const char* what) {
  if (ddi_create_minor_node(dip, name, S_IFCHR_K, minor, type, 0) == DDI_SUCCESS) return true;
  log_msg(un, LOG_WARN, "%s: %s ddi_create_minor_node failure\n", ATTACH_TAG, what);
  return false;
}

// The tape nodes and the changer node of a unit.  base_minor and cur_minor
// take the instance's base minor without node bits, whatever functions
// the unit has: the caller's own node bits pick the node, so the tape nodes
// of a unit that also has the changer function stay tape nodes.
bool make_device_nodes(unit* un, dev_info_t* dip, minor_t base) {
  // A failure part way leaves the nodes already made: attach_device has them removed by Undo,
  // reattach removes them itself.
  un->base_minor = base;
  un->cur_minor = base;
  if (un->is_tape) {
    for (const minor_node_def& n : tape_minor_node)
      if (!make_node(un, dip, n.name, base | n.bits, DDI_NT_TAPE, "tape")) return false;
  }
  if (un->is_smc) {
    if (!make_node(un, dip, smc_minor_node.name, base | smc_minor_node.bits, DDI_NT_TAPE,
                   "medium changer"))
      return false;
  }
  return true;
}

void init_busy_flags(unit* un) {
  mutex_init(&un->unit_mutex, nullptr, MUTEX_DRIVER, nullptr);
  cv_init(&un->KOV_cv, nullptr, CV_DRIVER, nullptr);
  mutex_init(&un->control_mutex, nullptr, MUTEX_DRIVER, nullptr);
  cv_init(&un->control_cv, nullptr, CV_DRIVER, nullptr);
}

bool alloc_cdb_area(unit* un) {
  // KM_NOSLEEP can fail instead of waiting for memory, hence the check; the area starts out
  // zeroed.
  un->scsi_data.pkt_cdbp = static_cast<uint8_t*>(kmem_zalloc(KOV_CDB_AREA, KM_NOSLEEP));
  if (un->scsi_data.pkt_cdbp != nullptr) return true;
  log_msg(un, LOG_WARN, "%s: Failed to allocate memory for pkt_cdbp\n", ATTACH_TAG);
  return false;
}

// The unit just allocated for `instance`, or NULL with the warning.
unit* fresh_unit(int instance) {
  auto* un = static_cast<unit*>(ddi_get_soft_state(KOV_state, instance));
  if (un == nullptr) log_msg(nullptr, LOG_WARN, "%s: ddi_get_soft_state failure\n", ATTACH_TAG);
  return un;
}

int attach_exit(unit* un, int rc) {
  KOV_EXIT(un, ATTACH_TAG, rc);
  // Pairs with the kov_gbusy_enter at the top of KOV_attach, so a return there that does not come
  // through here would leave the gate held.
  kov_gbusy_exit(ATTACH_TAG);
  return rc;
}

// --- pseudo instances ---

struct pseudo_node {
  uint32_t instance;
  const char* name;
};
constexpr pseudo_node kov_pseudo_nodes[] = {
    {KOV_CONTROL_INSTANCE, KOV_CONTROL_NODE},
    {KOV_DAEMON_INSTANCE, KOV_DAEMON_NODE},
};

int attach_pseudo(dev_info_t* dip, int instance, major_t major) {
  KOV_LOG(nullptr, CL_BASE, 3, LOG_CONT, "%s: pseudo device attach\n", ATTACH_TAG);
  if (ddi_soft_state_zalloc(KOV_state, instance) != DDI_SUCCESS) {
    log_msg(nullptr, LOG_WARN, "%s: ddi_soft_state_zalloc failure\n", ATTACH_TAG);
    return DDI_FAILURE;
  }
  unit* un = fresh_unit(instance);
  if (un == nullptr) return DDI_FAILURE;
  Undo undo(dip, nullptr, instance);
  undo.unit_made(un);
  un->dip = dip;
  un->p_dinfp = ddi_get_parent(dip);
  un->model_code = MODEL_PSEUDO;
  copy_field(un->drv_name, ddi_driver_name(dip));
  un->major = major;
  un->instance = uint32_t(instance);
  un->cur_inst = uint32_t(instance);
  un->base_minor = kov_base_minor(uint32_t(instance));
  un->cur_minor = un->base_minor;
  init_busy_flags(un);
  for (const pseudo_node& n : kov_pseudo_nodes) {
    if (n.instance != uint32_t(instance)) continue;
    // Set before the call, so that a node is also cleaned up when a later step, such as the CDB
    // area, fails.
    undo.nodes_made();
    if (ddi_create_minor_node(dip, n.name, S_IFCHR_K, un->base_minor, DDI_PSEUDO, 0) !=
        DDI_SUCCESS) {
      log_msg(un, LOG_WARN, "%s: ddi_create_minor_node failure for %s\n", ATTACH_TAG, n.name);
      return DDI_FAILURE;
    }
  }
  if (!alloc_cdb_area(un)) return DDI_FAILURE;
  ddi_report_dev(dip);
  undo.commit();
  return DDI_SUCCESS;
}

// --- re-attach of a primary whose unit stayed for its alternates ---

int reattach(unit* un, dev_info_t* dip, scsi_device* devp, int instance) {
  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: current inst %d", ATTACH_TAG, instance);
  bool found = false;
  for (uint32_t i = 0; i < kov_instance_count; ++i) {
    KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: instances[%d] %d", ATTACH_TAG, int(i), instances[i]);
    // Both must match. An alternate path's slot holds the same unit under another instance, so the
    // unit alone would not show that this instance is registered.
    if (instances[i] == instance && units[i] == un) found = true;
  }
  if (!found) {
    scsi_unslave(devp);
    log_msg(un, LOG_WARN, "%s: ddi_soft_state_zalloc failure\n", ATTACH_TAG);
    return DDI_FAILURE;
  }
  if (!make_device_nodes(un, dip, kov_base_minor(uint32_t(instance)))) {
    ddi_remove_minor_node(dip, nullptr);
    scsi_unslave(devp);
    return DDI_FAILURE;
  }
  // The primary's path is usable again through the device record it has now.
  un->primary_removed = 0;
  un->scsi_path[0].devp = devp;
  un->scsi_path[0].enabled = 1;
  // If I/O has moved to an alternate path, that path's device record stays current; the primary is
  // merely made available again.
  if (un->cur_path == 0) un->devp = devp;
  devp->sd_private = un;
  devp->sd_sense = un->sense_data;
  ddi_report_dev(dip);
  KOV_LOG(un, CL_BASE, 3, LOG_CONT, "%s: exit (%d)!\n", ATTACH_TAG, DDI_SUCCESS);
  return DDI_SUCCESS;
}

// --- the device attach steps ---

void fill_identity(unit* un, const uint8_t* inq) {
  const std::string_view product = inq_text(inq, 16, KOV_PRODUCT_CMP_LEN);
  copy_field(un->product_id, product);
  char vp[17] = {};
  // Four characters of prefix and at most twelve of the product make 16, which with the terminator
  // just fills `vp`.
  std::snprintf(vp, sizeof vp, "KOV_%.12s", un->product_id);
  copy_field(un->vendor_product, vp);
  copy_field(un->machine_type, product.substr(0, 5));
  copy_field(un->model_number, product.substr(5, 3));
  // copy_field leaves no terminator when the text fills the field. The fields are cut from the
  // product text: "06251C11" would give "06251" as the machine type and "C11" as the model number.
  un->machine_type[sizeof un->machine_type - 1] = '\0';
  un->model_number[sizeof un->model_number - 1] = '\0';
  un->model_code = kov_model_code(inq_text(inq, 16, 16));
  // A placeholder until a real number is known; usable_serial refuses a lone "?", so two units
  // without a serial number are not taken for one device.
  copy_field(un->serial, "?");
  for (auto& label : un->sn_labels) label[0] = '\0';
  // The low five bits of byte 0 are the device type. Bit 3 of byte 6 is the medium changer bit, by
  // which a tape drive reports a changer reached through the same LUN.
  kov_set_class(un, un->model_code, inq[0] & 0x1F, (inq[6] & 0x08) != 0);
  kov_apply_model_identity(un);
}

// Auto request sense, reset notification and LUN reset.
void adapter_caps(unit* un) {
  scsi_address* ap = &un->devp->sd_address;
  const int want = kov_read_property(un->dip, "auto-rqsense");
  const int rc = scsi_ifsetcap(ap, "auto-rqsense", want, 1);
  if (rc != 1 && (kov_on(un, CL_BASE, 12) || kov_on(un, CL_ARQSNS, 1)))
    log_msg(un, LOG_NOTE, "%s: rc %d from setcap(auto-rqsense) \n", ATTACH_TAG, rc);
  // Records what the adapter reports after the request, not what was asked for: an adapter may
  // refuse the change or have the capability fixed.
  un->arq = scsi_ifgetcap(ap, "auto-rqsense", 1) == 1 ? 1 : 0;
  struct reset_cap {
    const char* name;
    uint32_t unit::*field;
  };
  static constexpr reset_cap resets[] = {
      {"reset-notification", &unit::getcap_bus_reset},
      {"lun-reset", &unit::getcap_lun_reset},
  };
  for (const reset_cap& c : resets) {
    // A positive answer is stored as it is. Zero means known but off, so it is switched on, and 1
    // is stored only if that succeeds. A negative answer means the adapter does not know the
    // capability: 0 is stored and nothing is set.
    const int got = scsi_ifgetcap(ap, c.name, 1);
    un->*c.field = got > 0 ? uint32_t(got) : 0;
    if (got == 0 && scsi_ifsetcap(ap, c.name, 1, 1) == 1) un->*c.field = 1;
  }
}

void clear_attach_state(unit* un) {
  // Has to run before the properties and kov_setup. Cleared later, failover_enabled would be zero
  // when wants_alternate reads it, and no device could join as an alternate path.
  un->res_retained = 0;
  un->reserved = 0;
  un->reserve_kind = 0;
  un->pr_generation = 0;
  un->fm_count = 0;
  un->prev_read_fm = 0;
  un->failover_enabled = 0;
  un->primary_removed = 0;
  un->pew_size = 0;
  un->prevent_removal = 0;
  un->enc_capable = 0;
  un->enc_enabled = 0;
  un->num_drives = 0;
  std::memset(un->dflt_reserve_key, 0, sizeof un->dflt_reserve_key);
  std::memset(un->user_key, 0, sizeof un->user_key);
  un->app_preempted = 0;
  un->user_key_set = 0;
  un->app_reservation = 0;
}

void wide_bus(unit* un) {
  scsi_address* ap = &un->devp->sd_address;
  const int want = un->wide_xfer.configured != 0 ? 1 : 0;
  const int rc = scsi_ifsetcap(ap, "wide-xfer", want, 1);
  if (rc != 1)
    KOV_LOG(un, CL_BASE, 7, LOG_NOTE,
            want ? "%s: rc %d from setcap(wide) \n" : "%s: rc %d from setcap(narrow) \n",
            ATTACH_TAG, rc);
  delay(clock_t_k(ONE_TWENTIETH_SEC));
  const int got = scsi_ifgetcap(ap, "wide-xfer", 1);
  un->wide_cap = uint32_t(got);
  // A difference is only logged; attach goes on with whatever width the adapter has.
  if (got != want)
    KOV_LOG(un, CL_BASE, 7, LOG_WARN, "%s: wide_xfer %d != getcap(wide) %d\n", ATTACH_TAG, want,
            got);
}

void settings_summary(unit* un) {
  // Each label is an argument followed by its value, so a setting added here needs a %s%d in the
  // format at the same place. "rf" and "wf" take two values each, as %d/%d.
  KOV_LOG(un, CL_BASE, 7, LOG_CONT,
          "%s: %s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d/%d,%s%d/%d,"
          "%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d,%s%d\n",
          ATTACH_TAG, "im ", un->immediate.configured, "rew_im ", un->rew_immediate.configured,
          "wfm_im ", un->wfm_immediate.configured, "bf ", un->buffering.configured, "tr ",
          un->trailer.configured, "si ", un->sili.configured, "wd ", un->wide_xfer.configured,
          "gw ", 0, "rr ", un->limit_read_recov.configured, "wr ",
          un->limit_write_recov.configured, "cf ", un->close_fm.configured, "af ",
          un->alt_read_fm.configured, "av ", un->alt_vb_sili.configured, "rf ",
          un->read_odd_fixblk.configured, un->read_mult_odd_fixblk.configured, "wf ",
          un->write_odd_fixblk.configured, un->write_mult_odd_fixblk.configured, "bsz ",
          int(un->blksz.configured), "ar ", int(un->auto_reserve.configured), "fo ", un->failover,
          "dpf ", un->dpf_support, "cdb ", int(un->cdb16_support), "sep ", un->dflt_sys_enc_proxy,
          "sew ", un->sys_encryption_write, "upl ", int(un->hot_unplug_support), "log_res",
          int(un->log_reserve));
}

// The driver-wide CDB length after this attach.
uint32_t cdb_size(unit* un, std::string_view adapter_driver) {
  const int cap = scsi_ifgetcap(&un->devp->sd_address, "max-cdb-length", 1);
  // -1 means the adapter does not define the capability. Any other answer is held to the range: 32
  // becomes 16, and 0 becomes 6.
  if (cap != -1) return uint32_t(std::clamp(cap, MIN_CDB, MAX_CDB));
  // Comes before the 16-byte test, so these adapters stay at 12 even when cdb16_support is set.
  if (adapter_driver.starts_with("isp") || adapter_driver.starts_with("qus")) return 12;
  if (un->cdb16_support != 0 || un->iface_type == 2 || un->iface_type == 3) return 16;
  return 12;
}

// A gateway's own row of the gateway table: the row it had, or a free one.
gate_head_rec* gate_row(unit* un) {
  gate_head_rec* free_row = nullptr;
  for (gate_head_rec& g : kov_gate_head) {
    // The whole table is searched before a free row is used, because the gateway's own row may lie
    // behind a hole. With neither, the result is null and the gateway attaches without a row.
    if (g.dip == un->dip) return &g;
    if (g.dip == nullptr && free_row == nullptr) free_row = &g;
  }
  return free_row;
}

// A serial number that names a device: non-empty, not the placeholder and
// not all zero bytes.
bool usable_serial(const unit* un) {
  // The length is held to the field, so the bytes compared stay inside it even if the stored
  // length is larger.
  const uint32_t n = std::min<uint32_t>(un->serial_cmp_len, sizeof un->serial_cmp);
  if (n == 0) return false;
  if (n == 1 && un->serial_cmp[0] == '?') return false;
  return std::any_of(un->serial_cmp, un->serial_cmp + n, [](char c) { return c != '\0'; });
}

// Two units are paths of one device when they share a function, the
// product and a usable serial number, and their node names agree where
// both have one.
bool same_device(const unit* a, const unit* b) {
  if (!((a->is_tape && b->is_tape) || (a->is_smc && b->is_smc))) return false;
  if (std::memcmp(a->product_id, b->product_id, sizeof a->product_id) != 0) return false;
  if (!usable_serial(a) || !usable_serial(b)) return false;
  if (a->serial_cmp_len != b->serial_cmp_len) return false;
  if (std::memcmp(a->serial_cmp, b->serial_cmp,
                  std::min<size_t>(a->serial_cmp_len, sizeof a->serial_cmp)) != 0)
    return false;
  // Zero stands for no node name, and then product and serial number decide alone. Two nonzero
  // names must be equal.
  return a->wwnn == 0 || b->wwnn == 0 || a->wwnn == b->wwnn;
}

bool wants_alternate(const unit* un) {
  if (!un->failover_enabled) return false;
  // Each kind of failover needs both its setting and a model from its own set; one kind is enough.
  return (un->failover != 0 && in_set(set_cpf, un->model_code)) ||
         (un->dpf_support != 0 && in_set(set_dpf, un->model_code));
}

unit* find_primary(const unit* un) {
  // The unit being attached is not registered yet. Slots of alternate paths hold their primary, so
  // whichever slot matches first, the result is the unit that owns the paths.
  for (uint32_t i = 0; i < kov_instance_count; ++i) {
    unit* o = units[i];
    if (o == nullptr || o == un) continue;
    if (same_device(un, o)) return o;
  }
  return nullptr;
}

void publish_slot(unit* un, int instance) {
  // There is no bound check here: attach_device refuses at KOV_MAX_UNITS before it builds
  // anything. The count is raised last, as it is the index of the slot being filled.
  units[kov_instance_count] = un;
  instances[kov_instance_count] = instance;
  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: units[%d] 0x%llx instances[%d] %d\n", ATTACH_TAG,
          int(kov_instance_count), (unsigned long long)(uintptr_t)un, int(kov_instance_count),
          instance);
  kov_instance_count++;
}

// The adapter of a path: the parent, or the grandparent behind an "fp" port.
dev_info_t* adapter_of(unit* un, dev_info_t* parent) {
  dev_info_t* hba = parent;
  if (std::strncmp(ddi_driver_name(parent), "fp", 2) == 0 && ddi_get_parent(parent) != nullptr)
    hba = ddi_get_parent(parent);
  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: hba_inst %d hba_driver %s\n", ATTACH_TAG,
          ddi_get_instance(hba), ddi_driver_name(hba));
  return hba;
}

void make_kstats(unit* un, path_rec& path, int instance) {
  // Either pointer may be null when kstat creation fails; attach goes on without those statistics.
  path.io_kstat = kov_create_iostats(instance);
  path.err_kstat = make_errstats(un, instance);
}

int attach_device(dev_info_t* dip, int instance, major_t major) {
  auto* devp = static_cast<scsi_device*>(ddi_get_driver_private(dip));
  if (devp == nullptr) {
    log_msg(nullptr, LOG_WARN, "%s: scsi_probe failure, Tgt %d, Lun %d", ATTACH_TAG, -1, -1);
    return DDI_FAILURE;
  }
  const minor_t base = kov_base_minor(uint32_t(instance));
  const int target = node_int(dip, "target");
  const int lun = node_int(dip, "lun");
  KOV_LOG(nullptr, CL_BASE, 7, LOG_NOTE, "%s: Inst %d, Minor %d, Tgt %d, Lun %d", ATTACH_TAG,
          instance, int(base), target, lun);
  // Probe released the device, so the INQUIRY data that fill_identity reads from sd_inq have to be
  // fetched again.
  if (scsi_probe(devp, NULL_FUNC) != SCSIPROBE_EXISTS) {
    scsi_unslave(devp);
    log_msg(nullptr, LOG_WARN, "%s: scsi_probe failure, Tgt %d, Lun %d", ATTACH_TAG, target, lun);
    return DDI_FAILURE;
  }
  Undo undo(dip, devp, instance);
  if (kov_instance_count >= KOV_MAX_UNITS) {
    log_msg(nullptr, LOG_WARN, "%s: at the maximum number of KOV tape devices\n", ATTACH_TAG);
    return DDI_FAILURE;
  }
  // The allocation also fails when the instance still has soft state, as a primary does whose unit
  // was kept for its alternates. Finding that unit leads to reattach; finding none means a real
  // allocation failure.
  if (ddi_soft_state_zalloc(KOV_state, instance) != DDI_SUCCESS) {
    auto* old = static_cast<unit*>(ddi_get_soft_state(KOV_state, instance));
    if (old != nullptr) {
      undo.keep_device();
      return reattach(old, dip, devp, instance);
    }
    log_msg(nullptr, LOG_WARN, "%s: ddi_soft_state_zalloc failure\n", ATTACH_TAG);
    return DDI_FAILURE;
  }
  unit* un = fresh_unit(instance);
  if (un == nullptr) return DDI_FAILURE;
  undo.unit_made(un);
  dev_info_t* parent = ddi_get_parent(dip);
  un->major = major;
  un->dip = dip;
  un->p_dinfp = parent;
  un->target = uint32_t(target);
  un->lun = uint32_t(lun);
  un->instance = uint32_t(instance);
  un->cur_inst = uint32_t(instance);
  un->gw_target = un->target;
  un->gw_lun = un->lun;
  un->devp = devp;
  kov_unit_trace_init(un);
  copy_field(un->drv_name, ddi_driver_name(dip));
  // Attach-time commands run before open sets the per-model timeouts.
  for (int64_t& t : un->timeouts) t = ATTACH_TIMEOUT;
  un->retry_delay = int64_t(ONE_QUARTER_SEC);
  fill_identity(un, devp->sd_inq);

  // Declared before the first node exists, so that a failure halfway through the set removes the
  // nodes already made.
  undo.nodes_made();
  if (un->is_sdg) {
    un->base_minor = base;
    un->cur_minor = base;
    if (!make_node(un, dip, sdg_minor_node.name, base | sdg_minor_node.bits, NT_SDG, "sdg"))
      return DDI_FAILURE;
  } else if (!make_device_nodes(un, dip, base)) {
    return DDI_FAILURE;
  }

  init_busy_flags(un);
  mutex_init(&un->aux_mutex, nullptr, MUTEX_DRIVER, nullptr);
  adapter_caps(un);
  un->tape_state = un->smc_state = un->sdg_state = NODE_CLOSED;
  devp->sd_private = un;
  devp->sd_sense = un->sense_data;
  if (kov_on(un, CL_FAILOVER, 6)) {
    dump_bytes(un, "struct scsi_device at attach:", devp, sizeof *devp);
    if (devp->sd_address.a_hba_tran != nullptr)
      dump_bytes(un, "struct scsi_hba_tran at attach:", devp->sd_address.a_hba_tran,
                 sizeof(scsi_hba_tran));
  }
  if (!alloc_cdb_area(un)) return DDI_FAILURE;
  un->use_md_sns_10 = kov_md_sns_10_default(un->model_code, KOV_use_md_sns_10);
  KOV_LOG(un, CL_MDSNS, 3, LOG_CONT, "%s: unit->use_md_sns_10 %d\n", ATTACH_TAG,
          un->use_md_sns_10);
  clear_attach_state(un);
  un->dma_max = uint32_t(scsi_ifgetcap(&devp->sd_address, "dma-max", 1));
  un->max_block_size = kov_max_block_size(un->model_code, kov_read_property(dip, "lto_max_xfer"));
  KOV_LOG(un, CL_BASE, 9, LOG_NOTE, "%s: dma_max %d max_block_size %d\n", ATTACH_TAG,
          int(un->dma_max), int(un->max_block_size));
  kov_read_properties(un, dip);
  kov_attach_end_level(un);
  wide_bus(un);
  settings_summary(un);
  // The value in place when new_create_gate_tab or kov_setup is called. Tape and changer units
  // replace it with the answer of cdb_size further down; a gateway returns before that.
  MAX_CDB_SIZE = 12;

  if (un->is_sdg) {
    gate_head_rec* g = gate_row(un);
    // Only a newly claimed row is filled and given to `undo`. A row the gateway already had is
    // left as it is, and a full table is no error.
    if (g != nullptr && g->dip == nullptr) {
      g->dip = dip;
      g->p_dinfp = parent;
      undo.gate_row(g);
    }
    const int rc = new_create_gate_tab(un);
    if (rc != 0) KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: rc %d from create_gate_tab\n", ATTACH_TAG, rc);
    ddi_report_dev(dip);
    std::memcpy(un->host_uts, ddi_get_utsname(), sizeof un->host_uts);
    undo.commit();
    return DDI_SUCCESS;
  }

  device_path(un->scsi_path[0].name, dip);
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: inst %d minor %d Path is %s\n", ATTACH_TAG, instance,
          int(base), un->scsi_path[0].name);
  kov_setup(un);
  un->hba_inst = uint32_t(ddi_get_instance(parent));
  copy_field(un->hba_drv, ddi_driver_name(parent));
  MAX_CDB_SIZE = cdb_size(un, ddi_driver_name(parent));

  if (kov_check_exclusion(un, dip) != 0) {
    KOV_LOG(un, CL_BASE, 0, LOG_CONT, "%s: Get a device (SN:%s) in exclude_dev_list", ATTACH_TAG, un->serial);
    return DDI_FAILURE;
  }
  // A unit with only the changer function takes no adapter row, so a full adapter table cannot
  // stop it.
  if (un->is_tape) {
    dev_info_t* hba = adapter_of(un, parent);
    char path[sizeof HbaEntry::path];
    device_path(path, hba);
    const int row = kov_hba_row_add(ddi_driver_name(hba), uint32_t(ddi_get_instance(hba)), path,
                                    un->iface_type);
    if (row < 0) {
      KOV_LOG(un, CL_BASE, 0, LOG_WARN, "%s: Out of Maximum HBAs support!!\n", ATTACH_TAG);
      return DDI_FAILURE;
    }
    // From here on a failure must give this path's count on the row back.
    undo.hba_row(row);
    un->cur_hba_index = uint32_t(row);
    un->scsi_path[0].hba_index = uint32_t(row);
    // A row that counts this path alone was made for it.
    KOV_LOG(un, CL_BASE, 12, LOG_CONT,
            hbas[row].reg_cnt == 1 ? "%s: Find new HBA[%d] cnt %d inst %d driver %s reg_cnt %d type %d\n"
                                   : "%s:Find same HBA[%d] cnt %d inst %d driver %s reg_cnt %d type %d\n",
            ATTACH_TAG, row, int(hba_count), int(hbas[row].instance), ddi_driver_name(hba),
            int(hbas[row].reg_cnt), int(hbas[row].type));
  }

  if (wants_alternate(un)) {
    if (unit* pri = find_primary(un); pri != nullptr) {
      KOV_LOG(un, CL_BASE, 9, LOG_CONT, "%s: Find an alternate path: inst %d number_paths %d\n",
              ATTACH_TAG, int(pri->instance), int(pri->number_paths));
      // With no path slot left the device is not refused: after the warning it goes on below and
      // attaches as a unit of its own.
      if (pri->number_paths >= KOV_MAX_PATHS) {
        KOV_LOG(un, CL_BASE, 0, LOG_WARN, "%s: Out of Maximum Failover Path Number\n", ATTACH_TAG);
      } else {
        path_rec& rec = pri->scsi_path[pri->number_paths];
        un->scsi_path[0].path_no = pri->number_paths;
        un->scsi_path[0].devp = devp;
        // Copies the whole record, with the path name, adapter row and device record, since `un`
        // is about to be freed. The kstats are made after the copy, directly in the primary's
        // record and with the primary as owner.
        rec = un->scsi_path[0];
        if (un->is_tape) make_kstats(pri, rec, instance);
        pri->number_paths++;
        pri->attached_paths++;
        // The device record now belongs to the primary. Both pointers must move before free_unit,
        // or they would refer to freed memory.
        devp->sd_private = pri;
        devp->sd_sense = pri->sense_data;
        // This instance loses its soft state below, so the slot is what ties its number to the
        // primary; its minor nodes stay.
        publish_slot(pri, instance);
        ddi_report_dev(dip);
        KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: ddi_soft_state_free for alt_path\n", ATTACH_TAG);
        // The unit is freed here and the commit follows, so that Undo does not free it again. The
        // nodes, the device record and the count on the adapter row stay, as the path is in use.
        // `un` must not be touched after this.
        Undo::free_unit(un, instance);
        undo.commit();
        return DDI_SUCCESS;
      }
    }
  }

  if (un->is_tape) {
    // The path owns the kstats and the unit's pointers are aliases; kov_delete_path_kstats clears
    // them when the path's kstats go.
    make_kstats(un, un->scsi_path[0], instance);
    un->io_kstat = un->scsi_path[0].io_kstat;
    un->err_kstat = un->scsi_path[0].err_kstat;
  }
  publish_slot(un, instance);
  ddi_report_dev(dip);
  std::memcpy(un->host_uts, ddi_get_utsname(), sizeof un->host_uts);
  undo.commit();
  return DDI_SUCCESS;
}

}  // namespace

int KOV_attach(dev_info_t* dip, ddi_attach_cmd_t cmd) {
  kov_gbusy_enter(ATTACH_TAG);
  KOV_ENTER(nullptr, ATTACH_TAG);
  kov_set_base_level(ATTACH_TAG);
  // Any other request, a resume for example, is refused before anything is touched.
  if (cmd != DDI_ATTACH) {
    log_msg(nullptr, LOG_WARN, "%s: Invalid command %d\n", ATTACH_TAG, int(cmd));
    return attach_exit(nullptr, DDI_FAILURE);
  }
  const major_t major = ddi_name_to_major(KOV_MODULE_NAME);
  const int instance = ddi_get_instance(dip);
  const int rc = parent_is_pseudo(dip) ? attach_pseudo(dip, instance, major)
                                       : attach_device(dip, instance, major);
  // No unit is passed, because after a failure or a join as an alternate path the instance's own
  // unit has already been freed.
  return attach_exit(nullptr, rc);
}
