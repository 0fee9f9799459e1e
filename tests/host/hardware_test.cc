// The hardware description: a library built from it, and bad descriptions
// refused with the file and line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "emul/changer.h"
#include "emul/tape_drive.h"
#include "host/hardware.h"
#include "tools/labkit/temp_dir.h"

namespace {

// The two drives differ on purpose in the keys they give. The first leaves out encryption,
// partitions, power_on and key_manager and the second sets them, so one parse shows both the
// defaults and the given values. The first drive also has a path on each adapter, which makes it
// one device at two addresses.
const char kLibrary[] = R"(
state_dir = "lib"

[[adapter]]
driver = "isp"
instance = 0
caps = { "dma-max" = 1048576 }

[[adapter]]
driver = "qus"
instance = 0
wwnn = "0x20000024FF5A0B01"
wwpn = "0xC1000024FF5A0B01"
ap_id = "c2"

[[drive]]
product = "KVX7720-TD5"
serial = "1013000501"
wwnn = "0x500507630F5A0001"
form = "fh"
cartridge = "VOL001"
capacity_mib = 64
early_warning_mib = 4
paths = [ { adapter = "isp0", target = 3 }, { adapter = "qus0", target = 3, lun = 0 } ]
faults = [ "path=1 op=0x0a nth=2 sense=3/0c/00" ]

[[drive]]
product = "ZEPHRAN-TD6"
encryption = true
rao = true
runtime_attributes = true
partitions = 2
power_on = "unload"
key_manager = "host"
paths = [ { adapter = "isp0", target = 4 } ]
)";

using labkit::TempDir;

// The test works in two stages: parse_hardware turns the text into plain data, checked field by
// field, and build_library then makes live adapters and devices from that same data. A failure in
// the first half is therefore a parsing fault and one in the second half a building fault.
TEST(Hardware, DescriptionBuildsTheLibrary) {
  host::HardwareDesc desc;
  std::string error;
  // The parse and the two size checks are ASSERTs because the lines after them index adapters[1]
  // and drives[1], which would be out of bounds in a shorter vector.
  ASSERT_TRUE(host::parse_hardware(kLibrary, "lib.toml", &desc, &error)) << error;
  ASSERT_EQ(desc.adapters.size(), 2u);
  ASSERT_EQ(desc.drives.size(), 2u);
  EXPECT_EQ(desc.drives[0].id.wwnn, 0x500507630F5A0001ull);
  // The description counts in MiB and the options in bytes: 64 << 20 is 67108864.
  EXPECT_EQ(desc.drives[0].options.media.capacity, 64ull << 20);
  EXPECT_EQ(desc.drives[0].faults.size(), 1u);
  EXPECT_EQ(desc.drives[1].id.vendor, "KOV") << "the default vendor";
  EXPECT_FALSE(desc.drives[0].options.encryption);
  EXPECT_TRUE(desc.drives[1].options.encryption);
  EXPECT_EQ(desc.drives[0].options.power_on, emul::PowerOn::Rewound) << "the default";
  EXPECT_EQ(desc.drives[1].options.power_on, emul::PowerOn::Unloaded);
  EXPECT_EQ(desc.drives[0].options.key_manager_type, 0x50) << "keys from the application";
  EXPECT_EQ(desc.drives[1].options.key_manager_type, 0x10) << "keys from the host's key manager";
  EXPECT_EQ(desc.drives[1].options.key_path, 0x04);
  EXPECT_EQ(desc.adapters[0].wwpn, 0u) << "not a Fibre Channel adapter";
  EXPECT_EQ(desc.adapters[1].wwnn, 0x20000024FF5A0B01ull);
  EXPECT_EQ(desc.adapters[1].wwpn, 0xC1000024FF5A0B01ull);
  EXPECT_EQ(desc.adapters[1].ap_id, "c2");
  // The device addresses in the order the driver is offered them.
  const std::vector<host::DeviceAddress> at = host::device_addresses(desc);
  // Each triple is the adapter's position in the description, the target and the lun. Both
  // adapters are instance 0, so the first number cannot be the instance. The order goes by adapter
  // before drive: the first drive's second path, {1, 3, 0}, comes after the second drive's {0, 4,
  // 0}.
  const std::vector<host::DeviceAddress> want = {{0, 3, 0}, {0, 4, 0}, {1, 3, 0}};
  EXPECT_EQ(at, want);
  // The switches of the newer command families: off unless given, but
  // block protection, on unless refused.
  const emul::TapeOptions& plain = desc.drives[0].options;
  const emul::TapeOptions& full = desc.drives[1].options;
  EXPECT_FALSE(plain.rao || plain.runtime_attributes);
  EXPECT_TRUE(full.rao && full.runtime_attributes);
  EXPECT_TRUE(plain.protection);
  EXPECT_EQ(plain.partitions, 0);
  EXPECT_EQ(full.partitions, 2);

  TempDir root;
  emul::Library lib;
  // The relative state_dir "lib" is resolved below the root passed here, so the test leaves its
  // files only in the temporary directory.
  ASSERT_TRUE(host::build_library(desc, root.path(), &lib, &error)) << error;
  emul::Adapter* isp = lib.adapter(0);
  emul::Adapter* qus = lib.adapter(1);
  ASSERT_NE(isp, nullptr);
  ASSERT_NE(qus, nullptr);
  EXPECT_STREQ(isp->tran_driver_name(), "isp");
  // The capability is asked as a driver would ask it, through an address made of adapter, target
  // and lun. The answer has to be the "dma-max" of the adapter's caps table.
  scsi_address ap{isp, 3, 0};
  EXPECT_EQ(isp->tran_getcap(&ap, "dma-max", 1), 1048576);
  emul::Device* d0 = lib.lookup(*isp, 3, 0);
  ASSERT_NE(d0, nullptr);
  // This compares pointers, not contents: both paths must lead to the same Device object, or a
  // change made through one path would not show on the other.
  EXPECT_EQ(lib.lookup(*qus, 3, 0), d0) << "one drive seen on two paths";
  EXPECT_NE(lib.lookup(*isp, 4, 0), nullptr);
  // Target 4 has a path on isp0 only, so the same target on the other adapter finds nothing and
  // gives null.
  EXPECT_EQ(lib.lookup(*qus, 4, 0), nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root.path()) / "lib" / "VOL001"))
      << "the cartridge lives under the root's state directory";
}

// Three kinds of device share one adapter: a plain drive, a drive with its own slots, and a
// changer that names its drive by serial number. The changer's 2500 slots begin at 0x1000 and so
// end at 0x19c3, and the fault's element 0x1001 is the second of them.
const char kChangers[] = R"(
state_dir = "lib"

[[adapter]]
driver = "isp"
instance = 0

[[drive]]
product = "KVX7720-TD5"
serial = "1013000501"
cartridge = "VOL001"
paths = [ { adapter = "isp0", target = 3 } ]

[[drive]]
product = "06407B01"
serial = "6407000001"
changer = true
slots = 4
cartridges = [ "VOL020", "VOL021" ]
paths = [ { adapter = "isp0", target = 7 } ]

[[changer]]
product = "KVX7722-TL"
serial = "LIB0000001"
slots = 2500
first_slot = 0x1000
ports = 2
cartridges = [ "VOL010", "VOL011" ]
capacity_mib = 32
early_warning_mib = 4
drives = [ "1013000501" ]
paths = [ { adapter = "isp0", target = 5 } ]
faults = [ "element=0x1001 op=0xa5 sense=4/53/01" ]
)";

// One parsed description builds the library twice on the same root. The first pass sees the
// contents the description gives and changes them; the second must see the changed contents, not
// the description's again.
TEST(Hardware, ChangersAndLoadersGetTheirElementsAndKeepTheirState) {
  host::HardwareDesc desc;
  std::string error;
  ASSERT_TRUE(host::parse_hardware(kChangers, "lib.toml", &desc, &error)) << error;
  ASSERT_EQ(desc.changers.size(), 1u);
  const emul::ChangerConfig& e = desc.changers[0].elements;
  EXPECT_EQ(e.storage.first, 0x1000);
  EXPECT_EQ(e.storage.count, 2500);
  EXPECT_EQ(e.import_export.count, 2);
  EXPECT_EQ(e.transport.count, 1) << "one transport unless told";
  EXPECT_EQ(e.media.capacity, 32ull << 20);
  EXPECT_EQ(desc.changers[0].faults.at(0).element, 0x1001);
  EXPECT_EQ(desc.drives[1].loader_slots, 4);
  EXPECT_EQ(desc.changers[0].id.serial_trailer, 4) << "the model counts four bytes after its serial";
  EXPECT_EQ(desc.drives[0].id.serial_trailer, 0);

  // The root is declared outside the loop and the library inside it. The first library is
  // destroyed before the second is built, so what the second knows of the first can only have come
  // through the files in the root.
  TempDir root;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    emul::Library lib;
    ASSERT_TRUE(host::build_library(desc, root.path(), &lib, &error)) << error;
    // dynamic_cast gives null both when the lookup finds nothing and when the device there is of
    // another class, so one null check covers both.
    auto* changer = dynamic_cast<emul::Changer*>(lib.lookup(*lib.adapter(0), 5, 0));
    auto* drive = dynamic_cast<emul::TapeDrive*>(lib.lookup(*lib.adapter(0), 3, 0));
    auto* loader = dynamic_cast<emul::TapeDrive*>(lib.lookup(*lib.adapter(0), 7, 0));
    ASSERT_NE(changer, nullptr);
    ASSERT_NE(loader, nullptr);
    // The 4 is the description's "slots"; the two ones are elements the loader has beyond its
    // slots.
    EXPECT_EQ(loader->loader_elements().size(), 1u + 4u + 1u);
    if (start == 0) {
      // The cartridges list fills the slots from the first one up, so VOL010, the first name, lies
      // at first_slot.
      EXPECT_EQ(changer->element(0x1000)->volume, "VOL010");
      EXPECT_EQ(changer->element(0x0100)->volume, "VOL001") << "the drive's own cartridge";
      // The operator takes VOL011 out through the first port.
      ASSERT_EQ(changer->port_insert(1, "VOL099"), 0);
    } else {
      // No line of the description names VOL099, so finding it here proves that the saved state
      // was read back.
      EXPECT_EQ(changer->element(0x0301)->volume, "VOL099") << "the state of the first start";
      EXPECT_EQ(drive->volume(), "VOL001");
    }
  }
  // The changer's state file carries its serial number in its name.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root.path()) / "lib" / "changer-LIB0000001.elements"));
}

// Each text must be refused with a message that begins with the file name and the line at fault.
TEST(Hardware, BadDescriptionsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[[adapter]]\ndriver = \"isp\"\n", "hw.toml:1: an adapter needs \"instance\""},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\nspeed = 3\n",
       "hw.toml:4: unknown key \"speed\" in an adapter"},
      {"[[adapter]]\ndriver = \"ISP\"\ninstance = 0\n",
       "hw.toml:2: adapter driver names are 1 to 15 lower-case letters, digits or _"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 70000\n",
       "hw.toml:3: \"instance\" must be from 0 to 65535"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[adapter]]\ndriver = \"isp\"\ninstance = 0\n",
       "hw.toml:4: adapter isp0 given twice"},
      {"[[drive]]\nproduct = \"X\"\npaths = [ { adapter = \"isp0\", target = 1 } ]\n",
       "hw.toml:3: no adapter isp0"},
      {"[[drive]]\nproduct = \"X\"\n", "hw.toml:1: a drive needs at least one path"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"X\"\n"
       "paths = [ { adapter = \"isp0\", target = 1 } ]\nfaults = [ \"op=zz\" ]\n",
       "hw.toml:7: fault: "},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"X\"\nwwnn = \"0xZZ\"\n"
       "paths = [ { adapter = \"isp0\", target = 1 } ]\n",
       "hw.toml:6: \"wwnn\" must be up to 16 hexadecimal digits"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"A\"\n"
       "paths = [ { adapter = \"isp0\", target = 1 } ]\n[[drive]]\nproduct = \"B\"\n"
       "paths = [ { adapter = \"isp0\", target = 1 } ]\n",
       "hw.toml:9: two devices at isp0 target 1 lun 0"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"X\"\npower_on = \"eject\"\n"
       "paths = [ { adapter = \"isp0\", target = 1 } ]\n",
       "hw.toml:6: \"power_on\" is \"rewind\" or \"unload\""},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\nwwnn = \"0x2000\"\n",
       "hw.toml:4: a Fibre Channel adapter needs \"wwpn\""},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\nap_id = \"c2\"\n",
       "hw.toml:4: an attachment point is a Fibre Channel adapter's (\"wwpn\")"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\nwwpn = \"0x2100\"\nap_id = \"../c2\"\n",
       "hw.toml:5: \"ap_id\" is c followed by up to 7 digits"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"X\"\npartitions = 4\n"
       "paths = [ { adapter = \"isp0\", target = 1 } ]\n",
       "hw.toml:6: \"partitions\" must be from 0 to 3"},
      {"state_dir = 3\n", "hw.toml:1: \"state_dir\" must be a string"},
      {"[[changer]]\nproduct = \"L\"\nslots = 2\ncartridges = [ \"A\", \"B\", \"C\" ]\n",
       "hw.toml:4: the changer has 2 storage elements"},
      {"[[changer]]\nproduct = \"L\"\ncartridges = [ \"A B\" ]\n",
       "hw.toml:3: a volume tag is 1 to 32 letters, digits, - or _"},
      {"[[changer]]\nproduct = \"L\"\nslots = 100\nfirst_slot = 0xFFF0\n",
       "hw.toml:4: the elements of \"slots\" run past address 0xffff"},
      {"[[drive]]\nproduct = \"X\"\nslots = 3\n",
       "hw.toml:1: \"slots\" and \"cartridges\" belong to a drive with the changer function"},
      {"[[adapter]]\ndriver = \"isp\"\ninstance = 0\n[[drive]]\nproduct = \"X\"\ncartridge = \"V1\"\n"
       "paths = [ { adapter = \"isp0\", target = 1 } ]\n[[changer]]\nproduct = \"L\"\n"
       "cartridges = [ \"V1\" ]\npaths = [ { adapter = \"isp0\", target = 2 } ]\n",
       "hw.toml:10: cartridge V1 is also at line 6"},
      {"[[drive]]\nproduct = \"X\"\nkey_manager = \"host\"\n",
       "hw.toml:3: \"key_manager\" belongs to a drive with encryption"},
      {"[[drive]]\nproduct = \"X\"\nencryption = true\nkey_manager = \"server\"\n",
       "hw.toml:4: \"key_manager\" is \"application\" or \"host\""},
      {"this is not toml\n", "hw.toml:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The description and the error are new for each case, so nothing left by one refusal can make
    // the next one pass.
    host::HardwareDesc desc;
    std::string error;
    EXPECT_FALSE(host::parse_hardware(c.text, "hw.toml", &desc, &error));
    // rfind from position 0 can match only at the start, so this is a prefix test. It lets a case
    // such as "hw.toml:1: " fix the line and leave the rest of the wording open.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

}  // namespace
