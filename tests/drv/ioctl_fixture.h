// The node fixture with the ioctl entry: records handed to KOV_ioctl from
// the caller's memory (an in-process user memory that only holds the
// records of the call), in either data model, and what a test of the
// ioctls looks at afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emul/command.h"
#include "emul/drive_models.h"
#include "emul/sense.h"
#include "src/ioctl/ioctl.h"
#include "tests/drv/node_fixture.h"

namespace drvtest {

class IoctlFixture : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    caller().mem = &mem_;
  }
  void TearDown() override {
    caller().mem = nullptr;
    NodeFixture::TearDown();
  }

  // One call for the `len` bytes at `rec` (also reachable through the
  // record's own pointers when their targets are added with reach()).
  int ioctl_at(dev_t dev, uint32_t cmd, void* rec, size_t len, int model = DATAMODEL_LP64) {
    if (rec != nullptr) mem_.add(rec, len);
    plat::CallerScope scope(&caller());
    int rval = 0;
    const int rc = KOV_ioctl(dev, cmd, reinterpret_cast<intptr_t>(rec), FREAD | FWRITE | model,
                             &caller().cred, &rval);
    if (rec != nullptr) mem_.remove(rec);
    return rc;
  }
  template <class T>
  int ioctl(dev_t dev, uint32_t cmd, T& rec, int model = DATAMODEL_LP64) {
    return ioctl_at(dev, cmd, &rec, sizeof rec, model);
  }
  // Caller memory beyond the record for the next calls.
  void reach(const void* p, size_t len) { mem_.add(p, len); }
  void unreach(const void* p) { mem_.remove(p); }

  // A drive of a model the emulator knows, by its product identification.
  NodeDeviceDesc model_spec(const char* product) {
    NodeDeviceDesc spec;
    const emul::DriveModel* m = emul::find_drive_model(product);
    EXPECT_NE(m, nullptr) << product;
    if (m == nullptr) return spec;
    spec.id = emul::model_identity(*m, "10130" + std::string(product).substr(0, 2));
    spec.options = emul::model_options(*m, spec.options);
    return spec;
  }

  // An attached drive with its no-rewind node open for reading and writing.
  dev_t open_drive(const NodeDeviceDesc& spec = {}, int flags = FREAD | FWRITE) {
    inst_ = add_drive(spec);
    EXPECT_NE(inst_, 0);
    auto [rc, dev] = open(inst_, MINOR_NOREWIND, flags);
    EXPECT_EQ(rc, 0);
    return dev;
  }

  // Both busy flags of the unit are free.
  void expect_free(unit* un) {
    EXPECT_EQ(un->KOV_busy, 0);
    EXPECT_EQ(un->control_busy, 0);
  }

  // The opcodes the drive received since the log was cleared.
  std::vector<uint8_t> opcodes() {
    std::vector<uint8_t> out;
    for (const emul::CdbLogEntry& e : cdbs(inst_).entries()) out.push_back(e.opcode());
    return out;
  }
  // The CDBs of one opcode since the log was cleared.
  std::vector<std::vector<uint8_t>> sent(uint8_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (const emul::CdbLogEntry& e : cdbs(inst_).entries_for(opcode))
      out.emplace_back(e.cdb.begin(), e.cdb.begin() + e.cdb_len);
    return out;
  }

  // Whether the device of `inst` was reset since it was last asked: its
  // next commands from adapter `path` meet the reset's unit attention.
  bool was_reset(int inst, int path = 0) {
    bool seen = false;
    for (;;) {
      emul::Command cmd(std::vector<uint8_t>{0, 0, 0, 0, 0, 0}, path);
      device(inst).execute(cmd);
      if (cmd.status != STATUS_CHECK || cmd.sense.key != emul::key::UNIT_ATTENTION) return seen;
      if ((cmd.sense.code >> 8) == 0x29) seen = true;
    }
  }

  plat::InProcessUserMemory mem_;
  int inst_ = 0;
};

// Memory a 32-bit caller can point at (below 4 GiB), `size` bytes.
struct Low32 {
  explicit Low32(size_t size = 4096) : n(size) {
    p = static_cast<uint8_t*>(mmap(nullptr, n, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  }
  ~Low32() { munmap(p, n); }
  Low32(const Low32&) = delete;
  Low32& operator=(const Low32&) = delete;
  uint32_t addr() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  size_t n;
  uint8_t* p;
};

// Opcodes the tests look for.
namespace op {
constexpr uint8_t TUR = 0x00, REWIND = 0x01, REQUEST_SENSE = 0x03, FORMAT = 0x04, BLOCK_LIMITS = 0x05,
                  SET_CAPACITY = 0x0B, WFM = 0x10, SPACE = 0x11, INQUIRY = 0x12, MODE_SELECT6 = 0x15,
                  ERASE = 0x19, MODE_SENSE6 = 0x1A, LOAD = 0x1B, LOCATE = 0x2B, READ_POSITION = 0x34,
                  REPORT_DENSITY = 0x44, LOG_SENSE = 0x4D, MODE_SELECT10 = 0x55, MODE_SENSE10 = 0x5A,
                  DISPLAY = 0xC0;
}  // namespace op

}  // namespace drvtest
