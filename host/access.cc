/*
 * Reads the credentials of a connected peer into a Caller, then weighs that Caller against a
 * file's owner, group and mode bits.
 */
#include "host/access.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/ddi/ddi.h"

namespace host {

bool Caller::in_group(gid_t g) const {
  return g == gid || std::find(groups.begin(), groups.end(), g) != groups.end();
}

bool peer_caller(int fd, Caller* out) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  out->uid = peer.uid;
  out->gid = peer.gid;
  out->pid = peer.pid;
  out->groups.assign(16, 0);
  for (;;) {
    // With 20 groups of 4 bytes the first call offers 64 bytes, fails with 80 in len, and the list
    // grows to 20.
    len = static_cast<socklen_t>(out->groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out->groups.data(), &len) == 0) break;
    // ERANGE: len is the size the list needs.
    if (errno != ERANGE || len <= out->groups.size() * sizeof(gid_t)) return false;
    out->groups.resize(len / sizeof(gid_t));
  }
  out->groups.resize(len / sizeof(gid_t));
  return true;
}

int open_access(const struct stat& st, const Caller& caller, int fflag) {
  if (caller.uid == 0) return 0;
  // One class is chosen and the next is not tried: with mode 0640 a group member shifts by 3 and
  // gets 4, so read passes and write is EACCES.
  const mode_t shift = caller.uid == st.st_uid ? 6 : caller.in_group(st.st_gid) ? 3 : 0;
  const mode_t bits = (st.st_mode >> shift) & 07;
  if ((fflag & FREAD) != 0 && (bits & 04) == 0) return EACCES;
  if ((fflag & FWRITE) != 0 && (bits & 02) == 0) return EACCES;
  return 0;
}

}  // namespace host
