// A user and two groups made in the machine's databases for one test and
// removed after it (groupadd, useradd, userdel, groupdel): the user's
// primary group and a group the database makes it a member of.  Making
// them needs root and the shadow tools; where the machine does not permit
// it the test is skipped with the reason.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hosttest {

class TestAccount {
 public:
  TestAccount() = default;
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  // Makes the groups and the user; false with *why when the machine does
  // not permit it.
  bool make(std::string* why);

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }              // primary group
  gid_t member_gid() const { return member_gid_; }  // by the group database

 private:
  std::string name_, group_, member_group_;
  bool user_made_ = false, group_made_ = false, member_group_made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0, member_gid_ = 0;
};

// Credentials a child process takes before it runs its body.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
  // Set from the group database as login sets them (initgroups) when not
  // empty; `groups` is then ignored.
  std::string login;
};
Identity as_login(const TestAccount& a);

// Runs `body` in a forked child with `who`'s credentials; its return value
// (0-99), 100 + a signal that ended it, or 120 when the credentials could
// not be taken.
int run_as(const Identity& who, const std::function<int()>& body);

}  // namespace hosttest
