// The Fibre Channel inventory and report over scripted HBA API answers
// (fake_hbaapi.h): the report's every section, the HBA instance of a port
// found by its name, through the attachment-point listing and from the
// mapping names, the physical paths of the tape mappings, the failures
// and their messages, and the scratch files made and removed safely.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/spawn.h"
#include "tests/util/fake_hbaapi.h"
#include "util/dalvorin.h"
#include "util/hba_inventory.h"

namespace {

namespace fs = std::filesystem;
using fakehba::model;
using fakehba::wwn;

std::string read_file(const fs::path& p) { return host::read_text(p.string()); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// N comes from the array's type, so a long text is cut to N - 1 characters and still ends in a
// null.
template <size_t N>
void put(char (&field)[N], const std::string& s) {
  std::snprintf(field, N, "%s", s.c_str());
}

HBA_PORTATTRIBUTES port(uint64_t wwnn, uint64_t wwpn, uint32_t fc_id, const char* os_name) {
  HBA_PORTATTRIBUTES p{};
  p.NodeWWN = wwn(wwnn);
  p.PortWWN = wwn(wwpn);
  p.PortFcId = fc_id;
  p.PortType = HBA_PORTTYPE_NPORT;
  p.PortState = HBA_PORTSTATE_ONLINE;
  // A speed of 8 is printed as "4 GBit/sec" in the report tests.
  p.PortSupportedSpeed = 8;
  p.PortSpeed = 8;
  put(p.PortSymbolicName, "sym");
  put(p.OSDeviceName, os_name);
  return p;
}

HBA_FCPSCSIENTRY mapping(const char* os_name, uint32_t target, uint32_t lun, uint32_t fc_id, uint64_t wwpn) {
  HBA_FCPSCSIENTRY e{};
  put(e.ScsiId.OSDeviceName, os_name);
  e.ScsiId.ScsiTargetNumber = target;
  e.ScsiId.ScsiOSLun = lun;
  e.FcpId.FcId = fc_id;
  // The node name is made from the port name by subtraction, which may borrow: 0x5000000000000003
  // gives 0x4FFFF00000000003.
  e.FcpId.NodeWWN = wwn(wwpn - 0x100000000000ull);
  e.FcpId.PortWWN = wwn(wwpn);
  // The LUN number sits in the top two bytes: LUN 1 becomes 0x0001000000000000, which the report
  // prints as 1000000000000.
  e.FcpId.FcpLun = HBA_UINT64(uint64_t(lun) << 48);
  return e;
}

HBA_FCPSCSIENTRYV2 mapping_v2(const HBA_FCPSCSIENTRY& e) {
  HBA_FCPSCSIENTRYV2 v{};
  v.ScsiId = e.ScsiId;
  v.FcpId = e.FcpId;
  put(v.LUID.buffer, "naa.1");
  return v;
}

// One adapter of driver "fca" with its ports.
fakehba::Adapter adapter(const char* name, std::vector<fakehba::Port> ports) {
  fakehba::Adapter a;
  a.name = name;
  put(a.attributes.Manufacturer, "Maker");
  put(a.attributes.SerialNumber, "S1");
  put(a.attributes.Model, "M1");
  put(a.attributes.ModelDescription, "Model one");
  put(a.attributes.HardwareVersion, "H1");
  put(a.attributes.OptionROMVersion, "R1");
  put(a.attributes.FirmwareVersion, "F1");
  put(a.attributes.DriverName, "fca");
  put(a.attributes.DriverVersion, "D1");
  a.attributes.VendorSpecificID = 7;
  a.attributes.NodeWWN = wwn(0x2000000000000001);
  // Read before the move below, after which the parameter's size would no longer be the number of
  // ports.
  a.attributes.NumberOfPorts = uint32_t(ports.size());
  a.ports = std::move(ports);
  return a;
}

fakehba::Port fc_port(const char* os_name, std::vector<HBA_PORTATTRIBUTES> discovered) {
  fakehba::Port p;
  // Ports made here share one port name, so a version 2 query on an adapter with several of them
  // is answered by the first.
  p.attributes = port(0x2000000000000001, 0x2100000000000001, 0x010100, os_name);
  p.attributes.NumberofDiscoveredPorts = uint32_t(discovered.size());
  p.discovered = std::move(discovered);
  return p;
}

// A root with the snapshot of a device tree of three adapters: fca@0 and
// fca@1 with their control nodes, fca@2 with a port node below which its
// tape node sits; and a tape link to fca@0's drive.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "mirvane-inventory-XXXXXX").string();
    // mkdtemp writes the unique name into the template, so root_ is taken from t only after the
    // call.
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root_ = t;
    write_file(root_ / "var/run/mirvaned.devinfo",
               "system\tSunOS\thost\t5.11\tv\ti86pc\n"
               "node\t/pci@0\tpci\tpci\t0\t/\n"
               "node\t/pci@0/fca@0\tfca\tfca\t0\t/pci@0\nminor\tdevctl\t0\tddi_ctl:devctl\n"
               "node\t/pci@0/fca@0/Mirvane@0\tMirvane\tMirvane\t0\t/pci@0/fca@0\nminor\tst\t0\tddi_byte:tape\n"
               "node\t/pci@0/fca@1\tfca\tfca\t1\t/pci@0\nminor\tdevctl\t0\tddi_ctl:devctl\n"
               "node\t/pci@0/fca@2\tfca\tfca\t2\t/pci@0\nminor\tdevctl\t0\tddi_ctl:devctl\n"
               "node\t/pci@0/fca@2/fp@0\tfp\tfp\t0\t/pci@0/fca@2\nminor\tfc\t0\tddi_ctl:attachment_point:fc\n"
               "node\t/pci@0/fca@2/fp@0/Mirvane@7\tMirvane\tMirvane\t7\t/pci@0/fca@2/fp@0\n"
               "minor\tst\t7\tddi_byte:tape\n");
    fs::create_directories(root_ / "dev/rmt");
    // The link leads two levels up to the root and into a devices directory that the fixture does
    // not create, so the physical path has to come from the link's own text.
    fs::create_symlink("../../devices/pci@0/fca@0/Mirvane@0:st", root_ / "dev/rmt/0st");
    fs::create_directories(root_ / "work");
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    saved_dir_ = fs::current_path();
    // The utility's scratch files are looked for in the working directory, so the run gets one of
    // its own.
    fs::current_path(root_ / "work");
    // The model and the utility's globals outlive a test, so they are reset here; otherwise the
    // adapters of one test would still be there in the next.
    model = {};
    all_hba_info = {};
    verbose = 0;
    // A release for which cfgadm is not run; tests that want attachment points set another.
    set_release("5.9");
  }
  // The working directory is left before it is removed with the tree, and the variable is cleared
  // so that later code does not look into a root that is gone.
  void TearDown() override {
    fs::current_path(saved_dir_);
    unsetenv("MIRVANE_ROOT");
    fs::remove_all(root_);
  }

  static void set_release(const char* r) { std::snprintf(hostinfo.release, sizeof hostinfo.release, "%s", r); }

  // The -a sequence; what it printed on standard output (and *err on
  // standard error).
  std::string report(std::string* err = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    all_hba_report();
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return testing::internal::GetCapturedStdout();
  }

  // The scratch files are gone after every run.
  void expect_no_scratch_files() {
    // symlink_status does not follow links, so a leftover link counts as a file even when its
    // target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.cfg.out")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.phys.dat")));
  }

  fs::path root_, saved_dir_;
};

TEST_F(Inventory, ReportOfAnAdapterWithItsPortsDiscoveredPortsAndMappings) {
  const HBA_FCPSCSIENTRY tape = mapping("/dev/rmt/0st", 3, 0, 0x020003, 0x500507630F5A1001);
  const HBA_FCPSCSIENTRY other = mapping("/dev/dsk/c1t4d0", 4, 1, 0x020004, 0xC00507630F5A1002);
  HBA_PORTATTRIBUTES first = port(0x400507630F5A0001, 0x500507630F5A1001, 0x020003, "");
  HBA_PORTATTRIBUTES second = port(0xB00507630F5A0002, 0xC00507630F5A1002, 0x020004, "");
  second.PortType = PORTTYPE_EPORT;
  // Neither this state nor the speed mask below has a text of its own, so both lines of the report
  // end after the colon.
  second.PortState = 9;
  second.PortSupportedSpeed = 3;  // a mask of two speeds
  second.PortSpeed = PORTSPEED_16GBIT;
  fakehba::Port p = fc_port("/devices/pci@0/fca@0:devctl", {first, second});
  // The local port has the same type as the second remote port, but the report spells it "Fabric
  // expansion port" here and "Fabric Expansion Port" there; the exact comparison holds both
  // spellings.
  p.attributes.PortType = PORTTYPE_EPORT;
  // The second remote port is not in the adapter-wide mappings: its entry
  // comes from the port's own, beside one for another remote port.
  p.mappings_v2 = {mapping_v2(mapping("/dev/rmt/9st", 9, 0, 0x020009, 0x5111111111111111)), mapping_v2(other)};
  model.adapters.push_back(adapter("fca-0", {p}));
  model.adapters[0].mappings = {tape};

  const std::string out = report();
  // The numbers in the expected text follow from the inputs: FC ID 0x010100 is printed as 65792
  // and 0x020003 as 131075, but the FcpId line of a mapping stays in hexadecimal.
  EXPECT_EQ(out,
            "\n------ All of FC HBAs Information -------\n"
            "Number of FC HBA Adapters: 1\n"
            "Adapter Index: 1\n"
            "Adapter Name: fca-0\n"
            "HBAAPI LIBRARY ATTRIBUTES:\n"
            "\tVendor's Name:  Fake vendor 0\n"
            "\tLibrary  Version:  9.9\n"
            "\tLibrary Path:  /usr/lib/libfake.so\n"
            "HBA ATTRIBUTES:\n"
            "\tHBA Manufacturer: Maker\n"
            "\tHBA Model: M1\n"
            "\tHBA Model Description: Model one\n"
            "\tHBA Serial Number: S1\n"
            "\tHBA Hardware Version: H1\n"
            "\tHBA ROM Version: R1\n"
            "\tHBA Firmware Version: F1\n"
            "\tHBA Driver Name: fca\n"
            "\tHBA Driver Version: D1\n"
            "\tHBA Vendor ID: 7\n"
            "\tHBA WWNN: 2000000000000001\n"
            "\tNumber Of HBA Ports: 1\n"
            "\tHBA PORT ATTRIBUTES\n"
            "\t\tHBA Port Number: 1\n"
            "\t\tHBA Instance No: 0\n"
            "\t\tWWNN: 2000000000000001\n"
            "\t\tWWPN: 2100000000000001\n"
            "\t\tPort FC ID: 65792\n"
            "\t\tPort Type: Fabric expansion port\n"
            "\t\tPort State: Operational\n"
            "\t\tPort Symbolic Name: sym\n"
            "\t\tOS Device Name: /devices/pci@0/fca@0:devctl\n"
            "\t\tPort Supported Speed: 4 GBit/sec\n"
            "\t\tPort Speed: 4 GBit/sec\n"
            "\t\tNumber of Discovered Ports: 2\n"
            "\t\tDISCOVERED PORTS ATTRIBUTES\n"
            "\t\t\tHBA Discovered Port Number 1\n"
            "\t\t\tWWNN: 400507630F5A0001\n"
            "\t\t\tWWPN: 500507630F5A1001\n"
            "\t\t\tPort FC ID: 131075\n"
            "\t\t\tPort Type: Fabric\n"
            "\t\t\tPort State: Operational\n"
            "\t\t\tPort Symbolic Name: sym\n"
            "\t\t\tOS Device Name: \n"
            "\t\t\tPort Supported Speed: 4 GBit/sec\n"
            "\t\t\tPort Speed: 4 GBit/sec\n"
            "\t\t\tMAPPINGS INFORMATION\n"
            "\t\t\tSCSI Bus Number/Target/Lun: 0, 3, 0\n"
            "\t\t\tFcpLun:0\n"
            "\t\t\t\tOS Device name: /dev/rmt/0st\n"
            "\t\t\t\tPhysical Path: /devices/pci@0/fca@0/Mirvane@0:st\n"
            "\t\t\t\tFcpId: ID:020003\n"
            "\t\t\t--------------------------\n"
            "\t\t\tHBA Discovered Port Number 2\n"
            "\t\t\tWWNN: B00507630F5A0002\n"
            "\t\t\tWWPN: C00507630F5A1002\n"
            "\t\t\tPort FC ID: 131076\n"
            "\t\t\tPort Type: Fabric Expansion Port\n"
            "\t\t\tPort State: \n"
            "\t\t\tPort Symbolic Name: sym\n"
            "\t\t\tOS Device Name: \n"
            "\t\t\tPort Supported Speed: \n"
            "\t\t\tPort Speed: 16 GBit/sec\n"
            "\t\t\tMAPPINGS INFORMATION\n"
            "\t\t\tSCSI Bus Number/Target/Lun: 0, 4, 1\n"
            "\t\t\tFcpLun:1000000000000\n"
            "\t\t\t\tOS Device name: /dev/dsk/c1t4d0\n"
            "\t\t\t\tPhysical Path: \n"
            "\t\t\t\tFcpId: ID:020004\n"
            "\t\t\t--------------------------\n"
            "\t\t--------------------------\n"
            "********************************************\n");
  expect_no_scratch_files();
  EXPECT_EQ(model.loads, 1);
  EXPECT_EQ(model.frees, 1);
  EXPECT_EQ(model.opens, model.closes) << "every adapter opened is closed again";
}

TEST_F(Inventory, SectionsThatAreEmpty) {
  // An adapter without ports; a port without discovered ports; a port whose
  // adapter has no mappings; mappings none of which is the remote port's.
  const HBA_PORTATTRIBUTES remote = port(0x4000000000000009, 0x5000000000000009, 9, "");
  fakehba::Port alone = fc_port("/devices/pci@0/fca@0:devctl", {});
  fakehba::Port unmapped = fc_port("/devices/pci@0/fca@0:devctl", {remote});
  fakehba::Port elsewhere = fc_port("/devices/pci@0/fca@0:devctl", {remote});
  model.adapters = {adapter("none", {}), adapter("alone", {alone}), adapter("unmapped", {unmapped}),
                    adapter("elsewhere", {elsewhere})};
  // The mapping belongs to the port ending in 03 and the remote port ends in 09, so the list is
  // not empty but nothing matches. That prints the heading and the line saying none was found; the
  // unmapped adapter prints neither.
  model.adapters[3].mappings = {mapping("/dev/rmt/0st", 3, 0, 3, 0x5000000000000003)};
  const std::string out = report();

  // Cuts out one adapter's part, from its name to the next row of asterisks, so that a line
  // searched for cannot be found in another adapter's part.
  auto section = [&](const char* name) {
    const size_t at = out.find(std::string("Adapter Name: ") + name + "\n");
    const size_t end = out.find("********************************************\n", at);
    EXPECT_NE(at, std::string::npos) << name;
    return out.substr(at, end - at);
  };
  // Without ports, the port heading and the dashed line that ends a port are both left out.
  const std::string none = section("none");
  EXPECT_NE(none.find("\tNumber Of HBA Ports: 0\n"), std::string::npos);
  EXPECT_EQ(none.find("\tHBA PORT ATTRIBUTES\n"), std::string::npos);
  EXPECT_EQ(none.find("\t\t--------------------------\n"), std::string::npos);

  const std::string lone = section("alone");
  // The dashed line directly after the count proves that nothing is printed between them.
  EXPECT_NE(lone.find("\t\tNumber of Discovered Ports: 0\n\t\t--------------------------\n"), std::string::npos)
      << lone;
  EXPECT_EQ(lone.find("DISCOVERED PORTS ATTRIBUTES"), std::string::npos);

  const std::string bare = section("unmapped");
  EXPECT_NE(bare.find("\t\t\tPort Speed: 4 GBit/sec\n\t\t\t--------------------------\n"), std::string::npos)
      << bare;
  EXPECT_EQ(bare.find("MAPPINGS INFORMATION"), std::string::npos);
  EXPECT_EQ(bare.find("NO MAPPING INFORMATION FOUND"), std::string::npos);

  const std::string other = section("elsewhere");
  EXPECT_NE(other.find("\t\t\tMAPPINGS INFORMATION\n\t\t\tNO MAPPING INFORMATION FOUND\n"
                       "\t\t\t--------------------------\n"),
            std::string::npos)
      << other;
}

// Even with no adapter the library has been loaded and must be freed, and with verbose set that is
// the only line on standard output; the complaint comes twice on standard error.
TEST_F(Inventory, NoAdapterNoReport) {
  verbose = 1;
  std::string err;
  EXPECT_EQ(report(&err), "HBA_FreeLibrary\n");
  EXPECT_EQ(err, "Not have adapter!\nNot have adapter!\n");
  expect_no_scratch_files();
}

TEST_F(Inventory, MoreThanRoomForTheFirstQueryAreAllRead) {
  std::vector<HBA_FCPSCSIENTRY> many;
  for (uint32_t t = 0; t < 70; ++t) many.push_back(mapping("/dev/dsk/x", t, 0, t, 0x5000000000000100 + t));
  model.adapters = {adapter("big", {fc_port("/devices/pci@0/fca@0:devctl", {})})};
  model.adapters[0].mappings = many;
  report();
  // The first query offers room for 64; the fake answers with 70 and the more-data status, and the
  // second offers exactly that.
  EXPECT_EQ(model.mapping_rooms, (std::vector<uint32_t>{64, 70}));
  ASSERT_EQ(all_hba_info.adapters.size(), 1u);
  EXPECT_EQ(all_hba_info.adapters[0].mappings.size(), 0u) << "freed after the report";
  // Without the report: the inventory holds all of them.
  model.adapters[0].mapping_queries = 0;
  ASSERT_EQ(load_lib(), 0);
  get_hba_wwname();
  get_more_hba_info();
  // The inventory is read after the library is freed, so it cannot depend on an open adapter.
  free_lib();
  EXPECT_EQ(all_hba_info.adapters[0].mappings.size(), 70u);
  // One path for each mapping, by the same index; the list has its full size even though
  // get_tape_info was not called for this inventory.
  EXPECT_EQ(all_hba_info.adapters[0].mapping_paths.size(), 70u);
}

// The five adapters fail at ever later steps: name, open, attributes, ports and mappings, version
// 2 mappings. A failure must not keep the next adapter from being read.
TEST_F(Inventory, FailuresAreSaidWithVerboseAndTheRestGoesOn) {
  verbose = 1;
  fakehba::Adapter bad_name = adapter("x", {});
  bad_name.name_status = HBA_STATUS_ERROR_ILLEGAL_INDEX;
  fakehba::Adapter no_open = adapter("closed", {});
  no_open.open_fails = true;
  fakehba::Adapter no_attr = adapter("noattr", {});
  no_attr.attributes_status = HBA_STATUS_ERROR_NOT_SUPPORTED;
  fakehba::Port ok = fc_port("/devices/pci@0/fca@0:devctl", {});
  fakehba::Port broken = fc_port("/devices/pci@0/fca@0:devctl", {});
  broken.status = HBA_STATUS_ERROR;
  fakehba::Adapter ports = adapter("ports", {ok, broken, ok});
  ports.mappings = {mapping("/dev/rmt/0st", 3, 0, 3, 0x5000000000000003)};
  // The single entry fits the first query, yet the utility asks a second time, and it is that
  // answer that fails. The fake has filled in the entry by then, but the list must stay empty.
  ports.second_mapping_status = HBA_STATUS_ERROR_BUSY;
  HBA_PORTATTRIBUTES remote = port(0x400000000000000A, 0x500000000000000A, 10, "");
  fakehba::Port v2 = fc_port("/devices/pci@0/fca@0:devctl", {remote});
  v2.v2_status = HBA_STATUS_ERROR_NOT_SUPPORTED;
  // With no adapter-wide mappings, the remote port is looked up by a version 2 query, which is
  // where this failure arises.
  fakehba::Adapter v2_fails = adapter("v2", {v2});
  model.adapters = {bad_name, no_open, no_attr, ports, v2_fails};

  std::string err;
  const std::string out = report(&err);
  // The numbers are the statuses scripted above: 6 for the illegal index, 2 for not supported, 1
  // for the general error, 10 for busy. j counts ports from 0, so j=1 is the second.
  EXPECT_NE(err.find("Failure of HBA_GetAdapterName: 6\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Failure of HBA_OpenAdapter\nHBA_OpenAdapter: "), std::string::npos) << err;
  EXPECT_NE(err.find("Failure of HBA_GetAdapterAttributes:2\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Failure of HBA_GetAdapterPortAttributes for j=1,status=1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("failure of HBA_GetFcpTargetMapping, status=10\n"), std::string::npos) << err;
  EXPECT_NE(err.find("failure of HBA_GetFcpTargetMappingV2, status=2\n"), std::string::npos) << err;
  EXPECT_NE(out.find("Number of FC HBA Adapters: 5\n"), std::string::npos);
  // The adapter whose name failed keeps an empty record and is printed so.
  EXPECT_NE(out.find("Adapter Index: 1\nAdapter Name: \n"), std::string::npos) << out;
  // Of the three ports the third is not read after the second failed.
  const size_t at = out.find("Adapter Name: ports\n");
  ASSERT_NE(at, std::string::npos);
  const std::string ports_part = out.substr(at, out.find("*****", at) - at);
  // The count printed is the one the adapter reported, so 3 ports are listed although one failed
  // and one was not read; the third then has no instance.
  EXPECT_NE(ports_part.find("\tNumber Of HBA Ports: 3\n"), std::string::npos);
  EXPECT_NE(ports_part.find("\t\tHBA Port Number: 1\n\t\tHBA Instance No: 0\n"), std::string::npos);
  EXPECT_NE(ports_part.find("\t\tHBA Port Number: 3\n\t\tHBA Instance No: N/A \n"), std::string::npos);
  EXPECT_EQ(ports_part.find("MAPPINGS INFORMATION"), std::string::npos) << "the list stayed empty";
  // The fake counts only opens that succeed, so the adapter that refuses to open adds nothing to
  // opens, while the one without attributes must still be closed.
  EXPECT_EQ(model.opens, model.closes);
}

TEST_F(Inventory, PortInstanceByNameByAttachmentPointAndFromTheMappings) {
  // fca@0 by its name; fca@1 by the attachment point c5 that cfgadm lists;
  // fca@2 by the mapping of a tape node below its port node.
  write_file(root_ / "usr/sbin/cfgadm",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > \"$MIRVANE_ROOT/cfgadm.args\"\n"
             "printf 'c50\\n/devices/pci@0/fca@0/fp@0,0:fc\\nc5\\n/devices/pci@0/fca@1/fp@0,0:fc\\n'\n");
  // The script has to be executable to be run. It notes its arguments one to a line, and it lists
  // c50 ahead of c5, so a search for the bare text c5 would stop at c50 and give instance 0
  // instead of 1.
  fs::permissions(root_ / "usr/sbin/cfgadm", fs::perms::owner_all);
  fakehba::Adapter a = adapter("named", {fc_port("/devices/pci@0/fca@0:devctl", {})});
  fakehba::Adapter b = adapter("attached", {fc_port("/dev/cfg/c5", {})});
  fakehba::Adapter c = adapter("mapped", {fc_port("/devices/pci@0/fca@2/fp@0:devctl", {})});
  // A mapping without a name tells nothing about the port, so the search must go on to the next,
  // whose path lies below fca@2 and gives instance 2.
  c.mappings = {mapping("", 1, 0, 1, 0x5000000000000001),
                mapping("/devices/pci@0/fca@2/fp@0/Mirvane@7:st", 7, 0, 7, 0x5000000000000007)};
  model.adapters = {a, b, c};

  auto instances = [&] {
    std::vector<int> out;
    for (const AdapterRecord& r : all_hba_info.adapters) out.push_back(r.ports.at(0).hba_instance);
    return out;
  };
  for (const char* release : {"5.10", "5.11"}) {
    SCOPED_TRACE(release);
    set_release(release);
    // Cleared so that instances found for 5.10 cannot pass for results of 5.11.
    all_hba_info = {};
    ASSERT_EQ(load_lib(), 0);
    ASSERT_EQ(get_hba_wwname(), 0);
    // -1 marks a port whose instance is not known yet; get_more_hba_info reads the mappings and
    // fills it in.
    EXPECT_EQ(instances(), (std::vector<int>{0, 1, -1})) << "the mappings are read later";
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.cfg.out")));
    EXPECT_EQ(read_file(root_ / "cfgadm.args"),
              "-v\n-s\nmatch=partial,select=type(fc),noheadings,cols=ap_id,cols2=physid\n");
    ASSERT_EQ(get_more_hba_info(), 0);
    EXPECT_EQ(instances(), (std::vector<int>{0, 1, 2}));
    free_lib();
  }
  // Another release has no attachment points: nothing is run, no fallback.
  fs::remove(root_ / "cfgadm.args");
  // With the old argument file gone, finding one afterwards would mean that cfgadm had been run
  // for this release.
  set_release("5.9");
  all_hba_info = {};
  ASSERT_EQ(load_lib(), 0);
  get_hba_wwname();
  get_more_hba_info();
  free_lib();
  // Only the attachment point is lost: the port named by c5 stays at -1, while the other two are
  // found without cfgadm.
  EXPECT_EQ(instances(), (std::vector<int>{0, -1, 2}));
  EXPECT_FALSE(fs::exists(root_ / "cfgadm.args"));
  expect_no_scratch_files();
}

TEST_F(Inventory, ScratchFilesFollowNoLinkAndAreRemoved) {
  // Stale scratch files planted as links to a file of someone else's: the
  // run neither writes through them nor reads what they lead to.
  write_file(root_ / "victim", "keep me\n");
  fs::create_symlink(root_ / "victim", root_ / "work/.cfg.out");
  fs::create_symlink(root_ / "victim", root_ / "work/.phys.dat");
  write_file(root_ / "usr/sbin/cfgadm", "#!/bin/sh\nprintf 'c5\\n/devices/pci@0/fca@1/fp@0,0:fc\\n'\n");
  fs::permissions(root_ / "usr/sbin/cfgadm", fs::perms::owner_all);
  // A release for which cfgadm is run, so that the listing is really taken while both links are in
  // place.
  set_release("5.11");
  fakehba::Adapter a = adapter("one", {fc_port("/dev/cfg/c5", {})});
  a.mappings = {mapping("/dev/rmt/0st", 3, 0, 3, 0x5000000000000003)};
  model.adapters = {a};
  const std::string out = report();
  // An unchanged victim proves that nothing was written through the links. Instance 1 below can
  // come only from cfgadm's listing, so the run went on with contents of its own.
  EXPECT_EQ(read_file(root_ / "victim"), "keep me\n");
  expect_no_scratch_files();
  ASSERT_EQ(all_hba_info.adapters.size(), 1u);
  EXPECT_NE(out.find("\t\tHBA Instance No: 1\n"), std::string::npos) << out;
}

TEST_F(Inventory, MappingPathsOfTapeLinksOnly) {
  const HBA_PORTATTRIBUTES remote = port(0x4000000000000003, 0x5000000000000003, 3, "");
  fakehba::Adapter a = adapter("one", {fc_port("/devices/pci@0/fca@0:devctl", {remote})});
  a.mappings = {mapping("/dev/rmt/0st", 3, 0, 3, 0x5000000000000003),      // a link: its target
                mapping("/dev/dsk/c1t3d1", 3, 1, 3, 0x5000000000000003),   // no "rmt": none
                mapping("", 3, 2, 3, 0x5000000000000003),                  // no name: none
                mapping("/dev/rmt/9st", 3, 3, 3, 0x5000000000000003)};     // no such file: none
  model.adapters = {a};
  ASSERT_EQ(load_lib(), 0);
  get_hba_wwname();
  get_more_hba_info();
  free_lib();
  // Works on the collected inventory alone, after the library is freed.
  get_tape_info();
  // Mappings without a path keep an empty string, so that index i here is still mapping i.
  EXPECT_EQ(all_hba_info.adapters[0].mapping_paths,
            (std::vector<std::string>{"/devices/pci@0/fca@0/Mirvane@0:st", "", "", ""}));
  expect_no_scratch_files();
}

TEST_F(Inventory, WorldWideNamesAreTheirEightBytesInOrder) {
  EXPECT_EQ(convertWWName(wwn(0xC0507630F5A1001Full)), 0xC0507630F5A1001Full);
  EXPECT_EQ(convertWWName(wwn(0x0000000000000001ull)), 1u);
  // The first byte is the most significant. At 0x80 it has its top bit set, and the bytes after it
  // all differ, so a swapped order or a sign extended from a byte would change the result.
  HBA_WWN w{{0x80, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(convertWWName(w), 0x8001020304050607ull);
}

}  // namespace
