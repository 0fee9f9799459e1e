// Module linkage: install, remove and describe the driver module, and the
// ready-made entry points.
#include <cerrno>
#include <map>

#include "platform/ddi/ddi_impl.h"

// Keeps a table of installed driver modules by name and finds their dev_ops. mod_install files a
// linkage under the name last set by set_module_name, so that call has to come first. mod_remove
// frees the name again unless a node bound to it is attached. One lock guards the table and the
// next name.
mod_ops mod_driverops = {"driver"};

namespace {

struct Installed {
  modlinkage* linkage;
  dev_ops* ops;
};

struct Modules {
  std::mutex lock;
  std::string next_name = "Mirvane";
  std::map<std::string, Installed, std::less<>> installed;

  // Under the lock: the entry of a linkage, or end().
  auto find(const modlinkage* modlp) {
    // The table is keyed by name, so finding a linkage takes a walk over the entries.
    auto it = installed.begin();
    while (it != installed.end() && it->second.linkage != modlp) ++it;
    return it;
  }
};

Modules& modules() {
  static Modules* const m = new Modules;  // never destroyed
  return *m;
}

dev_ops* linkage_ops(const modlinkage* modlp) {
  // Only the first linkage entry is examined, and it is taken to be a modldrv.
  if (modlp == nullptr || modlp->ml_rev != MODREV_1 || modlp->ml_linkage[0] == nullptr) return nullptr;
  return static_cast<const modldrv*>(modlp->ml_linkage[0])->drv_dev_ops;
}

}  // namespace

int mod_install(modlinkage* modlp) {
  dev_ops* ops = linkage_ops(modlp);
  if (ops == nullptr) return EINVAL;
  Modules& m = modules();
  std::lock_guard g(m.lock);
  // Both the name and the linkage must be new, so one linkage cannot be installed under two names.
  if (m.installed.contains(m.next_name) || m.find(modlp) != m.installed.end()) return EEXIST;
  m.installed.emplace(m.next_name, Installed{modlp, ops});
  return 0;
}

int mod_remove(modlinkage* modlp) {
  Modules& m = modules();
  std::lock_guard g(m.lock);
  auto it = m.find(modlp);
  if (it == m.installed.end()) return EINVAL;
  // The lock is held during this check, so nothing it calls may enter this table again.
  if (plat::detail::tree_driver_attached(it->first)) return EBUSY;
  m.installed.erase(it);
  return 0;
}

int mod_info(modlinkage* modlp, modinfo* modinfop) {
  if (modinfop == nullptr || linkage_ops(modlp) == nullptr) return 0;
  Modules& m = modules();
  std::lock_guard g(m.lock);
  auto it = m.find(modlp);
  // A linkage not yet installed is described with the name the next install would use.
  plat::detail::copy_field(modinfop->mi_name, it != m.installed.end() ? it->first.c_str() : m.next_name.c_str());
  modinfop->mi_linkinfo = static_cast<const modldrv*>(modlp->ml_linkage[0])->drv_linkinfo;
  modinfop->mi_loadpoint = reinterpret_cast<uintptr_t>(modlp);
  // The result is an int: keep the low bits of the load point, never 0.
  const int loadpoint = static_cast<int>(modinfop->mi_loadpoint & 0x7FFFFFFF);
  // 0 is the failure result. A load point of 0x180000000 has its low 31 bits clear, so 1 is
  // returned for it.
  return loadpoint != 0 ? loadpoint : 1;
}

int nulldev() { return 0; }

int nodev() { return ENXIO; }

namespace plat {

dev_ops* module_dev_ops(const char* driver) {
  if (driver == nullptr) return nullptr;
  Modules& m = modules();
  std::lock_guard g(m.lock);
  auto it = m.installed.find(driver);
  return it != m.installed.end() ? it->second.ops : nullptr;
}

void set_module_name(const char* driver) {
  Modules& m = modules();
  std::lock_guard g(m.lock);
  // Affects later installs only, and null brings back the default name.
  m.next_name = driver != nullptr ? driver : "Mirvane";
}

}  // namespace plat
