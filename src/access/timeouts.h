// Per-model command timeouts: the default table and the routine that loads
// it into a unit at open.
#pragma once

#include <cstdint>
#include <span>

#include "src/core/models.h"
#include "src/core/unit.h"

// A class the row leaves alone (its entry of unit::timeouts is not written).
inline constexpr int32_t TO_KEEP = -1;

struct model_timeouts {
  model_set models;  // empty for the row of every unlisted model
  int32_t seconds[NUM_TIMEOUT_CLASSES];  // TO_KEEP where the row gives none
};

// The default rows in lookup order; the last row serves every other model.
std::span<const model_timeouts> kov_timeout_table();

// The row that governs `model_code`.
const model_timeouts& kov_timeout_row(uint8_t model_code);

// Fills un->timeouts from the row of un->model_code; a nonzero
// KOV_timeout_* tunable replaces the row's value of its class.  Called by
// open of a tape, changer or gateway node, before its first command.
void kov_set_timeouts(unit* un);
