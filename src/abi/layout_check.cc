// Every record, code and table of the shared ioctl headers with its
// compile-time checks; built on its own for the ILP32 data model.
#include "src/abi/ioc_table.h"
