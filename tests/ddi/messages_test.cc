// cmn_err routing, the console rendering and the capturing sinks.
#include "tests/ddi/ddi_test_util.h"

namespace {

// Sends messages through cmn_err and checks their destination, level and text. A leading '!' in
// the format selects the system log, '^' the console, and no mark selects both. Most tests read
// the messages back from the sink of a ScopedCapture, where take() empties the sink and snapshot()
// leaves it as it was. The console test reads the rendered lines from a file instead.
constexpr unsigned kBoth = plat::DEST_SYSLOG | plat::DEST_CONSOLE;

// One call and its delivery: level and fmt go in, the other three fields are what the sink must
// hold.
struct RouteCase {
  int level;
  const char* fmt;
  int delivered_level;
  unsigned dest;
  const char* text;
};

// The mark is removed from the text in each marked row. CE_PANIC arrives as CE_WARN and the call
// returns, so driver code continues after it. The sink gets no prefix or added newline.
const RouteCase kRoutes[] = {
    {CE_CONT, "!log only\n", CE_CONT, plat::DEST_SYSLOG, "log only\n"},
    {CE_CONT, "^console only\n", CE_CONT, plat::DEST_CONSOLE, "console only\n"},
    {CE_CONT, "both\n", CE_CONT, kBoth, "both\n"},
    {CE_NOTE, "!log only", CE_NOTE, plat::DEST_SYSLOG, "log only"},
    {CE_NOTE, "^console only", CE_NOTE, plat::DEST_CONSOLE, "console only"},
    {CE_NOTE, "both", CE_NOTE, kBoth, "both"},
    {CE_WARN, "!log only", CE_WARN, plat::DEST_SYSLOG, "log only"},
    {CE_WARN, "^console only", CE_WARN, plat::DEST_CONSOLE, "console only"},
    {CE_WARN, "both", CE_WARN, kBoth, "both"},
    {CE_PANIC, "!log only", CE_WARN, plat::DEST_SYSLOG, "log only"},
    {CE_PANIC, "^console only", CE_WARN, plat::DEST_CONSOLE, "console only"},
    {CE_PANIC, "both", CE_WARN, kBoth, "both"},
};

TEST(CmnErrTest, RoutingMarkAndLevelByCase) {
  plat::ScopedCapture cap;
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.fmt);
    // No format in the table has a conversion, so the 0 is ignored.
    cmn_err(c.level, c.fmt, 0);
    // Taking the messages empties the sink, so each row starts with none and exactly one is
    // expected.
    const std::vector<plat::Message> got = cap.sink().take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, c.delivered_level);
    EXPECT_EQ(got[0].dest, c.dest);
    EXPECT_EQ(got[0].text, c.text);
  }
}

// The mark is looked for in the format, not in the expanded text. Here the text begins with '!'
// only through an argument, so the message goes to both places and keeps the character.
TEST(CmnErrTest, OnlyTheFormatCarriesTheMark) {
  plat::ScopedCapture cap;
  cmn_err(CE_NOTE, "%s: rc=%d", "!_init", 12);
  const std::vector<plat::Message> got = cap.sink().take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dest, kBoth);
  EXPECT_EQ(got[0].text, "!_init: rc=12");
}

// Of 3000 characters 1023 remain, and the message is still delivered once.
TEST(CmnErrTest, LongTextIsCutToTheBuffer) {
  plat::ScopedCapture cap;
  const std::string big(3000, 'x');
  cmn_err(CE_CONT, "!%s", big.c_str());
  const std::vector<plat::Message> got = cap.sink().take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text.size(), 1023u);
}

// Only the innermost capture receives a message; when it ends, the one around it receives them
// again.
TEST(CmnErrTest, CapturesNestAndRestore) {
  plat::ScopedCapture outer;
  {
    plat::ScopedCapture inner;
    cmn_err(CE_NOTE, "!inner");
    EXPECT_TRUE(inner.sink().contains("inner"));
  }
  cmn_err(CE_NOTE, "!outer");
  EXPECT_FALSE(outer.sink().contains("inner"));
  EXPECT_TRUE(outer.sink().contains("outer"));
  EXPECT_EQ(outer.sink().snapshot().size(), 1u);
  EXPECT_EQ(outer.sink().take().size(), 1u);
  EXPECT_TRUE(outer.sink().snapshot().empty());
}

// Notices and warnings get a prefix, and a newline only if the text lacks one. CE_CONT gets
// neither, so two calls can build one line.
TEST(ConsoleLogTest, LinesAreRenderedByLevel) {
  ddi_test::TempFile console("console.log");
  plat::set_console_log(console.path());
  cmn_err(CE_NOTE, "^Mirvane: notice %d", 1);
  cmn_err(CE_WARN, "^Mirvane: warning");
  cmn_err(CE_WARN, "^Mirvane: warning with its own end\n");
  cmn_err(CE_CONT, "^         part one, ");
  cmn_err(CE_CONT, "^part two\n");
  cmn_err(CE_PANIC, "^never fatal");
  plat::set_console_log("");
  cmn_err(CE_NOTE, "!not in the console file");
  EXPECT_EQ(console.read(),
            "NOTICE: Mirvane: notice 1\n"
            "WARNING: Mirvane: warning\n"
            "WARNING: Mirvane: warning with its own end\n"
            "         part one, part two\n"
            "WARNING: never fatal\n");
}

}  // namespace
