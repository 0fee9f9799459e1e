// Module linkage: the entry tables and load, unload and module information.
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "platform/ddi/ddi.h"
#include "src/autoconf/attach.h"
#include "src/autoconf/detach.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/ioctl/ioctl.h"
#include "src/core/log.h"
#include "src/core/registry.h"
#include "src/core/shared_int.h"

namespace {

// Slot fillers: refuse (the platform's nodev) or accept (nulldev), for any
// entry-point signature.
template <typename... Args>
int refuse_entry(Args...) {
  // Args is deduced from the function pointer type of the slot being filled, so one template
  // serves slots with different parameters; the arguments are ignored.
  return nodev();
}
template <typename... Args>
int accept_entry(Args...) {
  return nulldev();
}

constexpr int KOV_CB_FLAGS = D_TAPE | D_MP | D_64BIT;
// Stops the build if the platform's flag values ever combine to something else.
static_assert(KOV_CB_FLAGS == 0x228);

// Rows of the ioctl command table, reported by a load-time test line.
constexpr int NUM_IOCTLS = static_cast<int>(std::size(KOV_ioc_list));

const char kBanner[] = "KOV Tape/Medium Changer DD, Version " KOV_VERSION "\n";

}  // namespace

// The initialisers are positional: each entry must stay at the place of its member in cb_ops, or
// the kernel would call the wrong routine.
cb_ops KOV_cb_ops = {
    KOV_open,
    KOV_close,
    io_strategy,
    refuse_entry,  // print
    refuse_entry,  // dump
    KOV_read,
    KOV_write,
    KOV_ioctl,
    nodev,         // devmap
    nodev,         // mmap
    nodev,         // segmap
    KOV_chpoll,
    ddi_prop_op,   // property operation
    nullptr,       // no STREAMS table
    KOV_CB_FLAGS,
    CB_REV,
    nodev,  // aread
    nodev,  // awrite
};

dev_ops KOV_ops = {
    DEVO_REV,
    0,             // reference count
    KOV_getinfo,   // getinfo
    accept_entry,  // identify
    KOV_probe,     // probe
    KOV_attach,    // attach
    KOV_detach,    // detach
    refuse_entry,  // reset
    &KOV_cb_ops,
    nullptr,       // no bus operations
    accept_entry,  // power
};

static struct modldrv modldrv = {&mod_driverops, "KOV Tape/Medium Changer DD", &KOV_ops};
// The null pointers end the list of linkage structures. _init, _fini and _info all pass this same
// object to the kernel.
static struct modlinkage modlinkage = {MODREV_1, {&modldrv, nullptr, nullptr, nullptr}};

// Everything the entry points rely on is built before mod_install, because the kernel may call
// them as soon as that succeeds. Each failure path undoes just what has been set up so far and
// returns a non-zero code, which leaves the module unloaded.
int _init() {
  static const char* const tag = "_init";
  kov_globals_reset();
  kov_tunables_reset();
  kov_tunables_register();  // applies the host's lines over the defaults
  kov_ticks_init();

  kov_set_base_level(tag);
  if (KOV_trc[CL_BASE] >= 0) log_msg(nullptr, LOG_CONT, "%s: enter\n", tag);

  log_text(kBanner);

  KOV_LOG(nullptr, CL_TEST, 9, LOG_CONT, "%s: %s  %s  %s  0x%llx \n", tag, KOVver, KOVverlnk,
          KOVlverlnk, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(KOVlver)));
  if (kov_on(nullptr, CL_TEST, 1)) {
    log_msg(nullptr, LOG_CONT, "%s: %10s 0x%llX \n", tag, "&KOV_trace ",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&KOV_trc[CL_BASE])));
    log_msg(nullptr, LOG_CONT, "%s: %10s 0x%X \n", tag, "NUM_IOCTLS", NUM_IOCTLS);
  }
  KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: Depends on %s\n", tag, "misc/scsi");

  // The measurement is gated because it holds up the load for about 2,551,000 empty iterations.
  // TIME counts whole seconds, so a short wait can show a delta of 0.
  if (kov_on(nullptr, CL_2ND, 1)) {
    const unsigned long hz = static_cast<unsigned long>(qticks());
    time_t t1 = 0;
    time_t t2 = 0;
    drv_getparm(TIME, &t1);
    wait_loop(2551);
    const int rc = drv_getparm(TIME, &t2);
    log_msg(nullptr, LOG_CONT, "%s: rc %d, ticks2 %lu,  ticks1 %lu,  delta %lu, sec %lu \n", tag, rc,
            static_cast<unsigned long>(t2), static_cast<unsigned long>(t1),
            static_cast<unsigned long>(t2 - t1), hz);
  }

  int rc = ddi_soft_state_init(&KOV_state, sizeof(unit), 0);
  if (rc != 0) {
    KOV_LOG(nullptr, CL_BASE, 0, LOG_WARN, "%s: ddi_soft_state_init failure, rc=%d\n", tag, rc);
    return rc;
  }

  kov_registry_clear();

  // KM_NOSLEEP may return null instead of waiting for memory, hence the check below. The zeroed
  // record also gives dump_ptr the null that _fini tests before freeing. On failure only the soft
  // state needs undoing, as no lock exists yet.
  KOV_control = static_cast<kov_control_rec*>(kmem_zalloc(sizeof(kov_control_rec), KM_NOSLEEP));
  if (KOV_control == nullptr) {
    rc = ENOMEM;
    ddi_soft_state_fini(&KOV_state);
    KOV_LOG(nullptr, CL_BASE, 0, LOG_WARN, "%s: mod_install failure, rc=%d\n", tag, rc);
    return rc;
  }

  mutex_init(&KOV_gmutex, nullptr, MUTEX_DRIVER, nullptr);
  mutex_init(&KOV_control->dump_mutex, nullptr, MUTEX_DRIVER, nullptr);
  mutex_init(&KOV_control->key_mutex, nullptr, MUTEX_DRIVER, nullptr);
  cv_init(&KOV_control->key_cv, nullptr, CV_DRIVER, nullptr);
  cv_init(&KOV_gcv, nullptr, CV_DRIVER, nullptr);
  KOV_control->key_enabled = 1;

  rc = mod_install(&modlinkage);
  // Undoes the set-up in exact reverse order. The locks and key_cv that live inside KOV_control
  // must be destroyed before its memory is freed.
  if (rc != 0) {
    cv_destroy(&KOV_gcv);
    cv_destroy(&KOV_control->key_cv);
    mutex_destroy(&KOV_control->key_mutex);
    mutex_destroy(&KOV_control->dump_mutex);
    mutex_destroy(&KOV_gmutex);
    kmem_free(KOV_control, sizeof(kov_control_rec));
    KOV_control = nullptr;
    ddi_soft_state_fini(&KOV_state);
    KOV_LOG(nullptr, CL_BASE, 0, LOG_WARN, "%s: mod_install failure, rc=%d\n", tag, rc);
    return rc;
  }

  kov_make_short_versions();

  if (kov_on(nullptr, CL_BASE, 12)) {
    log_msg(nullptr, LOG_CONT, "%s: KOV_daemon_state %d\n", tag, kov_load(KOV_daemon_state));
    const ddi_utsname_t* uts = ddi_get_utsname();
    log_msg(nullptr, LOG_CONT, "%s: sysname %s hostname %s release %s version %s machine %s\n", tag,
            uts->sysname, uts->nodename, uts->release, uts->version, uts->machine);
  }
  KOV_EXIT(nullptr, tag, 0);
  return 0;
}

int _fini() {
  static const char* const tag = "_fini";
  KOV_ENTER(nullptr, tag);

  // Only a daemon still polling is asked (one that closes its node
  // meanwhile is not).
  int polling = DAEMON_POLLING;
  // The state changes only if it is still DAEMON_POLLING; otherwise both the wakeup and the delay
  // are skipped.
  if (kov_swap_if(KOV_daemon_state, polling, DAEMON_UNLOADING)) {
    KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: Asking WEX to close control node.\n", tag);
    KOV_LOG(nullptr, CL_BASE, 12, LOG_CONT, "%s: KOV_daemon_state %d\n", tag,
            kov_load(KOV_daemon_state));
    // The hang-up event wakes the poller, and the delay gives it time to close the node, since a
    // module in use is not removed. The wait runs its full length even if the close comes sooner.
    pollwakeup(&KOV_pollhead, POLLHUP_K);
    delay(static_cast<clock_t_k>(TWO_SEC));
  }

  // Must come before any teardown: on failure the driver stays loaded and goes on using its locks,
  // soft state and control record.
  const int rc = mod_remove(&modlinkage);
  if (rc != 0) {
    // Limits the log when unloading is tried again and again. With the count at 0 the first
    // failure is reported, the next 999 are silent, and the one that finds 1000 is reported again.
    if (KOV_modrm_count % 1000 == 0)
      KOV_LOG(nullptr, CL_BASE, 3, LOG_CONT, "%s: mod_remove failure, rc=%d\n", tag, rc);
    KOV_modrm_count++;
    return rc;
  }

  ddi_soft_state_fini(&KOV_state);
  kov_registry_clear();
  kov_trace = {};
  // kmem_free needs the size of the allocation, so dump_alloc has to match the buffer in dump_ptr.
  // The buffer goes before KOV_control, which holds the only pointer used here to reach it.
  if (KOV_control->dump_ptr != nullptr) {
    kmem_free(KOV_control->dump_ptr, KOV_control->dump_alloc);
    KOV_control->dump_ptr = nullptr;
    KOV_LOG(nullptr, CL_BASE, 1, LOG_CONT, "%s: dump_ptr memory deallocated.\n", tag);
  }
  mutex_destroy(&KOV_control->dump_mutex);
  cv_destroy(&KOV_control->key_cv);
  mutex_destroy(&KOV_control->key_mutex);
  kmem_free(KOV_control, sizeof(kov_control_rec));
  KOV_control = nullptr;
  cv_destroy(&KOV_gcv);
  mutex_destroy(&KOV_gmutex);
  KOV_EXIT(nullptr, tag, 0);
  return 0;
}

int _info(modinfo* modinfop) {
  static const char* const tag = "_info";
  KOV_ENTER(nullptr, tag);
  KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: Version %s \n", tag, KOVverlnk);
  // Unlike mod_install and mod_remove, mod_info returns non-zero for success and 0 for failure, so
  // rc is passed on without an error test.
  const int rc = mod_info(&modlinkage, modinfop);
  KOV_LOG(nullptr, CL_BASE, 7, LOG_CONT, "%s: loadpoint=0x%x\n", tag, rc);
  KOV_EXIT(nullptr, tag, rc);
  return rc;
}
