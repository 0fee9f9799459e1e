// Must not compile: a no-data code with a size byte.
#include "src/abi/ioc.h"

constexpr uint32_t BAD_CODE = ioc_none(0x20015303);
