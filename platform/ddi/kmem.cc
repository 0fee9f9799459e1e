// Kernel memory: malloc with an account of every block, and injected
// failures.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "platform/ddi/ddi_impl.h"

namespace {

constexpr unsigned char kUninitialisedFill = 0xA5;  // kmem_alloc does not clear

struct Kmem {
  std::mutex lock;
  std::unordered_map<void*, size_t> blocks;  // address -> size asked for
  plat::KmemStats stats{};
  uint64_t fail_skip = 0;
  uint64_t fail_count = 0;
};

Kmem& kmem() {
  static Kmem* const k = new Kmem;  // never destroyed: blocks may be freed until exit
  return *k;
}

// Under the lock: true when this allocation is one of the injected failures.
bool injected_failure(Kmem& k) {
  if (k.fail_count == 0) return false;
  if (k.fail_skip > 0) {
    --k.fail_skip;
    return false;
  }
  --k.fail_count;
  ++k.stats.injected_failures;
  return true;
}

void* allocate(size_t size, bool zero) {
  Kmem& k = kmem();
  {
    std::lock_guard g(k.lock);
    if (injected_failure(k)) return nullptr;
  }
  const size_t real = size != 0 ? size : 1;  // size 0: a unique block all the same
  void* p = zero ? std::calloc(1, real) : std::malloc(real);
  if (p == nullptr) return nullptr;
  if (!zero) std::memset(p, kUninitialisedFill, real);
  std::lock_guard g(k.lock);
  k.blocks.emplace(p, size);
  ++k.stats.allocs;
  k.stats.outstanding_bytes += static_cast<int64_t>(size);
  ++k.stats.outstanding_count;
  return p;
}

}  // namespace

void* kmem_alloc(size_t size, int) { return allocate(size, false); }

void* kmem_zalloc(size_t size, int) { return allocate(size, true); }

void kmem_free(void* buf, size_t size) {
  if (buf == nullptr) return;
  Kmem& k = kmem();
  size_t real = 0;
  bool known;
  {
    std::lock_guard g(k.lock);
    auto it = k.blocks.find(buf);
    known = it != k.blocks.end();
    if (!known) {
      ++k.stats.bad_frees;
    } else {
      real = it->second;
      if (real != size) ++k.stats.size_mismatches;
      k.blocks.erase(it);
      ++k.stats.frees;
      k.stats.outstanding_bytes -= static_cast<int64_t>(real);
      --k.stats.outstanding_count;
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
  std::lock_guard g(k.lock);
  return k.stats;
}

void kmem_fail(uint64_t skip, uint64_t count) {
  Kmem& k = kmem();
  std::lock_guard g(k.lock);
  k.fail_skip = skip;
  k.fail_count = count;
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
