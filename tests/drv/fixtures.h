// Shared helpers of the driver tests: a unit outside the soft-state
// facility with its locks initialised, and a guard that puts the driver's
// trace tables and tunables back to their load values after a test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ddi/ddi_host.h"
#include "platform/scsa/scsa.h"
#include "src/autoconf/detach.h"
#include "src/core/globals.h"
#include "src/core/log.h"
#include "src/core/unit.h"

namespace drvtest {

// A zero-filled unit with initialised locks, as attach leaves it.
class TestUnit {
 public:
  explicit TestUnit(const char* drv_name = "Mirvane", uint32_t instance = 0)
      : u_(std::make_unique<unit>()) {
    std::memcpy(u_->drv_name, drv_name, strnlen(drv_name, sizeof u_->drv_name));  // may fill it
    u_->instance = instance;
    mutex_init(&u_->unit_mutex, nullptr, MUTEX_DRIVER, nullptr);
    cv_init(&u_->KOV_cv, nullptr, CV_DRIVER, nullptr);
    mutex_init(&u_->control_mutex, nullptr, MUTEX_DRIVER, nullptr);
    cv_init(&u_->control_cv, nullptr, CV_DRIVER, nullptr);
    mutex_init(&u_->aux_mutex, nullptr, MUTEX_DRIVER, nullptr);
    u_->tape_state = u_->smc_state = u_->sdg_state = NODE_CLOSED;
    kov_unit_trace_init(u_.get());
  }
  ~TestUnit() {
    mutex_destroy(&u_->aux_mutex);
    cv_destroy(&u_->control_cv);
    mutex_destroy(&u_->control_mutex);
    cv_destroy(&u_->KOV_cv);
    mutex_destroy(&u_->unit_mutex);
  }
  TestUnit(const TestUnit&) = delete;
  TestUnit& operator=(const TestUnit&) = delete;

  unit* get() { return u_.get(); }
  unit* operator->() { return u_.get(); }

 private:
  std::unique_ptr<unit> u_;
};

// Starts and ends each test with the trace tables, the trace record and the
// tunables at their load values, whatever other tests left behind.
class CoreStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

 private:
  static void reset() {
    kov_trace_reset();
    kov_tunables_reset();
  }
};

// Texts of the captured messages, in order.
inline std::vector<std::string> texts(const std::vector<plat::Message>& msgs) {
  std::vector<std::string> out;
  for (const plat::Message& m : msgs) out.push_back(m.text);
  return out;
}

// The unit the driver keeps for an instance, or NULL.
inline unit* soft(int instance) { return static_cast<unit*>(ddi_get_soft_state(KOV_state, instance)); }

// One path of a device as the attach and detach tests make it: its node and
// the SCSI device record the node carries.
struct Path {
  int instance;
  dev_info_t* dip;
  std::unique_ptr<scsi_device> sd;
};

// Detaches every path a test left attached, the way detach takes them: the
// later paths first, the first path last.
template <typename Paths>
void detach_remaining(const Paths& paths) {
  KOV_detach_trigger = 1;
  for (auto p = paths.rbegin(); p != paths.rend(); ++p)
    if (soft(p->instance) != nullptr || soft(get_instance(p->instance, 0)) != nullptr) {
      EXPECT_EQ(KOV_detach(p->dip, DDI_DETACH), DDI_SUCCESS) << "instance " << p->instance;
    }
}

}  // namespace drvtest
