// The shim's translation of this system's own tape requests into the
// driver's (client/mtio_host.cc).
#pragma once

// 1 when `request` is one of this system's tape requests: it was carried
// out on the special file `fd` and *result is what ioctl(2) returns (-1
// with errno set on failure).  0 for every other request.
int mvn_host_tape_request(int fd, unsigned long request, void* arg, int* result);
