// The configuration side that undoes attach: device-number lookup for the
// platform, the instance registry lookup used by every entry point, and
// detach of one instance.
#pragma once

#include "platform/ddi/ddi.h"
#include "src/core/unit.h"

// Maps the device number in `arg` to its device-tree node
// (DDI_INFO_DEVT2DEVINFO) or instance number (DDI_INFO_DEVT2INSTANCE).
int KOV_getinfo(dev_info_t* dip, ddi_info_cmd_t cmd, void* arg, void** result);

// Detaches one instance (DDI_DETACH only), under the configuration busy flag.
int KOV_detach(dev_info_t* dip, ddi_detach_cmd_t cmd);

// Registry lookup and removal by instance number.
//   mode 0: the instance whose unit serves `instance` (the primary path's
//           instance for an alternate path; `instance` itself when no slot
//           names it);
//   mode 1: removes the registry slot of `instance`;
//   mode 2: removes the path record of `instance` from the unit of its slot,
//           then the slot.
// Modes 1 and 2 return `instance`.
int get_instance(int instance, int mode);

// The unit that serves a device number (an alternate path's instance maps
// to its primary's unit); NULL when there is none.
unit* kov_unit_of(dev_t dev);
