// Kernel memory: malloc with an account of every block, and injected
// failures.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "platform/ddi/ddi_impl.h"

namespace {

constexpr unsigned char kUninitialisedFill = 0xA5;  // kmem_alloc does not clear

// The account is kept in shards by address, each with its own lock, so
// threads that allocate at once (the commands of several devices) do not
// queue on one lock.
constexpr size_t kShards = 32;

struct alignas(64) Shard {
  std::mutex lock;
  std::unordered_map<void*, size_t> blocks;  // address -> size asked for
  plat::KmemStats stats{};
};

struct Kmem {
  Shard shards[kShards];
  // Injected failures, in the order of all allocations; `armed` lets an
  // allocation pass by without the lock while none is due.
  std::atomic<bool> armed{false};
  std::mutex fail_lock;
  uint64_t fail_skip = 0;
  uint64_t fail_count = 0;
  uint64_t injected = 0;
};

Kmem& kmem() {
  static Kmem* const k = new Kmem;  // never destroyed: blocks may be freed until exit
  return *k;
}

Shard& shard_of(Kmem& k, void* p) {
  const uint64_t h = (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
  return k.shards[h >> 59];  // the top 5 bits: kShards
}
static_assert(kShards == 32);

// True when this allocation is one of the injected failures.
bool injected_failure(Kmem& k) {
  if (!k.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard g(k.fail_lock);
  if (k.fail_count == 0) return false;
  if (k.fail_skip > 0) {
    --k.fail_skip;
    return false;
  }
  if (--k.fail_count == 0) k.armed.store(false, std::memory_order_release);
  ++k.injected;
  return true;
}

void* allocate(size_t size, bool zero) {
  Kmem& k = kmem();
  if (injected_failure(k)) return nullptr;
  const size_t real = size != 0 ? size : 1;  // size 0: a unique block all the same
  void* p = zero ? std::calloc(1, real) : std::malloc(real);
  if (p == nullptr) return nullptr;
  if (!zero) std::memset(p, kUninitialisedFill, real);
  Shard& sh = shard_of(k, p);
  std::lock_guard g(sh.lock);
  sh.blocks.emplace(p, size);
  ++sh.stats.allocs;
  sh.stats.outstanding_bytes += static_cast<int64_t>(size);
  ++sh.stats.outstanding_count;
  return p;
}

}  // namespace

void* kmem_alloc(size_t size, int) { return allocate(size, false); }

void* kmem_zalloc(size_t size, int) { return allocate(size, true); }

void kmem_free(void* buf, size_t size) {
  if (buf == nullptr) return;
  Shard& sh = shard_of(kmem(), buf);
  size_t real = 0;
  bool known;
  {
    std::lock_guard g(sh.lock);
    auto it = sh.blocks.find(buf);
    known = it != sh.blocks.end();
    if (!known) {
      ++sh.stats.bad_frees;
    } else {
      real = it->second;
      if (real != size) ++sh.stats.size_mismatches;
      sh.blocks.erase(it);
      ++sh.stats.frees;
      sh.stats.outstanding_bytes -= static_cast<int64_t>(real);
      --sh.stats.outstanding_count;
    }
  }
  if (!known) {
    plat::detail::report_memory_fault("kmem_free: %p was not allocated (size %zu)", buf, size);
    return;
  }
  if (real != size) {
    plat::detail::report_memory_fault("kmem_free: %p freed with size %zu, allocated %zu", buf, size,
                                      real);
  }
  std::free(buf);
}

namespace plat {

KmemStats kmem_stats() {
  Kmem& k = kmem();
  KmemStats all{};
  for (Shard& sh : k.shards) {
    std::lock_guard g(sh.lock);
    all.allocs += sh.stats.allocs;
    all.frees += sh.stats.frees;
    all.outstanding_bytes += sh.stats.outstanding_bytes;
    all.outstanding_count += sh.stats.outstanding_count;
    all.size_mismatches += sh.stats.size_mismatches;
    all.bad_frees += sh.stats.bad_frees;
  }
  std::lock_guard g(k.fail_lock);
  all.injected_failures = k.injected;
  return all;
}

void kmem_fail(uint64_t skip, uint64_t count) {
  Kmem& k = kmem();
  std::lock_guard g(k.fail_lock);
  k.fail_skip = skip;
  k.fail_count = count;
  k.armed.store(count != 0, std::memory_order_release);
}

void kmem_fail_clear() { kmem_fail(0, 0); }

namespace detail {

void report_memory_fault(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s\n", line);
}

}  // namespace detail
}  // namespace plat
