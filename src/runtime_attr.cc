// Runtime attributes (being built): answer ENOTSUP for now.
#include <cerrno>

#include "src/runtime_attr.h"

int set_initiator_attributes(unit*, uint32_t) { return ENOTSUP; }
int clear_initiator_attributes(unit*) { return ENOTSUP; }
