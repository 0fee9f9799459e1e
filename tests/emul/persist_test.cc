// Cartridges kept in files: what was acknowledged survives the emulator
// being killed, a cartridge whose files disagree is refused, and the drive
// commits the files to stable storage where a drive writes its buffer to
// the medium.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emul/cartridge.h"
#include "tests/emul/harness.h"

namespace emul_test {
namespace {

// What the writer puts on the tape: blocks (size, seed) and filemarks (size 0).
struct Obj {
  // Zero stands for a filemark here, so the table cannot hold an empty block.
  uint32_t size;
  uint32_t seed;
};
// Each block must stay below 100000 bytes, because the readback asks for that many and expects
// every block to come up short. The table must also stay under 256 objects, since only the low
// byte of the reported positions is compared.
const std::vector<Obj> kTape = {{1000, 1}, {70000, 2}, {0, 0}, {3, 3}, {0, 0}, {0, 0}, {65536, 4}, {1, 5}};

// Returns 1 at the first command that does not end GOOD instead of asserting: it runs in a forked
// child, where the result can only reach the parent as an exit code.
int write_tape(Rig& rig) {
  for (const Obj& o : kTape) {
    Send s = o.size ? Send{cdb::write6(o.size), 0, pattern(o.seed, o.size)} : Send{cdb::write_filemarks(1)};
    if (rig.on(0, s).status != STATUS_GOOD) return 1;
  }
  return 0;
}

TEST(EmulPersistence, KilledWriterLeavesEverythingAcknowledged) {
  TempDir dir;
  RigOptions o;
  o.state_dir = dir.path();
  o.capacity = 8 << 20;
  // The child builds its rig after the fork, because fork carries over only the calling thread and
  // the adapter has threads of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Rig rig(o);
    int rc = write_tape(rig);
    // _exit keeps the child from running on into the rest of the test program or running the
    // destructor of its copy of dir.
    if (rc != 0) _exit(rc);
    raise(SIGKILL);  // no destructors, nothing flushed on the way out
    // Reached only if the signal did not kill the process; 3 tells that apart from the 1 of a
    // failed write.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  // Opened only after waitpid has seen the child end, since a cartridge takes one holder at a
  // time.
  Rig rig(o);
  ASSERT_NE(rig.drive, nullptr);
  Reply pos = rig.on(0, {cdb::read_position(6), 32});
  EXPECT_EQ(pos.data[15], 0);
  uint64_t files = 0;
  for (size_t i = 0; i < kTape.size(); ++i) {
    SCOPED_TRACE(i);
    const Obj& o2 = kTape[i];
    // Longer than any block on the tape, so each read takes one whole object: the 70000-byte block
    // sets ILI and leaves a residue of 30000, while a filemark ends the read without data.
    Reply r = rig.on(0, {cdb::read6(100000), 100000});
    if (o2.size == 0) {
      ++files;
      EXPECT_TRUE(r.sense.filemark);
      EXPECT_EQ(r.sense.code, emul::asc::FILEMARK_DETECTED);
    } else {
      EXPECT_EQ(r.sense.ili, true);
      EXPECT_EQ(r.resid, 100000 - static_cast<ssize_t>(o2.size));
      Bytes want = pattern(o2.seed, o2.size);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), r.data.begin()));
    }
    Reply p = rig.on(0, {cdb::read_position(6), 32});
    // Byte 15 is the low byte of the object number and byte 23 that of the filemark count. After
    // the third object (i = 2), the first filemark, they are 3 and 1.
    EXPECT_EQ(p.data[15], i + 1);
    EXPECT_EQ(p.data[23], files);
  }
  Reply eod = rig.on(0, {cdb::read6(10), 10});
  EXPECT_EQ(eod.sense.key, emul::key::BLANK_CHECK);
  EXPECT_EQ(eod.sense.code, emul::asc::END_OF_DATA);
}

TEST(EmulPersistence, CartridgeKeepsItsOwnParametersAndProtection) {
  TempDir dir;
  std::string error;
  auto c = emul::Cartridge::open(dir.path(), "TAPE01", {1 << 20, 1 << 16, false}, &error);
  ASSERT_TRUE(c) << error;
  ASSERT_EQ(c->write_blocks(0, pattern(1, 100), 100, 1), 0);
  ASSERT_EQ(c->set_write_protected(true), 0);
  // Needed before the next open: the assignment would otherwise call open while c still held the
  // cartridge, and be refused.
  c.reset();
  // Different parameters are passed on purpose; those stored when the cartridge was made win. The
  // early warning point stays at 1048576 - 65536 = 983040 bytes.
  c = emul::Cartridge::open(dir.path(), "TAPE01", {5 << 20, 0, false}, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->capacity(), 1u << 20);
  EXPECT_EQ(c->early_warning_point(), (1u << 20) - (1u << 16));
  EXPECT_TRUE(c->write_protected());
  EXPECT_EQ(c->objects(), 1u);
}

TEST(EmulPersistence, CartridgeHasOneHolderAtATime) {
  TempDir dir;
  std::string error;
  auto first = emul::Cartridge::open(dir.path(), "ONE", {}, &error);
  ASSERT_TRUE(first) << error;
  // The hold has to work between two opens in one process too, which a POSIX record lock, owned by
  // the process, would not give.
  EXPECT_FALSE(emul::Cartridge::open(dir.path(), "ONE", {}, &error));
  EXPECT_EQ(error, "cartridge ONE is in use");
  emul::Library lib;
  EXPECT_EQ(lib.add_tape_drive(Rig::identity(), dir.path(), "ONE", {}, &error), nullptr);
  first.reset();
  EXPECT_TRUE(emul::Cartridge::open(dir.path(), "ONE", {}, &error)) << error;
}

TEST(EmulPersistence, NamesAreSanitisedIntoOneDirectory) {
  TempDir dir;
  std::string error;
  auto c = emul::Cartridge::open(dir.path(), "../VOL 1/x", {}, &error);
  ASSERT_TRUE(c) << error;
  // Each dot, slash and space becomes one underscore, so the length is kept and the name cannot
  // climb out of the state directory.
  EXPECT_EQ(c->name(), "___VOL_1_x");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/___VOL_1_x/meta"));
  EXPECT_FALSE(emul::Cartridge::open(dir.path(), "", {}, &error));
}

TEST(EmulPersistence, PayloadOfAnUnacknowledgedWriteIsDropped) {
  TempDir dir;
  std::string error;
  auto c = emul::Cartridge::open(dir.path(), "T", {}, &error);
  ASSERT_TRUE(c) << error;
  ASSERT_EQ(c->write_blocks(0, pattern(1, 300), 100, 3), 0);
  c.reset();
  // A write cut short after its payload, before its index record.
  std::ofstream(dir.path() + "/T/data", std::ios::app) << "partial block";
  // The three blocks account for 300 bytes, so open cuts the 13 appended bytes off the data file.
  // The index decides what is on the tape; payload no record covers does not count.
  c = emul::Cartridge::open(dir.path(), "T", {}, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->used(), 300u);
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/T/data"), 300u);
  // The new block has to start at byte 300, right after the last indexed one; reading it back
  // shows that the dropped tail did not shift it.
  ASSERT_EQ(c->write_blocks(3, pattern(2, 10), 10, 1), 0);
  Bytes got(10);
  ASSERT_EQ(c->read(3, 1, got), 0);
  EXPECT_EQ(got, pattern(2, 10));
}

// Overwrites bytes in place: without O_TRUNC or O_CREAT the file keeps its other contents and must
// already exist. A failed assertion here leaves only this helper, not the calling test.
void patch(const std::string& path, off_t at, std::initializer_list<uint8_t> bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> b(bytes);
  ASSERT_EQ(pwrite(fd, b.data(), b.size(), at), static_cast<ssize_t>(b.size()));
  close(fd);
}

TEST(EmulPersistence, CorruptCartridgeIsRefused) {
  // Each damage is aimed at the tape written below: two 100-byte blocks and a filemark, as index
  // records 0, 1 and 2 of 16 bytes. In a record the type is at byte 0, the size at 4 and the
  // payload offset at 8, so 16 + 8 hits the second block's offset and 32 + 4 the filemark's size.
  // Cutting the data to 150 bytes leaves the second block, which ends at 200, incomplete.
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    const char* error;
  } cases[] = {
      {"short index record", [](const std::string& d) { std::ofstream(d + "/index", std::ios::app) << "abc"; },
       "short index record"},
      {"payload beyond the data file",
       [](const std::string& d) { std::filesystem::resize_file(d + "/data", 150); }, "beyond the end of the data file"},
      {"unknown version", [](const std::string& d) { patch(d + "/meta", 8, {9}); }, "unknown format version 9"},
      {"not a cartridge header", [](const std::string& d) { patch(d + "/meta", 0, {'X'}); }, "not a cartridge header"},
      {"unknown object type", [](const std::string& d) { patch(d + "/index", 16, {7}); }, "unknown type"},
      {"offset out of sequence", [](const std::string& d) { patch(d + "/index", 16 + 8, {5}); }, "out of sequence"},
      {"filemark with a size", [](const std::string& d) { patch(d + "/index", 32 + 4, {1}); }, "filemark with a size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string error;
    {
      // The inner scope lets the cartridge go before its files are damaged; otherwise the next
      // open would be refused as in use, not for the damage.
      auto cart = emul::Cartridge::open(dir.path(), "BAD", {}, &error);
      ASSERT_TRUE(cart) << error;
      ASSERT_EQ(cart->write_blocks(0, pattern(1, 200), 100, 2), 0);
      ASSERT_EQ(cart->write_filemarks(2, 1), 0);
    }
    c.damage(dir.path() + "/BAD");
    EXPECT_FALSE(emul::Cartridge::open(dir.path(), "BAD", {}, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The library refuses the drive the same way.
    emul::Library lib;
    // Cleared so that the text checked next comes from the library and not from the refusal just
    // before.
    error.clear();
    EXPECT_EQ(lib.add_tape_drive(Rig::identity(), dir.path(), "BAD", {}, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The refusal names the record that is wrong, wherever in the index it
// lies (the index is read in pieces).
TEST(EmulPersistence, RefusalNamesTheRecordAnywhereInALongIndex) {
  TempDir dir;
  std::string error;
  {
    auto cart = emul::Cartridge::open(dir.path(), "LONG", {}, &error);
    ASSERT_TRUE(cart) << error;
    ASSERT_EQ(cart->write_filemarks(0, 10000), 0);
  }
  // The first and last records, and the two on either side of byte 65536 of the index (4096 * 16).
  for (const off_t record : {0, 4095, 4096, 9999}) {
    SCOPED_TRACE(record);
    const std::string index = dir.path() + "/LONG/index";
    patch(index, record * 16 + 4, {1});  // a filemark with a size
    EXPECT_FALSE(emul::Cartridge::open(dir.path(), "LONG", {}, &error));
    EXPECT_NE(error.find("index record " + std::to_string(record) + ": filemark with a size"),
              std::string::npos)
        << error;
    // Puts the size back to zero, so the next round has a single bad record. The open that follows
    // also shows that a refusal leaves the files as they were.
    patch(index, record * 16 + 4, {0});
    auto cart = emul::Cartridge::open(dir.path(), "LONG", {}, &error);
    ASSERT_TRUE(cart) << error;
    EXPECT_EQ(cart->filemarks(), 10000u);
  }
}

// Records the files the cartridges flush, by the last part of their names,
// while it lives; with `fail` set every flush fails with EIO.
class SyncRecorder {
 public:
  // Declare it before the Rig, so that flushes made while the cartridge is created and destroyed
  // are recorded too. Only one may live at a time, as current_ is shared.
  SyncRecorder() : prev_(emul::Cartridge::set_sync(&SyncRecorder::record)) { current_ = this; }
  ~SyncRecorder() {
    // The earlier function goes back first, so that a later flush does not reach record() with
    // current_ already null.
    emul::Cartridge::set_sync(prev_);
    current_ = nullptr;
  }
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;
  // Hands over the names gathered since the last call and leaves the list empty, so each check
  // sees only the flushes of the step before it.
  std::vector<std::string> take() {
    std::lock_guard g(lock_);
    return std::move(flushed_);
  }
  bool fail = false;

 private:
  // Takes the place of the real flush: nothing is synced, the name is noted, and the result is 0
  // or an errno value. Being static, it finds its recorder through current_.
  static int record(int fd) {  // on the adapter's threads
    SyncRecorder* r = current_;
    char link[PATH_MAX] = {};
    // readlink adds no terminator, so the length it returns bounds the name. The link gives the
    // name the file has at the moment of the flush.
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    std::lock_guard g(r->lock_);
    r->flushed_.push_back(std::filesystem::path(std::string(link, n > 0 ? size_t(n) : 0)).filename());
    return r->fail ? EIO : 0;
  }
  static inline SyncRecorder* current_ = nullptr;
  emul::Cartridge::SyncFn prev_;
  std::mutex lock_;
  std::vector<std::string> flushed_;
};

// The order matters: an index record on stable storage before its payload could point beyond the
// end of the data file, and such a cartridge is refused.
const std::vector<std::string> kCommit = {"data", "index"};

TEST(EmulCommit, WhereADriveWritesItsBufferToTheMedium) {
  struct Case {
    const char* what;
    Bytes cdb;
    bool commits;
  } cases[] = {
      {"WRITE FILEMARKS", cdb::write_filemarks(1), true},
      {"WRITE FILEMARKS of none (a flush)", cdb::write_filemarks(0), true},
      {"WRITE FILEMARKS, immediate", cdb::make(0x10, 6, {{1, 1}, {4, 1}}), false},
      {"WRITE FILEMARKS of none, immediate", cdb::make(0x10, 6, {{1, 1}}), false},
      {"REWIND", cdb::rewind(), true},
      {"REWIND, immediate", cdb::make(0x01, 6, {{1, 1}}), true},
      {"UNLOAD", cdb::load_unload(false), true},
      {"LOAD", cdb::load_unload(true), true},
      {"another WRITE", cdb::write6(100), false},
      {"SPACE", cdb::space(0, -1), false},
      {"READ POSITION", cdb::read_position(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncRecorder synced;
    Rig rig;
    ASSERT_EQ(rig.on(0, {cdb::write6(100), 0, pattern(1, 100)}).status, STATUS_GOOD);
    std::string error;
    // Gets the new cartridge's first commit out of the way, which also flushes a directory; from
    // here on a commit is exactly kCommit.
    ASSERT_TRUE(rig.lib->flush(&error)) << error;
    synced.take();
    ASSERT_EQ(rig.on(0, {cdb::write6(100), 0, pattern(2, 100)}).status, STATUS_GOOD);
    EXPECT_TRUE(synced.take().empty()) << "a write reaches the files, not yet the medium";
    // READ POSITION (0x34) needs room for its 20 bytes and WRITE (0x0A) needs its 100 bytes of
    // data; the other commands move none.
    Send s{c.cdb, c.cdb[0] == 0x34 ? size_t{20} : 0, c.cdb[0] == 0x0A ? pattern(3, 100) : Bytes{}};
    EXPECT_EQ(rig.on(0, s).status, STATUS_GOOD);
    EXPECT_EQ(synced.take(), c.commits ? kCommit : std::vector<std::string>{});
    ASSERT_TRUE(rig.lib->flush(&error)) << error;
    // The reverse of the check above: whatever the command left uncommitted is flushed now, so
    // each case sees the two files flushed exactly once.
    EXPECT_EQ(synced.take(), c.commits ? std::vector<std::string>{} : kCommit)
        << "what is committed is not flushed again";
  }
}

TEST(EmulCommit, TheFirstCommitOfANewCartridgeFlushesItsDirectoryEntry) {
  SyncRecorder synced;
  Rig rig;
  // The meta file is flushed before it takes its final name, so it shows up as meta.new.
  EXPECT_EQ(synced.take(), (std::vector<std::string>{"meta.new", "VOL001"}))
      << "the meta file and the cartridge's directory as the cartridge is made";
  ASSERT_EQ(rig.on(0, {cdb::write_filemarks(1)}).status, STATUS_GOOD);
  // The third name is the state directory, which holds the entry of the cartridge's own directory.
  // It is flushed once, and the next commit is back to the two files.
  EXPECT_EQ(synced.take(),
            (std::vector<std::string>{"data", "index", std::filesystem::path(rig.dir->path()).filename()}));
  ASSERT_EQ(rig.on(0, {cdb::write_filemarks(1)}).status, STATUS_GOOD);
  EXPECT_EQ(synced.take(), kCommit);
}

TEST(EmulCommit, AFailedCommitIsAWriteError) {
  SyncRecorder synced;
  Rig rig;
  ASSERT_EQ(rig.on(0, {cdb::write6(100), 0, pattern(1, 100)}).status, STATUS_GOOD);
  synced.fail = true;
  // A failed commit leaves the data pending, so each command in turn has something to commit and
  // fails in the same way.
  for (const Bytes& c : {cdb::write_filemarks(1), cdb::rewind(), cdb::load_unload(false)}) {
    SCOPED_TRACE(static_cast<int>(c[0]));
    Reply r = rig.on(0, {c});
    EXPECT_EQ(r.status, STATUS_CHECK);
    EXPECT_EQ(r.sense.key, emul::key::MEDIUM_ERROR);
    EXPECT_EQ(r.sense.code, emul::asc::WRITE_ERROR);
  }
  EXPECT_TRUE(rig.drive->loaded()) << "the unload did not go on";
  // The commit comes before the movement, so a failure leaves the tape where it was, past the
  // block written above.
  EXPECT_NE(rig.drive->position(), 0u) << "nor the rewind";
  std::string error;
  EXPECT_FALSE(rig.lib->flush(&error));
  EXPECT_NE(error.find(strerror(EIO)), std::string::npos) << error;
  synced.fail = false;
  // The data refused earlier is still held, and this rewind has to commit it before it can move.
  EXPECT_EQ(rig.on(0, {cdb::rewind()}).status, STATUS_GOOD) << "committed once the medium takes it";
  EXPECT_EQ(rig.drive->position(), 0u);
}

TEST(EmulCommit, TheHostsStopFlushesEveryCartridgeInFiles) {
  SyncRecorder synced;
  Rig rig;
  // Takes care of the directory flush of a new cartridge, so that the checks below see only the
  // data and index files.
  ASSERT_EQ(rig.on(0, {cdb::write_filemarks(1)}).status, STATUS_GOOD);
  synced.take();
  ASSERT_EQ(rig.on(0, {cdb::write6(100), 0, pattern(1, 100)}).status, STATUS_GOOD);
  std::string error;
  EXPECT_TRUE(rig.lib->flush(&error)) << error;
  EXPECT_EQ(synced.take(), kCommit);
  EXPECT_TRUE(rig.lib->flush(&error));
  EXPECT_TRUE(synced.take().empty()) << "nothing new";
  ASSERT_EQ(rig.on(0, {cdb::write6(100), 0, pattern(2, 100)}).status, STATUS_GOOD);
  // Destroys the library with one write still uncommitted; the rig must not be sent commands after
  // this.
  rig.lib.reset();
  EXPECT_EQ(synced.take(), kCommit) << "a cartridge that goes commits what it holds";

  RigOptions memory;
  memory.tape.media.storage = emul::Cartridge::Storage::Memory;
  Rig in_memory(memory);
  ASSERT_EQ(in_memory.on(0, {cdb::write_filemarks(1)}).status, STATUS_GOOD);
  EXPECT_TRUE(in_memory.lib->flush(&error));
  // Nothing has emptied the recorder since the memory rig was built, so this covers its creation
  // as well as the filemark and the flush.
  EXPECT_TRUE(synced.take().empty()) << "a cartridge in memory has no medium to flush";
}

}  // namespace
}  // namespace emul_test
