// Driver-wide state and the patchable tunables.
#include "src/core/globals.h"
#include "src/core/shared_int.h"

#include <cstring>

#include "src/core/log.h"
#include "src/core/registry.h"

#ifndef KOV_VERSION
#error "KOV_VERSION is a build setting"
#endif

// Serves as the module part of each tunable's registration and as the name in the header of
// messages logged without a unit.
const char KOV_MODULE_NAME[] = "Mirvane";
void* KOV_state;
uint32_t MAX_CDB_SIZE;

// ---------------------------------------------------------------------------
// Ticks
// ---------------------------------------------------------------------------

uint64_t ONE_HUNDRETH_SEC = 100;
uint64_t ONE_FIFTIETH_SEC = 100;
uint64_t ONE_TWENTIETH_SEC = 100;
uint64_t ONE_TENTH_SEC = 100;
uint64_t ONE_QUARTER_SEC = 100;
uint64_t ONE_HALF_SEC = 100;
uint64_t ONE_SEC = 100;
uint64_t TWO_SEC = 100;
uint64_t FIVE_SEC = 100;

namespace {
struct tick_row {
  uint64_t* ticks;
  clock_t_k usec;
};
// Each tick variable is paired with its length in microseconds; a new tick constant needs a row
// here, or it keeps its static value of 100.
const tick_row kTicks[] = {
    {&ONE_HUNDRETH_SEC, 10000},   {&ONE_FIFTIETH_SEC, 20000}, {&ONE_TWENTIETH_SEC, 50000},
    {&ONE_TENTH_SEC, 100000},     {&ONE_QUARTER_SEC, 250000}, {&ONE_HALF_SEC, 500000},
    {&ONE_SEC, 1000000},          {&TWO_SEC, 2000000},        {&FIVE_SEC, 5000000},
};
}  // namespace

void kov_ticks_init() {
  // The tick count depends on the host's clock rate: at 100 ticks a second, 10000 microseconds
  // become 1 tick and 5000000 become 500.
  for (const tick_row& t : kTicks) *t.ticks = static_cast<uint64_t>(drv_usectohz(t.usec));
}

// Asks the kernel on every call instead of reading ONE_SEC, so the result is right even before
// kov_ticks_init has run.
clock_t_k qticks() { return drv_usectohz(1000000); }

// ---------------------------------------------------------------------------
// Configuration busy flag, control block, daemon hand-off
// ---------------------------------------------------------------------------

int KOV_gbusy;
// Guards KOV_gbusy; KOV_gcv is waited on and broadcast with this mutex held.
kmutex_t KOV_gmutex;
kcondvar_t KOV_gcv;

kov_control_rec* KOV_control;

int KOV_daemon_state;
int KOV_zul_wait;
pollhead KOV_pollhead;
int KOV_detach_trigger;
int conf_flag = 1;
uint64_t KOV_modrm_count;

// ---------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------

const char KOVver[] = KOV_VERSION;
const char KOVverlnk[] = KOV_VERSION;
const char KOVlver[] = "Version " KOV_VERSION;
const char KOVlverlnk[] = "Version " KOV_VERSION;
const char KOVsccs_ver[] = "rev " KOV_VERSION;
char KOVsver[8];
char KOVsverlnk[8];

namespace {
// Copies `from` without the characters in `drop`, at most 8 characters,
// unterminated when all 8 are used.
void short_version(char (&to)[8], const char* from, const char* drop) {
  // Zeroing first means that a result shorter than 8 characters ends in zero bytes.
  std::memset(to, 0, sizeof to);
  size_t n = 0;
  // Only kept characters count towards the 8, so dropped ones do not shorten the result: "1.2.3"
  // without "." becomes "123" followed by five zero bytes.
  for (const char* p = from; *p != '\0' && n < sizeof to; p++)
    if (std::strchr(drop, *p) == nullptr) to[n++] = *p;
}
}  // namespace

// The two forms differ only when the version holds an underscore: "4_1.2" gives "4_12" in KOVsver
// and "412" in KOVsverlnk.
void kov_make_short_versions() {
  short_version(KOVsver, KOVver, ".");
  short_version(KOVsverlnk, KOVverlnk, "._");
}

// ---------------------------------------------------------------------------
// Tunables
// ---------------------------------------------------------------------------

// Defaults live in the table below; kov_tunables_reset() sets them before
// anything runs.
int16_t KOV_trace;
// When not zero, this takes the place of KOV_trace in kov_set_base_level.
int16_t KOV_attrace;
// Destination of ordinary messages: 0 sends them to the system log only, 1 to the console only,
// and other values to both.
int16_t KOV_output;
// Any value but 0 makes the logging routines busy-wait after a message, for the length in
// KOV_wval.
int16_t KOV_wait;
// Length of that wait in thousands of loop iterations: the default 2551 gives 2551000.
int16_t KOV_wval;
// Bytes per line of a hex dump; dump_bytes_masked brings it into the range 1 to 170 before use.
int16_t KOV_bpr;
uint32_t KOV_dmask;
int16_t KOV_use_md_sns_10;
int16_t KOV_post_sim;
int32_t KOV_timeout_read;
int32_t KOV_timeout_write;
int32_t KOV_timeout_wrbuf;
int32_t KOV_timeout_erase;
int32_t KOV_timeout_format;
int32_t KOV_timeout_mspg23;
int32_t KOV_timeout_info;
int32_t KOV_timeout_iestat;
int32_t KOV_timeout_restat;
int32_t KOV_timeout_rewind;
int32_t KOV_timeout_load;
int32_t KOV_timeout_long;
int32_t KOV_timeout_snddiag;
int32_t KOV_timeout_setcap;
int32_t KOV_timeout_misc;
int16_t KOV_set_recov_opts;
int16_t KOV_limit_recov;
int32_t KOV_rdtrc_trigger;
int32_t KOV_wrttrc_trigger;
int16_t KOV_rucl1;
int16_t KOV_rurst;
int16_t KOV_rucl2;
int16_t KOV_wucl1;
int16_t KOV_wurst;
int16_t KOV_wucl2;
int16_t KOV_alt_motion;
int16_t KOV_alt_resid;
int16_t KOV_bufp_resid;
int16_t KOV_no_reset_resid;
int16_t KOV_no_retry_on_resid;
int16_t KOV_rq_sense;

// The position is the timeout class, so the order here must follow the numbering of the classes.
// The pointers are fixed, while the values behind them stay patchable.
int32_t* const KOV_timeout_tunable[NUM_TIMEOUT_CLASSES] = {
    &KOV_timeout_read,   &KOV_timeout_write,  &KOV_timeout_wrbuf,   &KOV_timeout_erase,
    &KOV_timeout_format, &KOV_timeout_mspg23, &KOV_timeout_info,    &KOV_timeout_iestat,
    &KOV_timeout_restat, &KOV_timeout_rewind, &KOV_timeout_load,    &KOV_timeout_long,
    &KOV_timeout_snddiag, &KOV_timeout_setcap, &KOV_timeout_misc,
};

namespace {

using plat::TunableType;

// The address has no type of its own, so the type field decides how many bytes kov_tunables_reset
// writes; it must match the variable's declared width.
struct tunable_row {
  const char* name;
  void* addr;
  TunableType type;
  int64_t dflt;
};

// The macros make the name and the address from the same token, so the name the host uses cannot
// drift away from the variable it sets.
#define S16(var, dflt) {#var, &var, TunableType::S16, dflt}
#define S32(var, dflt) {#var, &var, TunableType::S32, dflt}
#define U32(var, dflt) {#var, &var, TunableType::U32, dflt}
// A tunable without a row here is neither registered nor reset; it would keep its static zero, and
// a patched value would survive a reload.
const tunable_row kTunables[] = {
    S16(KOV_trace, 0),
    S16(KOV_attrace, 0),
    S16(KOV_output, 0),
    S16(KOV_wait, 0),
    S16(KOV_wval, 2551),
    S16(KOV_bpr, 16),
    U32(KOV_dmask, 0),
    S16(KOV_use_md_sns_10, 1),
    S16(KOV_post_sim, 2),
    S32(KOV_timeout_read, 0),
    S32(KOV_timeout_write, 0),
    S32(KOV_timeout_wrbuf, 0),
    S32(KOV_timeout_erase, 0),
    S32(KOV_timeout_format, 0),
    S32(KOV_timeout_mspg23, 0),
    S32(KOV_timeout_info, 0),
    S32(KOV_timeout_iestat, 0),
    S32(KOV_timeout_restat, 0),
    S32(KOV_timeout_rewind, 0),
    S32(KOV_timeout_load, 0),
    S32(KOV_timeout_long, 0),
    S32(KOV_timeout_snddiag, 0),
    S32(KOV_timeout_setcap, 0),
    S32(KOV_timeout_misc, 0),
    S16(KOV_set_recov_opts, 1),
    S16(KOV_limit_recov, 0),
    S32(KOV_rdtrc_trigger, 0),
    S32(KOV_wrttrc_trigger, 0),
    S16(KOV_rucl1, 0),
    S16(KOV_rurst, 1),
    S16(KOV_rucl2, 0),
    S16(KOV_wucl1, 0),
    S16(KOV_wurst, 1),
    S16(KOV_wucl2, 0),
    S16(KOV_alt_motion, 0),
    S16(KOV_alt_resid, 0),
    S16(KOV_bufp_resid, 1),
    S16(KOV_no_reset_resid, 1),
    S16(KOV_no_retry_on_resid, 0),
    S16(KOV_rq_sense, 0),
};
#undef S16
#undef S32
#undef U32

}  // namespace

// Has to follow kov_tunables_reset: registering applies the host's lines at once, and a reset
// afterwards would overwrite them.
void kov_tunables_register() {
  for (const tunable_row& t : kTunables) plat::tunable_register(KOV_MODULE_NAME, t.name, t.addr, t.type);
}

void kov_tunables_reset() {
  for (const tunable_row& t : kTunables) {
    switch (t.type) {
      case TunableType::S16:
        *static_cast<int16_t*>(t.addr) = static_cast<int16_t>(t.dflt);
        break;
      case TunableType::S32:
        *static_cast<int32_t*>(t.addr) = static_cast<int32_t>(t.dflt);
        break;
      case TunableType::U32:
        *static_cast<uint32_t*>(t.addr) = static_cast<uint32_t>(t.dflt);
        break;
      // A row of any other type is left unwritten, so a new type needs its own case above.
      default:
        break;
    }
  }
}

namespace {
// The defaults before the first load.
[[maybe_unused]] const bool kTunablesAtDefaults = (kov_tunables_reset(), true);
}  // namespace

// The tick variables and KOV_control are left as they are; the ticks are recomputed by
// kov_ticks_init.
void kov_globals_reset() {
  kov_trace_reset();
  kov_registry_clear();
  MAX_CDB_SIZE = 0;
  KOV_gbusy = 0;
  kov_store(KOV_daemon_state, DAEMON_NONE);
  kov_store(KOV_zul_wait, 0);
  KOV_detach_trigger = 0;
  // Unlike the flags around it, conf_flag has a load value of 1.
  conf_flag = 1;
  KOV_modrm_count = 0;
  // Both short versions stay empty until kov_make_short_versions fills them again.
  std::memset(KOVsver, 0, sizeof KOVsver);
  std::memset(KOVsverlnk, 0, sizeof KOVsverlnk);
}
