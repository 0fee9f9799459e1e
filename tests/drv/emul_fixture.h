// An emulated adapter with one tape drive behind it and a SCSI device record
// for the drive; commands run through the unit's command descriptor with
// the bench unit's builder-style helper.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "emul/library.h"
#include "platform/scsa/scsa.h"
#include "src/engine/command.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/unit.h"
#include "tests/drv/bench_unit.h"
#include "tests/drv/fixtures.h"
#include "tools/labkit/temp_dir.h"

namespace drvtest {

using labkit::TempDir;

inline emul::Identity drive_identity(const char* product = "KVX7720-TD4") {
  emul::Identity id;
  id.vendor = "KOV";
  id.product = product;
  id.revision = "B7Q1";
  id.serial = "1013000123";
  id.device_type = 0x01;
  return id;
}

// Drive options without the power-on unit attention.
inline emul::TapeOptions quiet_drive() {
  emul::TapeOptions o;
  o.power_on_attention = false;
  return o;
}

// One adapter ("emhba", instance 0) with a tape drive at target 3, LUN 0,
// a cartridge loaded and the options given (by default no power-on unit
// attention).
class EmulatedDrive {
 public:
  static constexpr int TARGET = 3;
  static constexpr int LUN = 0;

  explicit EmulatedDrive(const emul::Identity& id = drive_identity(),
                         const emul::TapeOptions& opts = quiet_drive()) {
    adapter_ = &lib_.add_adapter("emhba", 0);
    std::string error;
    drive_ = lib_.add_tape_drive(id, dir_.path(), "cart0", opts, &error);
    if (drive_ == nullptr) {
      ADD_FAILURE() << "tape drive: " << error;
      return;
    }
    lib_.connect(*drive_, *adapter_, TARGET, LUN);
    std::memset(&sd_, 0, sizeof sd_);
    sd_.sd_address.a_hba_tran = adapter_;
    sd_.sd_address.a_target = TARGET;
    sd_.sd_address.a_lun = LUN;
  }

  emul::Adapter& adapter() { return *adapter_; }
  emul::TapeDrive& drive() { return *drive_; }
  int initiator() const { return adapter_->id(); }
  scsi_device* device() { return &sd_; }

 private:
  TempDir dir_;
  emul::Library lib_;
  emul::Adapter* adapter_ = nullptr;
  emul::TapeDrive* drive_ = nullptr;
  scsi_device sd_;
};

// The driver's allocations when a test starts (or at start()), and the
// check at its end that it gave back everything it took.
class KmemBalance {
 public:
  void start() { before_ = plat::kmem_stats(); }
  void expect_balanced() const {
    const plat::KmemStats after = plat::kmem_stats();
    EXPECT_EQ(after.outstanding_count, before_.outstanding_count) << "allocations leaked";
    EXPECT_EQ(after.size_mismatches, before_.size_mismatches);
  }

 private:
  plat::KmemStats before_ = plat::kmem_stats();
};

// The next command `opcode` the device gets fails with HARDWARE ERROR 44/00.
inline void fail_next(emul::Device& dev, uint8_t opcode) {
  emul::FaultRule r;
  r.opcode = opcode;
  r.kind = emul::FaultKind::Check;
  r.sense = emul::make_sense(0x04, 0x4400);
  dev.faults().add(r);
}

// A tape unit outside the soft state (model 31, auto request sense, its CDB
// area) on the emulated drive, filled as far as the engine needs it, with
// the trace tables and tunables at their load values at each end: the
// common ground of the engine tests.  A derived fixture that extends SetUp
// calls this one first.
class DriveUnitTest : public CoreStateTest {
 protected:
  explicit DriveUnitTest(const emul::TapeOptions& opts = quiet_drive())
      : drive_(drive_identity(), opts) {}
  void SetUp() override {
    CoreStateTest::SetUp();
    un_->devp = drive_.device();
    un_->is_tape = 1;
    un_->model_code = 31;
    un_->arq = 1;
    un_->sscbsz.working = 1;
    un_->last_motion_cmd = 0xFF;
    un_->scsi_data.pkt_cdbp = cdb_area_;
  }

  plat::ScopedVirtualClock clock_;
  EmulatedDrive drive_;
  TestUnit un_;
  uint8_t cdb_area_[KOV_CDB_AREA] = {};
};

// The driver loaded and a bench unit on the emulated drive with its tape
// node open: the common ground of the builder tests.  A derived fixture
// that extends SetUp calls this one first and stops on a fatal failure.
class BenchUnitTest : public ::testing::Test {
 protected:
  explicit BenchUnitTest(int instance) : instance_(instance) {}
  void SetUp() override {
    kov_trace_reset();
    kov_tunables_reset();
    ASSERT_EQ(_init(), 0);
    bench_.emplace(emu_.adapter(), EmulatedDrive::TARGET, EmulatedDrive::LUN, instance_);
    ASSERT_EQ(bench_->error(), "");
    un_ = bench_->get();
    un_->tape_state = NODE_OPEN;
  }
  void TearDown() override {
    bench_.reset();
    EXPECT_EQ(_fini(), 0);
    kov_trace_reset();
    kov_tunables_reset();
  }

  plat::ScopedVirtualClock clock_;
  EmulatedDrive emu_;
  std::optional<drvtest::BenchUnit> bench_;
  unit* un_ = nullptr;

 private:
  const int instance_;
};

}  // namespace drvtest
