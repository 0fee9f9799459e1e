// The registries' storage.
#include "src/core/registry.h"

#include <cstring>

unit* units[KOV_MAX_UNITS];
int32_t instances[KOV_MAX_UNITS];
uint32_t kov_instance_count;

HbaEntry hbas[KOV_MAX_HBAS];
uint32_t hba_count;

gate_head_rec kov_gate_head[KOV_MAX_GATES];

// Unit pointers are dropped, not freed, so their owners must have released them first. Counts are
// zeroed with the rows to keep both in step.
void kov_registry_clear() {
  std::memset(units, 0, sizeof units);
  std::memset(instances, 0, sizeof instances);
  kov_instance_count = 0;
  std::memset(hbas, 0, sizeof hbas);
  hba_count = 0;
  std::memset(kov_gate_head, 0, sizeof kov_gate_head);
}
