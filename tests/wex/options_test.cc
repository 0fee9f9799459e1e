// The daemon's settings: the configuration file (what each line sets, each
// syntax error and which files are used), the command line, the banner and
// the log line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>


#include "tests/wex/wex_fixture.h"
#include "wex/paths.h"

namespace {

using namespace wextest;
using wex::options;

// Each test writes a file under the test root and hands it to wex::parse_config, which returns 0
// for a file it used and -1 for one it passed over, and ends the process with 255 on a bad line.
// Results land in the global wex::options, so a test that parses several times has to reset what
// it wants to see change.
class ConfigTest : public WexTest {
 protected:
  // A configuration file of `lines`, after a comment that names the
  // product.
  std::string config(const std::string& lines, const char* where = wex::kConfigFile) {
    const std::string path = wex::root_path(where);
    write_file(path, "# Mirvane monitor daemon\n" + lines);
    // The mode is set outright because the umask could leave the file writable by the group, and
    // such a file is refused.
    chmod(path.c_str(), 0644);
    return path;
  }
};

TEST_F(ConfigTest, EachKeySetsItsSetting) {
  const std::string hex(128, 'a');
  // Keys and values come in mixed case, with and without blanks around the equals sign, beside a
  // comment and an empty line, all of which must be accepted.
  ASSERT_EQ(wex::parse_config(config("enable_system_zul = FALSE\n"
                                     "Save_Drive_Dumps=false   # a comment\n"
                                     "\n"
                                     "   use_syslog = True\n"
                                     "use_compression = false\n"
                                     "wex_tracing = ON\n"
                                     "DUMP_SPACE_LIMIT = 500\n"
                                     "dump_directory =\\\n"
                                     "   /data/dumps\n"
                                     "control_node_file = /dev/kovdaemon extra words\n"
                                     "log_file = /tmp/a.log = ignored\n"
                                     "compression_path = /usr/bin/xz\n"
                                     "zul_test_signatures = " + hex + "\n")),
            0);
  EXPECT_EQ(options.zul_enabled, 0);
  EXPECT_EQ(options.dumps_enabled, 0);
  EXPECT_EQ(options.use_syslog, 1);
  EXPECT_EQ(options.use_compression, 0);
  EXPECT_EQ(options.tracing, 1);
  EXPECT_EQ(options.dump_space_limit, 500);
  // The backslash joins the two lines, and the blanks that open the second are dropped.
  EXPECT_EQ(options.dump_directory, "/data/dumps") << "a continued line";
  EXPECT_EQ(options.control_node_file, "/dev/kovdaemon") << "the first word of the value";
  EXPECT_EQ(options.log_file, "/tmp/a.log") << "the value ends at a second =";
  EXPECT_EQ(options.compression_path, "/usr/bin/xz");
  std::array<uint8_t, kovzul::kSignatureSize> aa;
  // Each pair of the digit a is one byte 0xAA, and the 128 digits fill both signatures.
  aa.fill(0xAA);
  EXPECT_EQ(options.test_signatures.inner, aa);
  EXPECT_EQ(options.test_signatures.outer, aa);

  // A negative number is a valid value, not a syntax error; pruning takes it as no limit.
  ASSERT_EQ(wex::parse_config(config("dump_space_limit = -5\n")), 0);
  EXPECT_EQ(options.dump_space_limit, -5) << "no limit";
}

// What each kind of bad line says before the daemon stops.
TEST_F(ConfigTest, ASyntaxErrorStopsTheDaemon) {
  const struct {
    const char* lines;
    // The text is used as a regular expression, hence the escaped parentheses.
    const char* says;  // on standard error, before the stop line
  } cases[] = {
      {"use_syslog = no\n", "use_syslog must be 'true' or 'false'"},
      {"wex_tracing = yes\n", "wex_tracing must be 'on' or 'off'"},
      {"dump_space_limit = 12x\n", "dump_space_limit must be a valid integer \\(Invalid argument\\)"},
      {"dump_space_limit = 99999999999\n", "dump_space_limit must be a valid integer \\(Numerical result out of range\\)"},
      {"no_such_key = 1\n", "Syntax error in .*wex.conf \\(line 2\\): no_such_key = 1\nwex: no_such_key is not a valid option"},
      {"= value\n", "Syntax error in .*wex.conf \\(line 2\\): = value"},
      {"log_file =\n", "\\(line 2\\): log_file ="},
      {"\n\nlog_file\n", "\\(line 4\\): log_file"},
      {"zul_test_signatures = 00ff\n", "zul_test_signatures must be 128 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string path = config(c.lines);
    EXPECT_EXIT(wex::parse_config(path), testing::ExitedWithCode(255),
                std::string(c.says) + "\nwex: Stopping KOV wex daemon.");
  }
}

TEST_F(ConfigTest, LinesAndWordsHaveTheirLimits) {
  // The line is 1042 characters long: 12 up to the slash and 1030 after it.
  const std::string long_line = "log_file = /" + std::string(1030, 'x') + "\n";
  EXPECT_EXIT(wex::parse_config(config(long_line)), testing::ExitedWithCode(255), "\\(line 2\\): too long");
  std::string continued;
  for (int i = 0; i < 12; ++i) continued += std::string(100, 'y') + "\\\n";
  EXPECT_EXIT(wex::parse_config(config("log_file = " + continued + "z\n")), testing::ExitedWithCode(255),
              "\\(line 12\\): too long");
  EXPECT_EXIT(wex::parse_config(config(std::string(112, 'k') + " = 1\n")), testing::ExitedWithCode(255),
              "Syntax error");
  // The slash counts too: 136 characters are refused here, while the 135 below are accepted and
  // kept whole.
  EXPECT_EXIT(wex::parse_config(config("log_file = /" + std::string(135, 'v') + "\n")), testing::ExitedWithCode(255),
              "Syntax error");
  ASSERT_EQ(wex::parse_config(config("log_file = /" + std::string(134, 'v') + "\n")), 0);
  EXPECT_EQ(options.log_file.size(), 135u);
}

TEST_F(ConfigTest, OnlyAFileThatMentionsTheProductAndIsTrustedIsUsed) {
  const std::string first = wex::root_path(wex::kConfigFile);
  // A missing file is no reason to stop; the caller gets -1 and may try another place.
  EXPECT_EQ(wex::parse_config(first), -1) << "missing";
  EXPECT_TRUE(logged("Can't open config file " + first + ": No such file or directory"));

  write_file(first, "use_compression = false\n");
  EXPECT_EQ(wex::parse_config(first), -1) << "never names the product";
  // The setting keeps its value: nothing is taken from a file that does not name the product.
  EXPECT_EQ(options.use_compression, 1);
  const std::string second = config("use_compression = false\n", wex::kOptConfigFile);
  EXPECT_EQ(wex::parse_config(second), 0);
  EXPECT_EQ(options.use_compression, 0);

  // Back to 1, so that any refused file that was read after all would show as a 0.
  options.use_compression = 1;
  config("use_compression = false\n");
  // 0664 lets the group write and 0646 lets others write; either one alone is enough for a
  // refusal.
  for (mode_t mode : {0664, 0646}) {
    chmod(first.c_str(), mode);
    EXPECT_EQ(wex::parse_config(first), -1) << "writable by others: " << std::oct << mode;
  }
  // The good mode is restored first, so that the owner is the only thing wrong below.
  chmod(first.c_str(), 0644);
  // Giving a file away takes root's rights, so the test has to run as root.
  ASSERT_EQ(chown(first.c_str(), 4321, 4321), 0);
  EXPECT_EQ(wex::parse_config(first), -1) << "another user's";
  EXPECT_TRUE(logged("Config file " + first + " not used: it must be owned by root and writable by its owner only"));
  EXPECT_EQ(options.use_compression, 1);
}

// Runs wex::parse_options on an argument list built like that of main. The options are global, so
// a second parse in one test works on top of the first.
class OptionsTest : public WexTest {
 protected:
  void parse(std::vector<std::string> args) {
    args_ = std::move(args);
    // The program name goes in before any pointer is taken, because inserting moves the strings.
    args_.insert(args_.begin(), "wex");
    pointers_.clear();
    for (auto& a : args_) pointers_.push_back(a.data());
    // argv ends with a null pointer that argc does not count.
    pointers_.push_back(nullptr);
    wex::parse_options(static_cast<int>(args_.size()), pointers_.data());
  }
  // Kept as a member so that the pointers handed to the parser stay valid after parse returns.
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

TEST_F(OptionsTest, FlagsAndPaths) {
  parse({"-E", "-D", "-z", "-g", "-y", "-t", "-l", "/tmp/w.log", "-c", "node"});
  EXPECT_EQ(options.zul_enabled, 0);
  EXPECT_EQ(options.dumps_enabled, 0);
  EXPECT_EQ(options.use_compression, 0);
  EXPECT_EQ(options.persistent_open, 1);
  EXPECT_EQ(options.use_syslog, 0);
  EXPECT_EQ(options.tracing, 1);
  EXPECT_EQ(options.log_file, "/tmp/w.log");
  // A relative path is put behind the starting directory, so a later change of directory does not
  // alter its meaning.
  EXPECT_EQ(options.control_node_file, options.start_dir + "/node") << "made absolute";
  // The opposite flags must undo what the first parse set, and the parser must begin at the first
  // argument again though it has run before in this process.
  parse({"-e", "-d", "-T"});
  EXPECT_EQ(options.zul_enabled, 1);
  EXPECT_EQ(options.dumps_enabled, 1);
  EXPECT_EQ(options.tracing, 0);
}

TEST_F(OptionsTest, TheDumpDirectory) {
  // The -p option really changes the directory of the test process, so the old one is kept and
  // restored below.
  const std::string start = fs::current_path().string();
  const std::string dir = (root_ / "dumps").string();
  fs::create_directories(dir);
  parse({"-p", dir + "/"});
  EXPECT_EQ(options.dump_directory, dir) << "the trailing slash goes";
  EXPECT_EQ(fs::current_path().string(), dir) << "changed into it at once";
  // For the root directory the slash is the whole path and must not be cut off.
  parse({"-p", "/"});
  EXPECT_EQ(options.dump_directory, "/");
  fs::current_path(root_);
  parse({"-p", "dumps"});
  // The directory is stored as an absolute path even when a relative one was given.
  EXPECT_EQ(options.dump_directory, options.start_dir + "/dumps");
  fs::current_path(start);

  const auto bad = [&](const std::string& p) {
    // EXPECT_EXIT looks only at standard error. Joining standard output to it makes text printed
    // there visible as well.
    dup2(2, 1);
    parse({"-p", p});
  };
  EXPECT_EXIT(bad("/no/such/dir"), testing::ExitedWithCode(2),
              "Error, invalid dump directory /no/such/dir: No such file or directory");
  // One component of 300 characters is over the 255 that Linux file systems usually allow, so the
  // system itself refuses the name.
  EXPECT_EXIT(bad("/" + std::string(300, 'd')), testing::ExitedWithCode(2), "File name too long");
}

TEST_F(OptionsTest, VersionUsageAndBadOptionsExitWith2) {
  const auto run = [&](const char* option) {
    dup2(2, 1);
    parse({option});
  };
  // Asking for the version or the usage also ends with 2, the same status as a bad option.
  EXPECT_EXIT(run("-v"), testing::ExitedWithCode(2), "KOV wex daemon \\(ver. 1.0.0.0\\)");
  EXPECT_EXIT(run("-h"), testing::ExitedWithCode(2),
              "usage: wex\n                           start KOV wex daemon\n        \\[-s\\]  ");
  // The pattern spans lines, as the complaint about the option comes first and the usage follows
  // it.
  EXPECT_EXIT(run("-q"), testing::ExitedWithCode(2), "invalid option -- 'q'(.|\n)*usage: wex");
  EXPECT_EXIT(run("-p"), testing::ExitedWithCode(2), "requires an argument");
}

TEST_F(OptionsTest, TheCompressionProbeFindsGzipOnThePath) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const char* saved = getenv("PATH");
  // The text is copied because the pointer from getenv may no longer hold after setenv.
  const std::string path = saved != nullptr ? saved : "";
  // PATH names a directory that does not exist, so no gzip can be found and the fixed fallback is
  // returned.
  setenv("PATH", (root_ / "none").c_str(), 1);
  EXPECT_EQ(wex::probe_compression(), "/usr/bin/compress");
  write_file(bin / "gzip", "#!/bin/sh\n");
  // The missing directory stays in front, so the probe has to go on to the second entry.
  setenv("PATH", ((root_ / "none").string() + ":" + bin.string()).c_str(), 1);
  EXPECT_EQ(wex::probe_compression(), "/usr/bin/compress") << "not executable";
  fs::permissions(bin / "gzip", fs::perms::owner_all);
  // The full path is returned with the option attached, in the form compression_path expects.
  EXPECT_EQ(wex::probe_compression(), (bin / "gzip").string() + " -q");
  setenv("PATH", path.c_str(), 1);
}

TEST_F(WexTest, TheBannerAndTheLogLine) {
  wex::print_options();
  // The second banner shows the two lines that change: a limit now set, and a log file that has no
  // name.
  options.dump_space_limit = 2048;
  options.log_file.clear();
  wex::print_options();
  const std::string text = log();
  // ctime's 24 characters ("Sun Dec 27 03:50:43 2026"), a blank, the level.
  const std::string first = text.substr(0, text.find('\n'));
  // Taking at most the length of the line keeps the view inside it even if the log is empty.
  const std::string_view when(first.data(), std::min<size_t>(first.size(), 24));
  EXPECT_EQ(first.substr(24), " Notice:    KOV wex daemon (ver. 1.0.0.0) started.") << text;
  // The time differs from run to run, so only the fixed places are checked: blanks after weekday,
  // month, day and time, the two colons, and a digit at the end of the year. The length is tested
  // first, which makes the indexing valid.
  EXPECT_TRUE(when.size() == 24 && when[3] == ' ' && when[7] == ' ' && when[10] == ' ' && when[13] == ':' &&
              when[16] == ':' && when[19] == ' ' && std::isdigit(static_cast<unsigned char>(when[23])))
      << when;
  // The list covers both banners: "N/A" and the log path are from the first, "NONE" and 2048 from
  // the second.
  const std::vector<std::string> lines = {
      "           Enable system ZUL: YES",   "           Store drive dumps: YES",
      "              Dump directory: " + dump_dir().string(),
      "             Daemon log file: " + log_path(),
      "       Write syslog messages: NO",    "   Control node special file: ",
      "         Compress dump files: YES",   "    Limit dump space to (Kb): N/A",
      "             Daemon log file: NONE",  "    Limit dump space to (Kb): 2048"};
  for (const std::string& l : lines)
    EXPECT_TRUE(logged(l)) << l;

  // This must come before tracing is switched on, as debug messages are dropped only without it.
  wex::logmsg(wex::LOG_LEVEL_DEBUG, "hidden");
  options.tracing = 1;
  wex::logmsg(wex::LOG_LEVEL_DEBUG, "shown");
  wex::logmsg(wex::LOG_LEVEL_ERROR, "%s", std::string(300, 'e').c_str());
  // The level given as the plain number 1 is labelled "Alert".
  wex::logmsg(1, "alert");
  EXPECT_FALSE(logged("hidden"));
  EXPECT_TRUE(logged("Debug:     shown"));
  EXPECT_TRUE(logged("Error:     " + std::string(255, 'e'))) << "cut at 255 characters";
  // The line above would also match a longer run of e; finding no 256 of them shows the cut.
  EXPECT_FALSE(logged(std::string(256, 'e')));
  EXPECT_TRUE(logged("Alert:     alert"));
}

}  // namespace
