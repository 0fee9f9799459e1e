// A library attached on device nodes: its tape drives and its changer,
// whose robot moves the drives' cartridges, with the changer node open for
// the changer, jukebox and backup-product ioctls through KOV_ioctl.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/access/builders.h"
#include "src/access/changer.h"
#include "tests/drv/ioctl_fixture.h"

namespace drvtest {

struct LibraryNodes {
  const char* product = "KVX7722-TL";  // model code 19
  uint16_t slots = 20;
  uint16_t ports = 1;
  uint16_t transports = 1;
  std::vector<std::string> cartridges = {"VOL010L6", "VOL011L4", "VOL012L2"};
  int drives = 2;      // tape drives attached beside the changer
  int extra_bays = 0;  // data transfer elements without a drive behind them
};

constexpr uint16_t SLOT0 = 0x0400, PORT0 = 0x0300, DRIVE0 = 0x0100, ROBOT0 = 0x0000;

// Memory a 32-bit caller can point at.
class LowMemory {
 public:
  explicit LowMemory(size_t len) : len_(len) {
    p_ = static_cast<uint8_t*>(
        mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (p_ == MAP_FAILED) p_ = nullptr;
  }
  ~LowMemory() {
    if (p_ != nullptr) munmap(p_, len_);
  }
  LowMemory(const LowMemory&) = delete;
  LowMemory& operator=(const LowMemory&) = delete;
  uint8_t* get() const { return p_; }
  uint32_t addr() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p_)); }

 private:
  size_t len_;
  uint8_t* p_;
};

class LibraryIoctl : public IoctlFixture {
 protected:
  void TearDown() override {
    for (const auto& a : arrays_) unreach(a.data());
    IoctlFixture::TearDown();
  }

  // The drives and the changer attached, the changer node open.
  dev_t open_library(const LibraryNodes& spec = {}) {
    emul::ChangerConfig c;
    for (int i = 0; i < spec.drives; ++i) {
      NodeDeviceDesc d;
      d.cartridge.clear();
      d.options.media.capacity = 8 << 20;
      d.options.media.early_warning = 1 << 20;
      drives_.push_back(add_drive(d));
      c.drives.push_back(
          {emul::t10_identifier(drive(drives_.back()).identity()), &drive(drives_.back())});
    }
    for (int i = 0; i < spec.extra_bays; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "KOV     KVX7720-TD5     20%08d", i);
      c.drives.push_back({id, nullptr});
    }
    c.storage.count = spec.slots;
    c.import_export.count = spec.ports;
    c.transport.count = spec.transports;
    c.cartridges = spec.cartridges;
    c.state_dir = state_.path();
    c.media.capacity = 8 << 20;
    c.media.early_warning = 1 << 20;
    changer_inst_ = add_changer(changer_desc(spec.product), c);
    EXPECT_NE(changer_inst_, 0);
    auto [rc, dev] =
        open(changer_inst_, MINOR_CHANGER, FREAD);  // a changer node is not opened for writing
    EXPECT_EQ(rc, 0);
    inst_ = changer_inst_;
    changer_dev_ = dev;
    lib().log().clear();
    return dev;
  }
  emul::Changer& lib() { return changer(changer_inst_); }
  unit* lib_unit() { return unit_of(changer_inst_); }

  // An array of `n` records the caller owns, filled with 0xEE.
  template <class T>
  T* array(size_t n) {
    arrays_.emplace_back(n * sizeof(T), 0xEE);
    reach(arrays_.back().data(), arrays_.back().size());
    return reinterpret_cast<T*>(arrays_.back().data());
  }
  static uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

  // The next command `opcode` the changer gets fails with this sense, every
  // time when `always`.
  void fail_with(uint8_t opcode, uint8_t key, uint16_t code, bool always = false) {
    emul::FaultRule r;
    r.opcode = opcode;
    r.kind = emul::FaultKind::Check;
    r.sense = emul::make_sense(key, code);
    r.times = always ? 0 : 1;
    lib().faults().add(r);
  }

  std::string volume_at(uint16_t address) {
    const std::optional<emul::ElementView> e = lib().element(address);
    return e ? e->volume : "?";
  }

  std::vector<int> drives_;
  int changer_inst_ = 0;
  dev_t changer_dev_ = 0;
  TempDir state_;
  std::deque<std::vector<uint8_t>> arrays_;
};

}  // namespace drvtest
