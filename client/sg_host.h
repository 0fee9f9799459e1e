// The shim's translation of this system's generic SCSI requests into the
// driver's user-SCSI command (client/sg_host.cc).
#pragma once

// 1 when `request` is one of this system's generic SCSI requests: it was
// carried out on the special file `fd` and *result is what ioctl(2)
// returns (-1 with errno set on failure).  0 for every other request.
int mvn_host_scsi_request(int fd, unsigned long request, void* arg, int* result);
