// The generic SCSI ioctls through mirvaned from a program of each data
// model, every record flush against memory that faults: the same answers
// from both, nothing read or written past a record, oversized and empty
// requests refused.
#include <gtest/gtest.h>

#include <string>

#include "host/spawn.h"
#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

class GenericScsiTest : public MirvanedTest {};

TEST_F(GenericScsiTest, EveryRequestFromBothDataModels) {
  ASSERT_TRUE(start()) << error_;
  const std::string want =
      "inquiry 0 KOV      KVX7720-TD5     \n"
      "page80 0 10 1013000501\n"
      "sense 0 key=0\n"
      "tur 0\n"
      "log 0 page=2e length=324\n"
      "mode 0 command=5a\n"
      "paths 0 2\n"
      "buffer 0 0 same=1\n"
      "bigcount 22\n"
      "driver 0 Mirvane Solaris 10 x64\n"
      "luns 0 8\n"
      "nolength 12\n"
      "maint 22\n";  // a drive has no LUN routes to tell
  for (const std::string& prog : {std::string(SCSI_PROG64), std::string(SCSI_PROG32)}) {
    SCOPED_TRACE(prog);
    if (prog.empty()) continue;  // no 32-bit compiler: not built
    host::SpawnOptions o;
    o.env = {"MIRVANE_ROOT=" + root_.string()};
    o.out = o.err = (root_ / "scsi.out").string();
    EXPECT_EQ(host::run({prog, special("/pci@0/isp@0/Mirvane@0", "stn")}, o), 0);
    EXPECT_EQ(read_file(root_ / "scsi.out"), want);
  }
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace hosttest
