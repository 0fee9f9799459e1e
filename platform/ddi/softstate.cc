// Soft state: per-driver tables of zero-filled records indexed by item.
//
// Lookups run on every command of every device, so they take no lock: the
// table is a directory of blocks of slots, each block made on first use and
// kept until fini, and a slot is read with one atomic load.  Records are
// made and freed under the table's lock.
#include <atomic>
#include <cerrno>
#include <new>

#include "platform/ddi/ddi_impl.h"

namespace {

constexpr size_t kMaxItems = size_t{1} << 20;
constexpr size_t kBlockItems = 1024;
constexpr size_t kBlocks = kMaxItems / kBlockItems;

using Slot = std::atomic<void*>;

struct SoftState {
  std::mutex lock;  // making and freeing records and blocks
  size_t size = 0;
  std::atomic<Slot*> blocks[kBlocks] = {};  // each kBlockItems slots, or null
};

SoftState* as_state(void* state) { return static_cast<SoftState*>(state); }

bool valid_item(int item) { return item >= 0 && static_cast<size_t>(item) < kMaxItems; }

// The slot of `item`, or null when its block was never made.
Slot* slot_of(SoftState* st, int item) {
  const auto index = static_cast<size_t>(item);
  Slot* block = st->blocks[index / kBlockItems].load(std::memory_order_acquire);
  return block != nullptr ? &block[index % kBlockItems] : nullptr;
}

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
  std::lock_guard g(st->lock);
  Slot* slot = slot_of(st, item);
  if (slot == nullptr) {
    Slot* block = new (std::nothrow) Slot[kBlockItems]();
    if (block == nullptr) return DDI_FAILURE;
    st->blocks[static_cast<size_t>(item) / kBlockItems].store(block, std::memory_order_release);
    slot = slot_of(st, item);
  }
  if (slot->load(std::memory_order_relaxed) != nullptr) return DDI_FAILURE;
  void* rec = kmem_zalloc(st->size, KM_NOSLEEP);
  if (rec == nullptr) return DDI_FAILURE;
  slot->store(rec, std::memory_order_release);
  return DDI_SUCCESS;
}

void* ddi_get_soft_state(void* state, int item) {
  SoftState* st = as_state(state);
  if (st == nullptr || !valid_item(item)) return nullptr;
  Slot* slot = slot_of(st, item);
  return slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
}

void ddi_soft_state_free(void* state, int item) {
  SoftState* st = as_state(state);
  if (st == nullptr || !valid_item(item)) return;
  void* rec = nullptr;
  {
    std::lock_guard g(st->lock);
    if (Slot* slot = slot_of(st, item)) rec = slot->exchange(nullptr, std::memory_order_acq_rel);
  }
  kmem_free(rec, st->size);
}

void ddi_soft_state_fini(void** state_p) {
  if (state_p == nullptr || *state_p == nullptr) return;
  SoftState* st = as_state(*state_p);
  for (std::atomic<Slot*>& b : st->blocks) {
    Slot* block = b.load(std::memory_order_acquire);
    if (block == nullptr) continue;
    for (size_t i = 0; i < kBlockItems; ++i) kmem_free(block[i].load(std::memory_order_relaxed), st->size);
    delete[] block;
  }
  st->~SoftState();
  kmem_free(st, sizeof(SoftState));
  *state_p = nullptr;
}
