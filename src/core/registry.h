// The driver's registries (instances, host bus adapters, gateways).
//
// Only attach and detach change the registries, under the configuration
// busy flag; readers read them without a lock.
#pragma once

#include <cstdint>

#include "platform/ddi/ddi.h"
#include "src/abi/minors.h"
#include "src/core/unit.h"

// --- instance registry: slots 0 .. kov_instance_count-1, packed ---
constexpr uint32_t KOV_MAX_UNITS = 1024;
extern unit* units[KOV_MAX_UNITS];        // an alternate path's slot holds its primary's unit
extern int32_t instances[KOV_MAX_UNITS];  // instance number of each slot
extern uint32_t kov_instance_count;

// --- host bus adapter table: rows 0 .. hba_count-1 ---
constexpr uint32_t KOV_MAX_HBAS = 56;
extern HbaEntry hbas[KOV_MAX_HBAS];
extern uint32_t hba_count;

// --- gateway table ---
constexpr uint32_t KOV_MAX_GATES = 16;
extern gate_head_rec kov_gate_head[KOV_MAX_GATES];

// Empties the registries.
void kov_registry_clear();

// The minor-number layout and the special-file names: src/abi/minors.h.
constexpr bool kov_is_pseudo_instance(uint32_t instance) {
  return instance == KOV_CONTROL_INSTANCE || instance == KOV_DAEMON_INSTANCE;
}
