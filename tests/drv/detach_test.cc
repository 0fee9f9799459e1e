// Detach, the instance lookup and getinfo over units, registry slots,
// adapter rows, kstats and special files laid out the way attach leaves
// them: each path a target node under its own adapter, with its SCSI device
// record as the node's private data and its eight tape nodes; further paths
// folded into the first path's unit.  The path scenarios also run over a
// drive that attach itself made on the emulated library.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/autoconf/detach.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/registry.h"
#include "src/core/unit.h"
#include "src/autoconf/attach.h"
#include "tests/drv/emul_fixture.h"
#include "tests/drv/fixtures.h"

namespace {

using drvtest::soft;

using drvtest::texts;

constexpr const char* kProduct = "KVX7720-TD4";

// The driver loaded, and a tree of adapters, path nodes and units.
class DetachTest : public drvtest::CoreStateTest {
 protected:
  // The memory baseline is taken after _init, so what the driver allocates on loading does not
  // count. TearDown compares before _fini for the same reason: both readings are made with the
  // driver loaded, and a difference is memory that a unit or path left behind.
  void SetUp() override {
    CoreStateTest::SetUp();
    ASSERT_EQ(_init(), 0);
    kmem_before_ = plat::kmem_stats().outstanding_bytes;
  }
  // The order matters. Paths still attached go first, while their nodes exist, then the adapter
  // nodes are destroyed, and then the outstanding bytes must match the baseline.
  void TearDown() override {
    drvtest::detach_remaining(paths_);
    for (dev_info_t* n : nodes_) plat::node_destroy(n);
    EXPECT_EQ(plat::kmem_stats().outstanding_bytes, kmem_before_) << "memory left behind";
    EXPECT_EQ(KOV_gbusy, 0);
    EXPECT_EQ(_fini(), 0);
    CoreStateTest::TearDown();
  }

  using Path = drvtest::Path;

  // Returns the node already made for adapter n, or makes it under the root. Two paths with the
  // same n thus share one parent, as two_paths_one_adapter needs. The driver name is compared too,
  // because nodes_ can also hold a parent of another kind with the same instance number.
  dev_info_t* adapter(int n) {
    const std::string name = "emhba";
    for (dev_info_t* a : nodes_)
      if (ddi_get_instance(a) == n && name == ddi_driver_name(a)) return a;
    dev_info_t* a = plat::node_create(plat::node_root(), name.c_str(), n, name.c_str());
    nodes_.push_back(a);
    return a;
  }

  // Lays out one path as a target node with its device record and minor nodes, but with no unit
  // yet. The record points to the node and the node's private data points back to the record, so a
  // detach can get from one to the other.
  Path& node(int instance, dev_info_t* parent) {
    Path p{instance, plat::node_create(parent, "tape", instance, KOV_MODULE_NAME),
           std::make_unique<scsi_device>()};
    p.sd->sd_dev = p.dip;
    ddi_set_driver_private(p.dip, p.sd.get());
    for (const minor_node_def& m : tape_minor_node)
      EXPECT_EQ(ddi_create_minor_node(p.dip, m.name, S_IFCHR_K,
                                      kov_base_minor(uint32_t(instance)) | m.bits, DDI_NT_TAPE, 0),
                DDI_SUCCESS);
    // Moving p leaves the scsi_device where it is on the heap, so the pointer already stored as
    // the node's private data stays good.
    paths_.push_back(std::move(p));
    return paths_.back();
  }

  // Gives a zeroed unit the locks, the closed node states and the CDB area that a detach expects
  // to find. The CDB area comes from kmem_zalloc, so a detach that frees the unit without it fails
  // the memory check in TearDown.
  static void init_locks(unit* un) {
    mutex_init(&un->unit_mutex, nullptr, MUTEX_DRIVER, nullptr);
    cv_init(&un->KOV_cv, nullptr, CV_DRIVER, nullptr);
    mutex_init(&un->control_mutex, nullptr, MUTEX_DRIVER, nullptr);
    cv_init(&un->control_cv, nullptr, CV_DRIVER, nullptr);
    mutex_init(&un->aux_mutex, nullptr, MUTEX_DRIVER, nullptr);
    un->tape_state = un->smc_state = un->sdg_state = NODE_CLOSED;
    un->scsi_data.pkt_cdbp = static_cast<uint8_t*>(kmem_zalloc(KOV_CDB_AREA, KM_SLEEP));
  }

  // Path record j of `un` for path p behind adapter n, with its kstats.
  void add_record(unit* un, uint32_t j, Path& p, int n) {
    path_rec& r = un->scsi_path[j];
    r.instance = uint32_t(p.instance);
    r.path_no = j;
    r.enabled = 1;
    r.devp = p.sd.get();
    r.minor = kov_base_minor(uint32_t(p.instance));
    p.sd->sd_private = un;
    p.sd->sd_sense = un->sense_data;
    // The two registry arrays run in parallel: instances[i] and units[i] describe one slot, so
    // both are written at the old count before it grows. A drive on paths 3 and 7 takes two slots,
    // with instances 3 and 7, that point to the same unit.
    instances[kov_instance_count] = p.instance;
    units[kov_instance_count++] = un;
    // Both counts follow from j, so records must be added in ascending order from 0.
    un->number_paths = j + 1;
    un->attached_paths = j + 1;
    if (un->is_tape == 0) return;  // changers have no adapter row and no kstats
    // The record keeps the number of its adapter row. A row that is still in use must therefore
    // stay at its index when another row empties.
    r.hba_index = uint32_t(kov_hba_row_add("emhba", uint32_t(n), "/devices/emhba", 0));
    r.io_kstat = kstat_create("Mirvane", p.instance, "", "tape", KSTAT_TYPE_IO, 1,
                              KSTAT_FLAG_PERSISTENT);
    const std::string err_name = "Mirvane" + std::to_string(p.instance) + ",err";
    r.err_kstat = kstat_create("Mirvaneerr", p.instance, err_name.c_str(), "device_error", KSTAT_TYPE_NAMED,
                               7, KSTAT_FLAG_PERSISTENT);
    kstat_install(r.io_kstat);
    kstat_install(r.err_kstat);
  }

  // A tape drive seen on paths {instance, adapter}, the first the primary.
  unit* drive(const std::vector<std::pair<int, int>>& ps, int hot_unplug = 1, bool tape = true) {
    Path& pri = node(ps[0].first, adapter(ps[0].second));
    // The soft state exists under the primary's instance alone. An alternate path has none of its
    // own and reaches the unit through its registry slot and its record's sd_private.
    EXPECT_EQ(ddi_soft_state_zalloc(KOV_state, pri.instance), DDI_SUCCESS);
    unit* un = soft(pri.instance);
    init_locks(un);
    un->dip = pri.dip;
    un->devp = pri.sd.get();
    un->instance = un->cur_inst = uint32_t(pri.instance);
    un->is_tape = tape ? 1 : 0;
    un->is_smc = tape ? 0 : 1;
    un->hot_unplug_support = uint32_t(hot_unplug);
    std::strcpy(un->product_id, kProduct);
    kov_unit_trace_init(un);
    for (uint32_t j = 0; j < ps.size(); j++)
      add_record(un, j, j == 0 ? pri : node(ps[j].first, adapter(ps[j].second)), ps[j].second);
    // The unit starts on path 0: cur_path is 0 from the zeroed allocation, and the statistics
    // pointers are set to match it.
    un->io_kstat = un->scsi_path[0].io_kstat;
    un->err_kstat = un->scsi_path[0].err_kstat;
    // With several paths path_no is the index of the record, while a unit with a single path holds
    // 255 there.
    if (ps.size() > 1)
      for (uint32_t j = 0; j < ps.size(); j++) un->scsi_path[j].path_no = j;
    else
      un->scsi_path[0].path_no = 255;
    return un;
  }

  // The same drive made by attach itself: one emulated drive seen through
  // each path's adapter.
  void attached_drive(const std::vector<std::pair<int, int>>& ps) {
    emul::TapeOptions opts;
    // A power-on unit attention would be reported to an early command from the initiator, so
    // attach would meet it while it examines the drive.
    opts.power_on_attention = false;
    std::string error;
    emul::Identity id = drvtest::drive_identity("06419E07");
    id.serial = "1013000777";
    emul::Device* dev = lib_.add_tape_drive(id, dir_.path(), "cart0", opts, &error);
    ASSERT_NE(dev, nullptr) << error;
    for (const auto& [inst, n] : ps) {
      while (int(emul_hbas_.size()) <= n) emul_hbas_.push_back(nullptr);
      if (emul_hbas_[n] == nullptr) emul_hbas_[n] = &lib_.add_adapter("emhba", n);
      // The target number grows with the paths made so far, so two paths on one adapter do not
      // collide: {3, 0} and {7, 0} get targets 1 and 2.
      const int target = 1 + int(paths_.size());
      ASSERT_EQ(lib_.connect(*dev, *emul_hbas_[n], target, 0), 0);
      Path p{inst, plat::node_create(adapter(n), "tape", inst, KOV_MODULE_NAME),
             std::make_unique<scsi_device>()};
      // These properties have to be on the node before KOV_attach runs. hot_unplug_support is the
      // counterpart of the field that drive() sets by hand, and lets the later detach through
      // without the trigger.
      plat::node_set_prop_int(p.dip, "target", target);
      plat::node_set_prop_int(p.dip, "lun", 0);
      plat::node_set_prop_int(p.dip, "hot_unplug_support", 1);
      p.sd->sd_address.a_hba_tran = emul_hbas_[n];
      p.sd->sd_address.a_target = uint16_t(target);
      p.sd->sd_dev = p.dip;
      ddi_set_driver_private(p.dip, p.sd.get());
      // The path is recorded before attach is called, so TearDown knows its node even when attach
      // fails. Attaching in list order makes the first pair the primary.
      paths_.push_back(std::move(p));
      ASSERT_EQ(KOV_attach(paths_.back().dip, DDI_ATTACH), DDI_SUCCESS) << inst;
    }
  }

  dev_info_t* dip_of(int instance) {
    for (Path& p : paths_)
      if (p.instance == instance) return p.dip;
    return nullptr;
  }
  int detach(int instance) { return KOV_detach(dip_of(instance), DDI_DETACH); }

  static std::vector<int> slots() { return {instances, instances + kov_instance_count}; }
  std::vector<int> with_nodes() {
    std::vector<int> out;
    for (Path& p : paths_)
      if (!plat::node_minor_nodes(p.dip).empty()) out.push_back(p.instance);
    return out;
  }
  // An instance is listed by its I/O kstat, and its error kstat must then exist as well, since the
  // two are created as a pair.
  std::vector<int> with_kstats() {
    std::vector<int> out;
    for (Path& p : paths_)
      if (plat::kstat_lookup("Mirvane", p.instance, nullptr) != nullptr) {
        EXPECT_NE(plat::kstat_lookup("Mirvaneerr", p.instance, nullptr), nullptr) << p.instance;
        out.push_back(p.instance);
      }
    return out;
  }
  // Reads a fixed number of rows whatever hba_count says, so a released row beyond the count must
  // also show 0.
  static std::vector<uint32_t> reg_counts(uint32_t rows) {
    std::vector<uint32_t> out;
    for (uint32_t r = 0; r < rows; r++) out.push_back(hbas[r].reg_cnt);
    return out;
  }

  plat::ScopedVirtualClock clock_;
  // Members are destroyed in reverse order, so the library, which was given this directory for its
  // cartridge, goes before the directory does.
  drvtest::TempDir dir_;
  emul::Library lib_;
  std::vector<emul::Adapter*> emul_hbas_;
  std::deque<Path> paths_;  // references stay valid as paths are added
  std::vector<dev_info_t*> nodes_;
  int64_t kmem_before_ = 0;
};

// ---------------------------------------------------------------------------
// The detach scenarios: a drive's paths go one by one; after each detach the
// registry, the unit's path records, the kstats, the adapter rows and the
// special files show what is left.
// ---------------------------------------------------------------------------

struct After {
  int detached;
  std::vector<int> slots;         // registry slot instances, in order
  std::vector<int> records;       // path record instances of the unit (none: unit freed)
  // This count and primary_removed are compared while the unit still exists. In steps with no
  // records they are 0 as fillers.
  uint32_t attached_paths;
  int primary_removed;
  std::vector<int> kstats;        // instances with both kstats
  std::vector<uint32_t> reg_cnt;  // rows 0 .. 2
  // Can exceed the number of rows in use. In middle_of_three, detaching 7 leaves counts {1, 0, 1}
  // and hba_count 3, because row 2 is still referred to by its index. Detaching 9 then empties row
  // 2, and the count drops past both free rows to 1.
  uint32_t hba_count;
  std::vector<int> nodes;         // instances with special files
};

struct Scenario {
  const char* name;
  std::vector<std::pair<int, int>> paths;  // {instance, adapter}
  std::vector<After> steps;
  bool tape = true;  // else a changer, beside a drive that holds adapter row 0
};

// A primary that goes while an alternate remains loses its special files but keeps its slot,
// record, kstats and adapter count. In primary_then_alternate, detaching 3 leaves slots {3, 7} and
// nodes {7}, and detaching 7 then frees everything. An alternate that goes first is removed at
// once, leaving {3}.
const Scenario kScenarios[] = {
    {"single", {{3, 0}}, {{3, {}, {}, 0, 0, {}, {0, 0, 0}, 0, {}}}},
    {"primary_then_alternate",
     {{3, 0}, {7, 1}},
     {{3, {3, 7}, {3, 7}, 2, 1, {3, 7}, {1, 1, 0}, 2, {7}},
      {7, {}, {}, 0, 0, {}, {0, 0, 0}, 0, {}}}},
    {"alternate_then_primary",
     {{3, 0}, {7, 1}},
     {{7, {3}, {3}, 1, 0, {3}, {1, 0, 0}, 1, {3}}, {3, {}, {}, 0, 0, {}, {0, 0, 0}, 0, {}}}},
    {"middle_of_three",
     {{3, 0}, {7, 1}, {9, 2}},
     {{7, {3, 9}, {3, 9}, 2, 0, {3, 9}, {1, 0, 1}, 3, {3, 9}},
      {9, {3}, {3}, 1, 0, {3}, {1, 0, 0}, 1, {3}},
      {3, {}, {}, 0, 0, {}, {0, 0, 0}, 0, {}}}},
    {"two_paths_one_adapter",
     {{3, 0}, {7, 0}},
     {{7, {3}, {3}, 1, 0, {3}, {1, 0, 0}, 1, {3}}, {3, {}, {}, 0, 0, {}, {0, 0, 0}, 0, {}}}},
    {"changer_primary_then_alternate",
     {{3, 0}, {7, 1}},
     {{3, {3, 7}, {3, 7}, 2, 1, {}, {1, 0, 0}, 1, {7}}, {7, {}, {}, 0, 0, {}, {1, 0, 0}, 1, {}}},
     false},
    {"changer_alternate_then_primary",
     {{3, 0}, {7, 1}},
     {{7, {3}, {3}, 1, 0, {}, {1, 0, 0}, 1, {3}}, {3, {}, {}, 0, 0, {}, {1, 0, 0}, 1, {}}},
     false},
};

// Every scenario on units laid out by hand; the drive scenarios also on a
// drive that attach made.
struct Made {
  Scenario sc;
  bool by_attach;
};
// Changers are laid out by hand only, as attached_drive makes a tape drive. The seven scenarios,
// five of them drives, give twelve cases.
std::vector<Made> made_scenarios() {
  std::vector<Made> out;
  for (const Scenario& sc : kScenarios) {
    out.push_back({sc, false});
    if (sc.tape) out.push_back({sc, true});
  }
  return out;
}

class DetachScenario : public DetachTest, public ::testing::WithParamInterface<Made> {};

TEST_P(DetachScenario, EachPathLeavesTheRestConsistent) {
  const Scenario& sc = GetParam().sc;
  const bool by_attach = GetParam().by_attach;
  const int primary = sc.paths[0].first;
  // A changer takes no adapter row, yet hba_index in its zeroed records is 0, which is also the
  // number of a real row. Row 0 is given a count of 1 here, so a detach that released a row for a
  // changer would show as 0 in reg_cnt.
  if (!sc.tape) {
    std::memcpy(hbas[0].hba_driver, "other", 5);
    hbas[0].reg_cnt = 1;
    hba_count = 1;
  }
  if (by_attach) {
    attached_drive(sc.paths);
    // A failed ASSERT inside attached_drive returns from that helper alone, so the test has to
    // stop itself before it detaches paths that may not exist.
    if (HasFatalFailure()) return;
  } else {
    drive(sc.paths, 1, sc.tape);
  }
  for (const After& a : sc.steps) {
    SCOPED_TRACE("after detaching " + std::to_string(a.detached));
    ASSERT_EQ(detach(a.detached), DDI_SUCCESS);
    EXPECT_EQ(slots(), a.slots);
    // The unit is looked up under the primary's instance in every step, even after the primary has
    // gone, because the soft state stays there until the last path is detached.
    unit* un = soft(primary);
    if (a.records.empty()) {
      EXPECT_EQ(un, nullptr) << "unit not freed";
    } else {
      ASSERT_NE(un, nullptr);
      std::vector<int> recs;
      for (uint32_t j = 0; j < un->number_paths; j++) {
        recs.push_back(int(un->scsi_path[j].instance));
        // A single path need not have its index as path_no, so the comparison is made while
        // several remain. It catches records that moved down without being renumbered: after 7
        // leaves {3, 7, 9}, the record of 9 must change from 2 to 1.
        if (un->number_paths > 1) {
          EXPECT_EQ(un->scsi_path[j].path_no, j);
        }
      }
      EXPECT_EQ(recs, a.records);
      EXPECT_EQ(un->attached_paths, a.attached_paths);
      EXPECT_EQ(un->primary_removed, a.primary_removed);
      // Removing a middle record moves the later ones down, and the entry this frees must be
      // cleared, or it would still point to a device record.
      EXPECT_EQ(un->scsi_path[un->number_paths].devp, nullptr) << "stale record past the end";
    }
    EXPECT_EQ(with_kstats(), a.kstats);
    EXPECT_EQ(reg_counts(3), a.reg_cnt);
    EXPECT_EQ(hba_count, a.hba_count);
    EXPECT_EQ(with_nodes(), a.nodes);
    for (const auto& [inst, hba] : sc.paths) {
      // A lookup gives the primary for an instance that has a slot and the instance itself for one
      // that has none. After 7 is detached from {3, 7}, looking up 7 gives 7; after 3 is detached
      // instead, both 3 and 7 still give 3.
      const bool slotted = std::count(a.slots.begin(), a.slots.end(), inst) != 0;
      EXPECT_EQ(get_instance(inst, 0), slotted ? primary : inst) << inst;
    }
    // A path that went no longer reaches the unit through its device record.
    EXPECT_EQ(static_cast<scsi_device*>(ddi_get_driver_private(dip_of(a.detached)))->sd_private,
              nullptr);
  }
  // The row seeded for a changer belongs to no path, so no detach releases it and the test clears
  // it here.
  hbas[0] = HbaEntry{};
  hba_count = 0;
}

INSTANTIATE_TEST_SUITE_P(Paths, DetachScenario, ::testing::ValuesIn(made_scenarios()),
                         [](const auto& info) {
                           return std::string(info.param.sc.name) +
                                  (info.param.by_attach ? "_attached" : "_by_hand");
                         });

// The unit never stays on a path that went: its current path, device record
// and statistics move to a path that remains.
struct Moves {
  std::vector<std::pair<int, int>> paths;
  int on;        // instance of the current path before
  int detached;
  int on_after;  // instance of the current path after
};
// The cases are an alternate in use that goes, a primary in use that goes, a path in use whose
// record moves down from index 2 to 1 because 7 before it goes, and a path in use that the detach
// does not touch.
const Moves kMoves[] = {
    {{{3, 0}, {7, 1}}, 7, 7, 3},
    {{{3, 0}, {7, 1}}, 3, 3, 7},
    {{{3, 0}, {7, 1}, {9, 2}}, 9, 7, 9},
    {{{3, 0}, {7, 1}, {9, 2}}, 3, 9, 3},
};

TEST_F(DetachTest, CurrentPathMovesOffADetachedPath) {
  for (const Moves& m : kMoves) {
    SCOPED_TRACE("on " + std::to_string(m.on) + ", detach " + std::to_string(m.detached));
    unit* un = drive(m.paths);
    // The index, both kstat pointers, the device record and the instance describe one current
    // path, so they are switched together.
    for (uint32_t j = 0; j < un->number_paths; j++)
      if (un->scsi_path[j].instance == uint32_t(m.on)) {
        un->cur_path = j;
        un->io_kstat = un->scsi_path[j].io_kstat;
        un->err_kstat = un->scsi_path[j].err_kstat;
        un->devp = un->scsi_path[j].devp;
        un->cur_inst = un->scsi_path[j].instance;
      }
    ASSERT_EQ(detach(m.detached), DDI_SUCCESS);
    // Checked with ASSERT because the next line uses cur_path as an index. A stale 2 would point
    // past the two records left from three.
    ASSERT_LT(un->cur_path, un->number_paths);
    const path_rec& cur = un->scsi_path[un->cur_path];
    EXPECT_EQ(cur.instance, uint32_t(m.on_after));
    EXPECT_NE(cur.enabled, 0u);
    EXPECT_EQ(un->devp, cur.devp);
    EXPECT_EQ(un->cur_inst, cur.instance);
    // Without this check two null pointers would count as equal in the comparisons that follow.
    EXPECT_NE(un->io_kstat, nullptr);
    EXPECT_EQ(un->io_kstat, cur.io_kstat);
    EXPECT_EQ(un->err_kstat, cur.err_kstat);
    // The primary's record stays at index 0 after its detach, but disabled, so that it is not
    // chosen as the current path.
    if (m.detached == m.paths[0].first) {
      EXPECT_EQ(un->scsi_path[0].enabled, 0u);
    }
    // Take the rest down for the next case.
    KOV_detach_trigger = 1;
    for (const auto& [inst, hba] : m.paths)
      if (inst != m.detached) {
        ASSERT_EQ(detach(inst), DDI_SUCCESS) << inst;
      }
    KOV_detach_trigger = 0;
    // The next drive() appends at kov_instance_count, so the cases are independent only if each
    // one leaves the registry and the adapter rows empty.
    EXPECT_EQ(kov_instance_count, 0u);
    EXPECT_EQ(hba_count, 0u);
  }
}

// ---------------------------------------------------------------------------
// Refusals change nothing.
// ---------------------------------------------------------------------------

struct Refusal {
  const char* name;
  // Either one permits a detach: hot_unplug belongs to the unit, trigger is global. With both at 0
  // the command is refused before the node states are looked at.
  int hot_unplug, trigger;
  uint8_t tape, smc, sdg;
  ddi_detach_cmd_t cmd;
  int rc;
  const char* message;  // expected text, "" for none
};
// The expected texts show the state values as numbers: 2 for closed, 8 for open, 4 for opening and
// 1 for transitional. A detach that is not permitted gives the same text as an unsupported
// command, with the command's own number, 0 for DDI_DETACH and 1 for DDI_SUSPEND.
const Refusal kRefusals[] = {
    {"neither_allowed", 0, 0, NODE_CLOSED, NODE_CLOSED, NODE_CLOSED, DDI_DETACH, DDI_FAILURE,
     "_detach: Invalid command 0\n"},
    {"tape_open", 1, 0, NODE_OPEN, NODE_CLOSED, NODE_CLOSED, DDI_DETACH, DDI_FAILURE,
     "_detach: Device not in closed state.  State values: tape 8, smc 2, sdg 2 \n"},
    {"changer_opening", 0, 1, NODE_CLOSED, NODE_OPENING, NODE_CLOSED, DDI_DETACH, DDI_FAILURE,
     "_detach: Device not in closed state.  State values: tape 2, smc 4, sdg 2 \n"},
    {"gateway_closing", 1, 1, NODE_CLOSED, NODE_CLOSED, NODE_TRANSITIONAL, DDI_DETACH,
     DDI_FAILURE, "_detach: Device not in closed state.  State values: tape 2, smc 2, sdg 1 \n"},
    {"suspend", 1, 1, NODE_CLOSED, NODE_CLOSED, NODE_CLOSED, DDI_SUSPEND, DDI_FAILURE,
     "_detach: Invalid command 1\n"},
    {"trigger_alone", 0, 1, NODE_CLOSED, NODE_CLOSED, NODE_CLOSED, DDI_DETACH, DDI_SUCCESS, ""},
};

class DetachRefusal : public DetachTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DetachRefusal, NothingChangesUnlessAllowedAndClosed) {
  const Refusal& c = GetParam();
  unit* un = drive({{3, 0}, {7, 1}}, c.hot_unplug);
  un->trc[CL_BASE] = 3;
  un->tape_state = c.tape;
  un->smc_state = c.smc;
  un->sdg_state = c.sdg;
  KOV_detach_trigger = c.trigger;
  plat::ScopedCapture cap;
  EXPECT_EQ(KOV_detach(dip_of(3), c.cmd), c.rc);
  if (*c.message != 0) {
    const std::string want = c.message;
    const auto t = texts(cap.sink().take());
    // The wanted text is compared with the end of a line, so whatever the log puts in front does
    // not matter. The length test must come first: the subtraction is unsigned and would wrap on a
    // shorter line.
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [&](const std::string& line) {
      return line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0;
    })) << want;
  }
  EXPECT_EQ(KOV_gbusy, 0);
  // In the accepted case path 3 has really gone, so the checks for an unchanged unit do not apply.
  if (c.rc == DDI_SUCCESS) return;
  EXPECT_EQ(slots(), (std::vector<int>{3, 7}));
  EXPECT_EQ(un->number_paths, 2u);
  EXPECT_EQ(un->primary_removed, 0);
  EXPECT_EQ(un->scsi_path[0].enabled, 1u);
  EXPECT_EQ(with_kstats(), (std::vector<int>{3, 7}));
  EXPECT_EQ(with_nodes(), (std::vector<int>{3, 7}));
  EXPECT_EQ(reg_counts(2), (std::vector<uint32_t>{1, 1}));
  // An open node would make the detach of the remaining paths in TearDown fail as well, so the
  // states are closed again.
  un->tape_state = un->smc_state = un->sdg_state = NODE_CLOSED;
}

INSTANTIATE_TEST_SUITE_P(Cases, DetachRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pseudo units and gateways.
// ---------------------------------------------------------------------------

TEST_F(DetachTest, PseudoUnitDetachesOnlyWithTheTrigger) {
  dev_info_t* pseudo = plat::node_create(plat::node_root(), "pseudo", 0, "pseudo");
  // The parent alone goes into nodes_, and the control node is not in paths_, so the test must
  // detach the pseudo unit itself.
  nodes_.push_back(pseudo);
  dev_info_t* dip = plat::node_create(pseudo, KOV_MODULE_NAME, int(KOV_CONTROL_INSTANCE),
                                      KOV_MODULE_NAME);
  ASSERT_EQ(ddi_create_minor_node(dip, KOV_CONTROL_NODE, S_IFCHR_K,
                                  kov_base_minor(KOV_CONTROL_INSTANCE), DDI_PSEUDO, 0),
            DDI_SUCCESS);
  ASSERT_EQ(ddi_soft_state_zalloc(KOV_state, int(KOV_CONTROL_INSTANCE)), DDI_SUCCESS);
  unit* un = soft(int(KOV_CONTROL_INSTANCE));
  init_locks(un);
  // devp stays null and no registry slot is added, so the lookups and the detach below have to
  // work without either.
  un->model_code = MODEL_PSEUDO;
  un->dip = dip;
  un->instance = un->cur_inst = KOV_CONTROL_INSTANCE;

  // getinfo: the control node's minor is the pseudo unit and its own node.
  const minor_t minor = 0x3FF93;
  void* res = nullptr;
  const auto arg = reinterpret_cast<void*>(uintptr_t(makedevice(7, minor)));
  ASSERT_EQ(KOV_getinfo(nullptr, DDI_INFO_DEVT2INSTANCE, arg, &res), DDI_SUCCESS);
  // getinfo returns the instance as the pointer's value, not as the address of a number.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(res), 16383u);
  ASSERT_EQ(KOV_getinfo(nullptr, DDI_INFO_DEVT2DEVINFO, arg, &res), DDI_SUCCESS);
  EXPECT_EQ(res, dip);

  // The zeroed unit has no hot_unplug_support and the trigger is not set yet, so the detach is
  // refused and the unit and its special file must stay.
  EXPECT_EQ(KOV_detach(dip, DDI_DETACH), DDI_FAILURE);
  EXPECT_EQ(soft(int(KOV_CONTROL_INSTANCE)), un);
  EXPECT_EQ(plat::node_minor_nodes(dip).size(), 1u);

  KOV_detach_trigger = 1;
  EXPECT_EQ(KOV_detach(dip, DDI_DETACH), DDI_SUCCESS);
  EXPECT_EQ(soft(int(KOV_CONTROL_INSTANCE)), nullptr);
  EXPECT_TRUE(plat::node_minor_nodes(dip).empty());
}

TEST_F(DetachTest, GatewayFreesItsMapAndKeepsItsRow) {
  dev_info_t* hba = adapter(0);
  Path& p = node(5, hba);
  ASSERT_EQ(ddi_soft_state_zalloc(KOV_state, 5), DDI_SUCCESS);
  unit* un = soft(5);
  init_locks(un);
  un->is_sdg = 1;
  un->dip = p.dip;
  un->devp = p.sd.get();
  un->instance = un->cur_inst = 5;
  un->hot_unplug_support = 1;
  gate_head_rec& other = kov_gate_head[0];  // another gateway on the same adapter
  // This row comes first and has the same parent adapter, so a search by adapter would free the
  // wrong map. Its dip is its own address, a non-null value that matches no real node.
  other = {reinterpret_cast<dev_info_t*>(&other), hba, 1, sizeof(gate_map_row),
           static_cast<gate_map_row*>(kmem_zalloc(sizeof(gate_map_row), KM_SLEEP))};
  gate_head_rec& own = kov_gate_head[1];
  // tabsize must be the exact size allocated, since kmem_free needs the size as well as the
  // pointer. Three map rows make a count of 3 and three times the row size.
  own = {p.dip, hba, 3, 3 * sizeof(gate_map_row),
         static_cast<gate_map_row*>(kmem_zalloc(3 * sizeof(gate_map_row), KM_SLEEP))};

  ASSERT_EQ(detach(5), DDI_SUCCESS);
  EXPECT_EQ(soft(5), nullptr);
  EXPECT_TRUE(plat::node_minor_nodes(p.dip).empty());
  EXPECT_EQ(own.dip, p.dip);
  EXPECT_EQ(own.p_dinfp, hba);
  EXPECT_EQ(own.gate_tabp, nullptr);
  EXPECT_EQ(own.count, 0u);
  EXPECT_EQ(own.tabsize, 0u);
  EXPECT_NE(other.gate_tabp, nullptr) << "another gateway's map was taken";
  EXPECT_EQ(other.count, 1u);
  // No detach owns this map, so it is freed by hand before TearDown compares the memory. Both rows
  // are then cleared, as they are global and still hold node pointers.
  kmem_free(other.gate_tabp, other.tabsize);
  other = {};
  own = {};
}

// ---------------------------------------------------------------------------
// Lookup and getinfo.
// ---------------------------------------------------------------------------

TEST_F(DetachTest, GetInstanceModes) {
  drive({{3, 0}, {7, 1}});
  struct Case {
    int instance, mode, result;
    std::vector<int> slots_after;
  };
  // Mode 0 looks an instance up and mode 1 removes its slot. Either returns the instance it was
  // given when no slot names it.
  const Case cases[] = {
      {5, 0, 5, {3, 7}},  // no slot names it
      {3, 0, 3, {3, 7}},
      {7, 0, 3, {3, 7}},  // an alternate: its primary
      {5, 1, 5, {3, 7}},  // nothing to remove
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_instance(c.instance, c.mode), c.result) << c.instance << " mode " << c.mode;
    EXPECT_EQ(slots(), c.slots_after);
  }
}

TEST_F(DetachTest, GetInstanceRemovesSlotsOfAFullRegistry) {
  unit dummy{};
  dummy.is_tape = 1;
  struct Case {
    int removed;
    int first, last;  // slot instances afterwards
  };
  // Removal at the end, the start and the middle of a full registry. Taking out 500 must leave
  // 1023 at index 1022, which shows that later slots slide down by one; moving the last slot into
  // the gap would leave 1022 there.
  const Case cases[] = {{1023, 0, 1022}, {0, 1, 1023}, {500, 0, 1023}};
  for (const Case& c : cases) {
    for (uint32_t s = 0; s < KOV_MAX_UNITS; s++) {
      instances[s] = int(s);
      units[s] = &dummy;
    }
    kov_instance_count = KOV_MAX_UNITS;
    EXPECT_EQ(get_instance(c.removed, 1), c.removed);
    ASSERT_EQ(kov_instance_count, KOV_MAX_UNITS - 1);
    EXPECT_EQ(instances[0], c.first);
    EXPECT_EQ(instances[KOV_MAX_UNITS - 2], c.last);
    // The slot that falls free at the end is cleared, so no old unit pointer stays beyond the
    // count.
    EXPECT_EQ(instances[KOV_MAX_UNITS - 1], 0);
    EXPECT_EQ(units[KOV_MAX_UNITS - 1], nullptr);
    EXPECT_EQ(std::count(instances, instances + kov_instance_count, c.removed), 0);
  }
  // The slots point to dummy, which ends with this test, so they must be gone before TearDown
  // runs.
  kov_registry_clear();
}

TEST_F(DetachTest, GetinfoMapsDeviceNumbers) {
  unit* un = drive({{3, 0}, {7, 1}});
  struct Case {
    int instance;
    minor_t bits;
    ddi_info_cmd_t cmd;
    int rc;
    uintptr_t instance_result;   // DEVT2INSTANCE
    int node_of;                 // DEVT2DEVINFO: instance whose node, -1 none
  };
  // DEVT2INSTANCE succeeds even for instance 5, which has no unit, and returns 5 unchanged.
  // DEVT2DEVINFO needs a unit to find a node, so it fails there. The 0 in a column that the
  // command does not use is a filler.
  const Case cases[] = {
      {3, 0x00, DDI_INFO_DEVT2INSTANCE, DDI_SUCCESS, 3, 0},
      {7, 0x64, DDI_INFO_DEVT2INSTANCE, DDI_SUCCESS, 3, 0},  // the alternate maps to its primary
      {5, 0x00, DDI_INFO_DEVT2INSTANCE, DDI_SUCCESS, 5, 0},
      {3, 0x04, DDI_INFO_DEVT2DEVINFO, DDI_SUCCESS, 0, 3},
      {7, 0x00, DDI_INFO_DEVT2DEVINFO, DDI_SUCCESS, 0, 3},
      {5, 0x00, DDI_INFO_DEVT2DEVINFO, DDI_FAILURE, 0, -1},  // no unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("instance " + std::to_string(c.instance) + " cmd " + std::to_string(c.cmd));
    // Starts as a value that is neither null nor a valid result, so a failure that left it
    // untouched would be noticed.
    void* res = reinterpret_cast<void*>(1);
    const dev_t dev = makedevice(7, kov_base_minor(uint32_t(c.instance)) | c.bits);
    ASSERT_EQ(KOV_getinfo(nullptr, c.cmd, reinterpret_cast<void*>(uintptr_t(dev)), &res), c.rc);
    if (c.rc == DDI_FAILURE)
      EXPECT_EQ(res, nullptr);
    else if (c.cmd == DDI_INFO_DEVT2INSTANCE)
      EXPECT_EQ(reinterpret_cast<uintptr_t>(res), c.instance_result);
    else
      EXPECT_EQ(res, dip_of(c.node_of));
  }
  // The unit on its second path: the node is that path's.
  un->devp = un->scsi_path[1].devp;
  void* res = nullptr;
  const dev_t dev = makedevice(7, kov_base_minor(3));
  ASSERT_EQ(KOV_getinfo(nullptr, DDI_INFO_DEVT2DEVINFO, reinterpret_cast<void*>(uintptr_t(dev)),
                        &res),
            DDI_SUCCESS);
  // The unit's own dip still names the node of path 3, so this result shows that the node is taken
  // from the current device record.
  EXPECT_EQ(res, dip_of(7));
}

}  // namespace
