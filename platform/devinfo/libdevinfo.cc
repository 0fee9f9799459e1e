/*
 * Turns the host's snapshot file into an in-memory tree that the other calls walk without reading
 * the file again. Each node keeps a pointer to its Tree and its own place in it, so a bare handle
 * is enough to continue a driver search or to free everything. di_init gives ownership of the Tree
 * to the caller through the handle it returns, and di_fini ends it.
 */
#include "platform/devinfo/libdevinfo.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/devinfo/devinfo.h"

namespace {
struct Tree;
}

struct di_minor {
  std::string name;
};

struct di_node {
  std::string path, name, driver;
  int instance = -1;
  di_node* parent = nullptr;
  std::vector<di_minor> minors;
  Tree* tree = nullptr;
  size_t index = 0;  // place in the tree's nodes
};

namespace {

// What one di_init took: the system's root first, then the snapshot's
// nodes in tree order, and the node the caller asked for.
struct Tree {
  // Nodes are allocated one by one so that their addresses hold while the vector grows; handles
  // and parent pointers rely on that.
  std::vector<std::unique_ptr<di_node>> nodes;
  di_node* top = nullptr;
};

// The added slash keeps out siblings that share a prefix: "/pci@0" covers "/pci@0/isp@0" but not
// "/pci@01". The root needs its own case, since "/" plus a slash would match no child.
bool below(const di_node& n, const di_node& top) {
  if (top.path == "/") return true;
  return n.path == top.path || n.path.rfind(top.path + "/", 0) == 0;
}

// The first node bound to `driver` from place `from` on, within the tree
// di_init was asked for.
di_node_t driver_node(Tree* t, size_t from, const std::string& driver) {
  for (size_t i = from; i < t->nodes.size(); ++i) {
    di_node* n = t->nodes[i].get();
    if (n->driver == driver && below(*n, *t->top)) return n;
  }
  return DI_NODE_NIL;
}

}  // namespace

di_node_t di_init(const char* phys_path, unsigned /*flags*/) {
  devinfo::Snapshot snap;
  std::string error;
  // Cleared first, so that a value still zero after a failed read means no system call reported an
  // error, and EINVAL is given instead.
  errno = 0;
  if (!devinfo::read_snapshot(devinfo::snapshot_file(), &snap, &error)) {
    if (errno == 0) errno = EINVAL;
    return DI_NODE_NIL;
  }
  auto t = std::make_unique<Tree>();
  auto add = [&](di_node n) {
    n.tree = t.get();
    n.index = t->nodes.size();
    t->nodes.push_back(std::make_unique<di_node>(std::move(n)));
    return t->nodes.back().get();
  };
  // The snapshot has no line for the root, so one is made here.
  di_node* root = add({"/", "/", "rootnex", 0, nullptr, {}, nullptr, 0});
  std::map<std::string, di_node*> by_path{{"/", root}};
  for (const devinfo::Node& n : snap.nodes) {
    const auto parent = by_path.find(n.parent);
    // A parent is found only if its line came earlier, which tree order ensures; a node whose
    // parent has no line hangs from the root.
    di_node d{n.path, n.name, n.driver, n.instance, parent != by_path.end() ? parent->second : root,
              {}, nullptr, 0};
    for (const devinfo::Minor& m : n.minors) d.minors.push_back({m.name});
    by_path[n.path] = add(std::move(d));
  }
  // A null or empty path means the whole tree. The match is exact, so a trailing slash finds
  // nothing.
  const auto top = by_path.find(phys_path != nullptr && *phys_path != '\0' ? phys_path : "/");
  if (top == by_path.end()) {
    errno = EINVAL;
    return DI_NODE_NIL;
  }
  t->top = top->second;
  return t.release()->top;
}

// Frees the whole Tree, whichever of its nodes is passed.
void di_fini(di_node_t root) {
  if (root != DI_NODE_NIL) delete root->tree;
}

di_node_t di_drv_first_node(const char* drv_name, di_node_t root) {
  if (root == DI_NODE_NIL || drv_name == nullptr) return DI_NODE_NIL;
  return driver_node(root->tree, 0, drv_name);
}

di_node_t di_drv_next_node(di_node_t node) {
  if (node == DI_NODE_NIL) return DI_NODE_NIL;
  // Starting one place further on keeps the search from returning the same node again.
  return driver_node(node->tree, node->index + 1, node->driver);
}

// Not limited to the subtree asked for: from its top the caller can climb on to "/".
di_node_t di_parent_node(di_node_t node) { return node != DI_NODE_NIL ? node->parent : DI_NODE_NIL; }

// The minor must belong to this node, because its place is worked out by pointer distance from the
// start of the node's vector.
di_minor_t di_minor_next(di_node_t node, di_minor_t minor) {
  if (node == DI_NODE_NIL || node->minors.empty()) return DI_MINOR_NIL;
  if (minor == DI_MINOR_NIL) return &node->minors.front();
  const size_t next = size_t(minor - node->minors.data()) + 1;
  return next < node->minors.size() ? &node->minors[next] : DI_MINOR_NIL;
}

int di_instance(di_node_t node) { return node != DI_NODE_NIL ? node->instance : -1; }

const char* di_node_name(di_node_t node) { return node != DI_NODE_NIL ? node->name.c_str() : nullptr; }

const char* di_driver_name(di_node_t node) {
  return node != DI_NODE_NIL ? node->driver.c_str() : nullptr;
}

char* di_devfs_path(di_node_t node) {
  if (node == DI_NODE_NIL) return nullptr;
  // A separate copy, so it outlives di_fini.
  return strdup(node->path.c_str());
}

void di_devfs_path_free(char* path) { free(path); }

const char* di_minor_name(di_minor_t minor) {
  return minor != DI_MINOR_NIL ? minor->name.c_str() : nullptr;
}
