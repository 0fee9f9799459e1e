// cfgadm: the platform's listing of attachment points, as a stand-in for
// the emulated library: the attachment point of each Fibre Channel adapter
// port that has one (the description's "ap_id"), of type fc, with its
// physical id, the port node below the adapter.
//
//   cfgadm -v -s "select=type(fc),noheadings,cols=ap_id,cols2=physid"
//
// With -v each attachment point takes two lines: the columns of cols, then
// those of cols2.  The only columns are ap_id, type and physid; without
// "noheadings" a heading line goes before each.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/hba/fabric.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: cfgadm [-v] [-s listing-options]\n");
  return 2;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string options;
  int c;
  while ((c = getopt(argc, argv, "vs:")) != -1) {
    if (c == 'v')
      verbose = true;
    else if (c == 's')
      options = optarg;
    else
      return usage();
  }
  if (optind != argc) return usage();
  bool headings = true;
  std::string type = "fc";
  std::vector<std::string> cols = {"ap_id", "type"}, cols2 = {"physid"};
  for (const std::string& o : split(options, ',')) {
    if (o == "noheadings") {
      headings = false;
    } else if (o.rfind("select=type(", 0) == 0 && o.back() == ')') {
      type = o.substr(12, o.size() - 13);
    } else if (o.rfind("cols=", 0) == 0) {
      cols = split(o.substr(5), ':');
    } else if (o.rfind("cols2=", 0) == 0) {
      cols2 = split(o.substr(6), ':');
    } else if (o.rfind("match=", 0) != 0) {
      std::fprintf(stderr, "cfgadm: unknown listing option \"%s\"\n", o.c_str());
      return 2;
    }
  }
  fabric::Fabric f;
  std::string error;
  if (!fabric::load(&f, &error)) {
    std::fprintf(stderr, "cfgadm: %s\n", error.c_str());
    return 1;
  }
  const std::map<std::string, std::string> headings_of = {
      {"ap_id", "Ap_Id"}, {"type", "Type"}, {"physid", "Phys_Id"}};
  auto line = [&](const std::vector<std::string>& columns, const fabric::Adapter* a) {
    std::string out;
    for (const std::string& col : columns) {
      if (!out.empty()) out += ' ';
      if (a == nullptr)
        out += headings_of.count(col) ? headings_of.at(col) : col;
      else if (col == "ap_id")
        out += a->ap_id;
      else if (col == "type")
        out += "fc";
      else if (col == "physid")
        out += "/devices" + a->node_path + "/fp@0,0:fc";
    }
    std::printf("%s\n", out.c_str());
  };
  if (headings) {
    line(cols, nullptr);
    if (verbose) line(cols2, nullptr);
  }
  if (type != "fc") return 0;
  for (const fabric::Adapter& a : f.adapters) {
    if (a.ap_id.empty()) continue;
    line(cols, &a);
    if (verbose) line(cols2, &a);
  }
  return 0;
}
