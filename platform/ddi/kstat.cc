// Kernel statistics: named and I/O kstats, the I/O queue accounting and a
// listing of the installed ones.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/ddi/ddi_impl.h"

namespace {

// Holds created kstats in one registry and keeps the time accounting of I/O queues. A kstat is
// registered by kstat_create, but listing, lookup and formatting skip it until kstat_install marks
// it. The registry lock guards the list and that mark, not the counters in ks_data. The queue
// functions take no lock, so callers must serialise updates of one kstat_io_t. Each of them goes
// through account before it changes a count.
constexpr uint_t kMaxNamed = 4096;  // bound on the entries of one named kstat

struct Registry {
  std::mutex lock;
  std::vector<kstat_t*> all;  // created and not deleted, by creation order
};

Registry& registry() {
  static Registry* const r = new Registry;  // never destroyed
  return *r;
}

// A null `want` is a wildcard, which lets lookup and formatting leave a filter out.
bool matches(const char* field, const char* want) { return want == nullptr || std::strcmp(field, want) == 0; }

// Returns the bytes of the data area, where 0 makes kstat_create refuse the request. That covers
// unknown types, a count of 0 for named or raw data, and 4097 or more named entries. For raw data
// the count is itself the size in bytes.
size_t data_size(uchar_t type, uint_t* ndata) {
  switch (type) {
    case KSTAT_TYPE_NAMED:
      return *ndata <= kMaxNamed ? *ndata * sizeof(kstat_named_t) : 0;
    // An I/O kstat holds one record whatever count was asked for, so the caller's count is
    // corrected too.
    case KSTAT_TYPE_IO:
      *ndata = 1;
      return sizeof(kstat_io_t);
    case KSTAT_TYPE_RAW:
      return *ndata;
    default:
      return 0;
  }
}

// Accounts the time since the last update of one queue holding `count`
// entries and moves the update mark to `now`.
void account(int64_t now, uint32_t count, int64_t* time, int64_t* lentime, int64_t* lastupdate) {
  // With an empty queue only the mark moves, so idle time is not charged to the next entry.
  // Example: enter at 100 and 130, exit at 150 and 160. The busy time is 30 + 20 + 10 = 60 and the
  // length-weighted time is 30*1 + 20*2 + 10*1 = 80, an average length of 80/60 while busy.
  if (count != 0) {
    const int64_t delta = now - *lastupdate;
    *time += delta;
    *lentime += delta * count;
  }
  *lastupdate = now;
}

void enter_queue(int64_t now, uint32_t* cnt, int64_t* time, int64_t* lentime, int64_t* last) {
  // The elapsed time belongs to the old length, so it is accounted before the count grows.
  account(now, *cnt, time, lentime, last);
  ++*cnt;
}

void exit_queue(int64_t now, uint32_t* cnt, int64_t* time, int64_t* lentime, int64_t* last) {
  account(now, *cnt, time, lentime, last);
  if (*cnt > 0) --*cnt;  // an unbalanced exit never wraps the count
}

void enter_waitq(kstat_io_t* k, int64_t now) { enter_queue(now, &k->wcnt, &k->wtime, &k->wlentime, &k->wlastupdate); }
void exit_waitq(kstat_io_t* k, int64_t now) { exit_queue(now, &k->wcnt, &k->wtime, &k->wlentime, &k->wlastupdate); }
void enter_runq(kstat_io_t* k, int64_t now) { enter_queue(now, &k->rcnt, &k->rtime, &k->rlentime, &k->rlastupdate); }
void exit_runq(kstat_io_t* k, int64_t now) { exit_queue(now, &k->rcnt, &k->rtime, &k->rlentime, &k->rlastupdate); }

int64_t now_ns() { return plat::clock().now_ns(); }

void add_line(std::string* out, const kstat_t* ks, const char* stat, const char* value) {
  char line[256];
  // The precisions bound names that fill their fields without a terminator. Module "m", instance
  // 0, name "n", statistic "reads" and value 5 give "m:0:n:reads", a tab and "5".
  std::snprintf(line, sizeof(line), "%.*s:%d:%.*s:%.*s\t%s\n", KSTAT_STRLEN, ks->ks_module,
                ks->ks_instance, KSTAT_STRLEN, ks->ks_name, KSTAT_STRLEN, stat, value);
  *out += line;
}

void add_number(std::string* out, const kstat_t* ks, const char* stat, long long value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld", value);
  add_line(out, ks, stat, text);
}

void add_unsigned(std::string* out, const kstat_t* ks, const char* stat, unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llu", value);
  add_line(out, ks, stat, text);
}

void format_named(std::string* out, const kstat_t* ks) {
  const auto* entries = static_cast<const kstat_named_t*>(ks->ks_data);
  for (uint_t i = 0; i < ks->ks_ndata; ++i) {
    const kstat_named_t& e = entries[i];
    // One byte longer than what is copied and zero-filled, so a name that uses all KSTAT_STRLEN
    // bytes is still terminated.
    char name[KSTAT_STRLEN + 1] = {};
    std::memcpy(name, e.name, KSTAT_STRLEN);
    switch (e.data_type) {
      case KSTAT_DATA_CHAR: {
        // Character values need not be terminated either, hence the same extra zero byte.
        char text[sizeof(e.value.c) + 1] = {};
        std::memcpy(text, e.value.c, sizeof(e.value.c));
        add_line(out, ks, name, text);
        break;
      }
      case KSTAT_DATA_INT32: add_number(out, ks, name, e.value.i32); break;
      case KSTAT_DATA_UINT32: add_unsigned(out, ks, name, e.value.ui32); break;
      case KSTAT_DATA_INT64: add_number(out, ks, name, e.value.i64); break;
      case KSTAT_DATA_UINT64: add_unsigned(out, ks, name, e.value.ui64); break;
      // An entry of any other type adds no line, and the rest are still listed.
      default: break;
    }
  }
}

void format_io(std::string* out, const kstat_t* ks) {
  const auto* k = static_cast<const kstat_io_t*>(ks->ks_data);
  add_unsigned(out, ks, "nread", k->nread);
  add_unsigned(out, ks, "nwritten", k->nwritten);
  add_unsigned(out, ks, "reads", k->reads);
  add_unsigned(out, ks, "writes", k->writes);
  add_number(out, ks, "wtime", k->wtime);
  add_number(out, ks, "wlentime", k->wlentime);
  add_number(out, ks, "rtime", k->rtime);
  add_number(out, ks, "rlentime", k->rlentime);
  add_unsigned(out, ks, "wcnt", k->wcnt);
  add_unsigned(out, ks, "rcnt", k->rcnt);
}

void free_kstat(kstat_t* ksp) {
  // The data goes first because its pointer and size are read from the record. ks_data_size must
  // still hold the size from creation, or kmem_free counts a mismatch.
  kmem_free(ksp->ks_data, ksp->ks_data_size);
  kmem_free(ksp, sizeof(kstat_t));
}

}  // namespace

kstat_t* kstat_create(const char* module, int instance, const char* name, const char* ks_class,
                      uchar_t type, uint_t ndata, uchar_t flags) {
  if (module == nullptr || name == nullptr) return nullptr;
  const size_t size = data_size(type, &ndata);
  if (size == 0) return nullptr;
  // KM_NOSLEEP or not, the allocation can return null. The zero fill leaves the new kstat not
  // installed and without a ks_lock.
  auto* ksp = static_cast<kstat_t*>(kmem_zalloc(sizeof(kstat_t), KM_NOSLEEP));
  if (ksp == nullptr) return nullptr;
  ksp->ks_data = kmem_zalloc(size, KM_NOSLEEP);
  if (ksp->ks_data == nullptr) {
    kmem_free(ksp, sizeof(kstat_t));
    return nullptr;
  }
  plat::detail::copy_field(ksp->ks_module, module);
  ksp->ks_instance = instance;
  plat::detail::copy_field(ksp->ks_name, name);
  plat::detail::copy_field(ksp->ks_class, ks_class);
  ksp->ks_type = type;
  ksp->ks_flags = flags;
  ksp->ks_ndata = ndata;
  ksp->ks_data_size = size;
  Registry& r = registry();
  try {
    std::lock_guard g(r.lock);
    // Growing the list can throw. The kstat is then not in the registry, so the handler can free
    // it directly and report null like the other failures.
    r.all.push_back(ksp);
  } catch (const std::bad_alloc&) {
    free_kstat(ksp);
    return nullptr;
  }
  return ksp;
}

void kstat_install(kstat_t* ksp) {
  if (ksp == nullptr) return;
  // Readers test the mark under this lock, so they see the kstat either hidden or fully installed.
  std::lock_guard g(registry().lock);
  ksp->ks_installed = 1;
}

void kstat_delete(kstat_t* ksp) {
  if (ksp == nullptr) return;
  Registry& r = registry();
  {
    std::lock_guard g(r.lock);
    // Unlinking comes before freeing, and kstat_format holds the lock for its whole pass, so no
    // pass can reach the freed record. Pointers from kstat_list and kstat_lookup do not keep a
    // kstat alive.
    std::erase(r.all, ksp);
  }
  free_kstat(ksp);
}

void kstat_named_init(kstat_named_t* knp, const char* name, uchar_t data_type) {
  if (knp == nullptr) return;
  plat::detail::copy_field(knp->name, name);
  knp->data_type = data_type;
}

void kstat_waitq_enter(kstat_io_t* kiop) { enter_waitq(kiop, now_ns()); }

void kstat_waitq_exit(kstat_io_t* kiop) { exit_waitq(kiop, now_ns()); }

void kstat_runq_enter(kstat_io_t* kiop) { enter_runq(kiop, now_ns()); }

void kstat_runq_exit(kstat_io_t* kiop) { exit_runq(kiop, now_ns()); }

void kstat_waitq_to_runq(kstat_io_t* kiop) {
  // One clock reading serves both queues, so the time leaving the wait queue ends exactly where
  // the run time begins.
  const int64_t now = now_ns();
  exit_waitq(kiop, now);
  enter_runq(kiop, now);
}

void kstat_runq_back_to_waitq(kstat_io_t* kiop) {
  // As in the opposite move, a shared reading leaves no gap or overlap between the queues.
  const int64_t now = now_ns();
  exit_runq(kiop, now);
  enter_waitq(kiop, now);
}

namespace plat {

std::vector<kstat_t*> kstat_list() {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  std::vector<kstat_t*> out;
  for (kstat_t* ks : r.all) {
    if (ks->ks_installed) out.push_back(ks);
  }
  return out;
}

kstat_t* kstat_lookup(const char* module, int instance, const char* name) {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  // The list is in creation order, so when wildcards or duplicate names match several kstats the
  // oldest installed one is returned.
  for (kstat_t* ks : r.all) {
    if (ks->ks_installed && ks->ks_instance == instance && matches(ks->ks_module, module) &&
        matches(ks->ks_name, name)) {
      return ks;
    }
  }
  return nullptr;
}

// The kstat's own lock, when it has one, is taken inside the registry lock:
// its owner must not create or delete kstats while holding it.
std::string kstat_format(const char* module_filter) {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  std::string out;
  for (const kstat_t* ks : r.all) {
    if (!ks->ks_installed || !matches(ks->ks_module, module_filter)) continue;
    // Held across all lines of one kstat, so an owner that updates under ks_lock gets a consistent
    // set of values listed.
    if (ks->ks_lock != nullptr) mutex_enter(ks->ks_lock);
    add_line(&out, ks, "class", ks->ks_class);
    if (ks->ks_type == KSTAT_TYPE_NAMED) format_named(&out, ks);
    if (ks->ks_type == KSTAT_TYPE_IO) format_io(&out, ks);
    if (ks->ks_lock != nullptr) mutex_exit(ks->ks_lock);
  }
  return out;
}

}  // namespace plat
