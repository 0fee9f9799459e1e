// Path failover of a library through mirvaned, as its operator sees it: a
// changer seen through two adapters whose first path dies under a move.
// The move is carried to the other path and done there once, and the
// library goes on working on that path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

using namespace hosttest;

// The library's node on the first adapter (the first instance attached).
constexpr const char* kLibrary = "/pci@0/isp@0/Mirvane@0";

class LibraryFailoverThroughHost : public MirvanedTest {
 protected:
  // A library on adapters isp0 and qus0 with `faults` (fault script lines),
  // failover on, the driver's messages of path failover on the console log.
  void begin(const std::vector<std::string>& faults) {
    std::string rules;
    for (const std::string& f : faults) rules += std::string(rules.empty() ? "" : ", ") + "\"" + f + "\"";
    write_file(hardware_,
               "state_dir = \"var/opt/Mirvane/library\"\n"
               "[[adapter]]\ndriver = \"isp\"\ninstance = 0\ncaps = { \"auto-rqsense\" = 1 }\n"
               "[[adapter]]\ndriver = \"qus\"\ninstance = 0\ncaps = { \"auto-rqsense\" = 1 }\n"
               "[[changer]]\nproduct = \"KVX7722-TL\"\nserial = \"LIB0000001\"\nslots = 4\n"
               "cartridges = [ \"VOL010\", \"VOL011\" ]\ncapacity_mib = 64\nearly_warning_mib = 4\n"
               "paths = [ { adapter = \"isp0\", target = 5, lun = 0 }, { adapter = \"qus0\", target = 5, lun = 0 } ]\n"
               "faults = [ " + rules + " ]\n");
    write_file(root_ / "kernel/drv/Mirvane.conf",
               "name=\"Mirvane\" parent=\"pseudo\" instance=16383;\n"
               "name=\"Mirvane\" parent=\"pseudo\" instance=16382;\n"
               "failover=1 trclist=0x2e03;\n");
    write_file(root_ / "etc/system", "set Mirvane:KOV_output=1\nset Mirvane:KOV_trace=1\n");
    ASSERT_TRUE(start()) << error_;
  }

  // The operator's program on the library's changer node.
  int changer(const std::vector<std::string>& args) { return changer_program(kLibrary, args, &output_); }
  std::string where(const std::string& volume) { return element_of(kLibrary, volume); }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string output_;
};

// The first path dies under a MOVE MEDIUM, before the robot moved: the
// move is done once, on the other path, and the next moves go there
// straight away.  When the other path dies under it too, the move fails
// with the error the operator's program reports, and the cartridges are
// where they were (found after a restart of the host, with both paths
// back).
TEST_F(LibraryFailoverThroughHost, AMoveWhosePathDiesIsDoneOnceOnTheOther) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool moved;
  } cases[] = {
      {"the other path works", {"path=0 op=0xa5 drop"}, true},
      {"both paths die", {"path=0 op=0xa5 drop", "path=1 op=0xa5 drop"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(begin(c.faults));
    EXPECT_EQ(changer({"move", "0x0400", "0x0402"}), c.moved ? 0 : 1) << output_;
    const std::string log = console();
    EXPECT_EQ(count(log, "change_path: last_path 0 last_cmd 0xa5"), c.moved ? 1u : 2u) << log;
    EXPECT_EQ(count(log, "change_path: Succeed to change path!"), c.moved ? 1u : 0u) << log;
    if (c.moved) {
      // The library works on the new path: the next moves need no switch.
      EXPECT_EQ(changer({"move", "0x0401", "0x0403"}), 0) << output_;
      EXPECT_EQ(changer({"move", "0x0403", "0x0401"}), 0) << output_;
      EXPECT_EQ(count(console(), "change_path: "), count(log, "change_path: ")) << "no other switch";
    } else {
      EXPECT_NE(output_.find("move: "), std::string::npos) << output_;
      ASSERT_EQ(stop(), 0);
      ASSERT_TRUE(start()) << error_;
    }
    EXPECT_EQ(where("VOL010"), c.moved ? "0x0402" : "0x0400");
    EXPECT_EQ(where("VOL011"), "0x0401");
    ASSERT_EQ(stop(), 0);
    fs::remove_all(root_ / "var");
  }
}

}  // namespace
