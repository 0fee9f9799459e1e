// The driver's daemon node: how the daemon reaches it (the client library
// of the special files, or what a test puts in its place) and how it finds
// and opens it.
#pragma once

#include <cstdint>

#include "src/abi/control_ioctl.h"

namespace wex {

struct NodeOps {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  // As ioctl(2): the result, or -1 with errno.
  int (*ioctl)(int fd, unsigned long request, void* arg);
  // The events ready, 0 when the timeout (ms; negative: none) passed, or -1
  // with errno.
  int (*poll)(int fd, short events, int timeout_ms);
};

// The client library's by default.
extern NodeOps node_ops;

// IOC_GET_DUMP of the caller's data model and its record, the address of
// the caller's buffer.
#if UINTPTR_MAX == UINT32_MAX
inline constexpr uint32_t kGetDumpCommand = IOC_GET_DUMP_32;
using DumpAddress = uint32_t;
#else
inline constexpr uint32_t kGetDumpCommand = IOC_GET_DUMP;
using DumpAddress = uint64_t;
#endif

// Opens the node named by control_node_file, else the first entry of
// dev_dir whose name holds "kovdaemon", else the first entry of pseudo_dir
// whose name holds "Mirvane@16382:kovdaemon"; sets node_fd.  True when the
// node is open.
bool open_control_node();

// The node opened, retrying every 5 s with persistent_open; stops the
// daemon when it cannot be opened without.
void open_node_or_stop();

}  // namespace wex
