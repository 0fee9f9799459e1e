// The system names, from uname(2), with the release and version the host
// may set.
#include <sys/utsname.h>

#include "platform/ddi/ddi_impl.h"

namespace {

struct Names {
  std::mutex lock;
  struct utsname real {};
  ddi_utsname_t shown{};

  Names() {
    uname(&real);
    plat::detail::copy_field(shown.sysname, real.sysname);
    plat::detail::copy_field(shown.nodename, real.nodename);
    plat::detail::copy_field(shown.release, real.release);
    plat::detail::copy_field(shown.version, real.version);
    plat::detail::copy_field(shown.machine, real.machine);
  }
};

Names& names() {
  static Names* const n = new Names;  // never destroyed
  return *n;
}

}  // namespace

const ddi_utsname_t* ddi_get_utsname() { return &names().shown; }

namespace plat {

// NULL for either name restores the one uname(2) gives.  Set by the host
// before the driver reads the record.
void set_utsname_override(const char* release, const char* version) {
  Names& n = names();
  std::lock_guard g(n.lock);
  detail::copy_field(n.shown.release, release != nullptr ? release : n.real.release);
  detail::copy_field(n.shown.version, version != nullptr ? version : n.real.version);
}

}  // namespace plat
