// SCSI resets as the ioctls number them, and the platform's levels.
//
// A caller names a reset by the driver's level (IOC_SCSI_RESET's record,
// the reset flags of USCSICMD): 0 all, 1 target, 2 bus, 3 logical unit.
// The platform numbers its resets otherwise (RESET_TARGET 0, RESET_ALL 1,
// RESET_LUN 2) and has no bus reset of its own: a bus reset is the reset of
// everything behind the adapter.  This table is the one place that maps
// them.
#pragma once

#include <cstdint>
#include <iterator>

#include "platform/scsa/scsa.h"

constexpr uint32_t KOV_RESET_ALL = 0;
constexpr uint32_t KOV_RESET_TARGET = 1;
constexpr uint32_t KOV_RESET_BUS = 2;
constexpr uint32_t KOV_RESET_LUN = 3;

struct reset_level_row {
  uint32_t level;    // the driver's level
  int platform;      // scsi_reset's level
  const char* name;  // for messages
};

inline constexpr reset_level_row kov_reset_levels[] = {
    {KOV_RESET_ALL, RESET_ALL, "RESET_ALL"},
    {KOV_RESET_TARGET, RESET_TARGET, "RESET_TARGET"},
    {KOV_RESET_BUS, RESET_ALL, "RESET_BUS"},
    {KOV_RESET_LUN, RESET_LUN, "RESET_LUN"},
};

// The row of a driver level, or nullptr for a level outside the table.
constexpr const reset_level_row* kov_reset_level(uint32_t level) {
  for (const reset_level_row& r : kov_reset_levels)
    if (r.level == level) return &r;
  return nullptr;
}

// The reset of `level` on the device at `ap`: 1 done, 0 refused by the
// platform, -1 for a level outside the table (nothing sent).
inline int kov_scsi_reset(scsi_address* ap, uint32_t level) {
  const reset_level_row* r = kov_reset_level(level);
  return r == nullptr ? -1 : scsi_reset(ap, r->platform);
}

static_assert(std::size(kov_reset_levels) == 4);
static_assert(kov_reset_level(KOV_RESET_TARGET)->platform == RESET_TARGET,
              "a target reset resets the target only");
static_assert(kov_reset_level(KOV_RESET_LUN)->platform == RESET_LUN);
static_assert(kov_reset_level(4) == nullptr);
