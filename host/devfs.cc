// Special files and dev/ links of the driver's minor nodes.
#include "host/devfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

#include "platform/ddi/ddi_host.h"

namespace host {
namespace {

// The links of the minor-node names that get one.  A numbered link is
// dev/rmt/<N><minor name>, N being the device's number (0st, 0stn, ...,
// 0smc): a program finds the minor name after the number.  The others are
// dev/<minor name>.  Nodes without a row (the gateway's) live under
// devices/ only.
struct LinkRule {
  const char* minor_name;
  bool numbered;
};
constexpr LinkRule kLinkRules[] = {
    {"st", true},    {"stb", true},         {"stn", true},        {"stbn", true},
    {"stc", true},   {"stcb", true},        {"stcn", true},       {"stcbn", true},
    {"smc", true},   {"kovcontrol", false}, {"kovdaemon", false},
};

const LinkRule* link_rule(const std::string& minor_name) {
  for (const LinkRule& r : kLinkRules)
    if (minor_name == r.minor_name) return &r;
  return nullptr;
}

// Resolves links and dots through realpath; an empty result means the path could not be resolved,
// for instance because it does not exist.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// mkdir -p of the directories above `path`.
int make_parents(const std::string& path) {
  // The search starts after the leading slash and stops before the last component: for /a/b/c it
  // makes /a and /a/b. A directory that exists already is no error.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The special file itself: a character special file, or a plain file
// where mknod is not permitted.  0 or an errno.
int make_file(SpecialFile& f) {
  // mknod and O_EXCL both fail on a name that exists, so a leftover goes first; finding none is
  // the usual case and is ignored.
  unlink(f.path.c_str());
  // The driver's dev_t is taken apart and built again with the system's makedev; find makes the
  // opposite conversion.
  const dev_t linux_dev = makedev(getmajor(f.dev), getminor(f.dev));
  f.plain = false;
  if (mknod(f.path.c_str(), S_IFCHR | f.mode, linux_dev) != 0) {
    if (errno != EPERM) return errno;
    // O_EXCL makes sure the file is new, and it stays 0600 until its owner and mode are set below.
    const int fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat st{};
    const int rc = fstat(fd, &st) == 0 ? 0 : errno;
    close(fd);
    if (rc != 0) return rc;
    f.plain = true;
    // A plain file has no device number, so find can know it again only by this pair.
    f.file_dev = st.st_dev;
    f.file_ino = st.st_ino;
    cmn_err(CE_NOTE, "!mknod not permitted: %s (%u, %u) is a plain file", f.path.c_str(),
            getmajor(f.dev), getminor(f.dev));
  }
  // Ownership can be given only by a privileged host; a plain stand-in
  // then stays the host's.  The server checks the file's own owner.
  if (chown(f.path.c_str(), f.uid, f.gid) != 0 && errno != EPERM) return errno;
  // The mode given to mknod is cut by the umask and the plain file began as 0600, so the bits are
  // set here explicitly.
  if (chmod(f.path.c_str(), f.mode) != 0) return errno;
  return 0;
}

int make_link(const std::string& link, const std::string& target) {
  if (const int rc = make_parents(link); rc != 0) return rc;
  unlink(link.c_str());
  return symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

void remove_files(const std::vector<SpecialFile>& files) {
  for (const SpecialFile& f : files) {
    for (const std::string& l : f.links) unlink(l.c_str());
    unlink(f.path.c_str());
  }
}

}  // namespace

// The order matters: permission_for takes the first match, so the "*" rule must stay last or it
// would hide the two stricter ones.
std::vector<NodePermission> default_node_permissions() {
  return {
      {"kovcontrol", 0600, 0, 0},
      {"kovdaemon", 0600, 0, 0},
      {"*", 0666, 0, 0},
  };
}

Devfs::Devfs(std::string root, std::vector<NodePermission> permissions)
    : permissions_(std::move(permissions)) {
  std::string c = canonical(root);
  // A root that cannot be resolved is kept as given, less its trailing slashes.
  root_ = c.empty() ? std::move(root) : std::move(c);
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_ == "/") root_.clear();  // paths are root_ + "/devices/..."
}

Devfs::~Devfs() {
  if (manifest_fd_ < 0) return;
  close(manifest_fd_);
  // While nodes still have files the manifest stays on disk, so remove_left can clear them later.
  if (nodes_.empty()) unlink(manifest_.c_str());
}

int Devfs::keep_manifest(const std::string& manifest) {
  if (const int rc = make_parents(manifest); rc != 0) return rc;
  // O_APPEND keeps entries already in the manifest. The new file is opened before the old
  // descriptor is closed, so a failure leaves the current manifest in use.
  const int fd = open(manifest.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::lock_guard g(lock_);
  if (manifest_fd_ >= 0) close(manifest_fd_);
  manifest_fd_ = fd;
  manifest_ = manifest;
  return 0;
}

// A path ends with a NUL in the manifest: any name can be listed.
int Devfs::note(const std::string& path) {
  // Without a manifest there is nothing to record and that counts as success. A short write is
  // EIO, which stops add_node before it makes the file.
  if (manifest_fd_ < 0) return 0;
  const std::string entry = path + '\0';
  return write(manifest_fd_, entry.data(), entry.size()) == ssize_t(entry.size()) ? 0 : EIO;
}

int Devfs::remove_left(const std::string& root, major_t major, const std::string& manifest) {
  std::string text;
  // The root is resolved as the constructor does it, so that the prefixes compared below agree
  // with the paths note wrote.
  std::string base = canonical(root);
  if (base.empty() || !plat::read_file(manifest, &text, nullptr)) return 0;
  if (base == "/") base.clear();
  int removed = 0;
  // Only entries closed by a NUL are taken; a last one cut short by a killed host is passed over.
  for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string path = text.substr(at, end - at);
    if (path.rfind(base + "/devices/", 0) != 0 && path.rfind(base + "/dev/", 0) != 0) continue;
    struct stat st{};
    // lstat looks at the link itself, not its target, so a dangling link is still removed. A
    // character device must also carry the given major number.
    if (lstat(path.c_str(), &st) != 0 ||
        !((S_ISCHR(st.st_mode) && ::major(st.st_rdev) == major) || S_ISREG(st.st_mode) ||
          S_ISLNK(st.st_mode)))
      continue;
    if (unlink(path.c_str()) == 0) ++removed;
  }
  unlink(manifest.c_str());
  return removed;
}

const NodePermission& Devfs::permission_for(const std::string& minor_name) const {
  // Applies when a custom rule list has no match: only uid 0 gets access. It is static because a
  // reference to it is returned.
  static const NodePermission kNone{"*", 0600, 0, 0};
  for (const NodePermission& p : permissions_)
    if (p.minor_name == "*" || p.minor_name == minor_name) return p;
  return kNone;
}

int Devfs::lowest_free_number() const {
  std::set<int> used;
  // Nodes without a number put -1 in the set, which does no harm as the count starts at 0. With 0
  // and 2 in use the result is 1, so the number of a removed node is given out again.
  for (const auto& [dip, nf] : nodes_) used.insert(nf.link_number);
  int n = 0;
  while (used.count(n) != 0) ++n;
  return n;
}

// Collects the files and links of one node in a local NodeFiles and enters it in nodes_ only when
// all succeeded. lock_ is held throughout, so the link number chosen cannot be taken by another
// call.
int Devfs::add_node(dev_info_t* dip) {
  const char* driver = ddi_driver_name(dip);
  if (driver == nullptr) return EINVAL;
  const major_t major = ddi_name_to_major(driver);
  if (major == static_cast<major_t>(-1)) return ENXIO;
  char node_path[MAXPATHLEN];
  ddi_pathname(dip, node_path);

  std::lock_guard g(lock_);
  if (nodes_.count(dip) != 0) return EEXIST;
  NodeFiles nf{{}, -1};
  const std::vector<plat::MinorNode> minors = plat::node_minor_nodes(dip);
  for (const plat::MinorNode& m : minors) {
    const LinkRule* r = link_rule(m.name);
    // nf is not yet in nodes_, so each pass finds the same number and all numbered links of the
    // node share it, such as 0st and 0stn.
    if (r != nullptr && r->numbered) nf.link_number = lowest_free_number();
  }
  int rc = 0;
  for (const plat::MinorNode& m : minors) {
    const NodePermission& p = permission_for(m.name);
    SpecialFile f{root_ + "/devices" + node_path + ":" + m.name, driver, m.name,
                  makedevice(major, m.minor), p.mode & 07777, p.uid, p.gid, false, 0, 0, {}};
    // The path is noted before the file is made: a host killed between the two leaves an entry
    // without a file, which remove_left skips, and not a file nobody knows of.
    if ((rc = make_parents(f.path)) != 0 || (rc = note(f.path)) != 0 || (rc = make_file(f)) != 0) break;
    nf.files.push_back(f);
    const LinkRule* r = link_rule(m.name);
    if (r == nullptr) continue;
    const std::string link = r->numbered ? root_ + "/dev/rmt/" + std::to_string(nf.link_number) + m.name
                                         : root_ + "/dev/" + m.name;
    // The target is relative, so links hold when the whole root is moved. A link in dev/rmt climbs
    // two levels to the root, one in dev climbs one.
    const std::string target = std::string(r->numbered ? "../../devices" : "../devices") +
                               node_path + ":" + m.name;
    if ((rc = note(link)) != 0 || (rc = make_link(link, target)) != 0) break;
    nf.files.back().links.push_back(link);
  }
  if (rc != 0) {
    remove_files(nf.files);
    return rc;
  }
  nodes_.emplace(dip, std::move(nf));
  return 0;
}

// A node that add_node did not enter, or that is already removed, is ignored.
void Devfs::remove_node(dev_info_t* dip) {
  std::lock_guard g(lock_);
  auto it = nodes_.find(dip);
  if (it == nodes_.end()) return;
  remove_files(it->second.files);
  nodes_.erase(it);
}

// Returns a copy, which stays usable after the lock is released and the node is removed.
std::optional<SpecialFile> Devfs::find(const struct stat& st) const {
  const bool special = S_ISCHR(st.st_mode);
  if (!special && !S_ISREG(st.st_mode)) return std::nullopt;
  const dev_t dev = makedevice(major(st.st_rdev), minor(st.st_rdev));
  std::lock_guard g(lock_);
  for (const auto& [dip, nf] : nodes_)
    for (const SpecialFile& f : nf.files)
      if (special ? !f.plain && f.dev == dev
                  : f.plain && f.file_dev == st.st_dev && f.file_ino == st.st_ino)
        return f;
  return std::nullopt;
}

std::vector<SpecialFile> Devfs::files() const {
  std::lock_guard g(lock_);
  std::vector<SpecialFile> all;
  for (const auto& [dip, nf] : nodes_) all.insert(all.end(), nf.files.begin(), nf.files.end());
  return all;
}

}  // namespace host
