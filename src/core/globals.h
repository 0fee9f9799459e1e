// Driver-wide state: tick constants, the configuration busy flag, the
// control block shared with the monitor daemon, the daemon state, the
// version strings and the patchable tunables.
#pragma once

#include <cstdint>

#include "platform/ddi/ddi.h"
#include "src/core/unit.h"

// --- module and soft state ---
extern const char KOV_MODULE_NAME[];  // "Mirvane"
extern void* KOV_state;                // soft-state anchor of the units
extern uint32_t MAX_CDB_SIZE;          // driver-wide CDB length, set by every attach
extern cb_ops KOV_cb_ops;
extern dev_ops KOV_ops;

// Module load, unload and information (0 or an errno; _info: mod_info's result).
// C++ linkage: the C names are the process's own start-up and exit sections.
int _init();
int _fini();
int _info(modinfo* modinfop);

// --- ticks: 100 each before load, computed by _init ---
extern uint64_t ONE_HUNDRETH_SEC;
extern uint64_t ONE_FIFTIETH_SEC;
extern uint64_t ONE_TWENTIETH_SEC;
extern uint64_t ONE_TENTH_SEC;
extern uint64_t ONE_QUARTER_SEC;
extern uint64_t ONE_HALF_SEC;
extern uint64_t ONE_SEC;
extern uint64_t TWO_SEC;
extern uint64_t FIVE_SEC;
void kov_ticks_init();
// Ticks of one second.
clock_t_k qticks();

// --- configuration busy flag of attach and detach ---
extern int KOV_gbusy;
extern kmutex_t KOV_gmutex;
extern kcondvar_t KOV_gcv;

// --- control block of the control and daemon nodes ---
struct kov_control_rec {
  kmutex_t dump_mutex;   // guards the dump fields
  unit* dump_unit;       // unit whose drive dump is pending
  uint8_t* dump_ptr;     // kernel buffer holding the dump (dump_size bytes)
  uint32_t dump_alloc;   // bytes dump_ptr was allocated with
  uint32_t dump_fetching;  // a fetch works on dump_unit (it may not go away)
  uint32_t dump_ready;   // a dump is ready for the daemon
  uint32_t dump_enabled; // dump retrieval enabled
  uint32_t dump_inst;    // instance of the dumping drive
  uint32_t dump_size;    // dump size in bytes
  char dump_serial[33];  // serial number of the dumping drive
  uint32_t dump_active;  // a retrieval is in progress
  kmutex_t key_mutex;    // guards the key fields
  unit* key_unit;        // unit waiting for a key
  uint8_t key_sense[128];
  uint32_t key_pending;  // a key-manager request is pending
  uint32_t key_test;     // 0 key request, 1 server test, 2 basic, 3 full encryption test
  uint32_t key_enabled;  // key-manager requests enabled (1 at load)
  int32_t key_inst;      // instance waiting for a key; -1 after a request ends
  char key_serial[33];
  uint32_t key_busy;     // the request slot is taken
  uint32_t key_action;   // 1 done, 2 FAIL_COMMAND, 3 RETRY_COMMAND
  uint32_t key_result;
  uint32_t key_holds;    // daemon-node pass-throughs running on key_unit
  kcondvar_t key_cv;     // signalled when key_holds drops to 0
};
extern kov_control_rec* KOV_control;  // allocated at load

// --- daemon hand-off and driver-wide flags ---
constexpr int DAEMON_NONE = 0;       // no daemon polls the daemon node
constexpr int DAEMON_POLLING = 1;    // the monitor daemon polls it
constexpr int DAEMON_UNLOADING = 2;  // unload asks the daemon to close the node
extern int KOV_daemon_state;
extern int KOV_zul_wait;
extern pollhead KOV_pollhead;
extern int KOV_detach_trigger;
extern int conf_flag;
extern uint64_t KOV_modrm_count;

// --- version strings ---
extern const char KOVver[];
extern const char KOVverlnk[];
extern const char KOVlver[];
extern const char KOVlverlnk[];
extern const char KOVsccs_ver[];  // the source revision text
// Short forms, 8 bytes, not terminated when all 8 are used: read them bounded.
extern char KOVsver[8];
extern char KOVsverlnk[8];
void kov_make_short_versions();

// --- tunables ---
extern int16_t KOV_trace;
extern int16_t KOV_attrace;
extern int16_t KOV_output;
extern int16_t KOV_wait;
extern int16_t KOV_wval;
extern int16_t KOV_bpr;
extern uint32_t KOV_dmask;
extern int16_t KOV_use_md_sns_10;
extern int16_t KOV_post_sim;
extern int32_t KOV_timeout_read;
extern int32_t KOV_timeout_write;
extern int32_t KOV_timeout_wrbuf;
extern int32_t KOV_timeout_erase;
extern int32_t KOV_timeout_format;
extern int32_t KOV_timeout_mspg23;
extern int32_t KOV_timeout_info;
extern int32_t KOV_timeout_iestat;
extern int32_t KOV_timeout_restat;
extern int32_t KOV_timeout_rewind;
extern int32_t KOV_timeout_load;
extern int32_t KOV_timeout_long;
extern int32_t KOV_timeout_snddiag;
extern int32_t KOV_timeout_setcap;
extern int32_t KOV_timeout_misc;
// The fifteen timeout tunables by timeout class.
extern int32_t* const KOV_timeout_tunable[NUM_TIMEOUT_CLASSES];
extern int16_t KOV_set_recov_opts;
extern int16_t KOV_limit_recov;
extern int32_t KOV_rdtrc_trigger;
extern int32_t KOV_wrttrc_trigger;
extern int16_t KOV_rucl1;
extern int16_t KOV_rurst;
extern int16_t KOV_rucl2;
extern int16_t KOV_wucl1;
extern int16_t KOV_wurst;
extern int16_t KOV_wucl2;
extern int16_t KOV_alt_motion;
extern int16_t KOV_alt_resid;
extern int16_t KOV_bufp_resid;
extern int16_t KOV_no_reset_resid;
extern int16_t KOV_no_retry_on_resid;
extern int16_t KOV_rq_sense;

// Makes the tunables reachable by the host's "set Mirvane:NAME=VALUE" lines;
// registering applies the lines the host has set.
void kov_tunables_register();
// Puts every tunable back to its default.  Each load calls it before
// registering, so a load starts from the defaults plus the host's lines,
// whatever was patched while the module was loaded before.
void kov_tunables_reset();
// The non-tunable globals at their load values (tables, flags, counters).
void kov_globals_reset();
