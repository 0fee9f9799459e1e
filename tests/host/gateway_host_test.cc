// Faults at a SAN data gateway itself, through mirvaned, as the program
// on its node sees them: the gateway seen through two adapters, each path
// a node of its own.  A gateway has no failover: what fails on one path is
// the caller's, and the node on the other adapter goes on working.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "src/abi/scsi_ioctl.h"
#include "tests/host/host_fixture.h"

namespace {

using namespace hosttest;

// The gateway's node on each adapter (instances count by adapter).
constexpr const char* kOnIsp = "/pci@0/isp@0/Mirvane@0";
constexpr const char* kOnQus = "/pci@0/qus@0/Mirvane@1";

class GatewayFaultsThroughHost : public MirvanedTest {
 protected:
  // The gateway on isp0 (path 0) and qus0 (path 1) with the fault rule
  // `fault`, failover on, the driver's messages on the console log.
  void begin(const std::string& fault) {
    write_file(
        hardware_,
        "state_dir = \"var/opt/Mirvane/library\"\n"
        "[[adapter]]\ndriver = \"isp\"\ninstance = 0\ncaps = { \"auto-rqsense\" = 1 }\n"
        "[[adapter]]\ndriver = \"qus\"\ninstance = 0\ncaps = { \"auto-rqsense\" = 1 }\n"
        "[[gateway]]\nproduct = \"SAN Gateway\"\nserial = \"GW00000001\"\n"
        "luns = [ { lun = 1, bus = 0, target = 2, device_lun = 0 } ]\n"
        "faults = [ \"" +
            fault +
            "\" ]\n"
            "paths = [ { adapter = \"isp0\", target = 6 }, { adapter = \"qus0\", target = 6 } ]\n");
    write_file(root_ / "kernel/drv/Mirvane.conf",
               "name=\"Mirvane\" parent=\"pseudo\" instance=16383;\n"
               "name=\"Mirvane\" parent=\"pseudo\" instance=16382;\n"
               "failover=1 trclist=0x2e03;\n");
    write_file(root_ / "etc/system", "set Mirvane:KOV_output=1\nset Mirvane:KOV_trace=6\n");
    ASSERT_TRUE(start()) << error_;
    setenv("MIRVANE_ROOT", root_.c_str(), 1);  // where the client finds the host
  }

  // Opens the gateway node of `node`: the descriptor, or -1 with errno.
  int open_gateway(const char* node) { return mvn_open(special(node, "kovsdg").c_str(), O_RDONLY); }
  // TEST UNIT READY through the node's generic SCSI request: 0 or errno.
  static int test_unit_ready(int fd) {
    return mvn_ioctl(fd, IOC_TEST_UNIT_READY, nullptr) == 0 ? 0 : errno;
  }
};

// A fault at the gateway on its first adapter hits the program's TEST UNIT
// READY there (open sends none to a gateway, attach none that a rule of
// TEST UNIT READY counts) and reaches it with the errno of the transport
// or of the gateway's answer; a reset is a unit attention the driver tries
// again past.  Nothing switches paths: the node on the other adapter
// answers throughout, and a path that died stays dead, for the next
// command and the next open alike.
TEST_F(GatewayFaultsThroughHost, FaultAtTheGatewayReachesTheCallerWithoutFailover) {
  const struct {
    const char* name;
    const char* rule;
    int first;          // errno of the TEST UNIT READY that meets the fault
    int next;           // of the next one on that node
    bool reopens;       // the node opens again
    const char* trace;  // what the driver reports of it
  } cases[] = {
      {"the adapter refuses it", "path=0 op=0x00 refuse", EIO, 0, true, "scsi_xport failure"},
      {"the gateway is reset", "path=0 op=0x00 reset=device", 0, 0, true,
       "cmd 0x0(test unit ready), key/asc/ascq 0x6/29/3"},
      {"the path to it dies", "path=0 op=0x00 drop", EIO, EIO, false,
       "cmd 0x0(test unit ready), rsn 0x1(incomplete)"},
      {"it times out", "path=0 op=0x00 timeout=0", ETIMEDOUT, 0, true,
       "cmd 0x0(test unit ready), rsn 0x6(timeout)"},
      {"the gateway answers busy with a reservation", "path=0 op=0x00 status=0x18", EBUSY, 0, true,
       "stat 0x18(reservation conflict)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(begin(c.rule));
    const int fd = open_gateway(kOnIsp);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int other = open_gateway(kOnQus);
    ASSERT_GE(other, 0) << std::strerror(errno);
    EXPECT_EQ(test_unit_ready(fd), c.first);
    EXPECT_EQ(test_unit_ready(other), 0);
    EXPECT_EQ(test_unit_ready(fd), c.next);
    EXPECT_EQ(mvn_close(fd), 0);
    const int again = open_gateway(kOnIsp);
    EXPECT_EQ(again >= 0 ? 0 : errno, c.reopens ? 0 : EIO);
    if (again >= 0) {
      EXPECT_EQ(mvn_close(again), 0);
    }
    EXPECT_EQ(test_unit_ready(other), 0);
    EXPECT_EQ(mvn_close(other), 0);
    const std::string log = console();
    EXPECT_NE(log.find(c.trace), std::string::npos) << log;
    EXPECT_EQ(log.find("change_path"), std::string::npos) << log;
    ASSERT_EQ(stop(), 0);
    fs::remove_all(root_ / "var");
  }
}

}  // namespace
