// The dump store: the file a posted dump becomes (its name, bytes, mode and
// compression), each failure, and the pruning of the dump directory.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string_view>


#include "host/spawn.h"
#include "tests/wex/wex_fixture.h"

namespace {

using namespace wextest;
using wex::options;

// Whether `text` has a digit wherever `shape` has a "9", and `shape`'s
// character elsewhere.
bool is_stamp(std::string_view text, std::string_view shape) {
  // Sizes are compared first, so the loop can index shape with text's positions. A month written
  // with one digit, "2024-1" against "9999-99", already fails here.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  return true;
}

// These tests call wex::get_dump directly, without the poll loop. What the node hands out is set
// in node_.dump, and what is announced is the record from posted_dump. The outcome is read from
// the return value, the log and two globals: wex::file_name, the path in use, and
// wex::space_warning, which is 1 after a failed store and makes the next call use the same path
// again.
class DumpTest : public WexTest {
 protected:
  void SetUp() override {
    WexTest::SetUp();
    // With compression off, the finished dump stays at wex::file_name, so tests can read it there.
    options.use_compression = 0;
  }
  // A compressor that records its arguments, one a line, in root/compressed.
  void recording_compressor(int status = 0) {
    const fs::path script = root_ / "compressor";
    // The quoted "$@" keeps each argument whole and each takes one line, so the line count is the
    // argument count. The script never touches the dump itself, and its exit status is the
    // caller's choice.
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (root_ / "compressed").string() +
                           "'; done\nexit " + std::to_string(status) + "\n");
    // write_file alone does not make the script executable.
    fs::permissions(script, fs::perms::owner_all);
    // The setting is a command with its option in one string. The recorded arguments show "-q"
    // arriving as an argument of its own.
    options.compression_path = script.string() + " -q";
    options.use_compression = 1;
  }
};

TEST_F(DumpTest, ADumpIsStoredByteForByteUnderItsName) {
  node_.dump = dump_bytes(150'000);
  const ControlInfo info = posted_dump(150'000, "1013000501");
  ASSERT_EQ(wex::get_dump(info), 0);
  // The final dot belongs to the prefix, so that what follows it starts at the year.
  const std::string prefix = dump_dir().string() + "/Mirvane.1013000501.";
  // This has to be an ASSERT: substr below throws if the name is shorter than the prefix. rfind
  // with position 0 matches only at the start.
  ASSERT_EQ(wex::file_name.rfind(prefix, 0), 0u) << wex::file_name;
  // The time of the store is not known to the test, so only its form is checked: dashes down to
  // the hour, colons after it.
  EXPECT_TRUE(is_stamp(std::string_view(wex::file_name).substr(prefix.size()), "9999-99-99-99:99:99.dump"))
      << wex::file_name;
  EXPECT_EQ(read_file(wex::file_name), std::string(node_.dump.begin(), node_.dump.end()));
  struct stat st {};
  ASSERT_EQ(stat(wex::file_name.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear too.
  // 0640 lets the group read and gives others nothing.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(logged("Warning:   Drive dump saved to " + wex::file_name + "."));
  EXPECT_EQ(wex::space_warning, 0);
}

TEST_F(DumpTest, TheNameCarriesTheLocalTime) {
  // The name is in local time. Fixing the zone makes the expected text the same on every machine,
  // and tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1,700,000,000 seconds after the epoch is 22:13:20 UTC on 14 November 2023.
  EXPECT_EQ(wex::dump_file_name("/d", "S1", 1'700'000'000), "/d/Mirvane.S1.2023-11-14-22:13:20.dump");
  EXPECT_EQ(wex::dump_file_name("/d", "S1", 0), "/d/Mirvane.S1.1970-01-01-00:00:00.dump");
  unsetenv("TZ");
  tzset();
}

// A serial number is the drive's data: it never leaves the dump directory
// and never reaches a command line as anything but one argument.
TEST_F(DumpTest, ASerialNumberWithShellOrPathCharactersDoesNoHarm) {
  // Each unwanted character becomes one underscore, so the length stays: the five characters
  // ");../" turn into five underscores. The next line shows that letters, digits, dash and
  // underscore are kept.
  EXPECT_EQ(wex::file_serial("$(touch PWNED);../x y`id`|*"), "__touch_PWNED_____x_y_id___");
  EXPECT_EQ(wex::file_serial("ABC-123_z"), "ABC-123_z");
  recording_compressor();
  node_.dump = dump_bytes(1000);
  ASSERT_EQ(wex::get_dump(posted_dump(1000, "$(touch PWNED);../../x y")), 0);
  // A slash surviving from the serial number would give the file another parent directory.
  EXPECT_EQ(fs::path(wex::file_name).parent_path(), dump_dir());
  const std::vector<std::string> files = dump_files();
  ASSERT_EQ(files.size(), 1u);
  // ");../../" is eight characters, hence the eight underscores before the x.
  EXPECT_EQ(files[0].rfind("Mirvane.__touch_PWNED________x_y.", 0), 0u) << files[0];
  EXPECT_EQ(read_file(root_ / "compressed"), "-q\n" + wex::file_name + "\n") << "two arguments";
  // A shell that ran the serial number would create the file in its current directory, so both
  // that one and the test root are looked at.
  EXPECT_FALSE(fs::exists("PWNED"));
  EXPECT_FALSE(fs::exists(root_ / "PWNED"));
}

TEST_F(DumpTest, CompressionDecidesTheFinalName) {
  options.compression_path = wex::probe_compression();
  // /usr/bin/compress is what the probe returns when it finds no gzip, and the ".gz" name below
  // depends on gzip.
  ASSERT_NE(options.compression_path, "/usr/bin/compress") << "gzip is installed by the set-up";
  options.use_compression = 1;
  node_.dump = dump_bytes(70'000);
  ASSERT_EQ(wex::get_dump(posted_dump(70'000)), 0);
  // gzip replaces its input, while wex::file_name keeps the name without the suffix. After a
  // compressed store it therefore names no existing file.
  EXPECT_FALSE(fs::exists(wex::file_name));
  const std::string gz = wex::file_name + ".gz";
  ASSERT_TRUE(fs::exists(gz));
  // Unpacking brings the file back under wex::file_name, where its bytes can be compared.
  EXPECT_EQ(host::run({"gzip", "-d", gz}), 0);
  EXPECT_EQ(read_file(wex::file_name), std::string(node_.dump.begin(), node_.dump.end()));
  EXPECT_FALSE(logged("Compression of drive dump generated error or warning messages."));

  node_.dump = dump_bytes(10);
  // The first command starts and exits with 1, the second cannot be started at all. Neither makes
  // get_dump fail.
  for (const char* command : {"/bin/false", "/no/such/compressor"}) {
    options.compression_path = command;
    ASSERT_EQ(wex::get_dump(posted_dump(10)), 0) << "the dump is stored all the same";
    EXPECT_TRUE(logged("Error:     Compression of drive dump generated error or warning messages.")) << command;
  }
}

TEST_F(DumpTest, AFailedFetchKeepsTheNameForTheRetry) {
  node_.dump = dump_bytes(5000);
  // One failure is scripted: the first fetch fails and the second gets the bytes.
  node_.dump_failures = 1;
  EXPECT_EQ(wex::get_dump(posted_dump(5000)), -1);
  EXPECT_TRUE(logged("Error:     ioctl: error trying to get drive dump (Input/output error)."));
  EXPECT_EQ(wex::space_warning, 1);
  // A copy is needed, since the next call could change the global.
  const std::string first = wex::file_name;
  // Even a directory changed meanwhile does not move the retry.
  options.dump_directory = (root_ / "elsewhere").string();
  EXPECT_EQ(wex::get_dump(posted_dump(5000)), 0);
  EXPECT_EQ(wex::file_name, first);
  EXPECT_EQ(read_file(first).size(), 5000u);
  // Success ends the retry state, so a later dump gets a name of its own.
  EXPECT_EQ(wex::space_warning, 0);
}

TEST_F(DumpTest, ADumpIsNeverWrittenThroughALink) {
  const fs::path target = root_ / "victim";
  write_file(target, "precious");
  // The 1 makes get_dump take wex::file_name as it stands. That lets the test know the path
  // beforehand and put the link there.
  wex::space_warning = 1;
  wex::file_name = (dump_dir() / "Mirvane.X.2024-01-01-00:00:00.dump").string();
  fs::create_symlink(target, wex::file_name);
  EXPECT_EQ(wex::get_dump(posted_dump(10)), -1);
  EXPECT_TRUE(logged("fopen: Can't open drive dump file(Too many levels of symbolic links)."));
  EXPECT_EQ(read_file(target), "precious");
  // The file is opened before the dump is asked for, so a failed open costs no fetch.
  EXPECT_EQ(node_.count(wex::kGetDumpCommand), 0u) << "nothing fetched";
}

TEST_F(DumpTest, AWriteThatFailsLeavesThePartlyWrittenFile) {
  node_.dump = dump_bytes(100'000);
  // The limit cannot be raised again by an ordinary process, so the whole case runs in the child
  // that EXPECT_EXIT makes.
  const auto limited = [&] {
    // By default SIGXFSZ ends the process at the limit. Ignored, it lets the write fail with errno
    // 27 instead.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{10'000, 10'000};
    setrlimit(RLIMIT_FSIZE, &small);
    const int rc = wex::get_dump(posted_dump(100'000));
    // Exit status 0 stands for three facts at once: the call failed, the retry is marked, and the
    // file holds exactly the 10,000 bytes that the limit let through.
    std::exit(rc == -1 && wex::space_warning == 1 && fs::file_size(wex::file_name) == 10'000 ? 0 : 1);
  };
  EXPECT_EXIT(limited(), testing::ExitedWithCode(0), "fwrite: error writing drive dump file \\(errno 27 File too large\\)\\.");
}

TEST_F(DumpTest, ADumpThatDoesNotFitSaysHowMuchItNeeds) {
  node_.dump = dump_bytes(200'000);
  const auto full = [&] {
    // The order matters: a new mount namespace first, then all mounts made private, and only then
    // the tmpfs, which thus stays invisible outside the child. Its 64 kB cannot hold 200,000
    // bytes.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dump_dir().c_str(), "tmpfs", 0, "size=64k") != 0)
      std::exit(2);
    std::exit(wex::get_dump(posted_dump(200'000)) == -1 && wex::space_warning == 1 ? 0 : 1);
  };
  // A plain fork serves here because EXPECT_EXIT accepts one status only, and 2 has to lead to a
  // skip.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // full() ends in exit on each path, so the child never reaches the parent's checks below.
  if (pid == 0) full();
  const int status = host::wait_exit(pid);
  if (status == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  // The child wrote this line to the log file, where the parent finds it. The figure is the size
  // of the whole dump, not of the part still missing.
  EXPECT_TRUE(logged("Warning:   fwrite: Not enough disk space left on " + dump_dir().string() +
                     " for drive dump. (need 200000 bytes)"));
}

// ---------------------------------------------------------------------------
// Pruning.
// ---------------------------------------------------------------------------

class PruneTest : public WexTest {
 protected:
  void SetUp() override {
    WexTest::SetUp();
    options.tracing = 1;
    // Files of one size make the usage fall by about 100 kB with each deletion, which the limits
    // in the cases below count on.
    for (const char* name : kFiles) write_file(dump_dir() / name, std::string(kFileBytes, 'd'));
    // The usage is measured, not computed, because du counts disk blocks and the directory itself.
    usage_ = usage();
  }
  int usage() const {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    host::SpawnOptions o;
    o.out_fd = out[1];
    const pid_t pid = host::spawn({"du", "-s", "-k", dump_dir().string()}, o);
    // The parent's write end must be closed, or the read would wait forever if du printed nothing.
    close(out[1]);
    char text[128] = {};
    EXPECT_GT(read(out[0], text, sizeof text - 1), 0);
    close(out[0]);
    host::wait_exit(pid);
    // du prints the number, then a tab and the path; atoi stops at the tab. The zeroed buffer,
    // read one byte short, is sure to be terminated.
    return std::atoi(text);
  }
  std::vector<std::string> deleted() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("   Deleting ");
      // The searched text is 12 characters long, so the path begins at at + 12. Log order is kept,
      // which lets the tests check the order of deletion.
      if (at != std::string::npos) out.push_back(fs::path(line.substr(at + 12)).filename().string());
    }
    return out;
  }

  static constexpr size_t kFileBytes = 100 * 1024;
  // Drive A has four dumps, one ending in ".dump.old" that still counts, and drive B has two. C's
  // name has no readable time and notes.txt is no dump; both must survive.
  static constexpr const char* kFiles[] = {
      "Mirvane.A.2024-01-01-10:00:00.dump",    "Mirvane.A.2024-01-02-10:00:00.dump.gz",
      "Mirvane.A.2024-01-03-10:00:00.dump",    "Mirvane.B.2023-12-31-09:00:00.dump",
      "Mirvane.B.2024-01-04-09:00:00.dump.gz", "Mirvane.C.not-a-time.dump",
      "notes.txt",                             "Mirvane.A.2023-01-01-10:00:00.dump.old",
  };
  int usage_ = 0;
};

TEST_F(PruneTest, OlderDumpsOfADriveGoOldestFirstUntilTheLimitHolds) {
  const struct {
    int limit_below;  // the limit: this many kB below the usage
    std::vector<std::string> deleted;
  } cases[] = {
      {-10, {}},
      {50, {"Mirvane.A.2023-01-01-10:00:00.dump.old"}},
      {150, {"Mirvane.A.2023-01-01-10:00:00.dump.old", "Mirvane.B.2023-12-31-09:00:00.dump"}},
      {250,
       {"Mirvane.A.2023-01-01-10:00:00.dump.old", "Mirvane.B.2023-12-31-09:00:00.dump",
        "Mirvane.A.2024-01-01-10:00:00.dump"}},
      // Never the newest of a drive, even when the limit is still exceeded.
      {1'000'000,
       {"Mirvane.A.2023-01-01-10:00:00.dump.old", "Mirvane.B.2023-12-31-09:00:00.dump",
        "Mirvane.A.2024-01-01-10:00:00.dump", "Mirvane.A.2024-01-02-10:00:00.dump.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_below);
    // Each case starts from the full set of files, and the emptied log below makes deleted()
    // report this case alone.
    for (const char* name : kFiles) write_file(dump_dir() / name, std::string(kFileBytes, 'd'));
    write_file(log_path(), "");
    // With 150, one deletion of 100 kB leaves the usage 50 kB over the limit and the second brings
    // it 50 kB under. For 1,000,000 the difference is negative, which would mean no limit, so it
    // is raised to 1.
    options.dump_space_limit = std::max(1, usage_ - c.limit_below);
    wex::dump_space_limit();
    EXPECT_EQ(deleted(), c.deleted);
    for (const char* name : {"Mirvane.A.2024-01-03-10:00:00.dump", "Mirvane.B.2024-01-04-09:00:00.dump.gz",
                                    "Mirvane.C.not-a-time.dump", "notes.txt"})
      EXPECT_TRUE(fs::exists(dump_dir() / name)) << name;
    for (const std::string& name : c.deleted) EXPECT_FALSE(fs::exists(dump_dir() / name)) << name;
  }
  EXPECT_TRUE(logged("   Not a dump file, continuing..."));
  // The log is that of the last case, and usage() runs after its deletions, so the notice must
  // give what is left.
  EXPECT_TRUE(logged("Notice:    Dump file disk usage is " + std::to_string(usage()) + " kilobytes..."));
}

TEST_F(PruneTest, NoLimitMeansNoPruning) {
  // Zero and negative values both switch pruning off.
  for (int limit : {0, -1}) {
    options.dump_space_limit = limit;
    wex::dump_space_limit();
  }
  EXPECT_EQ(dump_files().size(), std::size(kFiles));
  EXPECT_FALSE(logged("Dump file disk usage")) << "du is not even run";
}

}  // namespace
