// Patchable tunables: lines of a file applied to registered globals.
#include <sys/stat.h>

#include "tests/ddi/ddi_test_util.h"

namespace {

// The driver's tunables as it would register them, with their defaults.
struct Globals {
  int16_t trace = 0;
  // A default other than zero lets the tests tell a restored default from a value that was merely
  // cleared.
  int16_t wval = 2551;
  uint16_t u16 = 7;
  uint32_t dmask = 0;
  int32_t timeout = 0;
  int64_t big = 0;
  uint64_t ubig = 0;
};

// The registry of tunables is shared by the whole process, so it is emptied on both sides of each
// test. Clearing it in TearDown also drops the registered pointers into g_ before the fixture is
// destroyed.
class TunablesTest : public testing::Test {
 protected:
  void SetUp() override { plat::tunables_clear(); }
  void TearDown() override { plat::tunables_clear(); }

  // Plays the part of a module load. Tests call it before apply() to have lines checked against
  // known tunables, after it to have kept lines applied at registration, and twice to act out a
  // second load.
  void register_all() {
    plat::tunable_register("Mirvane", "KOV_trace", &g_.trace, plat::TunableType::S16);
    plat::tunable_register("Mirvane", "KOV_wval", &g_.wval, plat::TunableType::S16);
    plat::tunable_register("Mirvane", "KOV_u16", &g_.u16, plat::TunableType::U16);
    plat::tunable_register("Mirvane", "KOV_dmask", &g_.dmask, plat::TunableType::U32);
    plat::tunable_register("Mirvane", "KOV_timeout_read", &g_.timeout, plat::TunableType::S32);
    plat::tunable_register("Mirvane", "KOV_big", &g_.big, plat::TunableType::S64);
    plat::tunable_register("Mirvane", "KOV_ubig", &g_.ubig, plat::TunableType::U64);
  }

  // Each call rewrites the same file, so the path at the front of an error message stays
  // file_.path() throughout a test.
  int apply(const std::string& text, std::string* error) {
    file_.write(text);
    return plat::tunables_apply_file(file_.path(), error);
  }

  Globals g_;
  ddi_test::TempFile file_{"system"};
};

// The values sit at the edges of their types where possible, such as INT32_MIN, INT64_MIN and
// UINT64_MAX. The text also covers both comment signs, a CRLF line end, a leading tab and spaces
// around every part. The last line names a module that registered nothing and must not fail the
// file.
TEST_F(TunablesTest, GoodLinesCommentsHexAndNegativeValues) {
  register_all();
  std::string error;
  ASSERT_EQ(apply("* tunables for the tape driver\n"
                  "\n"
                  "# another comment\n"
                  "set Mirvane:KOV_trace=-3\n"
                  "   set   Mirvane : KOV_wval = 0x10  \n"
                  "set Mirvane:KOV_dmask=0xFFFFFFFF\r\n"
                  "\tset Mirvane:KOV_timeout_read=-2147483648\n"
                  "set Mirvane:KOV_big=-9223372036854775808\n"
                  "set Mirvane:KOV_ubig=0xFFFFFFFFFFFFFFFF\n"
                  "set Mirvane:KOV_u16=65535\n"
                  "set other:anything=12345678901\n",
                  &error),
            0)
      << error;
  EXPECT_EQ(g_.trace, -3);
  EXPECT_EQ(g_.wval, 16);
  EXPECT_EQ(g_.dmask, 0xFFFFFFFFu);
  EXPECT_EQ(g_.timeout, INT32_MIN);
  EXPECT_EQ(g_.big, INT64_MIN);
  EXPECT_EQ(g_.ubig, UINT64_MAX);
  EXPECT_EQ(g_.u16, 65535);
}

// The first case has a good line before the bad one, so trace staying 0 shows that nothing is
// stored until the whole file has passed. Hex is a number and not a bit pattern: 0x8000 is 32768,
// one above the s16 limit. 18446744073709551616 is 2^64 and fits no 64-bit type, and its message
// quotes the text instead of naming the tunable. A comment after a value is taken as part of the
// value.
TEST_F(TunablesTest, BadLinesNameTheFileAndLineAndApplyNothing) {
  register_all();
  const struct {
    const char* text;
    const char* error;  // after "path:"
  } cases[] = {
      {"set Mirvane:KOV_trace=1\nset Mirvane:KOV_trace=32768\n", "2: value out of range for Mirvane:KOV_trace (s16)"},
      {"set Mirvane:KOV_trace=-32769\n", "1: value out of range for Mirvane:KOV_trace (s16)"},
      {"* c\nset Mirvane:KOV_trace=0x8000\n", "2: value out of range for Mirvane:KOV_trace (s16)"},
      {"set Mirvane:KOV_u16=-1\n", "1: value out of range for Mirvane:KOV_u16 (u16)"},
      {"set Mirvane:KOV_dmask=0x100000000\n", "1: value out of range for Mirvane:KOV_dmask (u32)"},
      {"set Mirvane:KOV_big=9223372036854775808\n", "1: value out of range for Mirvane:KOV_big (s64)"},
      {"set Mirvane:KOV_ubig=18446744073709551616\n", "1: value out of range \"18446744073709551616\""},
      {"\n\n\nset Mirvane:KOV_nosuch=1\n", "4: unknown tunable Mirvane:KOV_nosuch"},
      {"set Mirvane:KOV_trace=12abc\n", "1: bad value \"12abc\""},
      {"set Mirvane:KOV_trace=\n", "1: bad value \"\""},
      {"set Mirvane:KOV_trace=0x\n", "1: bad value \"0x\""},
      {"set Mirvane:KOV_trace=1 # note\n", "1: bad value \"1 # note\""},
      {"set KOV_trace=1\n", "1: expected \"set MODULE:NAME=VALUE\""},
      {"sett Mirvane:KOV_trace=1\n", "1: expected \"set MODULE:NAME=VALUE\""},
      {"set Mirvane:KOV trace=1\n", "1: expected \"set MODULE:NAME=VALUE\""},
      {"forceload: drv/Mirvane\n", "1: expected \"set MODULE:NAME=VALUE\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(apply(c.text, &error), -1);
    EXPECT_EQ(error, file_.path() + ":" + c.error);
    EXPECT_EQ(g_.trace, 0) << "a bad file applies nothing";
  }
}

// A file that cannot be read is an error with its reason, never an empty
// file.
TEST_F(TunablesTest, UnreadableFileIsAnErrorWithItsReason) {
  // A directory exists but cannot be read as a file, which covers a different failure from a
  // missing path. The test makes it itself and so removes it at the end.
  const std::string dir = file_.path() + ".d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  struct Case {
    std::string path;
    const char* reason;
  } const cases[] = {
      {file_.path() + ".absent", "No such file or directory"},
      {dir, "Is a directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(plat::tunables_apply_file(c.path, &error), -1);
    EXPECT_EQ(error, c.path + ": " + c.reason);
  }
  rmdir(dir.c_str());
}

// Lines for a module that registered nothing are kept, and listed with
// their place once the modules are loaded.
TEST_F(TunablesTest, LinesOfModulesWithoutTunablesAreListed) {
  std::string error;
  ASSERT_EQ(apply("set ufs:x=1\nset Mirvane:KOV_trace=5\n* comment\nset nfs:y=2\nset ufs:z=3\n", &error), 0)
      << error;
  register_all();
  using Line = std::pair<std::string, std::string>;
  EXPECT_EQ(plat::tunables_unclaimed(),
            (std::vector<Line>{{file_.path() + ":1", "ufs"}, {file_.path() + ":4", "nfs"},
                               {file_.path() + ":5", "ufs"}}));
}

TEST_F(TunablesTest, ValuesSetBeforeLoadApplyAtRegistration) {
  std::string error;
  // KOV_later is never registered, yet the file is accepted: while the module has no tunables, its
  // names cannot be checked. Compare KOV_nosuch above, which fails because the module is already
  // registered.
  ASSERT_EQ(apply("set Mirvane:KOV_trace=5\nset Mirvane:KOV_later=1\n", &error), 0) << error;
  EXPECT_EQ(g_.trace, 0) << "nothing registered yet";
  register_all();
  EXPECT_EQ(g_.trace, 5);
  EXPECT_EQ(g_.wval, 2551);
}

TEST_F(TunablesTest, EachLoadStartsFromTheDefaultsPlusTheFile) {
  std::string error;
  ASSERT_EQ(apply("set Mirvane:KOV_wval=100\n", &error), 0) << error;
  register_all();
  EXPECT_EQ(g_.wval, 100);
  // Both variables are changed behind the registry's back, one with a line in the file and one
  // without. The next registration must bring back 0 for trace, not adopt the 9 as a new default,
  // and 100 from the file for wval.
  g_.trace = 9;  // changed while loaded
  g_.wval = 1;
  register_all();  // the next load
  EXPECT_EQ(g_.trace, 0);
  EXPECT_EQ(g_.wval, 100);
  g_.trace = 4;
  // Gives the same result as a new load, without registering anything again.
  plat::tunables_reapply();
  EXPECT_EQ(g_.trace, 0);
  EXPECT_EQ(g_.wval, 100);
}

TEST_F(TunablesTest, AKeptValueOutOfRangeAtRegistrationKeepsTheDefaultAndWarns) {
  std::string error;
  // 40000 is above the s16 limit of 32767, but the type is unknown until registration, so the file
  // is accepted here. The fault is found only in register_all(), where the sole way to report it
  // is a message.
  ASSERT_EQ(apply("set Mirvane:KOV_wval=40000\n", &error), 0) << error;
  // The capture has to be open before register_all(), which is what prints the warning.
  plat::ScopedCapture cap;
  register_all();
  EXPECT_EQ(g_.wval, 2551);
  EXPECT_TRUE(cap.sink().contains(file_.path() + ":1: value out of range for Mirvane:KOV_wval (s16)"));
}

TEST_F(TunablesTest, SingleLines) {
  register_all();
  std::string error;
  EXPECT_EQ(plat::tunables_apply_line("set Mirvane:KOV_trace=0x7fff", &error), 0);
  EXPECT_EQ(g_.trace, 32767);
  EXPECT_EQ(plat::tunables_apply_line("   ", &error), 0);
  EXPECT_EQ(plat::tunables_apply_line("* comment", &error), 0);
  EXPECT_EQ(plat::tunables_apply_line("set Mirvane:KOV_trace=99999", &error), -1);
  // A single line comes from no file, so its error has no path and line number in front. The
  // refused value leaves the earlier 0x7fff, 32767, in place.
  EXPECT_EQ(error, "value out of range for Mirvane:KOV_trace (s16)");
  EXPECT_EQ(g_.trace, 32767);
}

}  // namespace
