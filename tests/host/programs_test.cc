// Unmodified programs on the tape nodes through the preload shim, against
// mirvaned running the driver on emulated drives: archives of GNU tar (with
// gzip, over several volumes), bsdtar, cpio, afio, pax, mbuffer, dump and
// dd written and read back byte for byte, by the programs' own opens and
// through shell redirections, in variable-block and fixed-block mode.
//
// Each runs with character special files (a host that may mknod: root)
// and with the plain files that stand in for them where mknod is not
// permitted (the host runs as an unprivileged user, or as the test's own
// user when that is not root); a setup the machine cannot give is skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/mirvane_client.h"
#include "host/spawn.h"
#include "src/abi/mirvane_ioctl.h"
#include "tools/labkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A directory tree of files of varied sizes: empty, one byte, around the
// 512-byte block and the 10240-byte record, and a few MiB.
void make_tree(const fs::path& dir, uint32_t seed, size_t big) {
  const struct {
    const char* name;
    size_t size;
  } kFiles[] = {
      {"empty", 0},         {"one", 1},          {"sub/block-1", 511},
      {"sub/record", 10240}, {"sub/deep/odd", 70001}, {"big.bin", big},
  };
  for (const auto& f : kFiles) write_file(dir / f.name, random_bytes(f.size, seed++));
  fs::create_directories(dir / "emptydir");
}

// How a test runs: the configuration's block size (0: variable-block
// mode) and whether plain files stand in for the special files.
struct Setup {
  const char* name;
  int block_size;
  bool plain;
};
const Setup kSetups[] = {{"Variable", 0, false},
                          {"Fixed", 512, false},
                          {"VariablePlain", 0, true},
                          {"FixedPlain", 512, true}};
const Setup kVariable[] = {kSetups[0], kSetups[2]};
const Setup kFixed[] = {kSetups[1], kSetups[3]};
void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }
std::string setup_name(const ::testing::TestParamInfo<Setup>& info) { return info.param.name; }

// What a test's library holds: `drives` drives, each with a cartridge of
// its own (VOL001, VOL002 ...), each seen through `paths` adapters (isp0,
// isp1, ...; the fault rules' paths 0, 1, ...).
struct Library {
  int capacity_mib = 64;  // each cartridge
  int early_mib = 4;      // its early warning this far before its end
  // The identity lines of the first drive; the others are of this product
  // with the serial numbers that follow.
  std::string drive = "product = \"KVX7720-TD5\"\nserial = \"1013000501\"\n";
  int drives = 1;
  int dma_max = 16 << 20;  // the adapter's DMA limit (the largest block follows it)
  int paths = 1;
  std::string drive_extra;  // more lines of the first drive (faults, storage)
  std::string conf;         // more properties of Mirvane.conf
  std::string system;       // lines of etc/system (tunables)
  std::string devices;      // more devices of the description (its lines)
};

class ProgramsTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    dir_.emplace("mvn-programs");
    ASSERT_EQ(dir_->error(), "");
    root_ = dir_->path();
    fs::create_directories(work());
    if (GetParam().plain && geteuid() == 0) {
      // A host without the right to mknod: plain files stand in.
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no unprivileged user (nobody) and setpriv to run the host as";
      ASSERT_EQ(chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
      wrapper_ = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                  "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    } else if (!GetParam().plain && geteuid() != 0) {
      GTEST_SKIP() << "the host may not make character special files here (not root)";
    }
  }
  void TearDown() override {
    host_.stop();
    dir_.reset();
  }

  // The library `lib` under mirvaned, in the file mode of the setup.
  void start(const Library& lib = {}) {
    write_file(root_ / "kernel/drv/Mirvane.conf",
               "block_size=" + std::to_string(GetParam().block_size) + " buffering=1 " + lib.conf +
                   ";\n");
    if (!lib.system.empty()) write_file(root_ / "etc/system", lib.system);
    std::string toml;
    for (int k = 0; k < lib.paths; ++k)
      toml += "[[adapter]]\ndriver = \"isp\"\ninstance = " + std::to_string(k) +
              "\ncaps = { \"dma-max\" = " + std::to_string(lib.dma_max) +
              ", \"auto-rqsense\" = 1 }\n";
    for (int i = 0; i < lib.drives; ++i) {
      std::string paths;
      for (int k = 0; k < lib.paths; ++k)
        paths += std::string(k == 0 ? "" : ", ") + "{ adapter = \"isp" + std::to_string(k) +
                 "\", target = " + std::to_string(3 + i) + ", lun = 0 }";
      toml += "[[drive]]\n" +
              (i == 0 ? lib.drive + lib.drive_extra
                      : "product = \"KVX7720-TD5\"\nserial = \"101300050" + std::to_string(i + 1) +
                            "\"\n") +
              "cartridge = \"" + volume(i) + "\"\ncapacity_mib = " +
              std::to_string(lib.capacity_mib) + "\nearly_warning_mib = " +
              std::to_string(lib.early_mib) + "\npaths = [ " + paths + " ]\n";
    }
    write_file(root_ / "library.toml", toml + lib.devices);
    std::string error;
    ASSERT_TRUE(host_.start((bin_dir() / "mirvaned").string(), root_.string(),
                            (root_ / "library.toml").string(), {}, &error, wrapper_))
        << error;
    setenv("MIRVANE_ROOT", root_.c_str(), 1);
    struct stat sb;
    ASSERT_EQ(stat(node("0st").c_str(), &sb), 0);
    ASSERT_EQ(S_ISREG(sb.st_mode), GetParam().plain) << "the special files are of the setup's kind";
  }

  // How a program runs under the shim (`preload`; none when empty) in
  // `dir`, what it prints going to program.out.
  host::SpawnOptions under_shim(const fs::path& dir,
                                const std::string& preload = PRELOAD_LIB) const {
    host::SpawnOptions o;
    o.env = {"LD_PRELOAD=" + preload, "MIRVANE_ROOT=" + root_.string()};
    o.dir = dir.string();
    o.out = o.err = (root_ / "program.out").string();
    return o;
  }
  // Runs a program so, standard input from `in`; its exit status; what it
  // printed is in output().
  int program(const std::vector<std::string>& argv, const fs::path& dir, const std::string& in = {},
              const std::string& preload = PRELOAD_LIB) {
    host::SpawnOptions o = under_shim(dir, preload);
    o.in = in;
    return program(argv, o);
  }
  int program(const std::vector<std::string>& argv, const host::SpawnOptions& o) {
    const int status = host::run(argv, o);
    last_output_ = host::read_text(o.out);
    return status;
  }
  const std::string& output() const { return last_output_; }

  // Open and close of the rewind node: the tape goes back to its start.
  void rewind() {
    const int fd = mvn_open(node("0st").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(mvn_close(fd), 0) << std::strerror(errno);
  }

  // Byte-identical trees: diff -r says nothing and exits 0.
  void expect_same(const fs::path& a, const fs::path& b) {
    EXPECT_EQ(host::run({"diff", "-r", a.string(), b.string()}), 0) << a << " and " << b;
  }
  void expect_same_file(const fs::path& a, const fs::path& b) {
    EXPECT_EQ(host::run({"cmp", a.string(), b.string()}), 0) << a << " and " << b;
  }

  // The trees src/first and src/second as two tar archives, one after the
  // other through the no-rewind node.
  void tar_first_and_second() {
    for (const char* tree : {"first", "second"})
      ASSERT_EQ(program({"tar", "--force-local", "-c", "-f", node("0stn"), tree}, work() / "src"), 0)
          << output();
  }
  // After a rewind, the two archives read back in order into out1 and out2
  // and compared with their trees.
  void untar_first_and_second() {
    rewind();
    for (const char* out : {"out1", "out2"}) {
      fs::create_directories(work() / out);
      ASSERT_EQ(program({"tar", "--force-local", "-x", "-f", node("0stn")}, work() / out), 0)
          << output();
    }
    expect_same(work() / "src/first", work() / "out1/first");
    expect_same(work() / "src/second", work() / "out2/second");
  }

  // A cartridge's index file: 16-byte records, type 1 a block (its size at
  // byte 4), type 2 a filemark.
  std::string index(int drive = 0) const {
    return host::read_text((root_ / "var/opt/Mirvane/library" / volume(drive) / "index").string());
  }

  // The sizes of the data blocks on a cartridge, in tape order.
  std::vector<uint32_t> blocks(int drive = 0) const {
    const std::string idx = index(drive);
    std::vector<uint32_t> sizes;
    for (size_t at = 0; at + 16 <= idx.size(); at += 16) {
      uint32_t size;
      std::memcpy(&size, idx.data() + at + 4, sizeof size);
      if (idx[at] == 1) sizes.push_back(size);
    }
    return sizes;
  }
  std::set<uint32_t> block_sizes() const {
    const std::vector<uint32_t> b = blocks();
    return {b.begin(), b.end()};
  }

  // The first cartridge's objects in tape order: 'B' for a run of blocks,
  // 'F' for each filemark.
  std::string layout() const {
    const std::string idx = index();
    std::string out;
    for (size_t at = 0; at + 16 <= idx.size(); at += 16) {
      const char c = idx[at] == 1 ? 'B' : 'F';
      if (c == 'F' || out.empty() || out.back() != 'B') out += c;
    }
    return out;
  }

  // The names of everything in `dir`, one a line, as cpio and afio take them.
  void name_list(const fs::path& dir, const fs::path& list) {
    std::string names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      names += fs::relative(e.path(), dir.parent_path()).string() + "\n";
    write_file(list, names);
  }

  // tar's multi-volume set of src/tree over the first three drives, with
  // `options` (tar's own), and the set read back into out/.
  void multi_volume_round_trip(const std::vector<std::string>& options) {
    const std::vector<std::string> volumes = {"-f", node("0st"), "-f", node("1st"), "-f", node("2st")};
    for (const bool create : {true, false}) {
      std::vector<std::string> argv = {"tar", "--force-local", create ? "-c" : "-x", "-M"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), volumes.begin(), volumes.end());
      if (create) argv.push_back("tree");
      fs::create_directories(work() / "out");
      ASSERT_EQ(program(argv, work() / (create ? "src" : "out")), 0) << output();
    }
    expect_same(work() / "src/tree", work() / "out/tree");
  }

  static std::string volume(int drive) { return "VOL00" + std::to_string(drive + 1); }
  std::string node(const char* name) const { return (root_ / "dev/rmt" / name).string(); }
  fs::path work() const { return root_ / "work"; }

  std::optional<labkit::TempDir> dir_;
  fs::path root_;
  std::vector<std::string> wrapper_;  // what the host runs under
  host::HostProcess host_;
  std::string last_output_;
};

// Two tar archives, one after the other through the no-rewind node; after a
// rewind each comes back in order, the close after the first moving the
// tape past its filemark.
TEST_P(ProgramsTest, TarWritesTwoArchivesAndReadsThemBackInOrder) {
  start();
  make_tree(work() / "src/first", 1, (3 << 20) + 123);
  make_tree(work() / "src/second", 100, 1 << 20);
  ASSERT_NO_FATAL_FAILURE(tar_first_and_second());
  ASSERT_NO_FATAL_FAILURE(untar_first_and_second());
  EXPECT_FALSE(fs::exists(work() / "out1/second")) << "the first read stops at its filemark";
}

// Three tar archives of 1 MiB records through the no-rewind node of a drive
// behind an adapter that moves at most 1 MiB at once, read back by dd with
// a buffer larger than a record (in fixed-block mode, larger than one
// command): each read returns one record (variable mode) or stops at the
// filemark (fixed mode), so each dd gets one archive, and the next one the
// empty file before the end of the data.
TEST_P(ProgramsTest, DdReadsEachArchiveOfLargeRecordsAsAFileOfItsOwn) {
  start({.dma_max = 1 << 20});
  const size_t sizes[] = {100000, (3u << 20) / 2, (5u << 20) / 2};  // 1, 2 and 3 MiB archives
  const char* trees[] = {"first", "second", "third"};
  for (int i = 0; i < 3; ++i) {
    make_tree(work() / "src" / trees[i], 40 + i, sizes[i]);
    ASSERT_EQ(program({"tar", "--force-local", "-b", "2048", "-c", "-f", node("0stn"), trees[i]},
                      work() / "src"),
              0)
        << output();
  }
  rewind();
  const std::string bs = GetParam().block_size == 0 ? "bs=2M" : "bs=4M";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("dd " + std::to_string(i));
    const fs::path archive = work() / ("archive" + std::to_string(i));
    ASSERT_EQ(program({"dd", "if=" + node("0stn"), "of=" + archive.string(), bs, "status=none"}, work()),
              0)
        << output();
    if (i == 3) {
      EXPECT_EQ(fs::file_size(archive), 0u) << "the filemark that ends the data";
      break;
    }
    EXPECT_EQ(fs::file_size(archive) % (1 << 20), 0u);
    const fs::path out = work() / ("out" + std::to_string(i));
    fs::create_directories(out);
    ASSERT_EQ(program({"tar", "-x", "-f", archive.string()}, out), 0) << output();
    expect_same(work() / "src" / trees[i], out / trees[i]);
    for (int j = 0; j < 3; ++j) {
      if (j != i) {
        EXPECT_FALSE(fs::exists(out / trees[j])) << "one archive in each file";
      }
    }
  }
}

// A drive that also has the medium changer function: its tape nodes take
// two tar archives through the no-rewind node, each close writing the
// closing filemarks and freeing the node for the next open, and give them
// back; its changer node opens as a changer node, which moves no data.
TEST_P(ProgramsTest, DriveWithTheChangerFunctionTakesTarArchivesOnItsTapeNodes) {
  start({.drive = "product = \"06407B01\"\nserial = \"6407000001\"\nchanger = true\n"
                  "serial_in_inquiry = true\n"});
  make_tree(work() / "src/first", 31, 300000);
  make_tree(work() / "src/second", 32, 100000);
  ASSERT_NO_FATAL_FAILURE(tar_first_and_second());
  EXPECT_EQ(layout(), "BFBFF") << "each archive ends with a filemark, the tape with two";
  ASSERT_NO_FATAL_FAILURE(untar_first_and_second());

  const int fd = mvn_open(node("0smc").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char byte;
  errno = 0;
  EXPECT_EQ(mvn_read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mvn_close(fd), 0);
}

// An archiver's round trip: the command that writes the tree to the node
// (run in src/) and the one that reads it back (run in out/), TAPE
// standing for the node's path.
struct RoundTrip {
  const char* name;
  std::vector<std::string> write, read;
  bool names_in;      // the writer reads the names of the files on its input
  uint32_t records;   // the size of its blocks in variable-block mode; 0:
                      // blocks of any size, which only that mode takes
};
const RoundTrip kRoundTrips[] = {
    // tar sees a character special file, so it puts gzip's output into
    // whole records itself.
    {"tar with gzip", {"tar", "--force-local", "-czf", "TAPE", "tree"},
     {"tar", "--force-local", "-xzf", "TAPE"}, false, 10240},
    // The shell opens the node for its redirection and the program it
    // starts writes or reads it on its standard output or input.
    {"tar by the shell", {"sh", "-c", "tar -cf - tree > TAPE"}, {"sh", "-c", "tar -xf - < TAPE"},
     false, 10240},
    {"cpio", {"cpio", "--force-local", "-o", "-H", "newc", "-O", "TAPE"},
     {"cpio", "--force-local", "-i", "-d", "-I", "TAPE"}, true, 512},
    {"cpio by the shell", {"sh", "-c", "cpio -o -H newc > TAPE"}, {"sh", "-c", "cpio -i -d < TAPE"},
     true, 512},
    {"bsdtar", {"bsdtar", "-cf", "TAPE", "tree"}, {"bsdtar", "-xf", "TAPE"}, false, 10240},
    {"afio", {"afio", "-o", "TAPE"}, {"afio", "-i", "TAPE"}, true, 5120},
    // pax stats its archive through the old versioned entry points.  Its
    // own first read of an archive asks for 8 bytes, to look for a
    // compressor's mark, which no block of a tape can answer: dd reads the
    // tape for it.
    {"pax", {"pax", "-w", "-f", "TAPE", "tree"},
     {"sh", "-c", "dd if=TAPE bs=65536 status=none | pax -r"}, false, 10240},
    // Programs started on the node: gzip by the shell on its standard
    // output or input, gzip by pax.
    {"gzip by the shell", {"sh", "-c", "tar -cf - tree | gzip -c > TAPE"},
     {"sh", "-c", "gzip -dc < TAPE | tar -xf -"}, false, 0},
    {"pax through gzip", {"pax", "-w", "-z", "-f", "TAPE", "tree"},
     {"pax", "-r", "-z", "-f", "TAPE"}, false, 0},
};

// `argv` with TAPE replaced by `tape`.
std::vector<std::string> on_tape(std::vector<std::string> argv, const std::string& tape) {
  for (std::string& a : argv)
    for (size_t at; (at = a.find("TAPE")) != std::string::npos;) a.replace(at, 4, tape);
  return argv;
}

// Each archiver writes a tree on the tape (from its start) and reads the
// same tree back; the tape holds its records.
TEST_P(ProgramsTest, ArchiversRoundTrip) {
  start();
  make_tree(work() / "src/tree", 3, (1 << 20) + 5);
  name_list(work() / "src/tree", work() / "names");
  const bool fixed = GetParam().block_size != 0;
  for (const RoundTrip& c : kRoundTrips) {
    if (fixed && c.records == 0) continue;
    SCOPED_TRACE(c.name);
    ASSERT_EQ(program(on_tape(c.write, node("0st")), work() / "src",
                      c.names_in ? (work() / "names").string() : std::string()),
              0)
        << output();
    if (c.records != 0) {
      EXPECT_EQ(block_sizes(), std::set<uint32_t>{fixed ? GetParam().block_size : c.records});
    }
    fs::remove_all(work() / "out");
    fs::create_directories(work() / "out");
    ASSERT_EQ(program(on_tape(c.read, node("0st")), work() / "out"), 0) << output();
    expect_same(work() / "src/tree", work() / "out/tree");
  }
}

// mbuffer writes the tape, and reads it waiting in select for its input.
// (The node is not under /dev, so mbuffer needs -f to open it without
// O_EXCL: an exclusive create of an existing node fails as for any file.)
TEST_P(ProgramsTest, MbufferInAndOut) {
  start();
  write_file(work() / "data", random_bytes(200 * 10240, 23));
  ASSERT_NE(program({"mbuffer", "-q", "-s", "10240", "-i", "data", "-o", node("0st")}, work()), 0);
  EXPECT_NE(output().find("File exists"), std::string::npos) << output();
  ASSERT_EQ(
      program({"mbuffer", "-q", "-f", "-s", "10240", "-i", "data", "-o", node("0st")}, work()), 0)
      << output();
  EXPECT_EQ(blocks().size(), GetParam().block_size == 0 ? 200u : 200u * 20);
  ASSERT_EQ(program({"mbuffer", "-q", "-s", "10240", "-i", node("0st"), "-o", "back"}, work()), 0)
      << output();
  expect_same_file(work() / "data", work() / "back");
}

// dd to the tape and back, in blocks of 64 KiB: the same bytes.  The tape
// holds one block per write in variable mode, blocks of the configured size
// in fixed mode.
TEST_P(ProgramsTest, DdRoundTrip) {
  start();
  write_file(work() / "data", random_bytes(3 << 20, 42));
  ASSERT_EQ(program({"dd", "if=data", "of=" + node("0st"), "bs=65536", "status=none"}, work()), 0)
      << output();
  const uint32_t block = GetParam().block_size == 0 ? 65536 : GetParam().block_size;
  EXPECT_EQ(block_sizes(), std::set<uint32_t>{block});
  ASSERT_EQ(program({"dd", "if=" + node("0st"), "of=back", "bs=65536", "status=none"}, work()), 0)
      << output();
  expect_same_file(work() / "data", work() / "back");
}

// dump of an ext2 file system made from a tree, to the tape, and restore of
// the tree from the tape (which asks the drive its status first).  dump
// needs the file system on a block device: a loop device where the machine
// gives one.
TEST_P(ProgramsTest, DumpToTheTapeRestoresTheTree) {
  make_tree(work() / "src/tree", 29, 600000);
  host::SpawnOptions o;
  o.out = o.err = (work() / "mke2fs.out").string();
  if (host::run({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d",
                 (work() / "src/tree").string(), (work() / "fs.img").string(), "4096"}, o) != 0)
    GTEST_SKIP() << "mke2fs cannot make a file system image here";
  o.out = (work() / "loop").string();
  o.err.clear();
  if (host::run({"losetup", "-f", "--show", (work() / "fs.img").string()}, o) != 0)
    GTEST_SKIP() << "no loop device for the file system here";
  std::string loop = host::read_text(o.out);
  loop.erase(loop.find_last_not_of('\n') + 1);
  start();
  const int dumped = program({"dump", "-0", "-f", node("0st"), loop}, work());
  host::run({"losetup", "-d", loop});
  ASSERT_EQ(dumped, 0) << output();
  fs::create_directories(work() / "out");
  // (restore's scratch directory is named by the time: one of its own per
  // test, since tests run at once)
  host::SpawnOptions restoring = under_shim(work() / "out");
  restoring.env.push_back("TMPDIR=" + work().string());
  ASSERT_EQ(program({"restore", "-r", "-f", node("0st")}, restoring), 0) << output();
  fs::remove(work() / "out/restoresymtable");
  fs::remove(work() / "out/lost+found");
  expect_same(work() / "src/tree", work() / "out");
}

// A program that opens the tape node write-only with O_APPEND adds a file
// after the last one on the tape, whatever the position was: two tar
// archives through the rewind node, then a third with tar's archive opened
// for appending by dd; after a rewind all three come back in order.
TEST_P(ProgramsTest, AppendOpenAddsAFileAfterTheLastOne) {
  start();
  make_tree(work() / "src/first", 11, 100000);
  make_tree(work() / "src/second", 22, 200000);
  for (const char* tree : {"first", "second"})
    ASSERT_EQ(program({"tar", "--force-local", "-c", "-f", node("0stn"), tree}, work() / "src"), 0)
        << output();
  rewind();
  ASSERT_EQ(program({"tar", "-c", "-f", (work() / "third.tar").string(), "first"}, work() / "src"), 0)
      << output();
  ASSERT_EQ(program({"dd", "if=" + (work() / "third.tar").string(), "of=" + node("0st"), "bs=10240",
                     "oflag=append", "conv=notrunc", "status=none"},
                    work()),
            0)
      << output();
  for (const char* out : {"out1", "out2", "out3"}) {
    fs::create_directories(work() / out);
    ASSERT_EQ(program({"tar", "--force-local", "-x", "-f", node("0stn")}, work() / out), 0) << output();
  }
  expect_same(work() / "src/first", work() / "out1/first");
  expect_same(work() / "src/second", work() / "out2/second");
  expect_same(work() / "src/first", work() / "out3/first");
}

// Every stat form a program may call names a character special file of
// the driver's major number and the node's minor, by the node's path and
// by its open descriptor, whichever kind of file stands on the disk.
TEST_P(ProgramsTest, EveryStatFormNamesTheCharacterSpecialFile) {
  start();
  const int fd = mvn_open(node("0st").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat host_view;
  ASSERT_EQ(mvn_fstat(fd, &host_view), 0);
  ASSERT_EQ(mvn_close(fd), 0);
  EXPECT_EQ(major(host_view.st_rdev), 259u);
  const std::string want =
      "chr 259 " + std::to_string(minor(host_view.st_rdev)) + "\nplain same\n";
  struct Model {
    const char* what;
    std::string program, shim;
  } const models[] = {{"LP64", SHIM_PROG, PRELOAD_LIB}, {"ILP32", SHIM_PROG32, PRELOAD_LIB32}};
  for (const Model& m : models) {
    SCOPED_TRACE(m.what);
    if (m.program.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit shim was not built";
    ASSERT_EQ(program({m.program, "stat", node("0st")}, work(), {}, m.shim), 0) << output();
    EXPECT_EQ(output(), want);
  }
}

// The driver cannot wake a poll of a tape node: reading and writing are
// ready at once; what the node never reports waits for the time limit.
TEST_P(ProgramsTest, PollOfATapeNode) {
  start();
  const int fd = mvn_open(node("0st").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(mvn_poll(fd, POLLIN | POLLOUT, -1), POLLIN | POLLOUT);
  EXPECT_EQ(mvn_poll(fd, POLLPRI, 30), 0);
  EXPECT_EQ(mvn_close(fd), 0);
}

// The system's own mt positions the tape between tar archives on the
// no-rewind node: three archives, rewind, two files skipped, the status at
// the start of the third, which reads back; then the end of the data,
// where a fourth is appended and reads back too.
TEST_P(ProgramsTest, MtPositionsTheTapeBetweenTarArchives) {
  if (!fs::exists("/bin/mt-st")) GTEST_SKIP() << "mt-st is not installed";
  start();
  const char* trees[] = {"one", "two", "three", "four"};
  for (int i = 0; i < 4; ++i) make_tree(work() / "src" / trees[i], uint32_t(10 * i + 1), 100000);
  auto mt = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/mt-st", "-f", node("0stn")});
    return program(args, work());
  };
  auto tar = [&](const char* flag, const char* tree, const fs::path& dir) {
    std::vector<std::string> argv = {"tar", "--force-local", flag, "-f", node("0stn")};
    if (tree != nullptr) argv.push_back(tree);
    return program(argv, dir);
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tar("-c", trees[i], work() / "src"), 0) << output();

  ASSERT_EQ(mt({"rewind"}), 0) << output();
  ASSERT_EQ(mt({"fsf", "2"}), 0) << output();
  ASSERT_EQ(mt({"status"}), 0) << output();
  EXPECT_NE(output().find("File number=2, block number=0"), std::string::npos) << output();
  EXPECT_NE(output().find("ONLINE"), std::string::npos) << output();
  fs::create_directories(work() / "out3");
  ASSERT_EQ(tar("-x", nullptr, work() / "out3"), 0) << output();
  expect_same(work() / "src/three", work() / "out3/three");

  ASSERT_EQ(mt({"eod"}), 0) << output();
  ASSERT_EQ(tar("-c", "four", work() / "src"), 0) << output();
  ASSERT_EQ(mt({"rewind"}), 0) << output();
  ASSERT_EQ(mt({"fsf", "3"}), 0) << output();
  fs::create_directories(work() / "out4");
  ASSERT_EQ(tar("-x", nullptr, work() / "out4"), 0) << output();
  expect_same(work() / "src/four", work() / "out4/four");

  // tell and seek, and a request without a counterpart.
  ASSERT_EQ(mt({"seek", "1"}), 0) << output();
  ASSERT_EQ(mt({"tell"}), 0) << output();
  EXPECT_NE(output().find("At block 1."), std::string::npos) << output();
  EXPECT_NE(mt({"drvbuffer", "1"}), 0);
  EXPECT_NE(output().find("Inappropriate ioctl for device"), std::string::npos) << output();
}

// This system's own tape requests through the shim of each data model, and
// the driver's drive-type request with its pointer from a client of each
// model, through the host; a pointer to nothing is EFAULT and the unit is
// free for the next request.
TEST_P(ProgramsTest, TapeRequestsFromBothDataModels) {
  start();
  make_tree(work() / "src/one", 5, 1000);
  ASSERT_EQ(program({"tar", "--force-local", "-c", "-f", node("0stn"), "one"}, work() / "src"), 0);
  struct Prog {
    const char* bits;
    std::string tape, mtio, shim;
  } progs[] = {{"64", TAPE_PROG64, MTIO_PROG64, PRELOAD_LIB},
               {"32", TAPE_PROG32, MTIO_PROG32, PRELOAD_LIB32}};
  for (const Prog& p : progs) {
    SCOPED_TRACE(p.bits);
    if (p.tape.empty()) GTEST_SKIP() << "no 32-bit compiler: the 32-bit programs were not built";
    ASSERT_EQ(program({p.tape, node("0stn")}, work(), {}, ""), 0) << output();  // the library, no shim
    EXPECT_EQ(output(),
              "drivetype 0 type=3b bsize=" + std::to_string(GetParam().block_size) +
                  " dens=44,46,58 default=2 erase=15300 vid=KOV \n"
                  "badptr 14\nnop 0\nmaxblock 0 2097152\n");
    // One archive and its two filemarks: the block space after the first
    // file meets the second filemark (EIO) and ends past it, at the end.
    const std::string objects = std::to_string(
        host::read_text((root_ / "var/opt/Mirvane/library/VOL001/index").string()).size() / 16);
    ASSERT_EQ(program({p.mtio, node("0stn")}, work(), {}, p.shim), 0) << output();
    EXPECT_EQ(output(), "rewind 0\nfsf 0\nfsr 5\nstatus 0 file=2 block=0 bot=0 online=1\npos 0 " + objects +
                            "\nseek 0\nstatus 0 file=0 block=0 bot=1 online=1\ndrvbuffer 25\nconfig 25\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, ProgramsTest, ::testing::ValuesIn(kSetups), setup_name);

// ----- variable-block mode -----

class VariableBlockTest : public ProgramsTest {};

// writev makes one block of all its buffers; readv spreads one block over
// its buffers.
TEST_P(VariableBlockTest, WritevIsOneBlockAndReadvSpreadsOne) {
  start();
  const std::string a = random_bytes(3000, 1), b = random_bytes(7000, 2);
  int fd = mvn_open(node("0st").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const iovec out[2] = {{const_cast<char*>(a.data()), a.size()},
                        {const_cast<char*>(b.data()), b.size()}};
  ASSERT_EQ(mvn_writev(fd, out, 2), 10000);
  ASSERT_EQ(mvn_close(fd), 0);
  EXPECT_EQ(blocks(), std::vector<uint32_t>{10000});
  fd = mvn_open(node("0st").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string x(6000, '\0'), y(6000, '\0');
  const iovec in[2] = {{x.data(), x.size()}, {y.data(), y.size()}};
  ASSERT_EQ(mvn_readv(fd, in, 2), 10000);
  EXPECT_TRUE(x + y.substr(0, 4000) == a + b);
  EXPECT_EQ(mvn_close(fd), 0);
}

// A multi-volume tar set over three drives whose cartridges end without an
// early warning: records of 3 MiB go to the drive in two pieces (the
// largest block is 2 MiB), and at the end of a cartridge a record's first
// piece is on the tape when its second runs into the end.  The write says
// how much of the record reached the tape, so tar puts only the rest on
// the next volume, and the set reads back.
TEST_P(VariableBlockTest, MultiVolumeTarWhoseRecordsRunIntoTheEnd) {
  start({.capacity_mib = 8, .early_mib = 0, .drives = 3});
  make_tree(work() / "src/tree", 41, 12 << 20);
  multi_volume_round_trip({"-b", "6144"});
  EXPECT_EQ(blocks(0), (std::vector<uint32_t>{2u << 20, 1u << 20, 2u << 20, 1u << 20, 2u << 20}))
      << "two records, and the first piece of the third";
}

INSTANTIATE_TEST_SUITE_P(Setups, VariableBlockTest, ::testing::ValuesIn(kVariable), setup_name);

// ----- fixed-block mode -----

class FixedBlockTest : public ProgramsTest {};

// A record of tar's (20 blocks) that runs into the end of a cartridge
// without an early warning is partly on the tape: the write returns what
// reached it and tar puts the rest on the next volume.
TEST_P(FixedBlockTest, MultiVolumeTarWhoseRecordsCrossTheEnd) {
  start({.capacity_mib = 2, .early_mib = 0, .drives = 3});
  make_tree(work() / "src/tree", 43, 3 << 20);
  multi_volume_round_trip({});
  EXPECT_EQ(blocks(0).size() % 20, 16u) << "2 MiB are 204 records and 16 blocks of the 205th";
}

// The same end as a program's writes see it: the write that runs into the
// end returns the bytes that reached the tape, the next fails with ENOSPC,
// and everything counted as written reads back.
TEST_P(FixedBlockTest, WriteIntoTheEndReturnsWhatReachedTheTape) {
  start({.capacity_mib = 1, .early_mib = 0});
  constexpr size_t kRecord = 10240;
  const std::string data = random_bytes(2 << 20, 47);
  int fd = mvn_open(node("0st").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  size_t written = 0;
  ssize_t got = 0;
  while (written + kRecord <= data.size()) {
    got = mvn_write(fd, data.data() + written, kRecord);
    if (got <= 0) break;
    written += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < kRecord) break;
  }
  EXPECT_EQ(written, 1u << 20) << "all of the cartridge, the last record in part";
  EXPECT_EQ(got, static_cast<ssize_t>((1u << 20) % kRecord));
  errno = 0;
  EXPECT_EQ(mvn_write(fd, data.data() + written, kRecord), -1);
  EXPECT_EQ(errno, ENOSPC);
  mvn_close(fd);
  fd = mvn_open(node("0st").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string back;
  std::string buf(kRecord, '\0');
  for (ssize_t n; (n = mvn_read(fd, buf.data(), buf.size())) > 0;)
    back.append(buf.data(), static_cast<size_t>(n));
  EXPECT_TRUE(back == data.substr(0, written));
  EXPECT_EQ(mvn_close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Setups, FixedBlockTest, ::testing::ValuesIn(kFixed), setup_name);

// ----- the early warning -----

class EarlyWarningTest : public ProgramsTest {};

// A tar archive larger than the tape up to its early warning: the first
// write past the early warning returns 0 bytes, the next fails with ENOSPC;
// tar reports the failed write and exits non-zero.  What it wrote before the
// end reads back: the files that lay wholly before it come back intact.
TEST_P(EarlyWarningTest, TarSeesTheEndOfTheVolumeAndWhatWasWrittenReadsBack) {
  start({.capacity_mib = 3, .early_mib = 1});  // early warning 2 MiB into the tape
  make_tree(work() / "src/tree", 5, 4 << 20);
  EXPECT_NE(program({"tar", "--force-local", "-c", "-f", node("0st"), "tree/empty", "tree/one",
                     "tree/sub", "tree/big.bin"},
                    work() / "src"),
            0);
  EXPECT_NE(output().find("dev/rmt/0st: Cannot write: No space left on device"), std::string::npos)
      << output();
  fs::create_directories(work() / "out");
  EXPECT_NE(program({"tar", "--force-local", "-x", "-f", node("0st")}, work() / "out"), 0)
      << "the archive ends inside the big file";
  for (const char* f : {"empty", "one", "sub/block-1", "sub/record", "sub/deep/odd"}) {
    SCOPED_TRACE(f);
    expect_same_file(work() / "src/tree" / f, work() / "out/tree" / f);
  }
  EXPECT_LT(fs::file_size(work() / "out/tree/big.bin"), fs::file_size(work() / "src/tree/big.bin"));
}

// The same end as a program's calls see it: records go on until the first
// write after the early warning returns 0 bytes, the next fails with
// ENOSPC, and every record written before comes back.
TEST_P(EarlyWarningTest, FirstWriteAfterTheEarlyWarningIsShortTheNextFails) {
  start({.capacity_mib = 3, .early_mib = 1});
  constexpr size_t kRecord = 10240;
  const size_t bound = (3u << 20) / kRecord + 1;  // more than the tape holds
  std::string record = random_bytes(kRecord, 77);
  int fd = mvn_open(node("0st").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  size_t written = 0;
  ssize_t got = 0;
  for (; written < bound; ++written) {
    record[0] = static_cast<char>(written);
    got = mvn_write(fd, record.data(), kRecord);
    if (got != static_cast<ssize_t>(kRecord)) break;
  }
  EXPECT_EQ(got, 0) << "the first write after the early warning moves nothing";
  EXPECT_GE(written * kRecord, 2u << 20) << "the early warning lies 2 MiB into the tape";
  EXPECT_LT(written, bound);
  errno = 0;
  EXPECT_EQ(mvn_write(fd, record.data(), kRecord), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(mvn_close(fd), 0);

  fd = mvn_open(node("0st").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string in(kRecord, '\0');
  size_t read_back = 0;
  while (read_back <= written && mvn_read(fd, in.data(), kRecord) == static_cast<ssize_t>(kRecord)) {
    record[0] = static_cast<char>(read_back);
    ASSERT_EQ(in, record) << "record " << read_back;
    ++read_back;
  }
  EXPECT_EQ(read_back, written);
  EXPECT_EQ(mvn_close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Setups, EarlyWarningTest, ::testing::Values(kSetups[0]), setup_name);


// The driver's messages on the console log: tunables that send them there
// and raise the unit's base level to 1, and the trace list entry of the
// path switch at level 3 (class 46).
const char kConsoleTunables[] = "set Mirvane:KOV_output=1\nset Mirvane:KOV_trace=1\n";
const char kFailoverTrace[] = "trclist=0x2e03";

class RecoveryProgramsTest : public ProgramsTest {
 protected:
  std::string console() const { return host::read_text((root_ / "var/log/mirvaned.console").string()); }
};

// GNU tar writes a 200 MB archive in 128 KiB records to a drive seen
// through two adapters; half way the path it uses dies: before the record
// reached the tape, after it did, or after part of it did.  The write in
// flight goes over to the other path, with the persistent reservation
// registered there and the old path's preempted; a record on the tape is
// settled by the position, any other goes back to its start and is written
// again whole.  The archive reads back byte for byte: no record lost, none
// twice.  The close gave the open's count back to the adapter it used at
// the end: the next open finds that adapter free and stays on its path,
// with no switch of its own.
TEST_P(RecoveryProgramsTest, TarArchiveSurvivesItsPathDyingMidWrite) {
  const struct {
    const char* name;
    const char* rule;
    const char* settled;  // how the switch settled the write
  } cases[] = {
      {"before the record", "drop", "change_path: Succeed to change path for R/W!"},
      {"after the record", "drop after", "change_path: Data is wrote in tape"},
      {"after part of it", "drop after=100", "change_path: Succeed to change path for R/W!"},
  };
  write_file(work() / "src/tree/big.bin", random_bytes(200u << 20, 17));
  make_tree(work() / "src/tree/small", 18, 100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    lib.capacity_mib = 512;
    lib.paths = 2;
    lib.drive_extra = std::string("storage = \"memory\"\nfaults = [ \"path=0 op=0x0a nth=800 ") + c.rule + "\" ]\n";
    lib.system = kConsoleTunables;
    lib.conf = kFailoverTrace;
    ASSERT_NO_FATAL_FAILURE(start(lib));
    ASSERT_EQ(program({"tar", "--force-local", "-b", "256", "-c", "-f", node("0st"), "tree"}, work() / "src"), 0)
        << output();
    const std::string written = console();
    EXPECT_NE(written.find("change_path: Succeed to register a key for the new path 1!"), std::string::npos);
    EXPECT_NE(written.find("change_path: Persist Reserve succeed!"), std::string::npos);
    EXPECT_NE(written.find(c.settled), std::string::npos);

    fs::remove_all(work() / "out");
    fs::create_directories(work() / "out");
    ASSERT_EQ(program({"tar", "--force-local", "-b", "256", "-x", "-f", node("0st")}, work() / "out"), 0)
        << output();
    expect_same(work() / "src/tree", work() / "out/tree");
    const std::string read_back = console().substr(written.size());
    EXPECT_NE(read_back.find(":After balancing cur_path 1 "), std::string::npos) << read_back.substr(0, 2000);
    EXPECT_NE(read_back.find(" usage 0\n"), std::string::npos);
    EXPECT_EQ(read_back.find("change_path: "), std::string::npos) << "no other switch";
    host_.stop();
    fs::remove_all(root_ / "var");
  }
}

// A drive behind a SAN data gateway, both seen through two adapters; the
// drive's path on the first adapter dies while tar writes.  The write goes
// over to the other path and the archive reads back byte for byte.  The
// gateway has no failover and needs none: it is a node of its own on each
// adapter, and both still answer.
TEST_P(RecoveryProgramsTest, DriveBehindAGatewayOutlivesItsPathDying) {
  Library lib;
  lib.capacity_mib = 256;
  lib.paths = 2;
  lib.drive_extra = "storage = \"memory\"\nfaults = [ \"path=0 op=0x0a nth=80 drop\" ]\n";
  lib.devices =
      "[[gateway]]\nproduct = \"SAN Gateway\"\nserial = \"GW00000001\"\n"
      "luns = [ { lun = 0, bus = 0, target = 3, device_lun = 0 } ]\n"
      "paths = [ { adapter = \"isp0\", target = 6 }, { adapter = \"isp1\", target = 6 } ]\n";
  lib.system = kConsoleTunables;
  lib.conf = kFailoverTrace;
  start(lib);
  make_tree(work() / "src/tree", 71, 24 << 20);
  ASSERT_EQ(program({"tar", "--force-local", "-b", "256", "-c", "-f", node("0st"), "tree"}, work() / "src"), 0)
      << output();
  EXPECT_NE(console().find("change_path: Succeed to change path for R/W!"), std::string::npos);
  fs::create_directories(work() / "out");
  ASSERT_EQ(program({"tar", "--force-local", "-b", "256", "-x", "-f", node("0st")}, work() / "out"), 0)
      << output();
  expect_same(work() / "src/tree", work() / "out/tree");

  for (const int adapter : {0, 1}) {
    SCOPED_TRACE("the gateway on adapter " + std::to_string(adapter));
    std::string gateway;
    for (const auto& e : fs::directory_iterator(root_ / ("devices/pci@0/isp@" + std::to_string(adapter))))
      if (e.path().string().ends_with(":kovsdg")) gateway = e.path().string();
    ASSERT_FALSE(gateway.empty());
    const int fd = mvn_open(gateway.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    prav_inquiry inq{};
    EXPECT_EQ(mvn_ioctl(fd, PRAV_DDIOC_INQUIRY, &inq), 0) << std::strerror(errno);
    EXPECT_EQ(inq.inquiry[0] & 0x1F, 0x0C) << "a gateway";
    EXPECT_EQ(mvn_close(fd), 0);
  }
}

// A write error that the drive, writing from its buffer, reports late (a
// deferred error) reaches the program all the same: on the next write,
// which the drive refuses, or, when it met the last write, on the filemarks
// of the close.  The tape holds what the drive wrote before the error.
TEST_P(RecoveryProgramsTest, WriteErrorReportedLateReachesTheProgram) {
  const struct {
    const char* name;
    const char* rule;
    std::vector<std::string> argv;  // run in work()
    const char* says;               // in the program's output
    size_t records;                 // the program's, on the tape afterwards
    size_t record;                  // their size
  } cases[] = {
      {"on the next write", "op=0x0a nth=20 sense=3/0c/00 deferred",
       {"tar", "--force-local", "-c", "-f", node("0st"), "tree"}, "Cannot write: Input/output error", 19, 10240},
      {"at the close", "op=0x0a nth=10 sense=3/0c/00 deferred",
       {"dd", "if=data", "of=" + node("0st"), "bs=65536", "status=none"}, "Input/output error", 9, 65536},
  };
  make_tree(work() / "tree", 61, 2 << 20);
  write_file(work() / "data", random_bytes(10 * 65536, 62));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    lib.drive_extra = std::string("faults = [ \"") + c.rule + "\" ]\n";
    ASSERT_NO_FATAL_FAILURE(start(lib));
    EXPECT_NE(program(c.argv, work()), 0) << output();
    EXPECT_NE(output().find(c.says), std::string::npos) << output();
    const size_t block = GetParam().block_size == 0 ? c.record : size_t(GetParam().block_size);
    EXPECT_EQ(blocks().size(), c.records * (c.record / block));
    host_.stop();
    fs::remove_all(root_ / "var");
  }
}

// dd writes 24 MiB in 128 KiB blocks to a drive seen through two adapters;
// one write times out on the path in use: before its block reached the
// tape, after it did, or after part of it did.  The adapter reports the
// timeout at once, with the completion a command held for its whole
// timeout gets.  The write goes over to the other path, settled by the
// position or written again whole, and the tape holds every block once,
// in order: dd reads back the bytes it wrote.
TEST_P(RecoveryProgramsTest, WriteTimingOutOnItsPathFailsOverLosingAndDoublingNothing) {
  const struct {
    const char* name;
    const char* rule;
    const char* settled;  // how the switch settled the write
  } cases[] = {
      {"before the block", "timeout=0", "change_path: Succeed to change path for R/W!"},
      {"after the block", "timeout=0 after", "change_path: Data is wrote in tape"},
      {"after part of it", "timeout=0 after=100", "change_path: Succeed to change path for R/W!"},
  };
  constexpr size_t kBlock = 128 << 10;
  const std::string data = random_bytes(24u << 20, 23);
  write_file(work() / "data", data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    lib.paths = 2;
    lib.drive_extra = std::string("faults = [ \"path=0 op=0x0a nth=60 ") + c.rule + "\" ]\n";
    lib.system = kConsoleTunables;
    lib.conf = kFailoverTrace;
    ASSERT_NO_FATAL_FAILURE(start(lib));
    ASSERT_EQ(program({"dd", "if=data", "of=" + node("0st"), "bs=128k", "status=none"}, work()), 0)
        << output();
    const std::string log = console();
    EXPECT_NE(log.find("change_path: last_path 0 last_cmd 0xa\n"), std::string::npos) << log;
    EXPECT_NE(log.find(c.settled), std::string::npos) << log;
    const size_t block = GetParam().block_size == 0 ? kBlock : size_t(GetParam().block_size);
    EXPECT_EQ(blocks().size(), data.size() / block) << "each block once";
    ASSERT_EQ(program({"dd", "if=" + node("0st"), "of=back", "bs=128k", "status=none"}, work()), 0)
        << output();
    expect_same_file(work() / "data", work() / "back");
    host_.stop();
    fs::remove_all(root_ / "var");
  }
}

// A command that times out on a drive with one path cannot go elsewhere:
// the program gets ETIMEDOUT, the errno of a timed-out command, and the
// tape holds what came before it.
TEST_P(RecoveryProgramsTest, TimeoutOnASinglePathReachesTheProgramAsETIMEDOUT) {
  const struct {
    const char* name;
    const char* rule;
    bool write;
  } cases[] = {
      {"a write", "op=0x0a nth=5 timeout=0", true},
      {"a read", "op=0x08 nth=5 timeout=0", false},
  };
  constexpr size_t kBlock = 64 << 10;
  write_file(work() / "data", random_bytes(10 * kBlock, 29));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    lib.drive_extra = std::string("faults = [ \"") + c.rule + "\" ]\n";
    ASSERT_NO_FATAL_FAILURE(start(lib));
    const std::vector<std::string> write = {"dd", "if=data", "of=" + node("0st"), "bs=64k",
                                            "status=none"};
    const std::vector<std::string> read = {"dd", "if=" + node("0st"), "of=back", "bs=64k",
                                           "status=none"};
    if (!c.write) {
      ASSERT_EQ(program(write, work()), 0) << output();
    }
    EXPECT_NE(program(c.write ? write : read, work()), 0) << output();
    EXPECT_NE(output().find(std::strerror(ETIMEDOUT)), std::string::npos) << output();
    const size_t block = GetParam().block_size == 0 ? kBlock : size_t(GetParam().block_size);
    EXPECT_EQ(blocks().size(), (c.write ? 4 : 10) * (kBlock / block));
    if (!c.write) {
      EXPECT_EQ(fs::file_size(work() / "back"), 4 * kBlock) << "what came before";
    }
    host_.stop();
    fs::remove_all(root_ / "var");
  }
}

// The drive is replaced (power cycled with another drive behind its
// address) while tar writes the second archive of the tape.  The write
// that meets it fails and tar reports it; the recovery finds another serial
// number, says so and leaves the new drive alone: no reservation, no mode
// page, and the close moves nothing on its tape, which the power-on
// rewound: the first archive stays whole.  The next opens take the new
// drive: the first archive reads back, and a power cycle of the new drive
// under the third archive is recovered as the same drive's.
TEST_P(RecoveryProgramsTest, ReplacedDriveIsLeftAloneAndTheNextOpenTakesIt) {
  Library lib;
  lib.drive_extra =
      "faults = [ \"op=0x0a nth=20 replace=9999000001\", \"op=0x0a nth=40 reset=power\" ]\n";
  lib.system = "set Mirvane:KOV_output=1\nset Mirvane:KOV_trace=6\n";
  ASSERT_NO_FATAL_FAILURE(start(lib));
  make_tree(work() / "src/first", 81, 20000);
  make_tree(work() / "src/second", 82, 1 << 20);
  make_tree(work() / "src/third", 83, 1 << 20);
  ASSERT_EQ(program({"tar", "--force-local", "-c", "-f", node("0stn"), "first"}, work() / "src"), 0)
      << output();
  EXPECT_NE(program({"tar", "--force-local", "-c", "-f", node("0stn"), "second"}, work() / "src"),
            0);
  EXPECT_NE(output().find("Cannot write: Input/output error"), std::string::npos) << output();
  std::string log = console();
  const size_t replaced =
      log.find("re_reservation: the device is replaced after the Unit Attention.");
  ASSERT_NE(replaced, std::string::npos) << log;
  const std::string rest = log.substr(replaced, log.find("_close: exit", replaced) - replaced);
  EXPECT_NE(rest.find("_close: Reservation may lost. Need to check tape position and condition!"),
            std::string::npos)
      << rest;
  // Neither the recovery nor the close sends the new drive a reservation,
  // a mode page, a write or a motion.
  for (const char* op :
       {"0x16(", "0x15(", "0x55(", "0xa(", "0x10(", "0x11(", "0x2b(", "0x1(", "0x19("})
    EXPECT_EQ(rest.find(std::string("io_start: cmd ") + op), std::string::npos) << op << "\n"
                                                                                << rest;
  EXPECT_EQ(log.find("re_reservation: Re-reservation the device after the UA."), std::string::npos);

  rewind();
  EXPECT_EQ(layout().substr(0, 2), "BF") << "the first archive and its filemark";
  fs::create_directories(work() / "out");
  ASSERT_EQ(program({"tar", "--force-local", "-x", "-f", node("0stn")}, work() / "out"), 0)
      << output();
  expect_same(work() / "src/first", work() / "out/first");
  EXPECT_NE(program({"tar", "--force-local", "-c", "-f", node("0stn"), "third"}, work() / "src"),
            0);
  log = console().substr(log.size());
  EXPECT_NE(log.find("re_reservation: Re-reservation the device after the UA."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("replaced"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Setups, RecoveryProgramsTest, ::testing::Values(kSetups[0], kSetups[1]), setup_name);

// A power cycle of the drive while tar writes: the write that meets it
// fails and tar reports it; the recovery takes the reservation again,
// sends the mode pages again and puts the rewound tape back where the data
// end, so the close ends the archive with its filemarks there.  The next
// archive is a file of its own and reads back byte for byte.
TEST_P(ProgramsTest, PowerCycleDuringTarLeavesTheNextArchiveAFileOfItsOwn) {
  Library lib;
  lib.drive_extra = "faults = [ \"op=0x0a nth=300 reset=power\" ]\n";
  lib.system = "set Mirvane:KOV_output=1\nset Mirvane:KOV_trace=6\n";
  start(lib);
  make_tree(work() / "src/first", 51, 5 << 20);
  make_tree(work() / "src/second", 52, 1 << 20);
  EXPECT_NE(program({"tar", "--force-local", "-c", "-f", node("0stn"), "first"}, work() / "src"), 0);
  EXPECT_NE(output().find("Input/output error"), std::string::npos) << output();
  const std::string log = host::read_text((root_ / "var/log/mirvaned.console").string());
  EXPECT_NE(log.find("re_reservation: Re-reservation the device after the UA."), std::string::npos);
  EXPECT_NE(log.find("re_reservation: the tape moved in the reset, back to block"), std::string::npos);
  ASSERT_EQ(program({"tar", "--force-local", "-c", "-f", node("0stn"), "second"}, work() / "src"), 0)
      << output();
  EXPECT_EQ(layout(), "BFBFF") << "each archive a file of its own";

  rewind();
  ASSERT_EQ(program({"dd", "if=" + node("0stn"), "of=/dev/null", "bs=1M", "status=none"}, work()), 0)
      << "the broken first archive, to its filemark: " << output();
  fs::create_directories(work() / "out");
  ASSERT_EQ(program({"tar", "--force-local", "-x", "-f", node("0stn")}, work() / "out"), 0) << output();
  expect_same(work() / "src/second", work() / "out/second");
}

}  // namespace
