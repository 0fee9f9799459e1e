#include "tests/host/host_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace hosttest {

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory(ec) || it->is_symlink(ec)) out.push_back(it->path().string());
  return out;
}

void MirvanedTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "mirvaned-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  const fs::path demo = bin_dir() / "demo";
  hardware_ = (root_ / "library.toml").string();
  fs::copy_file(demo / "library.toml", hardware_);
  write_file(root_ / "etc/system", read_file(demo / "system"));
  write_file(root_ / "kernel/drv/Mirvane.conf", read_file(demo / "Mirvane.conf"));
}

void MirvanedTest::TearDown() {
  host_.reset();  // a host still running is killed
  std::error_code ec;
  fs::remove_all(root_, ec);
}

bool MirvanedTest::start(const std::vector<std::string>& extra) {
  host_.emplace();
  return host_->start(program(), root_.string(), hardware_, extra, &error_);
}

int MirvanedTest::run(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {program(), "--root", root_.string(), "--hardware", hardware_,
                                   "--foreground"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  host::SpawnOptions o;
  o.out = out_path();
  o.err = err_path();
  return host::run(argv, o);
}

}  // namespace hosttest
