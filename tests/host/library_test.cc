// The demo library through mirvaned as its users drive it: cartridges moved
// by the changer node (with the operator's program), written with GNU tar
// through one drive's tape node and read back on the other drive, the
// state kept across a restart of the host, refusals with the codes the
// jukebox and backup-product interfaces give, an inventory of 2,500
// elements, the changer of a drive with both functions beside its open
// tape node, and the backup product's drive commands.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "src/abi/mirvane_ioctl.h"
#include "tests/host/host_fixture.h"

namespace {

using namespace hosttest;

// The demo's nodes: the library and its two drives, the drive with both
// functions.
constexpr const char* kLibrary = "/pci@0/isp@0/Mirvane@2";
constexpr const char* kDrive0 = "/pci@0/isp@0/Mirvane@0";
constexpr const char* kDrive1 = "/pci@0/isp@0/Mirvane@1";
constexpr const char* kBoth = "/pci@0/qus@0/Mirvane@5";

// The same seed gives the same bytes on every run, so a failure can be repeated. The cast keeps
// the low eight bits of each number.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The program() declared here hides the fixture's static program(), which names the host binary.
// The fixture's start() still calls its own, since neither is virtual.
class LibraryThroughHost : public MirvanedTest {
 protected:
  void begin() {
    ASSERT_TRUE(start()) << error_;
    // Programs started by the tests get MIRVANE_ROOT through their spawn options; this sets it for
    // the test process itself, which calls mvn_open and its companions directly.
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
  }

  // A program under the shim in `dir`; its exit status, what it printed in
  // output_.
  int program(const std::vector<std::string>& argv, const fs::path& dir = {}) {
    host::SpawnOptions o;
    o.env = {"LD_PRELOAD=" PRELOAD_LIB, "MIRVANE_ROOT=" + root_.string()};
    if (!dir.empty()) o.dir = dir.string();
    o.out = o.err = (root_ / "program.out").string();
    const int status = host::run(argv, o);
    // Each run replaces output_, so a test has to look at it before it starts the next program.
    output_ = read_file(root_ / "program.out");
    return status;
  }
  // The operator's program on the library's changer node.
  int changer(const std::vector<std::string>& args, const char* node = kLibrary) {
    return changer_program(node, args, &output_);
  }
  std::string where(const std::string& volume) { return element_of(kLibrary, volume); }

  std::string output_;
};

TEST_F(LibraryThroughHost, ACartridgeWrittenWithTarOnOneDriveReadsBackOnTheOther) {
  begin();
  const fs::path src = root_ / "data/src", out = root_ / "data/out";
  write_file(src / "tree/small.txt", "one line of text\n");
  // The size is no multiple of tar's 512-byte blocks: 70001 leaves 369 bytes in the last block, so
  // the padding is exercised too.
  write_file(src / "tree/odd", random_bytes(70001, 1));
  write_file(src / "tree/sub/big.bin", random_bytes(3 * 1024 * 1024 + 123, 2));
  fs::create_directories(out);

  ASSERT_EQ(where("VOL001"), "0x0100") << "the first drive's own cartridge";
  // A drive has to be empty before it can take another cartridge. VOL001 therefore goes to the
  // slot at 0x0410 before VOL010 comes from 0x0400.
  ASSERT_EQ(changer({"move", "0x0100", "0x0410"}), 0) << output_;
  ASSERT_EQ(changer({"move", "0x0400", "0x0100"}), 0) << output_;
  // The special file's name holds a colon before "st", which GNU tar would otherwise read as a
  // remote host and a file; --force-local prevents that.
  ASSERT_EQ(program({"tar", "--force-local", "-c", "-f", special(kDrive0, "st"), "tree"}, src), 0)
      << output_;
  // The cartridge goes back to its slot, so that the inventory can show the slot full and the
  // drive empty before the second drive gets it.
  ASSERT_EQ(changer({"move", "0x0100", "0x0400"}), 0) << output_;
  ASSERT_EQ(changer({"inventory"}), 0);
  EXPECT_NE(output_.find("0x0400 slot      VOL010"), std::string::npos) << output_;
  EXPECT_NE(output_.find("0x0100 drive     -"), std::string::npos) << output_;
  ASSERT_EQ(changer({"move", "0x0101", "0x0411"}), 0) << output_;
  ASSERT_EQ(changer({"move", "0x0400", "0x0101"}), 0) << output_;
  ASSERT_EQ(program({"tar", "--force-local", "-x", "-f", special(kDrive1, "st")}, out), 0)
      << output_;
  // diff exits with 0 only when the two trees have the same files with the same contents.
  EXPECT_EQ(host::run({"diff", "-r", (src / "tree").string(), (out / "tree").string()}), 0);

  // The host starts again: the cartridges are where they were, and the
  // drive holds VOL010 with what tar wrote.
  ASSERT_EQ(stop(), 0);
  ASSERT_TRUE(start()) << error_;
  EXPECT_EQ(where("VOL010"), "0x0101");
  EXPECT_EQ(where("VOL001"), "0x0410");
  // Without this the second diff could pass on the files left by the first extraction.
  fs::remove_all(out / "tree");
  ASSERT_EQ(program({"tar", "--force-local", "-x", "-f", special(kDrive1, "st")}, out), 0)
      << output_;
  EXPECT_EQ(host::run({"diff", "-r", (src / "tree").string(), (out / "tree").string()}), 0);
}

TEST_F(LibraryThroughHost, RefusalsCarryTheirCodesAndTheOperatorsProgramSaysWhy) {
  begin();
  // Exit status 1 means the changer refused the move, here from an empty slot; status 2 means the
  // program could not make sense of its arguments.
  EXPECT_EQ(changer({"move", "0x0405", "0x0406"}), 1);
  EXPECT_NE(output_.find("move: Invalid argument"), std::string::npos) << output_;
  EXPECT_EQ(changer({"move", "0x0400", "sixty"}), 2) << "a bad address";

  const int fd = mvn_open(special(kLibrary, "smc").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // This interface names a slot by its type and a number from 1, not by an element address: slot 1
  // is 0x0400, where VOL010 lies.
  sji_move_t m{0, SJI_TYPE_SLOT, SJI_TYPE_SLOT, 0, 1, 2};  // VOL010 onto VOL011
  // Clearing errno first makes sure that the value checked below was set by this call.
  errno = 0;
  EXPECT_EQ(mvn_ioctl(fd, SJIMM, &m), -1);
  EXPECT_EQ(errno, EIO);
  sji_error_status_t status{};
  sji_buffer_t q{reinterpret_cast<uintptr_t>(&status), sizeof status};
  // The reason for a refusal is fetched by a second call on the same descriptor, after the move
  // itself has returned only EIO.
  ASSERT_EQ(mvn_ioctl(fd, SJIGES, &q), 0);
  EXPECT_EQ(status.code, 35);
  // Only the 27 characters of the message are compared; whatever follows them in the text field is
  // left out.
  EXPECT_EQ(std::string(status.text, 27), "Destination element is full");

  // The second interface takes element addresses, and it reports a refused move with EINVAL where
  // the first gave EIO. Its details also come from a separate call.
  prav_move_medium p{0, 0, 0x0404, 0x0405, {}, 0, {}};
  errno = 0;
  EXPECT_EQ(mvn_ioctl(fd, PRAV_LBIOC_MOVE_MEDIUM, &p), -1);
  EXPECT_EQ(errno, EINVAL);
  prav_return_err e{};
  ASSERT_EQ(mvn_ioctl(fd, PRAV_DDIOC_RETURN_ERR, &e), 0);
  EXPECT_EQ(e.last_errno, EINVAL);
  EXPECT_EQ(e.last_cc, 314) << "source element empty";
  EXPECT_EQ(mvn_close(fd), 0);
}

TEST_F(LibraryThroughHost, AnInventoryOf2500Elements) {
  // The description is edited before begin(), because the host is given it when it starts. The
  // ASSERT on find also protects the replace, which would throw on a position that was not found.
  std::string desc = read_file(hardware_);
  const std::string slots = "slots = 20\n";
  ASSERT_NE(desc.find(slots), std::string::npos);
  desc.replace(desc.find(slots), slots.size(), "slots = 2496\n");
  write_file(hardware_, desc);
  begin();
  ASSERT_EQ(changer({"inventory"}), 0);
  std::istringstream lines(output_);
  std::string line, last;
  int n = 0;
  while (std::getline(lines, line)) ++n, last = line;
  // The program prints one line for each element: 2496 slots and the library's 4 other elements.
  EXPECT_EQ(n, 2500);
  EXPECT_NE(output_.find("0x0d3f slot      -"), std::string::npos) << "the last slot";
  EXPECT_NE(output_.find("0x0101 drive     VOL002"), std::string::npos);
}

// A block is written before the changer is used and another after it, on one open tape descriptor.
// Reading both back in order shows that the move between them did not disturb the tape's position.
TEST_F(LibraryThroughHost, TheChangerOfADriveWithBothFunctionsBesideItsOpenTapeNode) {
  begin();
  const std::string first = random_bytes(8192, 3), second = random_bytes(8192, 4);
  const int tape = mvn_open(special(kBoth, "st").c_str(), O_RDWR);
  ASSERT_GE(tape, 0) << std::strerror(errno);
  ASSERT_EQ(mvn_write(tape, first.data(), first.size()), ssize_t(first.size()))
      << std::strerror(errno);

  const int smc = mvn_open(special(kBoth, "smc").c_str(), O_RDONLY);
  ASSERT_GE(smc, 0) << std::strerror(errno) << ": the changer node opens beside the tape node";
  smc_element_info info{};
  ASSERT_EQ(mvn_ioctl(smc, SMCIOC_ELEMENT_INFO, &info), 0) << std::strerror(errno);
  EXPECT_EQ(info.slot_count, 4);
  EXPECT_EQ(info.drive_count, 1);
  // The inventory call gets bare addresses with no lengths, so these vectors must hold as many
  // entries as the element info reports, 4 slots and 1 drive.
  std::vector<element_status_t> cells(4), drive(1);
  smc_inventory inv{0, reinterpret_cast<uintptr_t>(cells.data()), 0,
                    reinterpret_cast<uintptr_t>(drive.data())};
  ASSERT_EQ(mvn_ioctl(smc, SMCIOC_INVENTORY, &inv), 0) << std::strerror(errno);
  // This model asks for no volume tags: the full bits tell.
  EXPECT_EQ(drive[0].flags & 0x01, 1) << "the drive holds its cartridge";
  EXPECT_EQ(cells[0].flags & 0x01, 1) << "VOL004";
  // The move goes from the first slot to the third, so the full bit should pass from cells[0] to
  // cells[2]. The cast is needed because the sum is an int, which braces would refuse to narrow.
  smc_move_medium m{0, info.slot_addr, uint16_t(info.slot_addr + 2), 0, 0};
  ASSERT_EQ(mvn_ioctl(smc, SMCIOC_MOVE_MEDIUM, &m), 0) << std::strerror(errno);
  // The same request fills the same vectors again, so the checks below see the state after the
  // move.
  ASSERT_EQ(mvn_ioctl(smc, SMCIOC_INVENTORY, &inv), 0) << std::strerror(errno);
  EXPECT_EQ(cells[0].flags & 0x01, 0);
  EXPECT_EQ(cells[2].flags & 0x01, 1);
  EXPECT_EQ(mvn_close(smc), 0);

  // The tape session goes on where it was.
  ASSERT_EQ(mvn_write(tape, second.data(), second.size()), ssize_t(second.size()))
      << std::strerror(errno);
  EXPECT_EQ(mvn_close(tape), 0);
  // The node is opened afresh and the reads must begin at the first block.
  const int again = mvn_open(special(kBoth, "st").c_str(), O_RDONLY);
  ASSERT_GE(again, 0) << std::strerror(errno);
  std::string back(first.size(), '\0');
  ASSERT_EQ(mvn_read(again, back.data(), back.size()), ssize_t(back.size()));
  EXPECT_EQ(back, first);
  ASSERT_EQ(mvn_read(again, back.data(), back.size()), ssize_t(back.size()));
  EXPECT_EQ(back, second);
  EXPECT_EQ(mvn_close(again), 0);
  EXPECT_EQ(changer({"find", "VOL004"}), 1) << "the library does not hold the drive's magazine";
}

TEST_F(LibraryThroughHost, TheBackupProductsDriveCommandsOnATapeNode) {
  begin();
  const int fd = mvn_open(special(kDrive0, "st").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  prav_inquiry q{};
  ASSERT_EQ(mvn_ioctl(fd, PRAV_DDIOC_INQUIRY, &q), 0) << std::strerror(errno);
  // Standard INQUIRY data holds the product name in 16 bytes from offset 16, padded with blanks,
  // so only the 11 characters of the name are compared.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.inquiry) + 16, 11), "KVX7720-TD5");
  EXPECT_EQ(std::string(q.driver_id), "KOV Tape/Medium Changer DD");
  prav_xinquiry x{};
  ASSERT_EQ(mvn_ioctl(fd, PRAV_DDIOC_XINQUIRY, &x), 0) << std::strerror(errno);
  EXPECT_EQ(std::string(x.serial), "1013000501");
  // The mask picks the two bits that must both be set and ignores the other flags.
  EXPECT_EQ(x.flags & (PRAV_NAA_VALID | PRAV_INQUIRY_VALID), PRAV_NAA_VALID | PRAV_INQUIRY_VALID);
  prav_query_prkey k{};
  ASSERT_EQ(mvn_ioctl(fd, PRAV_DDIOC_QUERY_PRKEY, &k), 0) << std::strerror(errno);
  // The ioctl's own success is separate from compcode: the call has to return 0 even when the code
  // it delivers is 212.
  EXPECT_TRUE(k.compcode == 0 || k.compcode == 212) << k.compcode;
  EXPECT_EQ(mvn_close(fd), 0);
}

}  // namespace
