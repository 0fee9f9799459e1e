/*
 * Creates a throwaway user with two groups by running the account tools, and runs code in a forked
 * child under chosen credentials. make() has to succeed before as_login() can turn the account
 * into an Identity for run_as(). The destructor undoes what make() recorded as done.
 */
#include "tests/host/test_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/spawn.h"

namespace hosttest {
namespace {

// Quiet runs of the account tools: their exit status, or -1 when absent.
int tool(const std::vector<std::string>& argv) {
  host::SpawnOptions o;
  o.out = "/dev/null";
  o.err = "/dev/null";
  return host::run(argv, o);
}

}  // namespace

bool TestAccount::make(std::string* why) {
  if (geteuid() != 0) {
    *why = "making a test user and group needs root (running as uid " + std::to_string(geteuid()) + ")";
    return false;
  }
  static int serial = 0;
  // Process id and counter keep names distinct between concurrent processes and between calls:
  // process 4021 starts with mvnt4021x0u, then mvnt4021x1u.
  const std::string base = "mvnt" + std::to_string(getpid()) + "x" + std::to_string(serial++);
  name_ = base + "u";
  group_ = base + "g";
  member_group_ = base + "m";
  const std::string failed = "groupadd or useradd could not make a test user and group";
  if (tool({"groupadd", group_}) != 0) {
    *why = failed;
    return false;
  }
  // Set only after groupadd succeeds, so a later failure still leaves the destructor knowing what
  // to remove.
  group_made_ = true;
  if (tool({"groupadd", member_group_}) != 0) {
    *why = failed;
    return false;
  }
  member_group_made_ = true;
  if (tool({"useradd", "-M", "-N", "-l", "-s", "/usr/sbin/nologin", "-g", group_, "-G",
            member_group_, name_}) != 0) {
    *why = failed;
    return false;
  }
  user_made_ = true;
  const passwd* pw = getpwnam(name_.c_str());
  const group* member = getgrnam(member_group_.c_str());
  if (pw == nullptr || member == nullptr) {
    *why = "the test user is not in the databases after useradd";
    return false;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  member_gid_ = member->gr_gid;
  return true;
}

TestAccount::~TestAccount() {
  // The user goes first because groupdel refuses a group that is still some user's primary group.
  if (user_made_) tool({"userdel", name_});
  if (member_group_made_) tool({"groupdel", member_group_});
  if (group_made_) tool({"groupdel", group_});
}

Identity as_login(const TestAccount& a) { return {a.uid(), a.gid(), {}, a.name()}; }

int run_as(const Identity& who, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups, then gid, then uid: once setuid gives up root, the other two calls would be refused.
    const bool groups_set = who.login.empty()
                                ? setgroups(who.groups.size(), who.groups.data()) == 0
                                : initgroups(who.login.c_str(), who.gid) == 0;
    if (!groups_set || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(120);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace hosttest
