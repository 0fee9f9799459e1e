// The key-server list: which files load, what each entry holds, and when
// the list is read again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/kovzul/kovzul_fixture.h"

namespace {

using kovzul::ConfigServers;
using kovzul::KeyServerEntry;

// Adds nothing to ContextTest but a suite name; the context, the temporary root and the list and
// log helpers used below come from that base.
class ServerListTest : public kovzul_test::ContextTest {};

// Turns the stored binary address back into text, so a test can check what was converted and not
// just the text kept beside it. A family other than AF_INET6 is read as IPv4. The buffer starts
// zeroed, so a failed inet_ntop gives an empty string that matches no expected address.
std::string address_of(const KeyServerEntry& e) {
  char text[INET6_ADDRSTRLEN] = {};
  if (e.family == AF_INET6)
    inet_ntop(AF_INET6, &e.ipv6_address.sin6_addr, text, sizeof text);
  else
    inet_ntop(AF_INET, &e.ipv4_address.sin_addr, text, sizeof text);
  return text;
}
// Ports are stored in network byte order, as socket addresses require, hence the ntohs.
int port_of(const KeyServerEntry& e) {
  return ntohs(e.family == AF_INET6 ? e.ipv6_address.sin6_port : e.ipv4_address.sin_port);
}

TEST_F(ServerListTest, LoadsIPv4AndIPv6EntriesSkippingCommentsAndEmptyLines) {
  // The lines mix tabs, runs of blanks, leading blanks and a # directly after the port. IPv4 joins
  // address and port with a colon; IPv6 needs a blank there, because its own colons would make the
  // split ambiguous: fe80::2:1 65535 is address fe80::2:1 and port 65535.
  write_list(
      "# key servers\n"
      "primary 10 192.168.10.1:3801\n"
      "\n"
      "\n"
      "  second\t20\t::1 3802   # the loopback\n"
      "third 3600 fe80::2:1 65535#\n"
      "fourth 1 10.0.0.7:443 # a comment: with colons\n");
  ASSERT_EQ(ConfigServers(ctx_), 0);
  EXPECT_EQ(ctx_.servers_valid, 1);
  EXPECT_EQ(ctx_.current, 0);
  ASSERT_EQ(ctx_.server_count, 4);
  // text is the address as kept from the file, address the one converted back from binary form.
  const struct {
    const char* name;
    int timeout, family;
    const char* text;
    const char* address;
    int port;
  } want[] = {
      {"primary", 10, AF_INET, "192.168.10.1", "192.168.10.1", 3801},
      {"second", 20, AF_INET6, "::1", "::1", 3802},
      {"third", 3600, AF_INET6, "fe80::2:1", "fe80::2:1", 65535},
      {"fourth", 1, AF_INET, "10.0.0.7", "10.0.0.7", 443},
  };
  for (int i = 0; i < 4; ++i) {
    const KeyServerEntry& e = ctx_.servers[i];
    EXPECT_STREQ(e.name, want[i].name);
    EXPECT_EQ(e.timeout, want[i].timeout) << e.name;
    EXPECT_EQ(e.family, want[i].family) << e.name;
    EXPECT_STREQ(e.address_text, want[i].text);
    EXPECT_EQ(address_of(e), want[i].address);
    EXPECT_EQ(port_of(e), want[i].port) << e.name;
  }
  EXPECT_TRUE(logged("ConfigServers: 4 servers configured"));
  // Servers are numbered from 0 in the log, so server 1 is the second entry.
  EXPECT_TRUE(logged("ConfigServers: server 1 second timeout 20 addr ::1 port 3802"));
  EXPECT_TRUE(logged("ParseConfig: Server ip address type " + std::to_string(AF_INET6)));
}

// One table of list files: what ConfigServers returns and how many servers
// stand loaded after it.
TEST_F(ServerListTest, EachFileLoadsOrInvalidatesTheWholeList) {
  // One line more than the 16 entries a list can hold, each with its own name and port (4000 to
  // 4016). The surplus line is dropped and the load still succeeds.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "s" + std::to_string(i) + " 5 127.0.0.1:" + std::to_string(4000 + i) + "\n";
  const std::string ok = "a 10 127.0.0.1:3801\n";
  // Rows that start with ok put a good line before the bad one and still expect 0 servers: one bad
  // line discards the entries already read. The line limit is 79 characters without the newline:
  // the text up to the blank after the port is 20, so 59 more x's load and 60 do not. Those x's
  // also show that text after the port and a blank is ignored. The NUL row gives its length
  // explicitly, since a plain literal would end at the NUL.
  const struct {
    const char* what;
    std::string file;
    int rc, servers;
    const char* debug;  // a line it logs, or nullptr
  } cases[] = {
      {"one server", ok, 0, 1, "ConfigServers: 1 server configured"},
      {"17 valid lines load 16", seventeen, 0, 16, "ConfigServers: max 16 servers already configured"},
      {"a last line without a newline is not read", ok + "b 10 127.0.0.1:3802", 0, 1, nullptr},
      {"only a line without a newline", "b 10 127.0.0.1:3802", EADDRNOTAVAIL, 0,
       "ConfigServers: No valid server entries in config entry"},
      {"only comments", "# nothing\n#\n", EADDRNOTAVAIL, 0, nullptr},
      {"blanks before a # are no comment", ok + "   # not a comment\n", EADDRNOTAVAIL, 0,
       "ConfigServers: invalid config entry"},
      {"a line of blanks", ok + "   \n", EADDRNOTAVAIL, 0, "ParseConfig: invalid server name"},
      {"a NUL byte", ok + std::string("x\0y\n", 4), EADDRNOTAVAIL, 0,
       "ConfigServers: invalid ascii config file data"},
      {"timeout 0", "a 0 127.0.0.1:3801\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid timeout 0"},
      {"negative timeout", "a -1 127.0.0.1:3801\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid timeout -1"},
      {"timeout above an hour", "a 3601 127.0.0.1:3801\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid timeout 3601"},
      {"timeout not a number", "a 10s 127.0.0.1:3801\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid timeout 10"},
      {"no timeout", "a \n", EADDRNOTAVAIL, 0, "ParseConfig: missing timeout value"},
      {"no address", "a 10\n", EADDRNOTAVAIL, 0, "ParseConfig: missing address"},
      {"IPv4 without a colon", "a 10 127.0.0.1\n", EADDRNOTAVAIL, 0, "ParseConfig: missing port value for IPv4"},
      {"IPv4 part above 255", "a 10 127.0.0.256:3801\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid server address"},
      {"IPv4 of three parts", "a 10 127.0.01:3801\n", EADDRNOTAVAIL, 0,
       "ConvertAddress: invalid internet dot notation"},
      {"IPv4 too long", "a 10 127.000.000.0001:3801\n", EADDRNOTAVAIL, 0,
       "ConvertAddress: invalid internet address length"},
      {"port 0", "a 10 127.0.0.1:0\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid server port"},
      {"port 65536", "a 10 127.0.0.1:65536\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid server port"},
      {"port not a number", "a 10 127.0.0.1:38x\n", EADDRNOTAVAIL, 0, "ParseConfig: invalid server port"},
      {"IPv6 without a port", "a 10 ::1\n", EADDRNOTAVAIL, 0, "ParseConfig: missing port value for IPv6"},
      {"IPv6 with a comment for a port", "a 10 ::1   # none\n", EADDRNOTAVAIL, 0,
       "ParseConfig: Find missing port value for IPv6"},
      {"IPv6 address that does not convert", "a 10 ::g:1 3801\n", EADDRNOTAVAIL, 0,
       "ParseConfig: invalid server IPv6 address"},
      {"a name of 31 characters", std::string(31, 'n') + " 10 127.0.0.1:3801\n", 0, 1, nullptr},
      {"a name of 32 characters", std::string(32, 'n') + " 10 127.0.0.1:3801\n", EADDRNOTAVAIL, 0,
       "ParseConfig: invalid server name"},
      {"a line of 79 characters", "a 10 127.0.0.1:3801 " + std::string(59, 'x') + "\n", 0, 1, nullptr},
      {"a line of 80 characters", "a 10 127.0.0.1:3801 " + std::string(60, 'x') + "\n", EADDRNOTAVAIL, 0,
       "ConfigServers: invalid config entry"},
      {"a line ending in a carriage return", "a 10 127.0.0.1:3801\r\n", EADDRNOTAVAIL, 0,
       "ParseConfig: invalid server port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a line logged by an earlier row could satisfy this one.
    lines().clear();
    // Starts again with no valid list, so the file is read even if its size and second equal those
    // of the previous row. Root, clock and log are carried over from the fixture, and debug is on
    // because the expected lines are debug output.
    ctx_ = kovzul::ProxyContext{.debug = 1, .root = ctx_.root, .clock = ctx_.clock, .log = ctx_.log};
    write_list(c.file);
    EXPECT_EQ(ConfigServers(ctx_), c.rc);
    EXPECT_EQ(ctx_.servers_valid, c.rc == 0 ? 1 : 0);
    EXPECT_EQ(ctx_.server_count, c.servers);
    if (c.debug != nullptr) {
      EXPECT_TRUE(logged(c.debug)) << "no debug line \"" << c.debug << "\"";
    }
  }
}

// A file that cannot be found reports the system's own error, while one that is there but yields
// no entry gives EADDRNOTAVAIL.
TEST_F(ServerListTest, MissingOrEmptyFile) {
  EXPECT_EQ(ConfigServers(ctx_), ENOENT);
  write_list("");
  EXPECT_EQ(ConfigServers(ctx_), EADDRNOTAVAIL);
  EXPECT_EQ(ctx_.servers_valid, 0);
}

TEST_F(ServerListTest, AListOthersMayWriteIsNotUsed) {
  write_list("a 10 127.0.0.1:3801\n");
  ASSERT_EQ(ConfigServers(ctx_), 0);
  // 0664 lets the group write and 0646 lets everyone else; either alone is enough for refusal.
  // chmod changes neither size nor modification time, so the check must also run when the contents
  // look unchanged, and it drops the list loaded just before.
  for (mode_t mode : {0664, 0646}) {
    ASSERT_EQ(chmod(list_file().c_str(), mode), 0);
    EXPECT_EQ(ConfigServers(ctx_), EADDRNOTAVAIL) << std::oct << mode;
    EXPECT_EQ(ctx_.servers_valid, 0);
  }
  // Back to an accepted mode and a good load, so that the owner is the only reason left for the
  // next refusal.
  ASSERT_EQ(chmod(list_file().c_str(), 0644), 0);
  ASSERT_EQ(ConfigServers(ctx_), 0);
  // Giving a file to another user needs privilege; without it this assertion fails and the test
  // stops here.
  ASSERT_EQ(chown(list_file().c_str(), 4321, 4321), 0);
  EXPECT_EQ(ConfigServers(ctx_), EADDRNOTAVAIL) << "another user's";
  EXPECT_TRUE(logged("ConfigServers: " + list_file().string() +
                     " not used: owned by another user or writable by others"));
}

TEST_F(ServerListTest, TheListUnderTheInstallationRootFromTheEnvironment) {
  // With no root in the context, the path comes from the environment variable.
  ctx_.root = nullptr;
  // The trailing slash must not be doubled in the resulting path. The variable is looked up on
  // each call, so unsetting it below takes effect at once and the path falls back to /etc.
  setenv("MIRVANE_ROOT", (root_.string() + "/").c_str(), 1);
  EXPECT_EQ(kovzul::server_list_path(ctx_), root_.string() + "/etc/kovzul.conf");
  unsetenv("MIRVANE_ROOT");
  EXPECT_EQ(kovzul::server_list_path(ctx_), "/etc/kovzul.conf");
}

// Reloads follow the file's size and modification time (in seconds).
TEST_F(ServerListTest, ReloadsWhenTheSizeOrTimeChanges) {
  // Pins the modification time to a whole second. It has to follow write_list, which would
  // otherwise leave the current time on the file.
  const auto set_mtime = [&](time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, list_file().c_str(), times, 0), 0);
  };
  write_list("a 10 127.0.0.1:3801\n");
  set_mtime(1'000'000);
  ASSERT_EQ(ConfigServers(ctx_), 0);
  ctx_.current = 0;

  // Same size, same second: not read again (the invalid text goes unseen).
  write_list("a 00 127.0.0.1:3801\n");
  // "10" became "00", so the length is the same, and with the time put back nothing shows that the
  // text changed.
  set_mtime(1'000'000);
  EXPECT_EQ(ConfigServers(ctx_), 0);
  EXPECT_EQ(ctx_.servers[0].timeout, 10);

  // Same size, another second: read again, now invalid.
  set_mtime(1'000'001);
  // Timeout 00 is out of range, so this failure proves that the file was really read.
  EXPECT_EQ(ConfigServers(ctx_), EADDRNOTAVAIL);
  EXPECT_EQ(ctx_.servers_valid, 0);

  // After a failed load the next call reads it again, even unchanged.
  write_list("a 9 127.0.0.1:3801\n");
  set_mtime(1'000'001);
  EXPECT_EQ(ConfigServers(ctx_), 0);
  EXPECT_EQ(ctx_.servers[0].timeout, 9);

  // Another size: read again; the current server starts at the first.
  write_list("a 9 127.0.0.1:3801\nb 8 127.0.0.1:3802\n");
  // The time stays as it was while the file grows from 19 to 38 bytes, so size alone triggers this
  // load.
  set_mtime(1'000'001);
  ctx_.current = 0;
  EXPECT_EQ(ConfigServers(ctx_), 0);
  EXPECT_EQ(ctx_.server_count, 2);
}

TEST_F(ServerListTest, ConvertAddress) {
  const struct {
    const char* text;
    int rc;
    uint32_t address;
  } cases[] = {
      {"127.0.0.1", 0, 0x7F000001},       {"255.255.255.255", 0, 0xFFFFFFFF}, {"0.0.0.0", 0, 0},
      {"010.001.002.003", 0, 0x0A010203}, {"1.2.3", EINVAL, 0},              {"1.2.3.4.5", EINVAL, 0},
      {"1.2..4", EINVAL, 0},              {"1.2.3.", EINVAL, 0},             {"256.1.1.1", EINVAL, 0},
      {"a.b.c.d", EINVAL, 0},             {"1.2.3.-4", EINVAL, 0},           {"1.2.3.4 ", EINVAL, 0},
      {"1.1.1", EINVAL, 0},               {"1111.1.1.1", EINVAL, 0},
  };
  for (const auto& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(kovzul::ConvertAddress(ctx_, c.text, address), c.rc) << c.text;
    // The output value is checked only on success; these rows promise nothing about it after
    // EINVAL.
    if (c.rc == 0) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

}  // namespace
