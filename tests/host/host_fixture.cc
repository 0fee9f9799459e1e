/*
 * Gives each test its own temporary root with a copy of the demo, runs the host program on it and
 * looks at processes from outside through /proc. SetUp fills in the root and the hardware path
 * that the starting methods pass on, so a test may edit those files before it starts the host.
 * start() keeps the process in host_, which stop() and TearDown use, while launch() hands back a
 * bare pid that the caller has to wait for.
 */
#include "tests/host/host_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace hosttest {

// The link names the running test binary itself, so the result does not depend on the working
// directory.
fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A symbolic link is listed even when it points to a directory, and the walk does not follow it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that is not there counts as empty.
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory(ec) || it->is_symlink(ec)) out.push_back(it->path().string());
  return out;
}

// The colon is part of the match, so "Rss" does not find "RssAnon". strtol skips the blanks after
// it and stops at the unit.
long proc_status(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// If the process is gone the iterator starts at its end, and the count is 0.
int open_fds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

// A descriptor may close between the listing and the reading of its link; the error code then
// leaves the name empty instead of throwing.
std::string fd_table(pid_t pid) {
  std::error_code ec;
  std::string out;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != fs::directory_iterator(); ++it)
    out += it->path().filename().string() + " " + fs::read_symlink(it->path(), ec).string() + "\n";
  return out;
}

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last try after the deadline, in case the condition came true during the final sleep.
  return done();
}

void MirvanedTest::SetUp() {
  dir_.emplace("mirvaned");
  ASSERT_EQ(dir_->error(), "");
  root_ = dir_->path();
  const fs::path demo = bin_dir() / "demo";
  hardware_ = (root_ / "library.toml").string();
  fs::copy_file(demo / "library.toml", hardware_);
  write_file(root_ / "etc/system", read_file(demo / "system"));
  write_file(root_ / "kernel/drv/Mirvane.conf", read_file(demo / "Mirvane.conf"));
}

// The host goes before the directory, because it works on files in there.
void MirvanedTest::TearDown() {
  host_.reset();  // a host still running is killed
  dir_.reset();
}

bool MirvanedTest::start(const std::vector<std::string>& extra) {
  // emplace drops any earlier HostProcess, so a test can stop the host and start it again on the
  // same root.
  host_.emplace();
  return host_->start(program(), root_.string(), hardware_, extra, &error_);
}

pid_t MirvanedTest::launch(const std::vector<std::string>& extra, const std::string& suffix) {
  std::vector<std::string> argv = {program(), "--root", root_.string(), "--hardware", hardware_,
                                   "--foreground"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  host::SpawnOptions o;
  o.out = out_path() + suffix;
  o.err = err_path() + suffix;
  return host::spawn(argv, o);
}

int MirvanedTest::changer_program(const std::string& node, const std::vector<std::string>& args,
                                  std::string* output) {
  std::vector<std::string> argv = {CHANGER_PROG, special(node, "smc")};
  argv.insert(argv.end(), args.begin(), args.end());
  host::SpawnOptions o;
  o.env = {"MIRVANE_ROOT=" + root_.string()};
  o.out = o.err = (root_ / "changer.out").string();
  const int status = host::run(argv, o);
  *output = read_file(root_ / "changer.out");
  return status;
}

std::string MirvanedTest::element_of(const std::string& node, const std::string& volume) {
  std::string output;
  // An EXPECT rather than an ASSERT, because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(changer_program(node, {"find", volume}, &output), 0) << output;
  return output.substr(0, output.find('\n'));
}

}  // namespace hosttest
