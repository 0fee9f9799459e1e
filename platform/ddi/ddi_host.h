// The host and test side of the kernel services: the device tree the host
// builds, the clock it owns, the callers it serves, message capture,
// memory accounting, kstat listings, system names, module and tunables
// control, and file reading.  Never for the driver, which sees only
// platform/ddi/ddi.h.
#pragma once

#ifdef MIRVANE_DRIVER
#error "the driver sees platform/ddi/ddi.h only"
#endif

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ddi/ddi.h"

namespace plat {

// ----- clock -----
// One clock for every delay, timed wait and timeout.  The real clock sleeps;
// the virtual clock jumps: a sleep advances virtual time at once by its
// length (and wakes timed waiters whose deadline passed), so a ten-minute
// wait takes microseconds and no test sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ns() = 0;          // monotonic
  virtual int64_t wall_ns() = 0;         // since the epoch
  virtual void sleep_ns(int64_t ns) = 0;
  // Timed wait support: block on `c` (holding `m`) until signalled or the
  // clock reaches `deadline_ns`; returns false when the deadline passed.
  virtual bool timed_wait(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline_ns) = 0;
};
Clock& clock();
void set_clock(Clock* c);  // nullptr restores the real clock
Clock& real_clock();

class VirtualClock : public Clock {
 public:
  explicit VirtualClock(int64_t start_wall_ns = 1'700'000'000'000'000'000LL);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  int64_t now_ns() override;
  int64_t wall_ns() override;
  void sleep_ns(int64_t ns) override;
  // Returns true when signalled, false when virtual time reached the
  // deadline (moved by another thread's sleep or advance).  A wait that
  // nobody wakes within a short real grace period (idle_grace_ns, 2 ms by
  // default) moves virtual time itself to the earliest deadline of all
  // timed waiters, so a lone timed wait cannot hang a test.
  bool timed_wait(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline_ns) override;
  void advance_ns(int64_t ns);
  void set_idle_grace_ns(int64_t ns);
  // Called after every sleep with the new virtual time; tests use it to act
  // at a chosen virtual instant (e.g. answer a request after 30 s).  It runs
  // in the sleeping thread, without any clock lock held; advances made by
  // advance_ns or by an idle timed wait do not call it.
  void on_sleep(std::function<void(int64_t now_ns)> hook);
  uint64_t sleeps() const;  // number of sleeps so far
  int64_t slept_ns() const; // total virtual time slept

 private:
  struct Impl;
  Impl* impl_;
};

// Installs a VirtualClock for the lifetime of the object (then restores the
// clock that was installed before).
class ScopedVirtualClock {
 public:
  ScopedVirtualClock();
  ~ScopedVirtualClock();
  ScopedVirtualClock(const ScopedVirtualClock&) = delete;
  ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
  VirtualClock& operator*() { return clock_; }
  VirtualClock* operator->() { return &clock_; }

 private:
  VirtualClock clock_;
  Clock* prev_ = nullptr;
};

// ----- memory accounting and fault injection -----
struct KmemStats {
  uint64_t allocs, frees;
  int64_t outstanding_bytes;
  int64_t outstanding_count;
  uint64_t size_mismatches;  // kmem_free with a size other than the allocated one
  uint64_t bad_frees;        // free of an address that was never allocated
  uint64_t injected_failures;
};
KmemStats kmem_stats();
// The next allocation after `skip` successful ones fails, `count` times.
void kmem_fail(uint64_t skip, uint64_t count = 1);
void kmem_fail_clear();

// ----- callers: credentials, signals, user memory -----
// Each thread that runs a driver entry point on behalf of a caller carries a
// CallerContext.  The host sets it for every call; the tests set one with
// CallerScope.  Without one, a thread is the kernel itself (privileged,
// never signalled, no user memory).
class UserMemory {
 public:
  virtual ~UserMemory() = default;
  // Copy between the caller's address space and a kernel buffer; false on
  // a bad address (reported to the driver as a failed copy).
  virtual bool copy_from(uintptr_t uaddr, void* kbuf, size_t n) = 0;
  virtual bool copy_to(uintptr_t uaddr, const void* kbuf, size_t n) = 0;
};

// In-process user memory: only the ranges added are valid, and a copy is
// valid only when all its bytes lie in one range.
class InProcessUserMemory : public UserMemory {
 public:
  void add(const void* base, size_t len);
  void remove(const void* base);
  bool copy_from(uintptr_t uaddr, void* kbuf, size_t n) override;
  bool copy_to(uintptr_t uaddr, const void* kbuf, size_t n) override;
  void fail_next(int n) { fail_next_ = n; }  // the next n copies fail

 private:
  struct Range { uintptr_t base; size_t len; };
  bool admit(uintptr_t uaddr, size_t n);  // consumes a fail_next, checks the ranges
  std::vector<Range> ranges_;
  int fail_next_ = 0;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
};

struct CallerContext {
  cred_t cred{0, 0, 0};
  UserMemory* mem = nullptr;
  int data_model = DATAMODEL_LP64;
  // Set by signal(); read by cv_wait_sig.
  struct Impl;
  Impl* impl = nullptr;
  CallerContext();
  ~CallerContext();
  CallerContext(const CallerContext&) = delete;
  CallerContext& operator=(const CallerContext&) = delete;
  // Marks the caller signalled (or gone) and wakes any interruptible wait it
  // is in.  Safe from any thread, except one holding the mutex of that wait.
  // One thread at a time waits for a context.
  void signal();
  void clear_signal();
  bool signalled() const;
};
CallerContext* current_caller();
class CallerScope {
 public:
  explicit CallerScope(CallerContext* ctx);
  ~CallerScope();

 private:
  CallerContext* prev_;
};

// ----- device tree (host side) -----
// The node type of an adapter's control minor node.
constexpr const char* DDI_NT_NEXUS_CTL = "ddi_ctl:devctl";
dev_info_t* node_create(dev_info_t* parent, const char* name, int instance,
                        const char* driver = nullptr);
void node_destroy(dev_info_t* dip);  // also its children, properties, minor nodes
                                     // (the root keeps itself, loses its children)
dev_info_t* node_root();             // the root of the tree ("/")
std::vector<dev_info_t*> node_children(dev_info_t* dip);  // NULL: the root's
void node_set_attached(dev_info_t* dip, bool attached);
bool node_attached(dev_info_t* dip);
void node_set_prop_int(dev_info_t* dip, const char* name, int value);
void node_set_prop_ints(dev_info_t* dip, const char* name, const std::vector<int>& values);
void node_set_prop_string(dev_info_t* dip, const char* name, const std::string& value);
bool node_has_prop(dev_info_t* dip, const char* name);
struct MinorNode {
  std::string name;
  int spec_type;
  minor_t minor;
  std::string node_type;
};
std::vector<MinorNode> node_minor_nodes(dev_info_t* dip);
// After `skip` more successful ddi_create_minor_node calls, the next `count` fail.
void minor_node_fail(int skip, int count = 1);
void register_driver_major(const char* driver, major_t major);

// ----- messages -----
enum MsgDest : unsigned { DEST_SYSLOG = 1, DEST_CONSOLE = 2 };
struct Message {
  int level;        // CE_CONT, CE_NOTE, CE_WARN
  unsigned dest;    // DEST_SYSLOG | DEST_CONSOLE
  std::string text; // formatted text without the routing mark
};
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void message(const Message& m) = 0;
};
// Default sink: system log through syslog(3) (LOG_USER, notice or warning)
// and the console log (stderr unless set_console_log names a file; an empty
// name restores stderr), where CE_NOTE reads "NOTICE: text", CE_WARN
// "WARNING: text", each ended by one line end, and CE_CONT is the text as
// is.  Sinks are called one message at a time and must not call cmn_err.
void set_message_sink(MessageSink* sink);  // nullptr restores the default
void set_console_log(const std::string& path);
class CapturingSink : public MessageSink {
 public:
  void message(const Message& m) override;
  std::vector<Message> take();
  std::vector<Message> snapshot() const;
  bool contains(const std::string& needle) const;

 private:
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::vector<Message> msgs_;
};
// Installs a CapturingSink for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return sink_; }

 private:
  CapturingSink sink_;
  MessageSink* prev_ = nullptr;
};

// ----- poll (host side) -----
// Waits until pollwakeup is called on `php` with an event in `mask`, or the
// timeout (on the clock) passes; returns the events seen (0 on timeout) and
// consumes them.  POLLHUP_K is always in the mask.  A timeout of 0 looks
// once; a negative one waits without a time limit but ends (returning 0)
// when the calling thread's caller is signalled.
short pollhead_wait(pollhead* php, short mask, int64_t timeout_ns);
void pollhead_destroy(pollhead* php);

// ----- kstats (host and test side) -----
std::vector<kstat_t*> kstat_list();  // installed kstats, by creation order
kstat_t* kstat_lookup(const char* module, int instance, const char* name);  // NULL name: any
// A listing in the style of the platform's kstat command:
// "module:instance:name:statistic\tvalue" lines, per installed kstat in
// creation order: first "class", then each named entry, or for an I/O kstat
// nread nwritten reads writes wtime wlentime rtime rlentime wcnt rcnt (times
// in nanoseconds).  A filter keeps the kstats of that module.
std::string kstat_format(const char* module_filter = nullptr);

// ----- system names -----
// Taken from uname(2); release and version may be replaced (host setting).
void set_utsname_override(const char* release, const char* version);

// ----- modules -----
// mod_install returns 0, EEXIST when the name is installed, or EINVAL for a
// linkage without dev_ops; mod_remove returns 0, EBUSY, or EINVAL for a
// linkage that is not installed.
dev_ops* module_dev_ops(const char* driver);  // installed module's ops or nullptr
void set_module_name(const char* driver);     // name mod_install registers under

// ----- files -----
// The whole text of the file at `path` (configuration files, the host's
// logs); false with *error = "path: reason" when it cannot be read (a
// directory is EISDIR, never an empty file; more than 64 MiB is refused).
bool read_file(const std::string& path, std::string* text, std::string* error);

// ----- patchable tunables -----
// The driver registers its tunables (tunable_register, ddi.h); the host
// applies a file of lines "set MODULE:NAME=VALUE" (decimal, 0x hex, or
// negative) before load.
void tunables_clear();
// Applies a file; returns 0, or -1 with *error set to "file:line: reason".
int tunables_apply_file(const std::string& path, std::string* error);
// The lines applied for modules that registered no tunables: "FILE:LINE"
// (or "" for a single line) and the module's name, in the order applied.
std::vector<std::pair<std::string, std::string>> tunables_unclaimed();
int tunables_apply_line(const std::string& line, std::string* error);
// Lines applied before the module registered (set before load) are kept
// and applied when the tunable is registered.
//
// Lines: "set MODULE:NAME=VALUE" with any blanks around the words; blank
// lines and lines starting with '*' or '#' are comments.  A file is applied
// whole or not at all.  A value out of range for a registered tunable's
// type, or a NAME that a module with registered tunables does not have
// ("unknown tunable"), is an error; lines for modules that registered
// nothing (yet) are kept.  A kept value found out of range at registration
// is reported with a warning and the default stays.
//
// Defaults: the value a tunable holds when first registered.  Registering a
// tunable again (each load does) first restores its default and then
// applies the kept value, so every load starts from defaults plus the file;
// tunables_reapply does the same for every registered tunable.
void tunables_reapply();

}  // namespace plat
