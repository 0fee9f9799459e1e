// The device tree: nodes, their properties and minor nodes, and the
// driver major numbers.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/ddi/ddi_impl.h"

namespace plat::detail {
// is_string says which of ints and str holds the value; the other stays empty.
struct NodeProp {
  bool is_string = false;
  std::vector<int> ints;
  std::string str;
};
}  // namespace plat::detail

// A node owns its children, which delete_subtree frees, while parent is only a back link. The
// name, instance, driver and parent are written in node_create alone, so the simple getters read
// them without the tree lock; the other fields change under it.
struct dev_info {
  std::string name;
  int instance = 0;
  dev_info* parent = nullptr;
  std::string driver;
  std::vector<dev_info*> children;
  void* driver_private = nullptr;
  bool attached = false;
  std::map<std::string, plat::detail::NodeProp, std::less<>> props;
  std::vector<plat::MinorNode> minors;
};

namespace {

using Prop = plat::detail::NodeProp;

struct Tree {
  std::mutex lock;
  dev_info root;
  std::map<std::string, major_t, std::less<>> majors;
  std::unordered_map<void*, size_t> prop_buffers;  // lookups not yet freed
  // While minor_fail_count is above zero, this many otherwise good creations still succeed before
  // the failures begin.
  int minor_fail_skip = 0;
  int minor_fail_count = 0;
};

Tree& tree() {
  static Tree* const t = new Tree;  // never destroyed: nodes may be used until exit
  return *t;
}

// Under the tree lock: the property seen from `dip`, or NULL.
const Prop* find_prop(const dev_info* dip, uint_t flags, const char* name) {
  // The nearest node wins, so a child's property hides a parent's of the same name whatever its
  // type. DDI_PROP_DONTPASS ends the search at dip itself.
  for (const dev_info* n = dip; n != nullptr; n = n->parent) {
    auto it = n->props.find(name);
    // The pointer leads into the node's own map, so callers must copy what they need before they
    // drop the lock.
    if (it != n->props.end()) return &it->second;
    if ((flags & DDI_PROP_DONTPASS) != 0) break;
  }
  return nullptr;
}

// The bytes of a property as ddi_prop_op gives them.
std::vector<char> prop_bytes(const Prop& p) {
  // The terminating NUL counts, so "abc" gives 4 bytes. An int list gives its raw bytes in host
  // order, 12 for three 4-byte ints.
  if (p.is_string) return std::vector<char>(p.str.c_str(), p.str.c_str() + p.str.size() + 1);
  const auto* first = reinterpret_cast<const char*>(p.ints.data());
  return std::vector<char>(first, first + p.ints.size() * sizeof(int));
}

// Under the tree lock: a kmem copy of `bytes` that ddi_prop_free releases.
void* new_prop_buffer(Tree& t, const void* bytes, size_t len) {
  // KM_NOSLEEP makes the allocation fail rather than wait for memory while the tree lock is held.
  void* buf = kmem_alloc(len, KM_NOSLEEP);
  if (buf == nullptr) return nullptr;
  std::memcpy(buf, bytes, len);
  try {
    // ddi_prop_free gets only the pointer but kmem_free needs the length too, so it is recorded
    // here. If the record cannot be made the buffer is given back at once, since ddi_prop_free
    // would not recognise it.
    t.prop_buffers.emplace(buf, len);
  } catch (const std::bad_alloc&) {
    kmem_free(buf, len);
    return nullptr;
  }
  return buf;
}

// Replaces the whole property, type included: a name that held a string can become an int list. A
// null node or name is ignored.
void set_prop(dev_info_t* dip, const char* name, Prop p) {
  if (dip == nullptr || name == nullptr) return;
  Tree& t = tree();
  std::lock_guard g(t.lock);
  dip->props[name] = std::move(p);
}

// Frees the children first, as their list goes with the node. It takes no lock, so the subtree
// must already be unlinked, as node_destroy does.
void delete_subtree(dev_info* dip) {
  for (dev_info* child : dip->children) delete_subtree(child);
  delete dip;
}

// Depth-first search that includes n itself. The caller holds the tree lock for the whole walk.
bool any_attached(const dev_info* n, const std::string& driver) {
  if (n->attached && n->driver == driver) return true;
  return std::any_of(n->children.begin(), n->children.end(),
                     [&](const dev_info* c) { return any_attached(c, driver); });
}

}  // namespace

// ----- nodes -----

int ddi_get_instance(dev_info_t* dip) { return dip != nullptr ? dip->instance : -1; }

dev_info_t* ddi_get_parent(dev_info_t* dip) { return dip != nullptr ? dip->parent : nullptr; }

const char* ddi_get_name(dev_info_t* dip) { return dip != nullptr ? dip->name.c_str() : nullptr; }

const char* ddi_driver_name(dev_info_t* dip) {
  if (dip == nullptr) return nullptr;
  // A node created without a driver name is reported under its node name.
  return dip->driver.empty() ? dip->name.c_str() : dip->driver.c_str();
}

// A null or unknown driver gives -1 converted to major_t, so callers must compare against that
// same cast.
major_t ddi_name_to_major(const char* driver) {
  if (driver == nullptr) return static_cast<major_t>(-1);
  Tree& t = tree();
  std::lock_guard g(t.lock);
  auto it = t.majors.find(driver);
  return it != t.majors.end() ? it->second : static_cast<major_t>(-1);
}

// Collects the nodes from dip upwards, then writes them in reverse: instance 0 of "b" below
// instance 1 of "a" gives "/a@1/b@0". The root has no parent and is left out, so the root itself,
// like a null dip, gives "/".
char* ddi_pathname(dev_info_t* dip, char* path) {
  if (path == nullptr) return nullptr;
  std::vector<const dev_info*> chain;
  for (const dev_info* n = dip; n != nullptr && n->parent != nullptr; n = n->parent) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->name;
    out += '@';
    out += std::to_string((*it)->instance);
  }
  if (out.empty()) out = "/";
  // The caller's buffer must hold MAXPATHLEN bytes. A longer path is cut to MAXPATHLEN - 1
  // characters to leave room for the NUL.
  const size_t n = std::min(out.size(), static_cast<size_t>(MAXPATHLEN - 1));
  std::memcpy(path, out.data(), n);
  path[n] = '\0';
  return path;
}

void* ddi_get_driver_private(dev_info_t* dip) {
  if (dip == nullptr) return nullptr;
  std::lock_guard g(tree().lock);
  return dip->driver_private;
}

void ddi_set_driver_private(dev_info_t* dip, void* data) {
  if (dip == nullptr) return;
  std::lock_guard g(tree().lock);
  dip->driver_private = data;
}

// ----- minor nodes -----

int ddi_create_minor_node(dev_info_t* dip, const char* name, int spec_type, minor_t minor,
                          const char* node_type, int) {
  if (dip == nullptr || name == nullptr || *name == '\0') return DDI_FAILURE;
  Tree& t = tree();
  std::lock_guard g(t.lock);
  // Names are unique within one node, whatever the minor number. A duplicate is refused before the
  // counters below are looked at, so it does not use up a planned failure.
  const bool duplicate = std::any_of(dip->minors.begin(), dip->minors.end(),
                                     [&](const plat::MinorNode& m) { return m.name == name; });
  if (duplicate) return DDI_FAILURE;
  // With skip 2 and count 1, two creations lower the skip to 0 and succeed, the third lowers the
  // count to 0 and fails, and later ones work normally.
  if (t.minor_fail_count > 0) {
    if (t.minor_fail_skip > 0) {
      --t.minor_fail_skip;
    } else {
      --t.minor_fail_count;
      return DDI_FAILURE;
    }
  }
  dip->minors.push_back(plat::MinorNode{name, spec_type, minor, node_type != nullptr ? node_type : ""});
  return DDI_SUCCESS;
}

void ddi_remove_minor_node(dev_info_t* dip, const char* name) {
  if (dip == nullptr) return;
  std::lock_guard g(tree().lock);
  // A null name removes all of the node's minor nodes.
  if (name == nullptr) {
    dip->minors.clear();
    return;
  }
  std::erase_if(dip->minors, [&](const plat::MinorNode& m) { return m.name == name; });
}

void ddi_report_dev(dev_info_t*) {}

// ----- properties -----

int ddi_prop_get_int(dev_t, dev_info_t* dip, uint_t flags, const char* name, int defvalue) {
  if (dip == nullptr || name == nullptr) return defvalue;
  std::lock_guard g(tree().lock);
  const Prop* p = find_prop(dip, flags, name);
  // Only a list of exactly one int counts; a string or a list of two gives defvalue, just as a
  // missing property does. The search has already stopped at the nearest match, so a parent's int
  // is not tried instead.
  if (p == nullptr || p->is_string || p->ints.size() != 1) return defvalue;
  return p->ints[0];
}

int ddi_prop_lookup_string(dev_t, dev_info_t* dip, uint_t flags, const char* name, char** data) {
  if (dip == nullptr || name == nullptr || data == nullptr) return DDI_PROP_INVAL_ARG;
  Tree& t = tree();
  std::lock_guard g(t.lock);
  const Prop* p = find_prop(dip, flags, name);
  if (p == nullptr || !p->is_string) return DDI_PROP_NOT_FOUND;
  // The caller gets its own copy, which outlives later changes to the property and must be
  // released through ddi_prop_free.
  void* buf = new_prop_buffer(t, p->str.c_str(), p->str.size() + 1);
  if (buf == nullptr) return DDI_PROP_NO_MEMORY;
  *data = static_cast<char*>(buf);
  return DDI_PROP_SUCCESS;
}

int ddi_prop_lookup_int_array(dev_t, dev_info_t* dip, uint_t flags, const char* name, int** data,
                              uint_t* nelements) {
  if (dip == nullptr || name == nullptr || data == nullptr || nelements == nullptr) {
    return DDI_PROP_INVAL_ARG;
  }
  Tree& t = tree();
  std::lock_guard g(t.lock);
  const Prop* p = find_prop(dip, flags, name);
  // An empty list is reported as not found, so success means at least one element.
  if (p == nullptr || p->is_string || p->ints.empty()) return DDI_PROP_NOT_FOUND;
  void* buf = new_prop_buffer(t, p->ints.data(), p->ints.size() * sizeof(int));
  if (buf == nullptr) return DDI_PROP_NO_MEMORY;
  *data = static_cast<int*>(buf);
  *nelements = static_cast<uint_t>(p->ints.size());
  return DDI_PROP_SUCCESS;
}

void ddi_prop_free(void* data) {
  if (data == nullptr) return;
  Tree& t = tree();
  size_t len = 0;
  {
    std::lock_guard g(t.lock);
    auto it = t.prop_buffers.find(data);
    // A pointer that did not come from a lookup, or was already freed, has no entry; it is
    // reported and not passed to kmem_free.
    if (it == t.prop_buffers.end()) {
      plat::detail::report_memory_fault("ddi_prop_free: %p is not a property buffer", data);
      return;
    }
    len = it->second;
    // The entry must go before the memory does. Once freed, the same address may be handed to
    // another thread's lookup and recorded anew, and a late erase would drop that new entry.
    t.prop_buffers.erase(it);
  }
  kmem_free(data, len);
}

// Looks only at dip itself. After the removal a lookup may still succeed by finding a parent's
// property of the same name.
int ddi_prop_remove(dev_t, dev_info_t* dip, const char* name) {
  if (dip == nullptr || name == nullptr) return DDI_PROP_NOT_FOUND;
  std::lock_guard g(tree().lock);
  auto it = dip->props.find(name);
  if (it == dip->props.end()) return DDI_PROP_NOT_FOUND;
  dip->props.erase(it);
  return DDI_PROP_SUCCESS;
}

int ddi_prop_op(dev_t, dev_info_t* dip, ddi_prop_op_t prop_op, int mod_flags, char* name,
                caddr_t valuep, int* lengthp) {
  if (dip == nullptr || name == nullptr) return DDI_PROP_INVAL_ARG;
  // The value is copied out under the lock, so the allocation and the writes to the caller's
  // memory happen after it is released.
  std::vector<char> bytes;
  {
    std::lock_guard g(tree().lock);
    const Prop* p = find_prop(dip, static_cast<uint_t>(mod_flags), name);
    if (p == nullptr) return DDI_PROP_NOT_FOUND;
    bytes = prop_bytes(*p);
  }
  const int len = static_cast<int>(bytes.size());
  switch (prop_op) {
    case PROP_EXISTS:
      return DDI_PROP_SUCCESS;
    case PROP_LEN:
      if (lengthp == nullptr) return DDI_PROP_INVAL_ARG;
      *lengthp = len;
      return DDI_PROP_SUCCESS;
    case PROP_LEN_AND_VAL_BUF:
      if (lengthp == nullptr || valuep == nullptr) return DDI_PROP_INVAL_ARG;
      // *lengthp carries the buffer's size in and the property's length out. A 4-byte buffer for
      // "abcd" fails with *lengthp set to 5 and nothing copied, so the caller can retry with
      // enough room.
      if (*lengthp < len) {
        *lengthp = len;
        return DDI_PROP_BUF_TOO_SMALL;
      }
      std::memcpy(valuep, bytes.data(), bytes.size());
      *lengthp = len;
      return DDI_PROP_SUCCESS;
    case PROP_LEN_AND_VAL_ALLOC: {
      if (lengthp == nullptr || valuep == nullptr) return DDI_PROP_INVAL_ARG;
      // Here valuep is the address of the caller's pointer, not a buffer. The memory is not
      // entered in prop_buffers, so it must be released with kmem_free and the returned length;
      // ddi_prop_free would report it as a fault.
      void* buf = kmem_alloc(bytes.size(), KM_NOSLEEP);
      if (buf == nullptr) return DDI_PROP_NO_MEMORY;
      std::memcpy(buf, bytes.data(), bytes.size());
      *reinterpret_cast<caddr_t*>(valuep) = static_cast<caddr_t>(buf);
      *lengthp = len;
      return DDI_PROP_SUCCESS;
    }
  }
  return DDI_PROP_INVAL_ARG;
}

// ----- host side -----

namespace plat {

dev_info_t* node_root() { return &tree().root; }

// The node's own fields are filled in before it is linked under the lock, so no other thread finds
// it half made. A null parent puts it under the root. The tree owns the node until node_destroy.
dev_info_t* node_create(dev_info_t* parent, const char* name, int instance, const char* driver) {
  Tree& t = tree();
  auto* n = new dev_info;
  n->name = name != nullptr ? name : "";
  n->instance = instance;
  n->driver = driver != nullptr ? driver : "";
  std::lock_guard g(t.lock);
  n->parent = parent != nullptr ? parent : &t.root;
  n->parent->children.push_back(n);
  return n;
}

void node_destroy(dev_info_t* dip) {
  if (dip == nullptr) return;
  Tree& t = tree();
  std::vector<dev_info*> doomed;
  {
    std::lock_guard g(t.lock);
    if (dip == &t.root) {
      // The root is a member of Tree, not a heap object, so only its children are removed; its own
      // properties and minor nodes stay.
      doomed.swap(t.root.children);
    } else {
      std::erase(dip->parent->children, dip);
      doomed.push_back(dip);
    }
  }
  // The subtree was unlinked under the lock, so new walks from the root cannot reach it. Pointers
  // still held to any node in it become invalid here.
  for (dev_info* n : doomed) delete_subtree(n);
}

std::vector<dev_info_t*> node_children(dev_info_t* dip) {
  Tree& t = tree();
  std::lock_guard g(t.lock);
  // Null stands for the root. The result is a copy of the list of direct children, but the nodes
  // in it still belong to the tree.
  return dip != nullptr ? dip->children : t.root.children;
}

void node_set_attached(dev_info_t* dip, bool attached) {
  if (dip == nullptr) return;
  std::lock_guard g(tree().lock);
  dip->attached = attached;
}

bool node_attached(dev_info_t* dip) {
  if (dip == nullptr) return false;
  std::lock_guard g(tree().lock);
  return dip->attached;
}

void node_set_prop_int(dev_info_t* dip, const char* name, int value) {
  // The value is stored as a one-element list, the form that ddi_prop_get_int accepts.
  set_prop(dip, name, Prop{false, {value}, {}});
}

void node_set_prop_ints(dev_info_t* dip, const char* name, const std::vector<int>& values) {
  set_prop(dip, name, Prop{false, values, {}});
}

void node_set_prop_string(dev_info_t* dip, const char* name, const std::string& value) {
  set_prop(dip, name, Prop{true, {}, value});
}

// Unlike the lookups, this does not search the parents.
bool node_has_prop(dev_info_t* dip, const char* name) {
  if (dip == nullptr || name == nullptr) return false;
  std::lock_guard g(tree().lock);
  return dip->props.contains(name);
}

std::vector<MinorNode> node_minor_nodes(dev_info_t* dip) {
  if (dip == nullptr) return {};
  std::lock_guard g(tree().lock);
  return dip->minors;
}

void minor_node_fail(int skip, int count) {
  Tree& t = tree();
  std::lock_guard g(t.lock);
  // Each call replaces the earlier plan. Negative numbers count as zero, and a count of zero turns
  // the failures off.
  t.minor_fail_skip = std::max(skip, 0);
  t.minor_fail_count = std::max(count, 0);
}

void register_driver_major(const char* driver, major_t major) {
  if (driver == nullptr) return;
  Tree& t = tree();
  std::lock_guard g(t.lock);
  t.majors[driver] = major;
}

namespace detail {

bool tree_driver_attached(const std::string& driver) {
  Tree& t = tree();
  std::lock_guard g(t.lock);
  return any_attached(&t.root, driver);
}

}  // namespace detail
}  // namespace plat
