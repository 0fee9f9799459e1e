// An emulated library (a changer with its drives behind one adapter) and a
// unit of the loaded driver on the changer, with the caller's memory the
// records and arrays of the changer commands go to.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emul/library.h"
#include "src/access/builders.h"
#include "src/access/changer.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "tests/drv/bench_unit.h"
#include "tests/drv/emul_fixture.h"

namespace drvtest {

// What the library holds.
struct LibraryDesc {
  const char* product = "KVX7722-TL";  // model code 19
  const char* serial = "LIB0000001";
  uint16_t slots = 20;
  uint16_t ports = 1;
  uint16_t transports = 1;
  // Volume tags in the slots from the first on.
  std::vector<std::string> cartridges = {"VOL010L6", "VOL011L4", "VOL012L2"};
  size_t drives = 2;      // tape drives behind the adapter (targets 3 on)
  size_t extra_bays = 0;  // data transfer elements without a drive behind them
  size_t identifier_room = 36;
};

constexpr uint16_t LIB_ROBOT = 0x0000, LIB_SLOT = 0x0400, LIB_PORT = 0x0300, LIB_DRIVE = 0x0100;

// The drive serial numbers of a library: "10130005NN".
inline std::string library_drive_serial(size_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "1013%06zu", 501 + i);
  return b;
}

class EmulatedLibrary {
 public:
  static constexpr int FIRST_DRIVE_TARGET = 3;
  static constexpr int CHANGER_TARGET = 10;

  explicit EmulatedLibrary(const LibraryDesc& desc) {
    adapter_ = &lib_.add_adapter("emhba", 0);
    emul::TapeOptions t = quiet_drive();
    t.media.capacity = 8 << 20;
    t.media.early_warning = 1 << 20;
    emul::ChangerConfig c;
    std::string error;
    for (size_t i = 0; i < desc.drives + desc.extra_bays; ++i) {
      emul::Identity id = drive_identity("KVX7720-TD5");
      id.serial = library_drive_serial(i);
      emul::TapeDrive* d = nullptr;
      if (i < desc.drives) {
        d = lib_.add_tape_drive(id, dir_.path(), "", t, &error);
        if (d == nullptr) {
          ADD_FAILURE() << error;
          return;
        }
        lib_.connect(*d, *adapter_, FIRST_DRIVE_TARGET + int(i), 0);
        drives_.push_back(d);
      }
      c.drives.push_back({emul::t10_identifier(id), d});
    }
    c.storage.count = desc.slots;
    c.import_export.count = desc.ports;
    c.transport.count = desc.transports;
    c.cartridges = desc.cartridges;
    c.identifier_room = desc.identifier_room;
    c.state_dir = dir_.path();
    c.media = t.media;
    emul::Identity id;
    id.vendor = "KOV";
    id.product = desc.product;
    id.revision = "0410";
    id.serial = desc.serial;
    changer_ = lib_.add_changer(id, c, &error);
    if (changer_ == nullptr) {
      ADD_FAILURE() << error;
      return;
    }
    changer_->set_power_on_attention(false);
    lib_.connect(*changer_, *adapter_, CHANGER_TARGET, 0);
  }

  emul::Adapter& adapter() { return *adapter_; }
  emul::Changer& changer() { return *changer_; }
  emul::TapeDrive& drive(size_t i) { return *drives_.at(i); }
  const std::string& dir() const { return dir_.path(); }
  // The opcodes the changer got, and the CDBs of one opcode.
  std::vector<std::vector<uint8_t>> cdbs(uint8_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (const emul::CdbLogEntry& e : changer_->log().entries())
      if (e.opcode() == opcode) out.emplace_back(e.cdb.begin(), e.cdb.begin() + long(e.cdb_len));
    return out;
  }

 private:
  TempDir dir_;
  emul::Library lib_;
  emul::Adapter* adapter_ = nullptr;
  std::vector<emul::TapeDrive*> drives_;
  emul::Changer* changer_ = nullptr;
};

// User memory of the caller: arrays the test owns, valid for copies only
// where they lie.
class CallerArrays {
 public:
  CallerArrays() { ctx_.mem = &mem_; }
  ~CallerArrays() {
    for (const auto& a : arrays_) mem_.remove(a->data());
  }
  template <class T = uint8_t>
  T* make(size_t count) {
    arrays_.push_back(std::make_unique<std::vector<uint8_t>>(count * sizeof(T), 0xEE));
    mem_.add(arrays_.back()->data(), arrays_.back()->size());
    return reinterpret_cast<T*>(arrays_.back()->data());
  }
  static uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  plat::CallerContext& caller() { return ctx_; }
  plat::InProcessUserMemory& memory() { return mem_; }

 private:
  plat::InProcessUserMemory mem_;
  plat::CallerContext ctx_;
  std::deque<std::unique_ptr<std::vector<uint8_t>>> arrays_;
};

// The driver loaded, a library, and a bench unit on its changer with the
// changer node open, the element address page read and a caller whose
// memory holds the test's arrays.
class ChangerUnitTest : public ::testing::Test {
 protected:
  static constexpr int INSTANCE = 14;

  void SetUp() override {
    kov_trace_reset();
    kov_tunables_reset();
    ASSERT_EQ(_init(), 0);
  }
  void TearDown() override {
    scope_.reset();
    bench_.reset();
    lib_.reset();
    EXPECT_EQ(_fini(), 0);
    kov_trace_reset();
    kov_tunables_reset();
  }

  void start(const LibraryDesc& desc = {}) {
    scope_.reset();
    bench_.reset();
    lib_.emplace(desc);
    bench_.emplace(lib_->adapter(), EmulatedLibrary::CHANGER_TARGET, 0, INSTANCE);
    ASSERT_EQ(bench_->error(), "");
    un_ = bench_->get();
    un_->smc_state = NODE_OPEN;
    std::memcpy(un_->inq_data, bench_->inquiry().data(),
                std::min<size_t>(96, sizeof un_->inq_data));
    ASSERT_EQ(mode_sense(un_, 0, 0x1D, POST_SNS), 0);
    lib_->changer().log().clear();
    scope_.emplace(&arrays_.caller());
  }

  plat::ScopedVirtualClock clock_;
  std::optional<EmulatedLibrary> lib_;
  std::optional<drvtest::BenchUnit> bench_;
  CallerArrays arrays_;
  std::optional<plat::CallerScope> scope_;
  unit* un_ = nullptr;
};

}  // namespace drvtest
