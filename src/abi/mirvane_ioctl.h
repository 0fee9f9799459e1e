// The driver's device-control interface as the programs and the driver
// share it: every ioctl command code and every record, by group.  Programs
// include this header; it depends on nothing of the driver.
#pragma once

#include "platform/mtio/mtio.h"
#include "platform/uscsi/uscsi.h"
#include "src/abi/changer_ioctl.h"
#include "src/abi/control_ioctl.h"
#include "src/abi/ioc.h"
#include "src/abi/prav_ioctl.h"
#include "src/abi/scsi_ioctl.h"
#include "src/abi/sji_ioctl.h"
#include "src/abi/tape_ioctl.h"
