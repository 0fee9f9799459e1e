// Must not compile: the size byte (11) is not the record's size (12).
#include "src/abi/ioc.h"

struct twelve_bytes {
  uint8_t b[12];
};
constexpr uint32_t BAD_CODE = ioc_code<twelve_bytes>(0x800b5401);
