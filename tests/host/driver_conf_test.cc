// The driver configuration file: entries, values, the nodes they reach, and
// errors with their line numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/driver_conf.h"

namespace {

using host::ConfProp;
using host::DriverConf;

// Uses EXPECT because a fatal ASSERT can only return from a void function. After a parse error the
// caller still gets a conf, so tests check the number of entries before indexing where it matters.
DriverConf parse_ok(const std::string& text) {
  DriverConf conf;
  std::string error;
  EXPECT_TRUE(host::parse_driver_conf(text, "Mirvane.conf", &conf, &error)) << error;
  return conf;
}

// The result points into props, so the vector must outlive it; the tests keep each list in a named
// variable. Null means the property is absent.
const ConfProp* prop(const std::vector<ConfProp>& props, const std::string& name) {
  for (const ConfProp& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

TEST(DriverConf, ValuesOfEveryKind) {
  const DriverConf conf = parse_ok(
      "# pseudo instances\n"
      "name=\"Mirvane\" parent=\"pseudo\" instance=16383;\n"
      "name=\"Mirvane\" parent=\"pseudo\" instance=16382;\n"
      "target=3 lun=0 block_size=0x400 trclist=259, 0x205,-1\n"
      "   reserve_key=\"ab\\\"12\" max-busy-retry=010 names=\"a\",\"b\";\n");
  ASSERT_EQ(conf.entries.size(), 3u);
  const host::ConfEntry& dev = conf.entries[2];
  EXPECT_EQ(dev.line, 4);
  EXPECT_EQ(dev.int_value("block_size"), 0x400);
  EXPECT_EQ(dev.int_value("max-busy-retry"), 8) << "a leading 0 is octal";
  ASSERT_NE(dev.find("trclist"), nullptr);
  EXPECT_EQ(dev.find("trclist")->ints, (std::vector<int>{259, 0x205, -1}));
  EXPECT_EQ(dev.string_value("reserve_key"), "ab\"12");
  EXPECT_EQ(dev.find("names")->strs, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(dev.int_value("trclist")) << "a list is not a single integer";
  EXPECT_FALSE(dev.int_value("reserve_key")) << "a string is not an integer";

  // Picks the entries whose parent is "pseudo", in file order; the target=3 entry is left out, so
  // 3 entries give 2 instances.
  const auto pseudo = conf.pseudo_instances();
  ASSERT_EQ(pseudo.size(), 2u);
  EXPECT_EQ(pseudo[0].instance, 16383);
  EXPECT_EQ(pseudo[1].instance, 16382);
}

TEST(DriverConf, IntegersUseThirtyTwoBits) {
  // 0xFFFFFFFF is taken as a 32-bit pattern, and with all bits set it reads as -1 in a signed int.
  // The other two are the ends of the signed range; one below the lower end is refused in the
  // error table further down.
  const DriverConf conf = parse_ok("a=0xFFFFFFFF b=-2147483648 c=2147483647;");
  EXPECT_EQ(conf.entries[0].int_value("a"), -1);
  EXPECT_EQ(conf.entries[0].int_value("b"), INT32_MIN);
  EXPECT_EQ(conf.entries[0].int_value("c"), INT32_MAX);
}

TEST(DriverConf, DeviceEntriesOverrideGlobalProperties) {
  // The first entry has no target or lun, which makes its properties global; the other two each
  // belong to one device.
  const DriverConf conf = parse_ok(
      "hot_unplug_support=1 block_size=512;\n"
      "target=3 lun=0 block_size=0;\n"
      "target=4 lun=0 sili=1;\n");
  const auto t3 = conf.device_props(3, 0);
  ASSERT_NE(prop(t3, "block_size"), nullptr);
  // The device's value is 0, so an explicit zero must count as set and not fall back to the global
  // 512.
  EXPECT_EQ(prop(t3, "block_size")->ints[0], 0) << "the device's own value wins";
  EXPECT_EQ(prop(t3, "hot_unplug_support")->ints[0], 1) << "globals reach every device";
  EXPECT_EQ(prop(t3, "sili"), nullptr) << "another device's property";
  const auto t4 = conf.device_props(4, 0);
  EXPECT_EQ(prop(t4, "block_size")->ints[0], 512);
  EXPECT_EQ(prop(t4, "sili")->ints[0], 1);
  // No entry matches target 5, lun 1. The absent target property shows that nothing from the
  // entries of targets 3 and 4 leaked in.
  const auto t5 = conf.device_props(5, 1);
  EXPECT_EQ(prop(t5, "target"), nullptr) << "a device without an entry gets only the globals";
  EXPECT_EQ(prop(t5, "block_size")->ints[0], 512);
}

TEST(DriverConf, CommentsAndEmptyEntries) {
  // Four semicolons but two entries: the empty ones from ";;" are dropped. The trailing comment
  // ends at the newline, so the semicolon on the next line still closes the entry of a.
  const DriverConf conf = parse_ok("# only a comment\n;;\n  a=1 # trailing comment\n ; b=\"#x\";");
  ASSERT_EQ(conf.entries.size(), 2u);
  EXPECT_EQ(conf.entries[1].string_value("b"), "#x") << "a # inside a string is text";
}

TEST(DriverConf, ErrorsNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a=1;\nb=;\n", "Mirvane.conf:2: a value expected for \"b\""},
      {"a=1\n\nb=2", "Mirvane.conf:1: entry not ended with ';'"},
      {"a=1;\n=2;", "Mirvane.conf:2: a property name expected"},
      {"a 1;", "Mirvane.conf:1: '=' expected after \"a\""},
      {"a=12x;", "Mirvane.conf:1: bad integer \"12x\" for \"a\""},
      {"a=08;", "Mirvane.conf:1: bad integer \"08\" for \"a\""},
      {"a=0x1FFFFFFFF;", "Mirvane.conf:1: integer \"0x1FFFFFFFF\" for \"a\" does not fit 32 bits"},
      {"a=-2147483649;", "Mirvane.conf:1: integer \"-2147483649\" for \"a\" does not fit 32 bits"},
      {"a=1,\"x\";", "Mirvane.conf:1: \"a\" mixes strings and integers"},
      {"\n\na=\"open\n\";", "Mirvane.conf:3: string not closed before the end of the line"},
      {"a=\"x\\q\";", "Mirvane.conf:1: unknown escape \\q in a string"},
      {"a=1 a=2;", "Mirvane.conf:1: property \"a\" given twice in one entry"},
      {"a=\"x", "Mirvane.conf:1: string not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DriverConf conf;
    // One placeholder entry makes changes visible. With "a=1;\nb=;" the first entry is good, and
    // appending it before the error is met would leave 2 entries.
    conf.entries.resize(1);  // must be left alone on failure
    std::string error;
    EXPECT_FALSE(host::parse_driver_conf(c.text, "Mirvane.conf", &conf, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(conf.entries.size(), 1u);
  }
}

TEST(DriverConf, MissingFileIsAnError) {
  DriverConf conf;
  std::string error;
  EXPECT_FALSE(host::load_driver_conf("/nonexistent/Mirvane.conf", &conf, &error));
  // A file that can't be opened has no line to name, so the path is followed directly by the
  // system's error text.
  EXPECT_EQ(error, "/nonexistent/Mirvane.conf: No such file or directory");
}

}  // namespace
