// Driver globals that threads share without a lock (the monitor daemon's
// state, the key-request wait flag) are plain ints, as the module declares
// them; every access goes through these, so each one is atomic.
#pragma once

#include <atomic>

inline int kov_load(int& v) { return std::atomic_ref<int>(v).load(); }
inline void kov_store(int& v, int x) { std::atomic_ref<int>(v).store(x); }
