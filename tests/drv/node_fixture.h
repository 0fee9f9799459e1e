// The driver loaded over an emulated library whose devices are attached on
// device nodes with KOV_attach, and the special files used through the
// entry points as a program would: open, read, write and close.
//
// Use:
//   class MyTest : public drvtest::NodeFixture {};
//   TEST_F(MyTest, X) {
//     const int inst = add_drive();                 // attached, instance 1
//     auto [rc, dev] = open(inst, MINOR_NOREWIND, FREAD | FWRITE);
//     ASSERT_EQ(rc, 0);
//     EXPECT_EQ(write(dev, bytes(4096)).rc, 0);
//     EXPECT_EQ(close(dev, FREAD | FWRITE), 0);
//     cartridge(inst).objects() ...; cdbs(inst).entries() ...;
//   }
//
// Devices:
//   add_drive(spec)    a tape drive seen over spec.paths paths; path k sits on
//                      adapter k of the library at a target of its own (or
//                      at spec.target and spec.lun); the paths get consecutive instances from the returned one
//                      (the primary's).  spec.props are set on every path's
//                      node before attach (configuration properties).
//   add_changer(spec)  a medium changer (on spec.paths paths like a drive).
//   add_gateway(map)   a SAN data gateway with its LUN map (one path).
//   add_pseudo(instance)  the control (16383) or daemon (16382) node.
// Each device gets its spec's serial number with its first instance
// appended, and a cartridge of its own in a temporary directory
// (spec.cartridge empty: no cartridge loaded), with spec.tape written on it.
//
// Entry points (all on a caller context with root credentials, signals via
// caller()):
//   open(instance, node_bits, flags [, otyp])  -> {rc, dev}: KOV_open on the
//                      device number of (instance, node bits); dev is the
//                      number as KOV_open left it (rewritten to the chosen path).
//   write(dev, data) / read(dev, n)  KOV_write / KOV_read with a
//                      UIO_SYSSPACE uio -> {rc, bytes moved (, data read)}.
//   close(dev, flags [, otyp])       KOV_close.
// force_closed(unit) marks every node of a unit closed and its busy flags free.
// fault(instance, line) adds a rule in the fault script's text form to the
// device of the instance.
// Access: unit_of(instance), drive(instance), cartridge(instance),
//   cdbs(instance) (the drive's CDB log), changer(instance), hba(n) (adapter
//   n, whose capabilities a test may set before attach), clock_.
//
// Tear-down closes every device number that open returned with rc 0 and that
// was not closed (a node still not closed after that is marked closed),
// detaches every path, unloads the driver and checks that the kernel memory
// is balanced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emul/faults.h"
#include "emul/library.h"
#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/autoconf/attach.h"
#include "src/autoconf/detach.h"
#include "src/access/entry.h"
#include "src/core/globals.h"
#include "src/core/registry.h"
#include "src/core/unit.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/fixtures.h"

namespace drvtest {

// What a device is made of.
struct NodeDeviceDesc {
  emul::Identity id = drive_identity();
  emul::TapeOptions options = default_tape_options();
  std::string cartridge = "cart";  // empty: no cartridge loaded
  int paths = 1;
  int target = 0;  // the paths' SCSI target; 0: a target of the device's own
  int lun = 0;
  std::vector<std::pair<std::string, int>> props;  // node properties before attach
  // Objects on the cartridge before attach, in tape order: a block of n
  // bytes for n > 0, a filemark for 0.
  std::vector<uint32_t> tape;

  static emul::TapeOptions default_tape_options() {
    emul::TapeOptions o;
    o.power_on_attention = false;
    return o;
  }
};

// A medium changer of the given product.
inline NodeDeviceDesc changer_desc(const char* product = "KVX7723-TL") {
  NodeDeviceDesc s;
  s.id = drive_identity(product);
  s.id.device_type = 0x08;
  s.id.serial = "7800000001";
  return s;
}

class NodeFixture : public CoreStateTest {
 protected:
  struct Opened {
    int rc;
    dev_t dev;
  };
  struct Moved {
    int rc;
    size_t bytes;                // bytes moved (request - residual)
    std::vector<uint8_t> data;   // read: the bytes read
  };

  void SetUp() override {
    CoreStateTest::SetUp();
    ASSERT_EQ(_init(), 0);
    kmem_before_ = plat::kmem_stats().outstanding_bytes;
  }

  void TearDown() override {
    for (const Open& o : std::vector<Open>(open_)) close(o.dev, o.flags);
    for (const Device& d : devices_) force_closed(unit_of(d.first_instance));
    drvtest::detach_remaining(paths_);
    paths_.clear();
    for (dev_info_t* n : roots_) plat::node_destroy(n);
    roots_.clear();
    pseudo_ = nullptr;
    EXPECT_EQ(kov_instance_count, 0u);
    EXPECT_EQ(plat::kmem_stats().outstanding_bytes, kmem_before_) << "memory left behind";
    EXPECT_EQ(_fini(), 0);
    plat::set_utsname_override(nullptr, nullptr);
    CoreStateTest::TearDown();
  }

  // --- devices ---

  // A tape drive on spec.paths paths, attached; the primary's instance
  // (0 after a failure, with the failure reported).
  int add_drive(const NodeDeviceDesc& spec = {}) {
    std::string error;
    const std::string cart = spec.cartridge.empty() ? "" : spec.cartridge + std::to_string(next_);
    emul::TapeDrive* d = lib_.add_tape_drive(unique(spec.id), dir_.path(), cart, spec.options, &error);
    if (d == nullptr) {
      ADD_FAILURE() << "tape drive: " << error;
      return 0;
    }
    if (!spec.tape.empty()) write_tape(*d, spec.tape);
    return attach_device(d, spec, d, nullptr);
  }

  // A SAN data gateway with its LUN map on one path, attached.
  int add_gateway(const std::vector<emul::LunRoute>& map = {}) {
    NodeDeviceDesc spec;
    spec.id = drive_identity("SAN Gateway");
    spec.id.vendor = "QUELTRIX";
    spec.id.device_type = 0x0C;
    spec.id.serial = "5500000001";
    emul::Gateway* g = lib_.add_gateway(unique(spec.id), map);
    return attach_device(g, spec, nullptr, nullptr);
  }

  // The pseudo instance (KOV_CONTROL_INSTANCE or KOV_DAEMON_INSTANCE),
  // attached.
  int add_pseudo(int instance) {
    if (pseudo_ == nullptr) {
      pseudo_ = plat::node_create(plat::node_root(), "pseudo", 0, "pseudo");
      roots_.push_back(pseudo_);
    }
    paths_.push_back(
        {instance, plat::node_create(pseudo_, KOV_MODULE_NAME, instance, KOV_MODULE_NAME), nullptr});
    EXPECT_EQ(KOV_attach(paths_.back().dip, DDI_ATTACH), DDI_SUCCESS) << "pseudo " << instance;
    return instance;
  }

  // A medium changer on spec.paths paths, attached.
  int add_changer(NodeDeviceDesc spec = changer_desc(),
                  const emul::ChangerConfig& config = {}) {
    emul::Changer* c = lib_.add_changer(unique(spec.id), config);
    return attach_device(c, spec, nullptr, c);
  }

  // --- entry points ---

  Opened open(int instance, minor_t node_bits, int flags, int otyp = OTYP_CHR) {
    dev_t dev = makedevice(major_of(instance), kov_base_minor(uint32_t(instance)) | node_bits);
    plat::CallerScope scope(&caller_);
    const int rc = KOV_open(&dev, flags, otyp, &caller_.cred);
    if (rc == 0) open_.push_back({dev, flags});
    return {rc, dev};
  }

  int close(dev_t dev, int flags, int otyp = OTYP_CHR) {
    for (auto o = open_.begin(); o != open_.end(); ++o)
      if (o->dev == dev) {
        open_.erase(o);
        break;
      }
    plat::CallerScope scope(&caller_);
    return KOV_close(dev, flags, otyp, &caller_.cred);
  }

  Moved write(dev_t dev, std::vector<uint8_t> data) {
    Moved m{0, 0, {}};
    m.rc = transfer(dev, data, UIO_WRITE, &m.bytes, KOV_write);
    return m;
  }

  Moved read(dev_t dev, size_t n) {
    Moved m{0, 0, std::vector<uint8_t>(n)};
    m.rc = transfer(dev, m.data, UIO_READ, &m.bytes, KOV_read);
    m.data.resize(m.bytes);
    return m;
  }

  // n bytes of a pattern that differs per `seed`.
  static std::vector<uint8_t> bytes(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
    return v;
  }

  // Every node of the unit closed and both busy flags free, whatever close
  // left (between the cases of a table, and before detach).
  static void force_closed(unit* un) {
    if (un == nullptr) return;
    un->tape_state = un->smc_state = un->sdg_state = NODE_CLOSED;
    un->KOV_busy = un->control_busy = 0;
  }

  // A rule of the fault script's text form for the device of `instance`.
  void fault(int instance, const std::string& line) {
    std::optional<emul::FaultRule> rule;
    std::string error;
    ASSERT_TRUE(emul::parse_fault_line(line, &rule, &error)) << line << ": " << error;
    ASSERT_TRUE(rule.has_value()) << line;
    device(instance).faults().add(*rule);
  }

  // --- access ---

  unit* unit_of(int instance) { return soft(get_instance(instance, 0)); }
  emul::TapeDrive& drive(int instance) { return *device_of(instance).drive; }
  emul::Changer& changer(int instance) { return *device_of(instance).changer; }
  emul::Device& device(int instance) { return *device_of(instance).dev; }
  const emul::Cartridge& cartridge(int instance) { return *drive(instance).cartridge(); }
  emul::CdbLog& cdbs(int instance) { return device(instance).log(); }
  emul::Library& library() { return lib_; }
  // Adapter n of the library (made when first named): a test sets its
  // capabilities before the devices on it attach.
  emul::Adapter& hba(int n) { return adapter(n); }
  // The caller the entry points run for (signal() it to interrupt a wait).
  plat::CallerContext& caller() { return caller_; }
  // The node of a path (by its instance), NULL when there is none.
  dev_info_t* node_of(int instance) {
    for (const Path& p : paths_)
      if (p.instance == instance) return p.dip;
    return nullptr;
  }

  plat::ScopedVirtualClock clock_;

 private:
  struct Device {
    int first_instance;
    int paths;
    emul::Device* dev;
    emul::TapeDrive* drive;
    emul::Changer* changer;
  };
  struct Open {
    dev_t dev;
    int flags;
  };

  // Each device a serial number of its own (the driver takes devices of
  // one serial number for paths of one device).
  emul::Identity unique(emul::Identity id) const {
    id.serial += std::to_string(next_);
    return id;
  }

  emul::Adapter& adapter(int n) {
    while (int(adapters_.size()) <= n) {
      const int k = int(adapters_.size());
      emul::Adapter* a = &lib_.add_adapter("emhba", k);
      dev_info_t* node = plat::node_create(plat::node_root(), "emhba", k, "emhba");
      roots_.push_back(node);
      adapters_.push_back({a, node});
    }
    return *adapters_[n].first;
  }

  int attach_device(emul::Device* dev, const NodeDeviceDesc& spec, emul::TapeDrive* drive,
                    emul::Changer* changer) {
    const int first = next_;
    const int target = spec.target != 0 ? spec.target : ++targets_;
    for (int k = 0; k < spec.paths; ++k) {
      emul::Adapter& a = adapter(k);
      EXPECT_EQ(lib_.connect(*dev, a, target, spec.lun), 0);
      const int instance = next_++;
      Path p{instance, plat::node_create(adapters_[k].second, "tape", instance, KOV_MODULE_NAME),
             std::make_unique<scsi_device>()};
      plat::node_set_prop_int(p.dip, "target", target);
      plat::node_set_prop_int(p.dip, "lun", spec.lun);
      for (const auto& [name, value] : spec.props) plat::node_set_prop_int(p.dip, name.c_str(), value);
      p.sd->sd_address.a_hba_tran = &a;
      p.sd->sd_address.a_target = uint16_t(target);
      p.sd->sd_address.a_lun = uint16_t(spec.lun);
      p.sd->sd_dev = p.dip;
      ddi_set_driver_private(p.dip, p.sd.get());
      paths_.push_back(std::move(p));
      if (KOV_attach(paths_.back().dip, DDI_ATTACH) != DDI_SUCCESS) {
        ADD_FAILURE() << "attach of instance " << instance;
        return 0;
      }
    }
    devices_.push_back({first, spec.paths, dev, drive, changer});
    return first;
  }

  Device& device_of(int instance) {
    for (Device& d : devices_)
      if (instance >= d.first_instance && instance < d.first_instance + d.paths) return d;
    ADD_FAILURE() << "no device for instance " << instance;
    return devices_.front();
  }

  // Writes the objects with the cartridge out of the drive; putting it back
  // posts a unit attention, which attach takes.
  static void write_tape(emul::TapeDrive& d, const std::vector<uint32_t>& objects) {
    std::unique_ptr<emul::Cartridge> cart = d.remove();
    ASSERT_NE(cart, nullptr);
    for (const uint32_t n : objects) {
      const size_t pos = cart->objects();
      if (n == 0) {
        ASSERT_EQ(cart->write_filemarks(pos, 1), 0);
      } else {
        const std::vector<uint8_t> block = bytes(n, uint8_t(pos));
        ASSERT_EQ(cart->write_blocks(pos, block, n, 1), 0);
      }
    }
    d.insert(std::move(cart));
  }

  major_t major_of(int instance) {
    unit* un = soft(instance) != nullptr ? soft(instance) : unit_of(instance);
    return un != nullptr ? major_t(un->major) : 0;
  }

  template <class Entry>
  int transfer(dev_t dev, std::vector<uint8_t>& data, uio_rw_t rw, size_t* moved, Entry entry) {
    iovec_k iov{reinterpret_cast<caddr_t>(data.data()), data.size()};
    uio u{};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_fmode = rw == UIO_WRITE ? FWRITE : FREAD;
    u.uio_resid = ssize_t(data.size());
    plat::CallerScope scope(&caller_);
    const int rc = entry(dev, &u, &caller_.cred);
    *moved = data.size() - size_t(u.uio_resid);
    return rc;
  }

  plat::CallerContext caller_;
  TempDir dir_;
  emul::Library lib_;
  std::vector<std::pair<emul::Adapter*, dev_info_t*>> adapters_;
  std::deque<Path> paths_;
  std::vector<Device> devices_;
  std::vector<dev_info_t*> roots_;
  dev_info_t* pseudo_ = nullptr;
  std::vector<Open> open_;
  int next_ = 1;
  int targets_ = 0;
  int64_t kmem_before_ = 0;
};

}  // namespace drvtest
