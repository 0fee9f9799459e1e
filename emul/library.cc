/*
 * Owns the adapters and devices of the emulated library and wires them together. Devices are
 * created first and then connected, once for each path; adapters hold plain pointers to them, so a
 * device must outlive the adapters that reach it. Pointers and references handed out stay valid as
 * the lists grow, since each object has its own allocation.
 */
#include "emul/library.h"

#include <cstring>

namespace emul {

Library::~Library() {
  adapters_.clear();  // joins the workers while the devices still exist
  devices_.clear();
}

Adapter& Library::add_adapter(const std::string& driver, int instance) {
  // The id is also the index in adapters_, which adapter() relies on to find it again.
  int id = static_cast<int>(adapters_.size());
  adapters_.push_back(std::make_unique<Adapter>(id, driver, instance));
  return *adapters_.back();
}

TapeDrive* Library::add_tape_drive(const Identity& id, const std::string& state_dir,
                                   const std::string& cartridge, const TapeOptions& options,
                                   std::string* error) {
  std::unique_ptr<Cartridge> cart;
  if (!cartridge.empty()) {
    cart = Cartridge::open(state_dir, cartridge, options.media, error);
    // A failed open returns before own(), so no drive without its cartridge joins the library.
    if (!cart) return nullptr;
  }
  return own(std::make_unique<TapeDrive>(id, options, std::move(cart)));
}

Changer* Library::add_changer(const Identity& id, const ChangerConfig& config, std::string* error) {
  // The caller's identity is const, so the device type is set on a copy.
  Identity changer = id;
  changer.device_type = 0x08;
  std::string why;
  std::unique_ptr<Changer> c = Changer::make(changer, config, &why);
  if (c == nullptr) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return own(std::move(c));
}

Gateway* Library::add_gateway(const Identity& id, const std::vector<LunRoute>& map) {
  Identity gateway = id;
  gateway.device_type = 0x0C;
  gateway.removable = false;
  return own(std::make_unique<Gateway>(gateway, map));
}

int Library::connect(Device& dev, Adapter& adapter, int target, int lun) {
  // Attaching comes first: when the address is refused, the device doesn't learn of an initiator
  // or LUN it can't be reached by.
  if (int rc = adapter.attach(target, lun, &dev); rc != 0) return rc;
  dev.add_initiator(adapter.id());
  dev.add_lun(static_cast<uint16_t>(lun));
  return 0;
}

void Library::end_timeouts() {
  for (const std::unique_ptr<Adapter>& a : adapters_) a->end_timeouts();
}

bool Library::flush(std::string* error) {
  bool ok = true;
  for (const auto& dev : devices_) {
    // The flush call stands left of the ok test, so later devices are still flushed after a
    // failure, while error keeps the first one. error must not be null.
    if (int rc = dev->flush(); rc != 0 && ok) {
      *error = dev->identity().serial + ": " + std::strerror(rc);
      ok = false;
    }
  }
  return ok;
}

Device* Library::lookup(const Adapter& adapter, int target, int lun) const {
  return adapter.device_at(target, lun);
}

Adapter* Library::adapter(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= adapters_.size()) return nullptr;
  return adapters_[static_cast<size_t>(id)].get();
}

}  // namespace emul
