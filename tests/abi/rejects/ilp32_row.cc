// Must not compile: a _32 row whose code has the LP64 size of its record.
#include "src/abi/ioc_table.h"

constexpr ioc_row BAD_ROW =
    ioc_entry<mtop, mtop32>(STIOC_TAPE_OP, "STIOC_TAPE_OP_32", ioc_handler::tape_op);
