// Who a client is and what it may open, decided as the kernel decides it:
// the credentials the kernel carries for the peer of a connection (its
// user, group and supplementary groups when it connected) against a
// special file's own mode, owner and group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace host {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  bool in_group(gid_t g) const;
};

// The credentials of the peer of connected socket `fd` (SO_PEERCRED and
// SO_PEERGROUPS); false when the kernel gives none.
bool peer_caller(int fd, Caller* out);

// 0 when the permission bits of the caller's class (owner, else group,
// else other) grant every access of `fflag` (FREAD, FWRITE), else EACCES.
// uid 0 passes, as privilege overrides the bits of a device file.
int open_access(const struct stat& st, const Caller& caller, int fflag);

}  // namespace host
