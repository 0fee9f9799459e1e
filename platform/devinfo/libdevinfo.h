// The device-information library of the programs that list the driver's
// devices: the device tree the host attached, read from its snapshot
// (<root>/var/run/mirvaned.devinfo, devinfo.h), walked through handles as
// the platform's library offers it.
//
// di_init takes the whole tree once; every handle it gives stays valid until
// di_fini of the root it returned.  Nodes a driver binds are found with
// di_drv_first_node and di_drv_next_node in tree order.
#pragma once

struct di_node;
struct di_minor;
using di_node_t = di_node*;
using di_minor_t = di_minor*;

inline constexpr di_node_t DI_NODE_NIL = nullptr;
inline constexpr di_minor_t DI_MINOR_NIL = nullptr;

// What di_init takes of the tree: nodes, properties, minor nodes.  The
// snapshot holds all of it; the flags are accepted as given.
inline constexpr unsigned DINFOSUBTREE = 0x01;
inline constexpr unsigned DINFOMINOR = 0x02;
inline constexpr unsigned DINFOPROP = 0x04;
inline constexpr unsigned DINFOCPYALL = DINFOSUBTREE | DINFOMINOR | DINFOPROP;

// The tree below `phys_path` ("/" for all of it); DI_NODE_NIL with errno set
// when the snapshot cannot be read (ENOENT when no host serves the root,
// EINVAL for a malformed snapshot or a path that is not a node).
di_node_t di_init(const char* phys_path, unsigned flags);
void di_fini(di_node_t root);

di_node_t di_drv_first_node(const char* drv_name, di_node_t root);
di_node_t di_drv_next_node(di_node_t node);
// The parent; DI_NODE_NIL for the root.
di_node_t di_parent_node(di_node_t node);
// The minor node after `minor` (DI_MINOR_NIL: the first), DI_MINOR_NIL at
// the end.
di_minor_t di_minor_next(di_node_t node, di_minor_t minor);

int di_instance(di_node_t node);
// The node's name and the driver bound to it; valid while the tree is.
const char* di_node_name(di_node_t node);
const char* di_driver_name(di_node_t node);
// The node's path without "/devices", allocated: free it with
// di_devfs_path_free.
char* di_devfs_path(di_node_t node);
void di_devfs_path_free(char* path);

const char* di_minor_name(di_minor_t minor);
