// Kernel services for the driver: the subset of a Unix kernel's device
// driver interface that Mirvane relies on, implemented in user space.  This
// is all the driver (src/) sees of the platform; the host, the emulated
// library and the tests build the device tree, own the clock, capture
// messages and inspect allocations through platform/ddi/ddi_host.h.
//
// Everything here is thread-safe unless a comment says otherwise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <pthread.h>
#include <sys/param.h>
#include <sys/types.h>
#include <sys/utsname.h>

// Those system headers define some names of this header as macros.  They
// are included first and the macros dropped, so this header may come before
// or after them.
#undef MAXPATHLEN
#undef SYS_NMLN
#undef FNDELAY
#undef FNONBLOCK

// ---------------------------------------------------------------------------
// Basic types and return codes
// ---------------------------------------------------------------------------

typedef unsigned char uchar_t;
typedef unsigned short ushort_t;
typedef unsigned int uint_t;
typedef unsigned long ulong_t;
typedef char* caddr_t;
typedef uint32_t minor_t;
typedef uint32_t major_t;
typedef long clock_t_k;  // ticks (the kernel's clock_t)

// Device numbers: major in the upper 32 bits, minor in the lower 32 bits.
constexpr dev_t makedevice(major_t maj, minor_t min) {
  return (static_cast<dev_t>(maj) << 32) | min;
}
constexpr minor_t getminor(dev_t d) { return static_cast<minor_t>(d & 0xFFFFFFFFu); }
constexpr major_t getmajor(dev_t d) { return static_cast<major_t>(d >> 32); }

constexpr int DDI_SUCCESS = 0;
constexpr int DDI_FAILURE = -1;
constexpr dev_t DDI_DEV_T_NONE = static_cast<dev_t>(-1);
constexpr dev_t DDI_DEV_T_ANY = static_cast<dev_t>(-2);

// probe(9E) results
constexpr int DDI_PROBE_DONTCARE = 0;
constexpr int DDI_PROBE_FAILURE = 2;  // ENXIO-like refusal
constexpr int DDI_PROBE_SUCCESS = 6;

// ---------------------------------------------------------------------------
// Device tree
// ---------------------------------------------------------------------------

struct dev_info;  // opaque; created by the host (plat::node_create)
typedef struct dev_info dev_info_t;

enum ddi_info_cmd_t { DDI_INFO_DEVT2DEVINFO = 0, DDI_INFO_DEVT2INSTANCE = 1 };
enum ddi_attach_cmd_t { DDI_ATTACH = 0, DDI_RESUME = 1 };
enum ddi_detach_cmd_t { DDI_DETACH = 0, DDI_SUSPEND = 1 };

int ddi_get_instance(dev_info_t* dip);
dev_info_t* ddi_get_parent(dev_info_t* dip);
const char* ddi_get_name(dev_info_t* dip);      // node name
const char* ddi_driver_name(dev_info_t* dip);   // name of the driver bound to the node
major_t ddi_name_to_major(const char* driver);  // (major_t)-1 when unknown
// Writes the node's path without the "/devices" prefix (at most MAXPATHLEN
// bytes with the terminator) and returns `path`.  The path is "/" followed by
// one "name@instance" component per node below the root, e.g.
// "/pci@0/isp@0/Mirvane@3"; the root itself is "/".
constexpr int MAXPATHLEN = 1024;
char* ddi_pathname(dev_info_t* dip, char* path);
void* ddi_get_driver_private(dev_info_t* dip);
void ddi_set_driver_private(dev_info_t* dip, void* data);

constexpr int S_IFCHR_K = 0x2000;  // spec_type of a character node
constexpr const char* DDI_NT_TAPE = "ddi_byte:tape";
constexpr const char* DDI_PSEUDO = "ddi_pseudo";
int ddi_create_minor_node(dev_info_t* dip, const char* name, int spec_type, minor_t minor,
                          const char* node_type, int flag);
void ddi_remove_minor_node(dev_info_t* dip, const char* name);  // NULL: all nodes
void ddi_report_dev(dev_info_t* dip);  // the host boots quietly: prints nothing

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

constexpr uint_t DDI_PROP_DONTPASS = 0x0001;  // do not search the parents
constexpr int DDI_PROP_SUCCESS = 0;
constexpr int DDI_PROP_NOT_FOUND = 1;
constexpr int DDI_PROP_NO_MEMORY = 2;
constexpr int DDI_PROP_INVAL_ARG = 3;
constexpr int DDI_PROP_BUF_TOO_SMALL = 4;

// Lookups: `match_dev` is not used (properties belong to nodes, not to
// device numbers).  With DDI_PROP_DONTPASS only the node is searched, else
// the node and then its parents up to the root.  ddi_prop_get_int answers
// from a property that holds exactly one integer; anything else gives the
// default.  The lookups return DDI_PROP_SUCCESS, DDI_PROP_NOT_FOUND (also for
// a property of the other kind) or DDI_PROP_NO_MEMORY.

int ddi_prop_get_int(dev_t match_dev, dev_info_t* dip, uint_t flags, const char* name,
                     int defvalue);
// On success *data is a NUL-terminated copy, freed with ddi_prop_free.
int ddi_prop_lookup_string(dev_t match_dev, dev_info_t* dip, uint_t flags, const char* name,
                           char** data);
int ddi_prop_lookup_int_array(dev_t match_dev, dev_info_t* dip, uint_t flags, const char* name,
                              int** data, uint_t* nelements);
void ddi_prop_free(void* data);
int ddi_prop_remove(dev_t dev, dev_info_t* dip, const char* name);  // DDI_PROP_SUCCESS or NOT_FOUND

// The generic property operation of character drivers' cb_ops.
enum ddi_prop_op_t { PROP_LEN = 0, PROP_LEN_AND_VAL_BUF = 1, PROP_LEN_AND_VAL_ALLOC = 2, PROP_EXISTS = 3 };
// Integers are given as native 32-bit values, strings with their terminator.
// PROP_LEN_AND_VAL_ALLOC stores a kmem_alloc'ed buffer in *(caddr_t*)valuep,
// freed by the caller with kmem_free(buffer, *lengthp).
int ddi_prop_op(dev_t dev, dev_info_t* dip, ddi_prop_op_t prop_op, int mod_flags, char* name,
                caddr_t valuep, int* lengthp);

// ---------------------------------------------------------------------------
// Soft state
//
// One table per state, indexed by item (0 up to 2^20 - 1; it grows as
// needed, n_items is only a hint).  Records come zero-filled from kmem, so
// a leaked record shows in plat::kmem_stats.  init returns 0, EINVAL (no
// anchor or size 0) or ENOMEM.
// ---------------------------------------------------------------------------

int ddi_soft_state_init(void** state_p, size_t size, size_t n_items);
int ddi_soft_state_zalloc(void* state, int item);  // DDI_SUCCESS, DDI_FAILURE if present
void* ddi_get_soft_state(void* state, int item);   // NULL when absent
void ddi_soft_state_free(void* state, int item);
void ddi_soft_state_fini(void** state_p);

// ---------------------------------------------------------------------------
// Locks and condition variables
//
// Both are plain records that are valid when zero-filled and after *_init
// (and again after *_destroy, which zero-fills them); they may live inside
// soft-state records.
// ---------------------------------------------------------------------------

enum kmutex_type_t { MUTEX_DRIVER = 4, MUTEX_DEFAULT = 0 };
enum kcv_type_t { CV_DRIVER = 1, CV_DEFAULT = 0 };

struct kmutex_t {
  pthread_mutex_t m;
  pthread_t owner;
  int held;
};
struct kcondvar_t {
  pthread_cond_t c;
};

void mutex_init(kmutex_t* mp, const char* name, kmutex_type_t type, void* arg);
void mutex_destroy(kmutex_t* mp);
void mutex_enter(kmutex_t* mp);
void mutex_exit(kmutex_t* mp);
int mutex_tryenter(kmutex_t* mp);  // non-zero when taken
int mutex_owned(kmutex_t* mp);     // non-zero when held by the calling thread

void cv_init(kcondvar_t* cvp, const char* name, kcv_type_t type, void* arg);
void cv_destroy(kcondvar_t* cvp);
void cv_wait(kcondvar_t* cvp, kmutex_t* mp);
// Interruptible wait: returns 0 when the calling thread's caller was
// signalled or went away (see plat::CallerContext), else a positive value.
// A caller already signalled returns 0 at once.  A thread without a caller
// context waits like cv_wait and returns 1.
int cv_wait_sig(kcondvar_t* cvp, kmutex_t* mp);
// Timed wait until an absolute tick value; -1 when the time passed, else the
// ticks left (at least 1).
clock_t_k cv_timedwait(kcondvar_t* cvp, kmutex_t* mp, clock_t_k abstime);
void cv_signal(kcondvar_t* cvp);
void cv_broadcast(kcondvar_t* cvp);

// ---------------------------------------------------------------------------
// Time: all of it runs on the one injectable clock (plat::Clock).
// ---------------------------------------------------------------------------

constexpr long HZ_K = 100;  // ticks per second
// drv_usectohz rounds up (1 us is one tick, 0 is none); ticks count from
// the clock's monotonic time.
clock_t_k drv_usectohz(clock_t_k microsecs);
clock_t_k drv_hztousec(clock_t_k ticks);
clock_t_k ddi_get_lbolt();
void delay(clock_t_k ticks);
constexpr int TIME = 3;     // drv_getparm: seconds since the epoch
constexpr int LBOLT = 4;    // drv_getparm: ticks since boot
int drv_getparm(unsigned int parm, void* value_p);  // 0, or -1 for an unknown parm
time_t ddi_get_time();

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Every block is accounted (plat::kmem_stats).  A request of size 0 gives a
// unique non-NULL block, freed with size 0.  kmem_alloc does not clear the
// block (it is filled with a pattern).  An injected failure (plat::kmem_fail)
// returns NULL for KM_SLEEP and KM_NOSLEEP alike: callers treat NULL as
// ENOMEM everywhere.  kmem_free of NULL does nothing; a free with the wrong
// size, or of an address never allocated, is counted and reported on
// standard error, never a crash.
constexpr int KM_SLEEP = 0;
constexpr int KM_NOSLEEP = 1;
void* kmem_alloc(size_t size, int flag);
void* kmem_zalloc(size_t size, int flag);
void kmem_free(void* buf, size_t size);  // the size must be the allocated size

// ---------------------------------------------------------------------------
// Copies to and from the caller's memory
// ---------------------------------------------------------------------------

constexpr int FKIOCTL = 0x80000000;        // mode bit: the address is a kernel address
constexpr int DATAMODEL_MASK = 0x0FF00000;
constexpr int DATAMODEL_ILP32 = 0x00100000;
constexpr int DATAMODEL_LP64 = 0x00200000;
constexpr int DATAMODEL_NATIVE = DATAMODEL_LP64;
constexpr uint_t DDI_MODEL_ILP32 = DATAMODEL_ILP32;
constexpr uint_t DDI_MODEL_NONE = 0;  // the caller's model is the native one
uint_t ddi_model_convert_from(uint_t model);

// With FKIOCTL in `flags` both addresses are kernel addresses; otherwise the
// caller's address is copied through the current caller's UserMemory.  No
// caller, no memory or a bad address gives -1 (EFAULT for the caller).
int ddi_copyin(const void* buf, void* driverbuf, size_t cn, int flags);   // 0 or -1
int ddi_copyout(const void* driverbuf, void* buf, size_t cn, int flags);  // 0 or -1

// ---------------------------------------------------------------------------
// Credentials and privilege
// ---------------------------------------------------------------------------

struct cred_t {
  uid_t cr_uid;
  gid_t cr_gid;
  pid_t cr_pid;
};
int drv_priv(cred_t* cr);  // 0 for uid 0 or a NULL cred (the kernel), else EPERM

// ---------------------------------------------------------------------------
// Poll
// ---------------------------------------------------------------------------

constexpr short POLLIN_K = 0x0001;
constexpr short POLLOUT_K = 0x0004;
constexpr short POLLHUP_K = 0x0010;
struct pollhead {
  void* ph_impl;  // owned by the platform; zero-filled is an empty head
};
// Records `events` as pending on the head and wakes its waiters; pending
// events are kept until a waiter (plat::pollhead_wait) consumes them, so a
// wakeup before the wait is not lost.
void pollwakeup(pollhead* php, short events);

// ---------------------------------------------------------------------------
// Kernel statistics
// ---------------------------------------------------------------------------

constexpr uchar_t KSTAT_TYPE_RAW = 0;
constexpr uchar_t KSTAT_TYPE_NAMED = 1;
constexpr uchar_t KSTAT_TYPE_IO = 3;
constexpr uchar_t KSTAT_FLAG_PERSISTENT = 0x08;
constexpr int KSTAT_STRLEN = 31;

constexpr uchar_t KSTAT_DATA_CHAR = 0;
constexpr uchar_t KSTAT_DATA_INT32 = 1;
constexpr uchar_t KSTAT_DATA_UINT32 = 2;
constexpr uchar_t KSTAT_DATA_INT64 = 3;
constexpr uchar_t KSTAT_DATA_UINT64 = 4;

struct kstat_named_t {
  char name[KSTAT_STRLEN];
  uchar_t data_type;
  union {
    char c[16];
    int32_t i32;
    uint32_t ui32;
    int64_t i64;
    uint64_t ui64;
  } value;
};

struct kstat_io_t {
  uint64_t nread, nwritten;
  uint32_t reads, writes;
  int64_t wtime, wlentime, wlastupdate;
  int64_t rtime, rlentime, rlastupdate;
  uint32_t wcnt, rcnt;
};

struct kstat_t {
  char ks_module[KSTAT_STRLEN];
  int ks_instance;
  char ks_name[KSTAT_STRLEN];
  char ks_class[KSTAT_STRLEN];
  uchar_t ks_type;
  uchar_t ks_flags;
  void* ks_data;
  uint_t ks_ndata;
  size_t ks_data_size;
  void* ks_private;
  kmutex_t* ks_lock;  // optional lock the owner holds while updating
  int ks_installed;
};

// Data from kmem: ndata kstat_named_t (1 to 4096) for NAMED, one kstat_io_t
// for IO (ndata becomes 1), ndata bytes for RAW.  NULL for another type, a
// bad count or no memory.  Names are cut to KSTAT_STRLEN - 1 characters.
// Times of the I/O queue accounting are nanoseconds of the platform clock.
kstat_t* kstat_create(const char* module, int instance, const char* name, const char* ks_class,
                      uchar_t type, uint_t ndata, uchar_t flags);
void kstat_install(kstat_t* ksp);
void kstat_delete(kstat_t* ksp);
void kstat_named_init(kstat_named_t* knp, const char* name, uchar_t data_type);
inline kstat_io_t* KSTAT_IO_PTR(kstat_t* ksp) { return static_cast<kstat_io_t*>(ksp->ks_data); }
inline kstat_named_t* KSTAT_NAMED_PTR(kstat_t* ksp) {
  return static_cast<kstat_named_t*>(ksp->ks_data);
}
void kstat_waitq_enter(kstat_io_t* kiop);
void kstat_waitq_exit(kstat_io_t* kiop);
void kstat_waitq_to_runq(kstat_io_t* kiop);
void kstat_runq_enter(kstat_io_t* kiop);
void kstat_runq_exit(kstat_io_t* kiop);
void kstat_runq_back_to_waitq(kstat_io_t* kiop);

// ---------------------------------------------------------------------------
// Console and system-log messages
// ---------------------------------------------------------------------------

constexpr int CE_CONT = 0;
constexpr int CE_NOTE = 1;
constexpr int CE_WARN = 2;
constexpr int CE_PANIC = 3;  // never raised by the driver; treated as a warning
// A leading '!' in the format sends the line to the system log only, '^' to
// the console only; otherwise both.  The mark is not part of the text.  The
// text is cut at 1023 bytes.
void cmn_err(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vcmn_err(int level, const char* fmt, va_list ap);

// ---------------------------------------------------------------------------
// System names (five names of 257 bytes, 1285 bytes in all)
// ---------------------------------------------------------------------------

constexpr int SYS_NMLN = 257;
struct ddi_utsname_t {
  char sysname[SYS_NMLN];
  char nodename[SYS_NMLN];
  char release[SYS_NMLN];
  char version[SYS_NMLN];
  char machine[SYS_NMLN];
};
static_assert(sizeof(ddi_utsname_t) == 1285);
const ddi_utsname_t* ddi_get_utsname();

// ---------------------------------------------------------------------------
// I/O requests in the caller's address space (read/write entry points)
// ---------------------------------------------------------------------------

enum uio_seg_t { UIO_USERSPACE = 0, UIO_SYSSPACE = 1 };
enum uio_rw_t { UIO_READ = 0, UIO_WRITE = 1 };
struct iovec_k {
  caddr_t iov_base;  // caller address (user or kernel by uio_segflg)
  size_t iov_len;
};
struct uio {
  iovec_k* uio_iov;
  int uio_iovcnt;
  off_t uio_loffset;
  uio_seg_t uio_segflg;
  int uio_fmode;  // open flags; also carries the caller's data model bits
  ssize_t uio_resid;
};
// Moves up to n bytes between a kernel buffer and the uio; 0 or EFAULT.
int uiomove(void* kaddr, size_t n, uio_rw_t rw, uio* uiop);

// Open flags as the driver sees them.
constexpr int FREAD = 0x01;
constexpr int FWRITE = 0x02;
constexpr int FNDELAY = 0x04;
// The host C library's <fcntl.h> macros of these two names give way (the
// header is taken in first, so a later include cannot bring them back).
#include <fcntl.h>
#undef FAPPEND
#undef FSYNC
constexpr int FAPPEND = 0x08;
constexpr int FSYNC = 0x10;
constexpr int FNONBLOCK = 0x80;
constexpr int FEXCL = 0x400;
constexpr int OTYP_CHR = 2;

// ---------------------------------------------------------------------------
// Module linkage
// ---------------------------------------------------------------------------

struct buf;
struct cb_ops {
  int (*cb_open)(dev_t* devp, int flag, int otyp, cred_t* credp);
  int (*cb_close)(dev_t dev, int flag, int otyp, cred_t* credp);
  int (*cb_strategy)(struct buf* bp);
  int (*cb_print)(dev_t dev, char* str);
  int (*cb_dump)(dev_t dev, caddr_t addr, long blkno, int nblk);
  int (*cb_read)(dev_t dev, struct uio* uiop, cred_t* credp);
  int (*cb_write)(dev_t dev, struct uio* uiop, cred_t* credp);
  // The request code is the unsigned 32-bit value the caller passed.
  int (*cb_ioctl)(dev_t dev, uint32_t cmd, intptr_t arg, int mode, cred_t* credp, int* rvalp);
  int (*cb_devmap)(void);
  int (*cb_mmap)(void);
  int (*cb_segmap)(void);
  int (*cb_chpoll)(dev_t dev, short events, int anyyet, short* reventsp, pollhead** phpp);
  int (*cb_prop_op)(dev_t dev, dev_info_t* dip, ddi_prop_op_t prop_op, int mod_flags, char* name,
                    caddr_t valuep, int* lengthp);
  void* cb_str;
  int cb_flag;
  int cb_rev;
  int (*cb_aread)(void);
  int (*cb_awrite)(void);
};

constexpr int D_TAPE = 0x0008;
constexpr int D_MP = 0x0020;
constexpr int D_64BIT = 0x0200;
constexpr int CB_REV = 1;
constexpr int DEVO_REV = 4;
constexpr int MODREV_1 = 1;

struct dev_ops {
  int devo_rev;
  int devo_refcnt;
  int (*devo_getinfo)(dev_info_t* dip, ddi_info_cmd_t cmd, void* arg, void** result);
  int (*devo_identify)(dev_info_t* dip);
  int (*devo_probe)(dev_info_t* dip);
  int (*devo_attach)(dev_info_t* dip, ddi_attach_cmd_t cmd);
  int (*devo_detach)(dev_info_t* dip, ddi_detach_cmd_t cmd);
  int (*devo_reset)(dev_info_t* dip, int cmd);
  cb_ops* devo_cb_ops;
  void* devo_bus_ops;
  int (*devo_power)(dev_info_t* dip, int component, int level);
};

// Ready-made entry points for the slots a driver does not use.
int nulldev();  // always succeeds
int nodev();    // always refuses (ENXIO)

struct mod_ops {
  const char* name;
};
extern mod_ops mod_driverops;
struct modldrv {
  mod_ops* drv_modops;
  const char* drv_linkinfo;
  dev_ops* drv_dev_ops;
};
struct modlinkage {
  int ml_rev;
  void* ml_linkage[4];
};
struct modinfo {
  char mi_name[64];
  const char* mi_linkinfo;
  uintptr_t mi_loadpoint;
};
// The module registers under its driver name (plat::module_name, "Mirvane"
// unless the host says otherwise).  mod_remove refuses with EBUSY while any
// node bound to the driver is attached (plat::node_set_attached).
int mod_install(modlinkage* modlp);
int mod_remove(modlinkage* modlp);
int mod_info(modlinkage* modlp, modinfo* modinfop);  // non-zero on success

// ---------------------------------------------------------------------------
// Patchable globals
// ---------------------------------------------------------------------------
// A kernel finds a module's patchable globals by their symbols; here the
// module registers each one under its module name when it loads, and the
// host's tunables file reaches it by that name (platform/ddi/ddi_host.h).
namespace plat {
enum class TunableType { S16, U16, S32, U32, S64, U64 };
void tunable_register(const char* module, const char* name, void* addr, TunableType type);
}  // namespace plat
