// Dynamic runtime attributes (vendor command 0xD2) and the recommended
// access order commands (MAINTENANCE IN/OUT, service action 0x1D).
#pragma once

#include <cstdint>

#include "src/unit.h"

// Sends the seven host attributes for the path record `path`.
int set_initiator_attributes(unit* un, uint32_t path);
// Sends the seven attributes with no values (clears them).
int clear_initiator_attributes(unit* un);
