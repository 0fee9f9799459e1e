// The open entry: the device number decoded and rewritten, exclusive access
// to the unit (open never waits: EBUSY at once), the choice of the path over
// the host bus adapters, the checks of the opened node, the pseudo nodes,
// and the common failure exit of every later step.  The device preparation
// follows in src/access/open_prepare.cc.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "src/core/busy.h"
#include "src/autoconf/detach.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/models.h"
#include "src/access/open.h"
#include "src/core/registry.h"
#include "src/access/reservations.h"
#include "src/access/runtime_attr.h"

namespace {

constexpr const char* TAG = "_open";

// Opens that passed the device lock; for trace lines only.
std::atomic<uint64_t> open_count{0};

// --- usage counts ---

std::atomic_ref<uint32_t> usage_of(uint32_t row) { return std::atomic_ref<uint32_t>(hbas[row].usage); }

uint32_t usage_at(uint32_t row) { return row < KOV_MAX_HBAS ? usage_of(row).load() : 0; }

// --- the opened node ---

struct node_choice {
  uint8_t* state;  // NULL for a pseudo node
  kov_node node;
};

node_choice choose_node(unit* un, minor_t minor) {
  if (un->model_code == MODEL_PSEUDO) return {nullptr, KOV_NODE_TAPE};
  if (un->model_code == MODEL_GATEWAY) return {&un->sdg_state, KOV_NODE_GATEWAY};
  if ((minor & MINOR_CHANGER) != 0) return {&un->smc_state, KOV_NODE_CHANGER};
  return {&un->tape_state, KOV_NODE_TAPE};
}

// What a node requires of the unit and of the open flags.
struct node_rule {
  kov_node node;
  const char* kind;            // node_kind
  uint8_t unit::*function;     // the unit has the node's function
  const char* unsupported;     // message without it
  int bad_flags;               // open flags refused ...
  bool bad_all;                // ... all together (else: any of them)
  uint64_t* retry_delay;       // the engine's pause between retries
};

const node_rule node_rules[] = {
    {KOV_NODE_GATEWAY, "sdg", &unit::is_sdg, "%s: SAN Data Gateway not supported\n",
     FAPPEND | FWRITE, false, &ONE_QUARTER_SEC},
    {KOV_NODE_TAPE, "drv", &unit::is_tape, "%s: Tape drive not supported\n", FAPPEND | FREAD,
     true, &ONE_QUARTER_SEC},
    {KOV_NODE_CHANGER, "smc", &unit::is_smc, "%s: Medium changer device not supported\n",
     FAPPEND | FWRITE, false, &ONE_HALF_SEC},
};

const node_rule& rule_of(kov_node node) {
  for (const node_rule& r : node_rules)
    if (r.node == node) return r;
  return node_rules[1];
}

bool flags_refused(const node_rule& r, int flags) {
  return r.bad_all ? (flags & r.bad_flags) == r.bad_flags : (flags & r.bad_flags) != 0;
}

void set_node_kind(unit* un, const char* kind) {
  std::memset(un->node_kind, 0, sizeof un->node_kind);
  std::memcpy(un->node_kind, kind, strnlen(kind, sizeof un->node_kind - 1));
}

// Both busy flags: control_busy first, KOV_busy last; the node state
// closed with the last.
void release_closed(const open_ctx& c) {
  kov_control_release(c.un);
  kov_device_release(c.un, c.state);
}

// --- path choice ---

// The path record the open takes: from cur_path on, wrapping, each record
// once; disabled records are passed over; with prevent_removal the first
// enabled one, else the first on an adapter without opens, else the least
// used (ties to the first examined).  -1 when none qualifies.
int choose_path(unit* un) {
  const uint32_t n = un->number_paths < KOV_MAX_PATHS ? un->number_paths : KOV_MAX_PATHS;
  if (n == 0) return -1;
  uint32_t min = 1024;
  int chosen = -1;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = (un->cur_path + k) % n;
    const path_rec& p = un->scsi_path[i];
    if (p.enabled == 0) {
      KOV_LOG(un, CL_FAILOVER, 3, LOG_CONT, "%s: Path %d is disabled by user.\n", TAG, int(i));
      continue;
    }
    if (un->prevent_removal != 0) return int(i);
    const uint32_t usage = usage_at(p.hba_index);
    if (usage == 0) return int(i);
    if (usage < min) {
      min = usage;
      chosen = int(i);
    }
  }
  return chosen;
}

// Whether the current path's SCSI address is rewritten, by the kernel
// version text.
bool address_rule(unit* un) {
  const char* v = ddi_get_utsname()->version;
  if (v[0] == '1' && v[1] == '1') {
    KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: Solaris11 detected'%s'\n", TAG, v);
    return un->is_tape != 0 && un->iface_type == 1;
  }
  char digits[7] = {};
  const size_t len = strnlen(v, sizeof(ddi_utsname_t::version));
  if (len > 8) std::memcpy(digits, v + 8, len - 8 < 6 ? len - 8 : 6);
  int error = 0;
  const uint32_t number = str2num(digits, &error);
  if (error != 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: Invalid solaris kernel version '%s'\n", TAG, v);
    return false;
  }
  return number < 144500;
}

void trace_balance(unit* un, int level_thr) {
  KOV_LOG(un, CL_BASE, level_thr, LOG_CONT, "%s:After balancing cur_path %d inst %d hba_index %d usage %u\n",
          TAG, int(un->cur_path), int(un->cur_inst), int(un->cur_hba_index), usage_at(un->cur_hba_index));
}

// Step 8: balances the paths.  0, or EIO when no path qualifies and the
// current one is disabled.
int balance_paths(unit* un, dev_t* devp, minor_t node_bits) {
  int i = choose_path(un);
  if (i < 0) {
    if (un->cur_path >= KOV_MAX_PATHS || un->scsi_path[un->cur_path].enabled == 0) return EIO;
    i = int(un->cur_path);  // nothing qualifies: the current path stays
  }
  const path_rec& p = un->scsi_path[i];
  un->cur_inst = p.instance;
  un->target = p.target;
  un->lun = p.lun;
  un->cur_path = uint32_t(i);
  un->cur_hba_index = p.hba_index;
  trace_balance(un, 1);
  un->cur_minor = p.minor | node_bits;
  *devp = makedevice(un->major, un->cur_minor);
  trace_balance(un, 12);
  un->devp = p.devp;
  kov_apply_address_rule(un);
  return 0;
}

// --- traces ---

struct bit_name {
  uint32_t bit;
  const char* name;
};

// "0x<hex><name,name>" in the style of the kernel's %b.
void format_bits(char* out, size_t n, uint32_t value, std::span<const bit_name> names) {
  int at = std::snprintf(out, n, "%x", value);
  char sep = '<';
  for (const bit_name& b : names) {
    if ((value & b.bit) == 0 || at < 0 || size_t(at) >= n) continue;
    at += std::snprintf(out + at, n - size_t(at), "%c%s", sep, b.name);
    sep = ',';
  }
  if (sep == ',' && at >= 0 && size_t(at) < n) std::snprintf(out + at, n - size_t(at), ">");
}

constexpr bit_name minor_bits[] = {{MINOR_BSD, "BSD"}, {MINOR_COMPRESS, "Cmpct"}, {MINOR_NOREWIND, "NoRew"}};
constexpr bit_name flag_bits[] = {
    {uint32_t(FSYNC), "Sync"}, {uint32_t(FAPPEND), "Append"}, {uint32_t(FNDELAY), "Ndelay"},
    {uint32_t(FWRITE), "Write"}, {uint32_t(FREAD), "Read"}};

void trace_open_line(const open_ctx& c) {
  unit* un = c.un;
  if (!kov_on(un, CL_BASE, 2)) return;
  char mnr[64];
  char flg[64];
  format_bits(mnr, sizeof mnr, c.minor, minor_bits);
  format_bits(flg, sizeof flg, uint32_t(c.flags), flag_bits);
  log_msg(un, 11, "%s: Ins%d Mnr0x%s(%s) Flg0x%s TL%d %.*s\n", TAG, c.instance, mnr, un->node_kind, flg,
          un->trc[CL_BASE], int(sizeof KOVsver), KOVsver);
}

// --- the node checks (step 11) ---

// The pseudo nodes end here (0); a node that goes on gives -1.
int check_node(const open_ctx& c) {
  unit* un = c.un;
  if (c.state == nullptr) {
    if (c.instance == int(KOV_CONTROL_INSTANCE)) {
      conf_flag = 0;
      KOV_LOG(un, CL_BASE, 3, LOG_CONT, "%s: kovcontrol pseudo device open.\n", TAG);
    } else {
      KOV_LOG(un, CL_BASE, 3, LOG_CONT, "%s: kovdaemon pseudo device open.\n", TAG);
    }
    return 0;
  }
  const node_rule& r = rule_of(c.node);
  set_node_kind(un, r.kind);
  if (un->*r.function == 0) {
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, r.unsupported, TAG);
    release_closed(c);
    return EIO;
  }
  if (flags_refused(r, c.flags)) {
    open_set_state(un, c.state, NODE_CLOSED);
    KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: invalid flags\n", TAG);
    release_closed(c);
    return EINVAL;
  }
  un->retry_delay = int64_t(*r.retry_delay);
  return -1;
}

}  // namespace

void open_set_state(unit* un, uint8_t* state, uint8_t value) {
  mutex_enter(&un->unit_mutex);
  *state = value;
  mutex_exit(&un->unit_mutex);
}

// ---------------------------------------------------------------------------
// Usage of the adapters.
// ---------------------------------------------------------------------------

void kov_usage_count(unit* un, kov_node node) {
  if (un->is_tape == 0 || un->usage_counted[node] != 0 || un->cur_hba_index >= KOV_MAX_HBAS) return;
  usage_of(un->cur_hba_index).fetch_add(1);
  un->usage_counted[node] = 1;
  un->counted_hba[node] = un->cur_hba_index;
  KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: Opened unit->cur_hba_index %d usage %u\n", TAG,
          int(un->cur_hba_index), usage_at(un->cur_hba_index));
}

namespace {

// One count less on a row, never below 0.
void decrement(uint32_t row) {
  if (row >= KOV_MAX_HBAS) return;
  std::atomic_ref<uint32_t> usage = usage_of(row);
  uint32_t seen = usage.load();
  while (seen > 0 && !usage.compare_exchange_weak(seen, seen - 1)) {
  }
}

}  // namespace

void kov_usage_uncount(unit* un, kov_node node) {
  if (un->usage_counted[node] == 0) return;
  un->usage_counted[node] = 0;
  decrement(un->counted_hba[node]);
}

uint32_t kov_usage_of(uint32_t row) { return usage_at(row); }

void kov_usage_move(unit* un, uint32_t from, uint32_t to) {
  if (from == to || to >= KOV_MAX_HBAS) return;
  for (size_t node = 0; node < std::size(un->usage_counted); ++node) {
    if (un->usage_counted[node] == 0 || un->counted_hba[node] != from) continue;
    usage_of(to).fetch_add(1);
    decrement(from);
    un->counted_hba[node] = to;
  }
}

void kov_apply_address_rule(unit* un) {
  if (!address_rule(un) || un->devp == nullptr) return;
  KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: Setting target and lun\n", TAG);
  un->devp->sd_address.a_target = uint16_t(un->target);
  un->devp->sd_address.a_lun = uint8_t(un->lun);
}

// ---------------------------------------------------------------------------
// The common failure exit.
// ---------------------------------------------------------------------------

int open_fail(const open_ctx& c, const open_step& s) {
  unit* un = c.un;
  const bool after_reservation = s.exit == open_exit::B || s.exit == open_exit::B_no_clear;
  if (after_reservation) open_set_state(un, c.state, NODE_TRANSITIONAL);
  if (after_reservation && !c.keep_tape_session) {
    if (un->use_pr != 0)
      (void)persistent_release(un);
    else
      (void)release(un);
  }
  if ((s.exit == open_exit::A || s.exit == open_exit::B) && un->Dynamic_Runtime_Attribute != 0 &&
      in_set(set_dra, un->model_code)) {
    const int rc = clear_initiator_attributes(un);
    if (rc != 0) KOV_LOG(un, CL_BASE, 6, LOG_NOTE, "%s: clear attribute failure (rc %d)\n", TAG, rc);
  }
  open_set_state(un, c.state, NODE_CLOSED);
  if (s.msg.fmt != nullptr && kov_on(un, s.msg.cls, s.msg.thr)) {
    log_msg(un, s.msg.level, s.msg.fmt, TAG, s.rc);
    if (s.extra != nullptr) log_msg(un, s.msg.level, s.extra, TAG);
  }
  release_closed(c);
  return s.rc;
}

// ---------------------------------------------------------------------------
// The entry.
// ---------------------------------------------------------------------------

int KOV_open(dev_t* devp, int flag, int otyp, cred_t*) {
  KOV_ENTER(nullptr, TAG);
  const minor_t minor = getminor(*devp);
  int instance = int(kov_minor_to_instance(minor));
  KOV_LOG(nullptr, CL_FAILOVER, 3, LOG_CONT, "%s: old inst %d minor %d devno %d\n", TAG, instance,
          int(minor), int(*devp));
  if (!kov_is_pseudo_instance(uint32_t(instance))) instance = get_instance(instance, 0);
  unit* un = static_cast<unit*>(ddi_get_soft_state(KOV_state, instance));
  if (un == nullptr) return ENXIO;

  const node_choice node = choose_node(un, minor);
  const bool pseudo = node.state == nullptr;

  // Exclusive access: never waits.  The pseudo nodes take neither flag.
  if (!pseudo) {
    const int rc = kov_open_try(un, node.state, TAG);
    if (rc != 0) return rc;
  }
  const open_ctx c{un, node.state, node.node, minor, flag, instance, TAG,
                   node.node == KOV_NODE_CHANGER && un->tape_state != NODE_CLOSED, ++open_count};
  kov_open_level(un);
  KOV_LOG(un, CL_BASE, 1, LOG_CONT, "%s: user_set_trace %d level %d status %d", TAG, user_set_trace,
          kov_trace.level, kov_trace.state);
  KOV_LOG(un, CL_GATE, 1, LOG_CONT, "%s: inst/parent/devinfop %d 0x%llx 0x%llx \n", TAG, instance,
          (unsigned long long)(uintptr_t)un->p_dinfp, (unsigned long long)(uintptr_t)un->dip);
  if (otyp != OTYP_CHR) {
    KOV_LOG(nullptr, CL_BASE, 1, LOG_WARN, "%s: invalid open type\n", TAG);
    if (!pseudo) kov_device_release(un, c.state);
    return EINVAL;
  }

  // First rewrite of the device number: the primary's minor with the
  // opened node bits.
  const minor_t node_bits = minor & MINOR_NODE_BITS;
  un->cur_minor = un->base_minor | node_bits;
  *devp = makedevice(un->major, un->cur_minor);
  KOV_LOG(nullptr, CL_FAILOVER, 3, LOG_CONT, "%s: new minor %d devno %d\n", TAG, int(un->cur_minor),
          int(*devp));
  if (un->is_tape != 0)
    KOV_LOG(un, CL_BASE, 12, LOG_CONT, "%s: cur_path %d inst %d hba_index %d, usage %u\n", TAG,
            int(un->cur_path), int(un->cur_inst), int(un->cur_hba_index), usage_at(un->cur_hba_index));
  KOV_LOG(un, CL_BASE, 7, LOG_CONT, "%s: unit->prevent_removal=%d\n", TAG, un->prevent_removal);

  if (!pseudo && un->dpf_support != 0 && un->failover_enabled != 0) {
    if (balance_paths(un, devp, node_bits) != 0) {
      KOV_LOG(un, CL_BASE, 1, LOG_WARN, "%s: no enabled path to the device\n", TAG);
      kov_device_release(un, c.state);
      return EIO;
    }
    KOV_LOG(nullptr, CL_FAILOVER, 3, LOG_CONT, "%s: new inst %d minor %d devno %d cur inst %d cur_path %d\n",
            TAG, instance, int(un->cur_minor), int(*devp), int(un->cur_inst), int(un->cur_path));
  }

  if (!pseudo) {
    if (kov_control_take(un, TAG) != 0) {  // a signal; logged there
      kov_device_release(un, c.state);
      return EINTR;
    }
  }
  un->devno = *devp;
  KOV_LOG(un, CL_2ND, 1, LOG_CONT, "%s: KOV_dmask 0x%X \n", TAG, KOV_dmask);

  const int checked = check_node(c);
  if (checked >= 0) return checked;
  trace_open_line(c);
  return open_prepare(c);
}
