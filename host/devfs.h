// The special files of the driver's minor nodes under the installation
// root: devices/<node path>:<minor name> as character special files (plain
// files where mknod is not permitted) and the dev/ links a link generator
// makes for them.  The server finds the node of a file a client opened
// here by what fstat gives.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ddi/ddi.h"

namespace host {

// Owner and mode of the special files of one minor-node name; "*" matches
// every name.  The first matching rule applies.
struct NodePermission {
  std::string minor_name;
  mode_t mode;
  uid_t uid;
  gid_t gid;
};
std::vector<NodePermission> default_node_permissions();

struct SpecialFile {
  std::string path;        // absolute, under <root>/devices/
  std::string driver;      // driver bound to the node
  std::string minor_name;
  dev_t dev;               // the driver's device number (makedevice)
  mode_t mode;             // permission bits
  uid_t uid;
  gid_t gid;
  bool plain;              // a plain file stands in for the special file
  dev_t file_dev;          // the file made (st_dev, st_ino): how a plain
  ino_t file_ino;          // stand-in is known
  std::vector<std::string> links;  // absolute paths of its dev/ links
};

class Devfs {
 public:
  explicit Devfs(std::string root,
                 std::vector<NodePermission> permissions = default_node_permissions());
  ~Devfs();
  Devfs(const Devfs&) = delete;
  Devfs& operator=(const Devfs&) = delete;

  // From now on the path of every file and link is written to `manifest`
  // before it is made, so a host that is killed leaves the list of what it
  // made; the manifest goes when no node has files any more.  0 or an errno.
  int keep_manifest(const std::string& manifest);
  // Removes the files and links a manifest lists that are still what a
  // Devfs makes (character special files of `major`, plain files and links
  // under the root's devices/ and dev/), then the manifest; the count
  // removed.
  static int remove_left(const std::string& root, major_t major, const std::string& manifest);

  // Creates the files and links of every minor node of `dip`; 0 or an
  // errno (nothing is left half-made on failure).
  int add_node(dev_info_t* dip);
  // Removes the files and links `add_node` made for `dip`.
  void remove_node(dev_info_t* dip);

  // The special file a file of these attributes (fstat) is, if any: a
  // character special file of the driver's device number, as for any
  // device node, or a plain stand-in this Devfs made.
  std::optional<SpecialFile> find(const struct stat& st) const;
  std::vector<SpecialFile> files() const;
  // The installation root without its trailing '/' ("" for "/"), so the
  // files are root() + "/devices/...".
  const std::string& root() const { return root_; }

 private:
  struct NodeFiles {
    std::vector<SpecialFile> files;
    int link_number;  // -1: no dev/rmt number
  };
  const NodePermission& permission_for(const std::string& minor_name) const;
  int lowest_free_number() const;
  int note(const std::string& path);  // in the manifest; 0 or an errno

  std::string root_;
  std::vector<NodePermission> permissions_;
  mutable std::mutex lock_;
  std::map<dev_info_t*, NodeFiles> nodes_;
  int manifest_fd_ = -1;
  std::string manifest_;
};

}  // namespace host
