// mvn_hbaconf: runs a program with the HBA API library's configuration
// file (/etc/hba.conf, whose place the library fixes) replaced by another
// for that program alone: in a mount namespace of its own, the file given
// is bound over /etc/hba.conf, so the system's own file is never touched.
//
//   mvn_hbaconf CONF PROGRAM [ARGUMENT...]
//
// Exit status: the program's; 2 for a bad command line; 77 when a mount
// namespace cannot be had here (the caller may skip what needed it).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kNotPermitted = 77;
constexpr const char* kConf = "/etc/hba.conf";

int refuse(const char* what) {
  std::fprintf(stderr, "mvn_hbaconf: %s: %s\n", what, std::strerror(errno));
  return kNotPermitted;
}

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// A private mount namespace; an unprivileged caller gets a user namespace
// with itself as its root, which may mount there.
bool private_mounts() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) return unshare(CLONE_NEWNS) == 0;
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mvn_hbaconf CONF PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  struct stat st {};
  if (stat(argv[1], &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "mvn_hbaconf: %s: not a file\n", argv[1]);
    return 2;
  }
  if (stat(kConf, &st) != 0) return refuse(kConf);
  if (!private_mounts()) return refuse("a mount namespace of its own");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("private mounts");
  if (mount(argv[1], kConf, nullptr, MS_BIND, nullptr) != 0) return refuse(kConf);
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "mvn_hbaconf: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
