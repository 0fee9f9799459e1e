// Soft state: per-driver tables of zero-filled records indexed by item.
#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "platform/ddi/ddi_impl.h"

namespace {

constexpr size_t kMaxItems = size_t{1} << 20;
constexpr size_t kFirstTableSize = 64;

struct SoftState {
  std::mutex lock;
  size_t size = 0;
  std::vector<void*> items;  // NULL where an item has no record
};

SoftState* as_state(void* state) { return static_cast<SoftState*>(state); }

bool valid_item(int item) { return item >= 0 && static_cast<size_t>(item) < kMaxItems; }

}  // namespace

int ddi_soft_state_init(void** state_p, size_t size, size_t) {
  if (state_p == nullptr || size == 0) return EINVAL;
  void* mem = kmem_alloc(sizeof(SoftState), KM_SLEEP);
  if (mem == nullptr) return ENOMEM;
  auto* st = new (mem) SoftState;
  st->size = size;
  *state_p = st;
  return 0;
}

int ddi_soft_state_zalloc(void* state, int item) {
  SoftState* st = as_state(state);
  if (st == nullptr || !valid_item(item)) return DDI_FAILURE;
  const auto index = static_cast<size_t>(item);
  std::lock_guard g(st->lock);
  if (index < st->items.size() && st->items[index] != nullptr) return DDI_FAILURE;
  if (index >= st->items.size()) {
    try {
      st->items.resize(std::min(kMaxItems, std::max({index + 1, 2 * st->items.size(), kFirstTableSize})));
    } catch (const std::bad_alloc&) {
      return DDI_FAILURE;
    }
  }
  void* rec = kmem_zalloc(st->size, KM_NOSLEEP);
  if (rec == nullptr) return DDI_FAILURE;
  st->items[index] = rec;
  return DDI_SUCCESS;
}

void* ddi_get_soft_state(void* state, int item) {
  SoftState* st = as_state(state);
  if (st == nullptr || !valid_item(item)) return nullptr;
  std::lock_guard g(st->lock);
  const auto index = static_cast<size_t>(item);
  return index < st->items.size() ? st->items[index] : nullptr;
}

void ddi_soft_state_free(void* state, int item) {
  SoftState* st = as_state(state);
  if (st == nullptr || !valid_item(item)) return;
  void* rec = nullptr;
  {
    std::lock_guard g(st->lock);
    const auto index = static_cast<size_t>(item);
    if (index < st->items.size()) std::swap(rec, st->items[index]);
  }
  kmem_free(rec, st->size);
}

void ddi_soft_state_fini(void** state_p) {
  if (state_p == nullptr || *state_p == nullptr) return;
  SoftState* st = as_state(*state_p);
  for (void* rec : st->items) kmem_free(rec, st->size);
  st->~SoftState();
  kmem_free(st, sizeof(SoftState));
  *state_p = nullptr;
}
