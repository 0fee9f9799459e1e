// Probe and attach through the entry points, over emulated adapters and
// devices laid out as the host builds its tree: an adapter node, a target
// node below it with "target" and "lun" and its SCSI device record as the
// node's private data.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emul/library.h"
#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/autoconf/attach.h"
#include "src/autoconf/detach.h"
#include "src/core/globals.h"
#include "src/core/registry.h"
#include "src/core/unit.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/fixtures.h"

namespace {

using drvtest::soft;

// Starts from the fixture's tape drive identity and replaces only what the cases vary. `type` is
// the whole first INQUIRY byte, so a case can set the qualifier bits along with the device type.
emul::Identity ident(const char* vendor, const char* product, uint8_t type, const char* serial) {
  emul::Identity id = drvtest::drive_identity(product);
  id.vendor = vendor;
  id.device_type = type;
  id.serial = serial;
  return id;
}

// An adapter that does not report its longest command to the driver (the
// queries made through one device record), while it still carries them.
class SilentCdbAdapter : public emul::Adapter {
 public:
  using emul::Adapter::Adapter;
  // The address is compared by pointer, so only queries made through this very record are
  // silenced. It must be set after the path's device record exists and before the attach that
  // asks.
  void silence(const scsi_address* ap) { silenced_ = ap; }
  int tran_getcap(const scsi_address* ap, const std::string& cap, int whom) override {
    // -1 is the SCSA answer for a capability that is not defined, as opposed to 0 for one that is
    // off.
    if (ap == silenced_ && cap == "max-cdb-length") return -1;
    return emul::Adapter::tran_getcap(ap, cap, whom);
  }

 private:
  const scsi_address* silenced_ = nullptr;
};

// The driver loaded over an emulated library; paths are made on demand and
// whatever attached is detached again at the end.
class AttachTest : public drvtest::CoreStateTest {
 protected:
  // The memory baseline is taken after _init(), so what the driver allocates when it loads does
  // not count as left behind.
  void SetUp() override {
    CoreStateTest::SetUp();
    ASSERT_EQ(_init(), 0);
    kmem_before_ = plat::kmem_stats().outstanding_bytes;
  }
  // The order matters. Instances are detached while their nodes and device records still exist,
  // then the records go, then the nodes. The counters are read before _fini(), because the
  // baseline was taken after _init().
  void TearDown() override {
    drvtest::detach_remaining(paths_);
    paths_.clear();
    for (dev_info_t* n : roots_) plat::node_destroy(n);
    EXPECT_EQ(kov_instance_count, 0u);
    EXPECT_EQ(plat::kmem_stats().outstanding_bytes, kmem_before_) << "memory left behind";
    EXPECT_EQ(KOV_gbusy, 0);
    EXPECT_EQ(_fini(), 0);
    CoreStateTest::TearDown();
  }

  using Path = drvtest::Path;

  // Adapter n of the library with its node under the root; `silent_cdb`
  // makes one that does not report "max-cdb-length".
  emul::Adapter& adapter(int n, const char* driver = "emhba", bool silent_cdb = false) {
    while (int(adapters_.size()) <= n) adapters_.push_back({nullptr, nullptr});
    // An adapter is made on the first call for its number, and `driver` and `silent_cdb` count
    // only then. path() calls this with the defaults, so a test that wants another driver must
    // call adapter(n, ...) before path(). The list is padded with empty pairs up to n, so numbers
    // may be sparse.
    if (adapters_[n].first == nullptr) {
      if (silent_cdb) {
        own_adapters_.push_back(std::make_unique<SilentCdbAdapter>(1000 + n, driver, n));
        adapters_[n].first = own_adapters_.back().get();
      } else {
        adapters_[n].first = &lib_.add_adapter(driver, n);
      }
      adapters_[n].second = plat::node_create(plat::node_root(), driver, n, driver);
      // Only nodes directly under the root are kept for TearDown, since destroying one takes the
      // target and port nodes below it.
      roots_.push_back(adapters_[n].second);
    }
    return *adapters_[n].first;
  }

  // Each drive gets its own cartridge name from a running counter ("cart1", "cart2"), so drives in
  // one test do not share media in dir_. A failure is recorded with its reason, but the null
  // pointer still goes back to the caller.
  emul::Device* drive(const emul::Identity& id) {
    emul::TapeOptions opts;
    opts.power_on_attention = false;
    std::string error;
    emul::Device* d = lib_.add_tape_drive(id, dir_.path(), "cart" + std::to_string(++carts_), opts,
                                          &error);
    EXPECT_NE(d, nullptr) << error;
    return d;
  }

  // A target node for `dev` of adapter n; `prop` false leaves "target" and
  // "lun" unset; `fp` puts a port node between the adapter and the target.
  Path& path(emul::Device* dev, int n, int instance, bool prop = true, bool fp = false) {
    emul::Adapter& a = adapter(n);
    // Target numbers come from the count of paths made so far, so they start at 1 and differ
    // across all adapters of a test. Two paths to one drive therefore have different targets as
    // well as different adapters.
    const int target = 1 + int(paths_.size());
    // A null device leaves the node in the tree with nothing connected at its address.
    if (dev != nullptr) {
      EXPECT_EQ(lib_.connect(*dev, a, target, 0), 0);
    }
    dev_info_t* parent = adapters_[n].second;
    if (fp) parent = plat::node_create(parent, "fp", n, "fp");
    // The node is named "tape" but bound to the driver's module name. The Path owns the device
    // record, while the node's private data only points to it.
    Path p{instance, plat::node_create(parent, "tape", instance, KOV_MODULE_NAME),
           std::make_unique<scsi_device>()};
    if (prop) {
      plat::node_set_prop_int(p.dip, "target", target);
      plat::node_set_prop_int(p.dip, "lun", 0);
    }
    // Fills in by hand the parts of the record that the driver needs to reach its adapter and
    // node: the transport, the target number and the back pointer to the node.
    p.sd->sd_address.a_hba_tran = &a;
    p.sd->sd_address.a_target = uint16_t(target);
    p.sd->sd_dev = p.dip;
    ddi_set_driver_private(p.dip, p.sd.get());
    paths_.push_back(std::move(p));
    return paths_.back();
  }

  // Makes the "pseudo" parent once and hangs every pseudo instance below it. These paths have no
  // device record, but they go into paths_ all the same so that TearDown detaches them.
  dev_info_t* pseudo(int instance) {
    if (pseudo_ == nullptr) {
      pseudo_ = plat::node_create(plat::node_root(), "pseudo", 0, "pseudo");
      roots_.push_back(pseudo_);
    }
    Path p{instance, plat::node_create(pseudo_, KOV_MODULE_NAME, instance, KOV_MODULE_NAME),
           nullptr};
    paths_.push_back(std::move(p));
    return paths_.back().dip;
  }

  // One drive seen as instance 1 on adapter 0 and instance 2 on adapter 1,
  // both attached (paths_[0] and paths_[1]).
  void attach_two_paths(const char* serial) {
    // The same device is connected to two adapters, and instance 1 is attached first so that it
    // owns the unit that instance 2 folds into. A failed ASSERT returns only from this helper, so
    // the callers check the unit again themselves.
    emul::Device* dev = drive(ident("KOV", "06419E07", 1, serial));
    Path& a = path(dev, 0, 1);
    Path& b = path(dev, 1, 2);
    ASSERT_EQ(KOV_attach(a.dip, DDI_ATTACH), DDI_SUCCESS);
    ASSERT_EQ(KOV_attach(b.dip, DDI_ATTACH), DDI_SUCCESS);
  }

  // Names come back in the order in which the node lists them, so comparing the result with a
  // vector checks the order too.
  static std::vector<std::string> node_names(dev_info_t* dip) {
    std::vector<std::string> out;
    for (const plat::MinorNode& m : plat::node_minor_nodes(dip)) out.push_back(m.name);
    return out;
  }

  // Declared first and so destroyed last: the virtual clock outlasts the library, its devices and
  // the adapters.
  plat::ScopedVirtualClock clock_;
  drvtest::TempDir dir_;
  emul::Library lib_;
  std::vector<std::unique_ptr<emul::Adapter>> own_adapters_;  // stop before the devices go
  // Indexed by adapter number and owning nothing: the adapters belong to lib_ or own_adapters_,
  // and the nodes are destroyed through roots_.
  std::vector<std::pair<emul::Adapter*, dev_info_t*>> adapters_;
  std::deque<Path> paths_;  // references stay valid as paths are added
  std::vector<dev_info_t*> roots_;
  dev_info_t* pseudo_ = nullptr;
  int carts_ = 0;
  int64_t kmem_before_ = 0;
};

// ---------------------------------------------------------------------------
// Probe
// ---------------------------------------------------------------------------

struct ProbeCase {
  const char* name;
  const char* vendor;
  uint8_t type;  // INQUIRY byte 0: qualifier and device type
  const char* product;
  // False leaves the node without an address, and probe must refuse it although a matching drive
  // is connected.
  bool props;    // "target" and "lun" set
  int result;
  // Null means that the case looks for no notice.
  const char* notice;  // found-device notice forced to both destinations
};

// The first INQUIRY byte holds the qualifier in its top three bits and the device type in the low
// five. 0x7F is qualifier 3 with type 0x1F, and 0x3F is qualifier 1 with the same type, and both
// are refused even for a known product. The drive name "06251C01XYZ" is accepted and shown as its
// first eight characters, whereas "SAN Gateway2" does not pass for "SAN Gateway".
const ProbeCase kProbeCases[] = {
    {"drive", "KOV", 0x01, "06419E07", true, DDI_PROBE_SUCCESS, "Found Tape Drive     06419E07"},
    {"changer", "KOV", 0x08, "KVX7723-TL", true, DDI_PROBE_SUCCESS,
     "Found Medium Changer KVX7723-TL"},
    {"cut_to_8", "KOV", 0x01, "06251C01XYZ", true, DDI_PROBE_SUCCESS,
     "Found Tape Drive     06251C01,"},
    {"gateway_other_vendor", "QUELTRIX", 0x0C, "SAN Gateway", true, DDI_PROBE_SUCCESS, nullptr},
    {"gateway_longer_name", "QUELTRIX", 0x0C, "SAN Gateway2", true, DDI_PROBE_FAILURE, nullptr},
    {"other_vendor", "ACME", 0x01, "06419E07", true, DDI_PROBE_FAILURE, nullptr},
    {"lun_not_supported", "KOV", 0x7F, "06419E07", true, DDI_PROBE_FAILURE, nullptr},
    {"lun_not_present", "KOV", 0x3F, "06419E07", true, DDI_PROBE_FAILURE, nullptr},
    {"disk_type", "KOV", 0x05, "06419E07", true, DDI_PROBE_FAILURE, nullptr},
    {"unknown_product", "KOV", 0x01, "NOPE-123", true, DDI_PROBE_FAILURE, nullptr},
    {"unconfigured", "KOV", 0x01, "06419E07", false, DDI_PROBE_FAILURE, nullptr},
};

TEST_F(AttachTest, ProbeAcceptsOnlyKnownProductsAndReleasesTheDevice) {
  // Ordinary output is switched off, so the notice can only appear if probe forces it out. The
  // setting must read 0 again after each probe.
  KOV_output = 0;
  for (const ProbeCase& c : kProbeCases) {
    SCOPED_TRACE(c.name);
    plat::ScopedCapture cap;
    // Every case takes a new adapter and a new instance, both from the number of paths so far, so
    // the first case uses adapter 0 and instance 10. The serial can repeat because nothing is
    // attached here.
    Path& p = path(drive(ident(c.vendor, c.product, c.type, "1013000001")), int(paths_.size()),
                   10 + int(paths_.size()), c.props);
    EXPECT_EQ(KOV_probe(p.dip), c.result);
    // A probed device has its INQUIRY data hanging from sd_inq, so null shows that probe gave it
    // back, on success as well as on refusal.
    EXPECT_EQ(p.sd->sd_inq, nullptr) << "device left probed";
    EXPECT_EQ(KOV_output, 0);
    bool forced = false;
    for (const plat::Message& m : cap.sink().snapshot())
      if (m.text.find("Found ") != std::string::npos && c.notice != nullptr &&
          m.text.find(c.notice) != std::string::npos)
        forced = m.dest == (plat::DEST_SYSLOG | plat::DEST_CONSOLE);
    // `forced` becomes true only when the last matching message went to exactly the system log and
    // the console. One destination alone would not do.
    EXPECT_EQ(forced, c.notice != nullptr);
  }
}

TEST_F(AttachTest, ProbeOfAPseudoInstanceDoesNotCare) {
  EXPECT_EQ(KOV_probe(pseudo(KOV_CONTROL_INSTANCE)), DDI_PROBE_DONTCARE);
}

// ---------------------------------------------------------------------------
// Attach: special files per class
// ---------------------------------------------------------------------------

struct ClassCase {
  const char* name;
  const char* vendor;
  const char* product;
  uint8_t type;
  bool changer_bit;
  // Expected minor nodes in the order in which the device node lists them.
  std::vector<std::string> nodes;
  const char* node_type;
  bool registered;    // registry slot and, for a tape function, kstats
  bool kstats;
};

// Built from "st" plus optional letters in a fixed order: c, then n, then b. The list runs like a
// binary count with b changing fastest, and the tests compare it in this order.
const std::vector<std::string> kTapeNodes = {"st",  "stb",  "stn",  "stbn",
                                             "stc", "stcb", "stcn", "stcbn"};

// Takes its argument by value, so the shared list stays as it is. The changer node comes after the
// tape nodes.
std::vector<std::string> with_smc(std::vector<std::string> v) {
  v.push_back("smc");
  return v;
}

TEST_F(AttachTest, NodesSlotsAndKstatsPerClass) {
  const ClassCase cases[] = {
      {"drive", "KOV", "06419E07", 0x01, false, kTapeNodes, DDI_NT_TAPE, true, true},
      {"changer", "KOV", "KVX7723-TL", 0x08, false, {"smc"}, DDI_NT_TAPE, true, false},
      {"drive_with_changer", "KOV", "06407B01", 0x01, true, with_smc(kTapeNodes), DDI_NT_TAPE, true,
       true},
      {"gateway", "QUELTRIX", "SAN Gateway", 0x0C, false, {"kovsdg"}, "ddi_byte:KOVsdg", false,
       false},
  };
  int n = 0;
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    emul::Identity id = ident(c.vendor, c.product, c.type, "10130000");
    // The case number makes each serial different. The units stay attached until TearDown, and two
    // drives with one serial would be folded into one unit.
    id.serial += std::to_string(n);
    id.changer = c.changer_bit;
    // The emulated device must match the INQUIRY type: 0x0C makes a gateway, 0x08 a changer, and
    // everything else a tape drive, including the one with the changer bit.
    emul::Device* dev = c.type == 0x0C ? lib_.add_gateway(id, {})
                        : c.type == 0x08 ? lib_.add_changer(id, {})
                                         : drive(id);
    const int inst = 20 + n;
    Path& p = path(dev, n++, inst);
    // Earlier cases still hold their slots, so the test looks at the growth of the count and not
    // at the count itself.
    const uint32_t slots = kov_instance_count;
    ASSERT_EQ(KOV_attach(p.dip, DDI_ATTACH), DDI_SUCCESS);
    EXPECT_EQ(node_names(p.dip), c.nodes);
    for (const plat::MinorNode& m : plat::node_minor_nodes(p.dip)) {
      EXPECT_EQ(m.node_type, c.node_type) << m.name;
      EXPECT_EQ(m.spec_type, S_IFCHR_K);
      // Whatever node bits a minor number carries, the instance must be recoverable from it, since
      // an open has only the minor number to find its unit by.
      EXPECT_EQ(kov_minor_to_instance(m.minor), uint32_t(inst)) << m.name;
    }
    unit* un = soft(inst);
    ASSERT_NE(un, nullptr);
    // No node bits, whatever the functions: the opened node's bits pick it.
    EXPECT_EQ(un->base_minor, kov_base_minor(inst));
    EXPECT_EQ(un->tape_state, NODE_CLOSED);
    // The device record leads back to the unit and uses the unit's sense buffer, so a command
    // completed through the record reaches this unit's state.
    EXPECT_EQ(p.sd->sd_private, un);
    EXPECT_EQ(p.sd->sd_sense, un->sense_data);
    EXPECT_EQ(kov_instance_count - slots, c.registered ? 1u : 0u);
    // A null name looks the kstat up by module and instance alone. The I/O and the error kstats
    // are under different module names, so both can use the same instance number.
    kstat_t* io = plat::kstat_lookup("Mirvane", inst, nullptr);
    ASSERT_EQ(io != nullptr, c.kstats);
    if (io != nullptr) {
      EXPECT_STREQ(io->ks_class, "tape");
      EXPECT_EQ(io->ks_type, KSTAT_TYPE_IO);
      EXPECT_EQ(un->io_kstat, io);
    }
    kstat_t* err = plat::kstat_lookup("Mirvaneerr", inst, nullptr);
    ASSERT_EQ(err != nullptr, c.kstats);
    if (err != nullptr) {
      EXPECT_STREQ(err->ks_name, ("Mirvane" + std::to_string(inst) + ",err").c_str());
      EXPECT_STREQ(err->ks_class, "device_error");
      kstat_named_t* e = KSTAT_NAMED_PTR(err);
      EXPECT_STREQ(e[0].name, "Soft Errors");
      EXPECT_STREQ(e[6].name, "Serial No");
      // The value is a fixed array of 16 characters that may be full without a terminator, so the
      // length is bounded before a string is made of it.
      EXPECT_EQ(std::string(e[3].value.c, strnlen(e[3].value.c, 16)), "KOV");
      EXPECT_EQ(std::string(e[6].value.c, strnlen(e[6].value.c, 16)), id.serial);
    }
  }
}

TEST_F(AttachTest, PseudoInstancesGetTheirNode) {
  // 16381 is neither the control nor the daemon instance. It still attaches and gets a unit, but
  // no minor node.
  struct {
    int instance;
    std::vector<std::string> nodes;
  } cases[] = {{int(KOV_CONTROL_INSTANCE), {"kovcontrol"}},
               {int(KOV_DAEMON_INSTANCE), {"kovdaemon"}},
               {16381, {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.instance);
    dev_info_t* dip = pseudo(c.instance);
    ASSERT_EQ(KOV_attach(dip, DDI_ATTACH), DDI_SUCCESS);
    EXPECT_EQ(node_names(dip), c.nodes);
    for (const plat::MinorNode& m : plat::node_minor_nodes(dip)) EXPECT_EQ(m.node_type, DDI_PSEUDO);
    unit* un = soft(c.instance);
    ASSERT_NE(un, nullptr);
    EXPECT_EQ(un->model_code, MODEL_PSEUDO);
    EXPECT_EQ(un->trc[1], 0);
    // Pseudo instances take no registry slot, whichever of the three they are.
    EXPECT_EQ(kov_instance_count, 0u);
  }
}

TEST_F(AttachTest, OnlyTheAttachCommandIsServed) {
  Path& p = path(drive(ident("KOV", "06419E07", 1, "1013000001")), 0, 5);
  // The path is complete and would attach with DDI_ATTACH, so the refusal comes from the command
  // alone, and no soft state may remain.
  EXPECT_EQ(KOV_attach(p.dip, DDI_RESUME), DDI_FAILURE);
  EXPECT_EQ(soft(5), nullptr);
}

// ---------------------------------------------------------------------------
// Attach undo
// ---------------------------------------------------------------------------

// After a refused attach nothing of the instance is left.
void expect_nothing_left(AttachTest* t, const char* what, dev_info_t* dip, scsi_device* sd,
                         int instance) {
  // The registry, gate and busy checks cover the whole driver and not one instance, so this can be
  // used only while no other instance is attached. Cases that fill the registry on purpose must
  // undo that before calling it.
  SCOPED_TRACE(what);
  (void)t;
  EXPECT_EQ(ddi_get_soft_state(KOV_state, instance), nullptr);
  EXPECT_TRUE(plat::node_minor_nodes(dip).empty());
  EXPECT_EQ(kov_instance_count, 0u);
  EXPECT_EQ(sd->sd_inq, nullptr);
  EXPECT_EQ(sd->sd_private, nullptr);
  EXPECT_EQ(plat::kstat_lookup("Mirvane", instance, nullptr), nullptr);
  EXPECT_EQ(plat::kstat_lookup("Mirvaneerr", instance, nullptr), nullptr);
  EXPECT_EQ(KOV_gbusy, 0);
  // No gate entry may still name a device node, since the node can be destroyed next and the entry
  // would then point at freed memory.
  for (const gate_head_rec& g : kov_gate_head) EXPECT_EQ(g.dip, nullptr);
}

TEST_F(AttachTest, FailedAttachLeavesNothing) {
  struct Case {
    const char* name;
    const char* product;
    uint8_t type;
    // Arming receives the node so that a case can set a property on it. The cases that change
    // driver tables have a disarm step to put them back, and the others leave it empty.
    void (*arm)(dev_info_t*);
    void (*disarm)();
  };
  const Case cases[] = {
      {"first_tape_node", "06419E07", 1, [](dev_info_t*) { plat::minor_node_fail(0); }, [] {}},
      {"sixth_tape_node", "06419E07", 1, [](dev_info_t*) { plat::minor_node_fail(5); }, [] {}},
      {"changer_node", "KVX7723-TL", 8, [](dev_info_t*) { plat::minor_node_fail(0); }, [] {}},
      {"gateway_node", "SAN Gateway", 0x0C, [](dev_info_t*) { plat::minor_node_fail(0); }, [] {}},
      {"excluded_serial", "06419E07", 1,
       [](dev_info_t* d) { plat::node_set_prop_string(d, "exclude_dev_list", "X1,1013000077"); },
       [] {}},
      {"57th_adapter", "06419E07", 1,
       [](dev_info_t*) {
         // Fills all KOV_MAX_HBAS adapter rows with a foreign driver name and instances from 100
         // up. The path's adapter matches none of them and there is no row left for it, so the
         // attach must fail.
         for (uint32_t r = 0; r < KOV_MAX_HBAS; ++r) {
           std::memcpy(hbas[r].hba_driver, "other", 5);
           hbas[r].instance = 100 + r;
           hbas[r].reg_cnt = 1;
         }
         hba_count = KOV_MAX_HBAS;
       },
       [] { kov_registry_clear(); }},
      {"full_registry", "06419E07", 1, [](dev_info_t*) { kov_instance_count = KOV_MAX_UNITS; },
       [] { kov_instance_count = 0; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The same serial serves every case. One entry of the exclusion list names it, and because
    // each attach fails, no earlier unit remains for a later case to fold into.
    emul::Identity id = ident(c.type == 0x0C ? "QUELTRIX" : "KOV", c.product, c.type, "1013000077");
    emul::Device* dev = c.type == 8      ? static_cast<emul::Device*>(lib_.add_changer(id, {}))
                        : c.type == 0x0C ? static_cast<emul::Device*>(lib_.add_gateway(id, {}))
                                         : drive(id);
    Path& p = path(dev, n, 40 + n);
    ++n;
    c.arm(p.dip);
    // The copy is taken after arming, so the comparison also holds for the full table: a failed
    // attach must leave each row byte for byte as it was, reference counts included.
    std::vector<HbaEntry> rows(hbas, hbas + KOV_MAX_HBAS);
    EXPECT_EQ(KOV_attach(p.dip, DDI_ATTACH), DDI_FAILURE) << c.name;
    EXPECT_EQ(std::memcmp(rows.data(), hbas, sizeof hbas), 0) << c.name;
    // Disarming comes before the check, because the full-registry case sets kov_instance_count to
    // KOV_MAX_UNITS and the check requires 0.
    c.disarm();
    expect_nothing_left(this, c.name, p.dip, p.sd.get(), p.instance);
    EXPECT_EQ(plat::kmem_stats().outstanding_bytes, kmem_before_) << c.name;
  }
}

// Every allocation attach makes may fail: the attach either succeeds with
// identification doing without, or leaves nothing.
TEST_F(AttachTest, AllocationFailureAtEachPointLeavesNothing) {
  Path& p = path(drive(ident("KOV", "06419E07", 1, "1013000088")), 0, 50);
  bool refused = false, attached = false;
  // Each round lets `skip` allocations pass and fails the next one, so the failure moves through
  // attach one allocation at a time. Once `skip` exceeds the number that attach makes, nothing
  // fails and it succeeds. One path serves all rounds, so anything a round leaves behind would
  // show in the next.
  for (uint64_t skip = 0; skip < 400; ++skip) {
    plat::kmem_fail(skip);
    const int rc = KOV_attach(p.dip, DDI_ATTACH);
    // Cleared at once, because a failure not yet used up would otherwise hit the detach below or
    // the next round.
    plat::kmem_fail_clear();
    refused |= rc != DDI_SUCCESS;
    attached |= rc == DDI_SUCCESS;
    if (rc == DDI_SUCCESS) {
      // Set again ahead of each detach in the loop, as the other detach in these tests does too.
      KOV_detach_trigger = 1;
      ASSERT_EQ(KOV_detach(p.dip, DDI_DETACH), DDI_SUCCESS) << skip;
    } else {
      expect_nothing_left(this, "kmem", p.dip, p.sd.get(), p.instance);
    }
    ASSERT_EQ(plat::kmem_stats().outstanding_bytes, kmem_before_) << skip;
    // The adapter row must be given back on both outcomes, after a refused attach and after a
    // detach.
    ASSERT_EQ(hba_count, 0u) << skip;
  }
  // Both outcomes have to occur. Without a refusal no failure ever mattered, and without a success
  // the loop might have ended before reaching attach's last allocation.
  EXPECT_TRUE(refused);
  EXPECT_TRUE(attached);
}

// ---------------------------------------------------------------------------
// Alternate paths
// ---------------------------------------------------------------------------

TEST_F(AttachTest, SecondPathOfOneDriveFoldsIntoTheFirstUnit) {
  attach_two_paths("1013000099");
  Path& b = paths_[1];
  unit* un = soft(1);
  ASSERT_NE(un, nullptr);
  EXPECT_EQ(soft(2), nullptr) << "the folded path keeps no unit of its own";
  EXPECT_EQ(un->number_paths, 2u);
  EXPECT_EQ(un->attached_paths, 2u);
  // Folding saves the unit, not the slot: each path has its own registry entry, and both entries
  // point to the same unit. instances[] keeps the number each path was attached under.
  ASSERT_EQ(kov_instance_count, 2u);
  EXPECT_EQ(units[0], un);
  EXPECT_EQ(units[1], un);
  EXPECT_EQ(instances[1], 2);
  EXPECT_EQ(un->scsi_path[1].instance, 2u);
  EXPECT_EQ(un->scsi_path[1].path_no, 1u);
  EXPECT_EQ(un->scsi_path[1].devp, b.sd.get());
  // Both device records lead to the one unit and share its sense buffer, so a command sent down
  // either path ends in the same state.
  EXPECT_EQ(b.sd->sd_private, un);
  EXPECT_EQ(b.sd->sd_sense, un->sense_data);
  EXPECT_EQ(node_names(b.dip), kTapeNodes);
  // One adapter row per path, and the kstats of each path in its record.
  EXPECT_EQ(hba_count, 2u);
  // The paths go through different adapters, so each record has its own row, and the second row
  // counts one user.
  EXPECT_NE(un->scsi_path[0].hba_index, un->scsi_path[1].hba_index);
  EXPECT_EQ(hbas[un->scsi_path[1].hba_index].reg_cnt, 1u);
  EXPECT_EQ(un->scsi_path[1].io_kstat, plat::kstat_lookup("Mirvane", 2, nullptr));
  EXPECT_EQ(un->scsi_path[1].err_kstat, plat::kstat_lookup("Mirvaneerr", 2, nullptr));
  ASSERT_NE(un->scsi_path[1].err_kstat, nullptr);
  EXPECT_EQ(un->scsi_path[1].err_kstat->ks_private, un);
  // The unit's own error kstat remains that of the first path after the second has joined.
  EXPECT_EQ(un->err_kstat, un->scsi_path[0].err_kstat);
}

// A fold needs the same serial, and the serial must not be empty: two drives that report none are
// not taken for one. Where both report a world wide node name, differing names keep them apart
// even when the serials agree.
TEST_F(AttachTest, PathsFoldOnlyForOneNamedDevice) {
  struct Case {
    const char* name;
    const char* serial_a;
    const char* serial_b;
    uint64_t wwnn_a, wwnn_b;
    bool folded;
  };
  const Case cases[] = {
      {"same_serial", "1013000111", "1013000111", 0, 0, true},
      {"same_serial_same_wwnn", "1013000112", "1013000112", 0x5000AA, 0x5000AA, true},
      {"different_serials", "1013000113", "1013000114", 0, 0, false},
      {"empty_serials", "", "", 0, 0, false},
      {"same_serial_other_wwnn", "1013000115", "1013000115", 0x5000AA, 0x5000BB, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emul::Identity ia = ident("KOV", "06419E07", 1, c.serial_a);
    ia.wwnn = c.wwnn_a;
    emul::Identity ib = ident("KOV", "06419E07", 1, c.serial_b);
    ib.wwnn = c.wwnn_b;
    emul::Device* da = drive(ia);
    // A case that should fold uses one device on two adapters, as a real second path would be. The
    // others get a second drive with its own identity.
    emul::Device* db = c.folded && c.wwnn_a == c.wwnn_b ? da : drive(ib);
    // Each case takes two new instances and two new adapters: 60 and 61 with adapters 0 and 1,
    // then 62 and 63 with adapters 2 and 3. Units of earlier cases stay attached, which is why
    // their serials all differ.
    const int ia_inst = 60 + 2 * n, ib_inst = 61 + 2 * n;
    Path& a = path(da, 2 * n, ia_inst);
    Path& b = path(db, 2 * n + 1, ib_inst);
    ++n;
    ASSERT_EQ(KOV_attach(a.dip, DDI_ATTACH), DDI_SUCCESS);
    ASSERT_EQ(KOV_attach(b.dip, DDI_ATTACH), DDI_SUCCESS);
    EXPECT_EQ(soft(ib_inst) == nullptr, c.folded);
    EXPECT_EQ(soft(ia_inst)->number_paths, c.folded ? 2u : 1u);
  }
}

TEST_F(AttachTest, SeventeenthPathAttachesAsItsOwnUnit) {
  emul::Device* dev = drive(ident("KOV", "06419E07", 1, "1013000222"));
  // One path more than a unit can hold, all to the same drive. The last one must not be refused:
  // it attaches with a unit of its own although its serial matches.
  for (int i = 0; i < KOV_MAX_PATHS + 1; ++i) {
    Path& p = path(dev, i, 70 + i);
    ASSERT_EQ(KOV_attach(p.dip, DDI_ATTACH), DDI_SUCCESS) << i;
  }
  EXPECT_EQ(soft(70)->number_paths, uint32_t(KOV_MAX_PATHS));
  // Starts at 1 because instance 70 owns the shared unit, and stops before the extra path.
  for (int i = 1; i < KOV_MAX_PATHS; ++i) EXPECT_EQ(soft(70 + i), nullptr) << i;
  unit* own = soft(70 + KOV_MAX_PATHS);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->number_paths, 1u);
  EXPECT_NE(plat::kstat_lookup("Mirvane", 70 + KOV_MAX_PATHS, nullptr), nullptr);
  // One slot per path, folded or not.
  EXPECT_EQ(kov_instance_count, uint32_t(KOV_MAX_PATHS + 1));
}

TEST_F(AttachTest, ChangerPathsFoldWhenFailoverIsOn) {
  for (const int failover : {1, 0}) {
    SCOPED_TRACE(failover);
    // Gives instances 82 and 83 with failover on and 80 and 81 with it off. The two changers have
    // different serials, so the second round cannot join the unit left from the first.
    const int base = 80 + 2 * failover;
    emul::Changer* ch =
        lib_.add_changer(ident("KOV", "KVX7723-TL", 8, failover ? "0000013100" : "0000013101"), {});
    Path& a = path(ch, base, base);
    Path& b = path(ch, base + 1, base + 1);
    // Set on the second path only, and before its attach: the path that would join is the one
    // whose property decides.
    plat::node_set_prop_int(b.dip, "failover", failover);
    ASSERT_EQ(KOV_attach(a.dip, DDI_ATTACH), DDI_SUCCESS);
    ASSERT_EQ(KOV_attach(b.dip, DDI_ATTACH), DDI_SUCCESS);
    EXPECT_EQ(soft(base + 1) == nullptr, failover == 1);
    EXPECT_EQ(soft(base)->number_paths, failover ? 2u : 1u);
    // A folded path still gets its own special file, so the changer can be opened through either
    // node.
    EXPECT_EQ(node_names(b.dip), std::vector<std::string>{"smc"});
    EXPECT_EQ(hba_count, 0u) << "changers take no adapter row";
  }
}

// A primary path detached while its alternate stays comes back on its old
// unit, usable through the device record it has now.
TEST_F(AttachTest, ReattachedPrimaryRejoinsItsUnit) {
  attach_two_paths("1013000333");
  Path& a = paths_[0];
  unit* un = soft(1);
  ASSERT_NE(un, nullptr);
  KOV_detach_trigger = 1;
  ASSERT_EQ(KOV_detach(a.dip, DDI_DETACH), DDI_SUCCESS);
  // The alternate path still uses the unit, so it stays under instance 1 with only a mark that its
  // primary is gone. The special files of the detached path are removed.
  ASSERT_EQ(soft(1), un);
  EXPECT_EQ(un->primary_removed, 1);
  EXPECT_TRUE(plat::node_minor_nodes(a.dip).empty());

  ASSERT_EQ(KOV_attach(a.dip, DDI_ATTACH), DDI_SUCCESS);
  EXPECT_EQ(soft(1), un);
  EXPECT_EQ(un->primary_removed, 0);
  EXPECT_EQ(un->scsi_path[0].enabled, 1u);
  // The path returns to slot 0 of the same unit, and slot and device record point to each other
  // again. A new unit here would separate it from the alternate path.
  EXPECT_EQ(un->scsi_path[0].devp, a.sd.get());
  EXPECT_EQ(a.sd->sd_private, un);
  EXPECT_EQ(node_names(a.dip), kTapeNodes);
  // The base minor still belongs to instance 1, so the special files made again lead to the same
  // unit as before.
  EXPECT_EQ(un->base_minor, kov_base_minor(1));
}

// The adapter row of a path behind a port node is the adapter's.
TEST_F(AttachTest, AdapterRowSkipsThePortNode) {
  Path& p = path(drive(ident("KOV", "06419E07", 1, "1013000444")), 3, 90, true, true);
  ASSERT_EQ(KOV_attach(p.dip, DDI_ATTACH), DDI_SUCCESS);
  unit* un = soft(90);
  ASSERT_EQ(hba_count, 1u);
  const HbaEntry& row = hbas[un->cur_hba_index];
  // The port node was created with the same instance number as its adapter, 3, so the driver name
  // is what shows that the row was taken from the adapter and not from "fp".
  EXPECT_STREQ(row.hba_driver, "emhba");
  EXPECT_EQ(row.instance, 3u);
  EXPECT_EQ(row.reg_cnt, 1u);
  // rfind with position 0 can match only at the start, so this tests that the path begins with
  // "/devices/".
  EXPECT_EQ(std::string(row.path).rfind("/devices/", 0), 0u) << row.path;
}

// The trace lines of attach under their gates: the refused auto request
// sense under CL_BASE 12 or CL_ARQSNS 1, the adapter row as a new or the
// same adapter under CL_BASE 12, and the dumps of the device record and of
// the adapter's transport record under CL_FAILOVER 6.  Two drives on one
// adapter: the first makes its row, the second finds it.
TEST_F(AttachTest, TraceLinesOfAttachUnderTheirGates) {
  struct Case {
    const char* name;
    int base, arqsns, failover;  // levels of CL_BASE, CL_ARQSNS, CL_FAILOVER
    bool setcap, rows, dumps;
  };
  const Case cases[] = {
      {"quiet", 1, 0, 0, false, false, false},
      {"auto request sense class", 1, 1, 0, true, false, false},
      {"base level 12", 12, 0, 0, true, true, false},
      {"failover class", 1, 0, 6, false, false, true},
  };
  user_set_trace = 1;  // the levels below stand through attach
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter for each case, so the first drive always finds no row for it and the second
    // always finds the one just made.
    const int a = 10 + n;
    adapter(a).configure_cap("auto-rqsense", 1, false);  // setcap gives 0
    KOV_trc[CL_BASE] = int8_t(c.base);
    KOV_trc[CL_ARQSNS] = int8_t(c.arqsns);
    KOV_trc[CL_FAILOVER] = int8_t(c.failover);
    plat::ScopedCapture cap;
    for (int k = 0; k < 2; ++k) {
      // Serials run on across cases, from 202000000 and 202000001 in the first. Two drives with
      // one serial would be folded as paths of one device, which is not what this test is about.
      Path& p = path(drive(ident("KOV", "06419E07", 1, ("20200000" + std::to_string(2 * n + k)).c_str())),
                     a, 40 + 2 * n + k);
      ASSERT_EQ(KOV_attach(p.dip, DDI_ATTACH), DDI_SUCCESS);
    }
    ++n;
    // One capture spans both attaches of a case, so the "new" and the "same" adapter lines are
    // looked for in the same text.
    EXPECT_EQ(cap.sink().contains("_attach: rc 0 from setcap(auto-rqsense) \n"), c.setcap);
    EXPECT_EQ(cap.sink().contains(": Find new HBA["), c.rows);
    EXPECT_EQ(cap.sink().contains(":Find same HBA["), c.rows);
    EXPECT_FALSE(cap.sink().contains(": HBA["));
    EXPECT_EQ(cap.sink().contains("struct scsi_device at attach:"), c.dumps);
    EXPECT_EQ(cap.sink().contains("struct scsi_hba_tran at attach:"), c.dumps);
  }
  user_set_trace = 0;
  KOV_trc[CL_ARQSNS] = KOV_trc[CL_FAILOVER] = 0;
}

// The driver-wide CDB length follows the latest attach.
TEST_F(AttachTest, CdbLengthFromTheAdapter) {
  // The table shows the order in which the sources count. A reported length is used as it is up to
  // 16, so 40 becomes 16. When nothing is reported, cdb16_support gives 16 instead of 12, except
  // on the "isp" and "qus" adapters, which stay at 12 even with the property set.
  struct Case {
    const char* name;
    const char* driver;
    int cap;  // "max-cdb-length"; -1: not reported
    int cdb16_support;
    uint32_t want;
  };
  const Case cases[] = {
      {"reported_16", "emhba", 16, 0, 16},
      {"reported_10", "emhba", 10, 0, 10},
      {"too_long", "emhba", 40, 0, 16},
      {"isp_adapter", "isp", -1, 1, 12},
      {"qus_adapter", "qus", -1, 1, 12},
      {"cdb16_property", "emhba", -1, 1, 16},
      {"nothing", "emhba", -1, 0, 12},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter is made here, ahead of path(), because path() would create it with the default
    // driver name and with its capability reported. Numbers from 100 up leave the lower entries of
    // the list empty.
    emul::Adapter& a = adapter(100 + n, c.driver, c.cap == -1);
    if (c.cap != -1) a.configure_cap("max-cdb-length", c.cap, false);
    emul::Identity id = ident("KOV", "06419E07", 1, "10130005");
    id.serial += std::to_string(n);
    Path& p = path(drive(id), 100 + n, 100 + n);
    ++n;
    // The cast holds because a cap of -1 is exactly what made adapter() build a SilentCdbAdapter.
    // The address to silence exists only once path() has made the record, and attach must not have
    // asked yet.
    if (c.cap == -1) static_cast<SilentCdbAdapter&>(a).silence(&p.sd->sd_address);
    plat::node_set_prop_int(p.dip, "cdb16_support", c.cdb16_support);
    ASSERT_EQ(KOV_attach(p.dip, DDI_ATTACH), DDI_SUCCESS);
    // MAX_CDB_SIZE is one value for the whole driver, so it is read right after each attach,
    // before the next case replaces it.
    EXPECT_EQ(MAX_CDB_SIZE, c.want);
  }
}

}  // namespace
