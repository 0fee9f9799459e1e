/*
 * Saves a snapshot of the system names, device nodes and their minor nodes as tab-separated text,
 * and reads it back. The writer puts each node's minor lines straight after the node, and the
 * reader depends on that order, giving a minor to the latest node read. The format has no escapes,
 * so the writer refuses names with tabs or line ends, while the reader checks field counts and
 * number ranges. The path helpers place the file below an installation root taken from the
 * environment.
 */
#include "platform/devinfo/devinfo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/ddi/ddi_host.h"

namespace devinfo {

namespace {

bool clean(const std::string& s) { return s.find_first_of("\t\n") == std::string::npos; }

// Empty fields are kept, so two tabs in a row give an empty string between them. The result has at
// least one element even for an empty line, which lets read_snapshot use f[0] unchecked.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

bool to_number(const std::string& s, long long lo, long long hi, long long* v) {
  // The length limit and the digit check keep std::stoll from throwing. Twelve characters are
  // enough for the largest value accepted here, 4294967295, which has ten.
  if (s.empty() || s.size() > 12) return false;
  size_t at = s[0] == '-' ? 1 : 0;
  if (at == s.size()) return false;
  for (size_t i = at; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  *v = std::stoll(s);
  return *v >= lo && *v <= hi;
}

}  // namespace

// The pointers lead into this snapshot's nodes and hold only while that vector is unchanged and
// the snapshot exists.
std::vector<const Node*> Snapshot::driver_nodes(const std::string& driver) const {
  std::vector<const Node*> out;
  for (const Node& n : nodes)
    if (n.driver == driver) out.push_back(&n);
  return out;
}

bool write_snapshot(const Snapshot& snap, const std::string& file, std::string* error) {
  // The whole text is built in memory first, so a refused name leaves the disk untouched.
  std::ostringstream out;
  const SystemNames& sys = snap.system;
  if (!clean(sys.sysname) || !clean(sys.nodename) || !clean(sys.release) || !clean(sys.version) ||
      !clean(sys.machine)) {
    *error = "the system's names hold a tab or a line end";
    return false;
  }
  out << "system\t" << sys.sysname << '\t' << sys.nodename << '\t' << sys.release << '\t'
      << sys.version << '\t' << sys.machine << '\n';
  for (const Node& n : snap.nodes) {
    if (!clean(n.path) || !clean(n.name) || !clean(n.driver) || !clean(n.parent)) {
      *error = "node " + n.path + ": a name holds a tab or a line end";
      return false;
    }
    out << "node\t" << n.path << '\t' << n.name << '\t' << n.driver << '\t' << n.instance << '\t'
        << n.parent << '\n';
    for (const Minor& m : n.minors) {
      if (!clean(m.name) || !clean(m.node_type)) {
        *error = "node " + n.path + ": a minor node name holds a tab or a line end";
        return false;
      }
      out << "minor\t" << m.name << '\t' << m.minor << '\t' << m.node_type << '\n';
    }
  }
  // The text goes to a file beside the target and is then renamed over it, so a reader finds
  // either the old snapshot or the whole new one.
  const std::string tmp = file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    // Buffered bytes may fail to reach the disk only at this point, so the stream is tested after
    // the flush.
    f.flush();
    if (!f) {
      *error = tmp + ": cannot be written";
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    *error = file + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool read_snapshot(const std::string& file, Snapshot* out, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = file + ": " + std::strerror(errno);
    return false;
  }
  // Filled separately and moved out at the end, so *out is unchanged when any line is bad.
  Snapshot snap;
  std::string line;
  int no = 0;
  auto fail = [&](const std::string& why) {
    *error = file + ":" + std::to_string(no) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++no;
    const std::vector<std::string> f = split_tabs(line);
    long long v = 0;
    if (f[0] == "system") {
      if (f.size() != 6) return fail("a system line has 6 fields");
      snap.system = {f[1], f[2], f[3], f[4], f[5]};
    } else if (f[0] == "node") {
      if (f.size() != 6) return fail("a node line has 6 fields");
      if (!to_number(f[4], -1, 0x7FFFFFFF, &v)) return fail("bad instance \"" + f[4] + "\"");
      snap.nodes.push_back({f[1], f[2], f[3], int(v), f[5], {}});
    } else if (f[0] == "minor") {
      if (f.size() != 4) return fail("a minor line has 4 fields");
      if (snap.nodes.empty()) return fail("a minor line before any node");
      if (!to_number(f[2], 0, 0xFFFFFFFF, &v)) return fail("bad minor number \"" + f[2] + "\"");
      snap.nodes.back().minors.push_back({f[1], uint32_t(v), f[3]});
    } else {
      return fail("unknown line kind \"" + f[0] + "\"");
    }
  }
  *out = std::move(snap);
  return true;
}

std::string installation_root() {
  const char* env = std::getenv("MIRVANE_ROOT");
  std::string root = env != nullptr && *env != '\0' ? env : "/";
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Trailing slashes are gone so that a path with a leading slash can follow: "/opt/x/" gives
  // "/opt/x", and "/" gives an empty string, which leaves system paths as they are.
  return root;
}

std::string rooted(const std::string& system_path) { return installation_root() + system_path; }

std::string snapshot_file() { return rooted("/var/run/mirvaned.devinfo"); }

}  // namespace devinfo
