// Driver globals that threads share without a lock (the monitor daemon's
// state, the key-request wait flag) are plain ints, as the module declares
// them; every access goes through these, so each one is atomic.
#pragma once

#include <atomic>

inline int kov_load(int& v) { return std::atomic_ref<int>(v).load(); }
inline void kov_store(int& v, int x) { std::atomic_ref<int>(v).store(x); }

// Sets `v` to `desired` when it holds `expected`; otherwise `expected`
// takes the value it holds.  True when it was set.
inline bool kov_swap_if(int& v, int& expected, int desired) {
  return std::atomic_ref<int>(v).compare_exchange_strong(expected, desired);
}
