// The emulated library: the adapters and the devices behind them, built
// step by step (the hardware description is read into these calls).
//
// Adapters get their ids (the initiator ids their devices see, and the
// "path" of a fault rule) in the order they are added, from 0.  A device
// connected to several adapters is one device seen on several paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emul/adapter.h"
#include "emul/changer.h"
#include "emul/gateway.h"
#include "emul/tape_drive.h"

namespace emul {

class Library {
 public:
  Library() = default;
  ~Library();  // adapters stop first, then the devices go
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  Adapter& add_adapter(const std::string& driver, int instance);
  // A tape drive with the cartridge `cartridge` (under `state_dir`, made
  // with options.media when new) loaded, or empty when `cartridge` is
  // empty.  nullptr with `error` set when the cartridge cannot be opened.
  TapeDrive* add_tape_drive(const Identity& id, const std::string& state_dir,
                            const std::string& cartridge, const TapeOptions& options,
                            std::string* error);
  // A medium changer (its device type becomes 8) with the elements and the
  // drives of `config`; nullptr with `error` set when they do not hold
  // together or its saved state is refused (emul/elements.h).
  Changer* add_changer(const Identity& id, const ChangerConfig& config, std::string* error = nullptr);
  // A SAN data gateway (device type 0x0C, not removable) with its LUN map.
  Gateway* add_gateway(const Identity& id, const std::vector<LunRoute>& map);
  // Puts `dev` at (target, lun) of `adapter`: a path.  0, or EEXIST when
  // the address is taken.
  int connect(Device& dev, Adapter& adapter, int target, int lun);

  // Ends the timeouts the adapters hold packets for (Adapter::end_timeouts):
  // the host's stop, before it waits for the commands in flight.
  void end_timeouts();

  // Flushes every device (Device::flush): the host's stop.  False with
  // `error` naming the first device that failed.
  bool flush(std::string* error);

  Device* lookup(const Adapter& adapter, int target, int lun) const;
  Adapter* adapter(int id) const;
  const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }

 private:
  template <class Dev>
  Dev* own(std::unique_ptr<Dev> dev) {
    Dev* raw = dev.get();
    devices_.push_back(std::move(dev));
    return raw;
  }

  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
};

}  // namespace emul
