// Probe and attach: which devices the driver claims, and how an instance
// becomes a unit with its special files, registry slot, adapter row,
// alternate paths and statistics.
#pragma once

#include <cstdint>

#include "platform/ddi/ddi.h"
#include "src/core/unit.h"

// Probes one node: DDI_PROBE_SUCCESS for the known products,
// DDI_PROBE_DONTCARE for a pseudo instance, else DDI_PROBE_FAILURE.
int KOV_probe(dev_info_t* dip);

// Attaches one node (DDI_ATTACH only), under the configuration busy flag:
// DDI_SUCCESS, or DDI_FAILURE with nothing of the instance left behind.
int KOV_attach(dev_info_t* dip, ddi_attach_cmd_t cmd);

// Creates the unit's named error kstat for `instance` into un->err_kstat:
// 0, or -1 when the kstat cannot be made.
int kov_create_errstats(unit* un, int instance);

// Creates the I/O kstat of `instance`: NULL when it cannot be made.
kstat_t* kov_create_iostats(int instance);

// Deletes the two kstats of a path record (either may be NULL) and clears
// the unit's copies when they point at them.
void kov_delete_path_kstats(unit* un, path_rec& path);

// The adapter row of a path: an existing row with the same driver name and
// instance gains a path; otherwise the first free row (or the next row
// after hba_count) is filled.  Rows never move.  Returns the row, or -1
// when all KOV_MAX_HBAS rows hold other adapters.
int kov_hba_row_add(const char* hba_driver, uint32_t hba_inst, const char* path, uint8_t type);

// Gives one path back to row `row`: the row is cleared when its last path
// goes, and hba_count stays one past the highest row in use.
void kov_hba_row_release(uint32_t row);
