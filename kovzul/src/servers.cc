// Loading the key-server list.
#include "kovzul/inc/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kovzul/inc/transport.h"

namespace kovzul {
namespace {

// Turns the text file of key servers into the server table of the ProxyContext and rereads the
// file only when its time or size has changed. ConfigServers finds the file, checks its owner and
// mode and passes the bytes to load_server_list, which hands the entry lines one by one to
// ParseConfig. The transport uses the same table, current index and socket flag, so an open socket
// has to be closed before the table is replaced. One malformed entry rejects the whole list.
constexpr std::string_view kBlank = " ";
constexpr std::string_view kEndOfPort = " #";

// The decimal number that is all of `word`, when it is one.
bool parse_decimal(std::string_view word, long& value) {
  // Zero is what a caller sees when no digits were found or the number overflowed, because
  // from_chars then leaves value alone. ParseConfig logs the value even after a failure.
  value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The end test refuses trailing text: "30x" stores 30 but returns false.
  return ec == std::errc{} && end == word.data() + word.size() && !word.empty();
}

// Copies `text` into a fixed field with its terminating NUL; false when it
// does not fit.
template <size_t N>
bool copy_text(char (&field)[N], std::string_view text) {
  // A text of exactly N characters is refused too, since the NUL needs the last place.
  if (text.size() >= N) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

// The port of an entry: the decimal number up to a blank, a "#" or the end.
bool parse_port(std::string_view text, uint16_t& port) {
  long value = 0;
  // Without a blank or "#" the search gives npos and the whole text is the number. "443#main"
  // gives 443, while "0" and "65536" are refused.
  if (!parse_decimal(text.substr(0, text.find_first_of(kEndOfPort)), value) || value < 1 || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// The family selects which address holds the port. It is stored in network byte order and returned
// in host order.
uint16_t entry_port(const KeyServerEntry& e) {
  return ntohs(e.family == AF_INET6 ? e.ipv6_address.sin6_port : e.ipv4_address.sin_port);
}

// Accepts a file owned by root or by the effective user that neither group nor others may write:
// mode 0644 passes, 0664 does not.
bool trusted_settings_file(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A root set in the context wins over the environment, even when it is an empty string. Trailing
// slashes are dropped, so "/opt/a//" becomes "/opt/a" and "/" becomes empty before the file name
// is added.
std::string server_list_path(const ProxyContext& context) {
  const char* root = context.root != nullptr ? context.root : std::getenv("MIRVANE_ROOT");
  std::string path = root != nullptr ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + kServerListFile;
}

// Returns 0 when the table is usable, whether just loaded or kept from an earlier call, and
// otherwise an errno value.
int ConfigServers(ProxyContext& context) {
  const std::string path = server_list_path(context);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  // The list decides where key traffic goes.
  if (!trusted_settings_file(st)) {
    proxy_debug(context, "ConfigServers: %s not used: owned by another user or writable by others", path.c_str());
    CloseSocket(context);
    context.servers_valid = 0;
    return EADDRNOTAVAIL;
  }
  if (st.st_size == 0) return EADDRNOTAVAIL;
  // An unchanged file keeps the table, the current server and the open socket. The flag has to be
  // tested as well, because a list that failed to parse also leaves its time and size recorded.
  if (context.servers_valid && st.st_mtime == context.list_mtime && st.st_size == context.list_size) return 0;
  // The open socket belongs to an entry of the list being replaced.
  CloseSocket(context);
  // Cleared before the steps that can fail, so that after an error the next call reads the file
  // again instead of taking the early return.
  context.servers_valid = 0;
  if (st.st_size > kMaxListFileSize) {
    proxy_debug(context, "ConfigServers: list file of %lld bytes is too large", static_cast<long long>(st.st_size));
    return EADDRNOTAVAIL;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<char[]> data(new (std::nothrow) char[size + 1]);
  if (!data) return ENOMEM;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t got = 0;
  // A read may deliver less than asked, so it repeats until the size from stat is reached. A file
  // that has become shorter ends the loop early, and only the bytes received are parsed.
  while (got < size) {
    const ssize_t n = read(fd, data.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int rc = errno;
      close(fd);
      return rc;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Time and size come from the stat made before the read, and are the values the next call
  // compares with.
  context.list_mtime = st.st_mtime;
  context.list_size = st.st_size;
  return load_server_list(context, {data.get(), got});
}

// Rebuilds the table from nothing. servers_valid stays 0 until all entries have been accepted, so
// a failure leaves no usable list.
int load_server_list(ProxyContext& context, std::span<const char> data) {
  context.servers_valid = 0;
  context.current = 0;
  context.server_count = 0;
  if (std::find(data.begin(), data.end(), '\0') != data.end()) {
    proxy_debug(context, "ConfigServers: invalid ascii config file data");
    return EADDRNOTAVAIL;
  }
  // A private copy, because the tabs are rewritten: ParseConfig splits at spaces only.
  std::string text(data.begin(), data.end());
  std::replace(text.begin(), text.end(), '\t', ' ');
  // Only lines that end with a newline are read.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    // Only a "#" in the first column marks a comment line. A line of blanks is not empty here; it
    // is stripped below and then refused by ParseConfig.
    if (line.empty() || line.front() == '#') continue;
    // Tested before parsing, so the index ParseConfig stores at stays below kMaxServers. Further
    // entries are dropped with a message, and those already read are kept.
    if (context.server_count == kMaxServers) {
      proxy_debug(context, "ConfigServers: max %d servers already configured", kMaxServers);
      break;
    }
    // For a line of blanks the search gives npos, which min turns into the line's length.
    line.remove_prefix(std::min(line.find_first_not_of(kBlank), line.size()));
    // ParseConfig stores its result at current, so this picks the slot to fill.
    context.current = context.server_count;
    if (end - start > kMaxListLine || ParseConfig(context, line) != 0) {
      proxy_debug(context, "ConfigServers: invalid config entry");
      context.current = 0;
      // Entries accepted before the bad line are given up as well.
      context.server_count = 0;
      return EADDRNOTAVAIL;
    }
    ++context.server_count;
  }
  // Parsing left current at the last slot filled; connections start with the first server.
  context.current = 0;
  if (context.server_count == 0) {
    proxy_debug(context, "ConfigServers: No valid server entries in config entry");
    return EADDRNOTAVAIL;
  }
  context.servers_valid = 1;
  proxy_debug(context, context.server_count == 1 ? "ConfigServers: %d server configured"
                                                 : "ConfigServers: %d servers configured",
              context.server_count);
  for (int i = 0; i < context.server_count; ++i) {
    const KeyServerEntry& e = context.servers[i];
    proxy_debug(context, "ConfigServers: server %d %s timeout %d addr %s port %d", i, e.name, e.timeout,
                e.address_text, entry_port(e));
  }
  return 0;
}

int ParseConfig(ProxyContext& context, std::string_view line) {
  const auto fail = [&](const char* text) {
    proxy_debug(context, "%s", text);
    return EINVAL;
  };
  // Built locally and copied into the table at the end, so a refused line leaves the slot as it
  // was.
  KeyServerEntry e{};
  e.sock = -1;

  const size_t name_end = line.find(' ');
  if (name_end == std::string_view::npos || name_end == 0 || !copy_text(e.name, line.substr(0, name_end)))
    return fail("ParseConfig: invalid server name");

  const size_t timeout_start = line.find_first_not_of(kBlank, name_end);
  if (timeout_start == std::string_view::npos) return fail("ParseConfig: missing timeout value");
  // Clamped to the line's length so that the search for the address can start from it when nothing
  // follows the timeout.
  const size_t timeout_end = std::min(line.find(' ', timeout_start), line.size());
  long timeout = 0;
  if (!parse_decimal(line.substr(timeout_start, timeout_end - timeout_start), timeout) ||
      timeout < kMinServerTimeout || timeout > kMaxServerTimeout) {
    // The message prints an int, so a long outside its range is clamped before the cast.
    proxy_debug(context, "ParseConfig: invalid timeout %d",
                static_cast<int>(std::clamp(timeout, long{INT_MIN}, long{INT_MAX})));
    return EINVAL;
  }
  e.timeout = static_cast<int>(timeout);

  const size_t address_start = line.find_first_not_of(kBlank, timeout_end);
  if (address_start == std::string_view::npos) return fail("ParseConfig: missing address");
  const std::string_view rest = line.substr(address_start);
  // The address word decides the family: an IPv6 address holds more than
  // one colon, an IPv4 entry one (before its port).
  const std::string_view word = rest.substr(0, rest.find_first_of(kEndOfPort));
  e.family = std::count(word.begin(), word.end(), ':') > 1 ? AF_INET6 : AF_INET;
  proxy_debug(context, "ParseConfig: Server ip address type %d", e.family);

  uint16_t port = 0;
  if (e.family == AF_INET) {
    const size_t colon = word.find(':');
    if (colon == std::string_view::npos) return fail("ParseConfig: missing port value for IPv4");
    uint32_t address = 0;
    if (ConvertAddress(context, word.substr(0, colon), address) != 0)
      return fail("ParseConfig: invalid server address");
    // The result needs no test here: ConvertAddress has already limited this text to 15
    // characters.
    copy_text(e.address_text, word.substr(0, colon));
    if (!parse_port(word.substr(colon + 1), port)) return fail("ParseConfig: invalid server port");
    e.ipv4_address.sin_family = AF_INET;
    e.ipv4_address.sin_port = htons(port);
    // ConvertAddress yields host byte order, while the socket address needs network order.
    e.ipv4_address.sin_addr.s_addr = htonl(address);
  } else {
    const size_t address_end = rest.find(' ');
    if (address_end == std::string_view::npos) return fail("ParseConfig: missing port value for IPv6");
    const size_t port_start = rest.find_first_not_of(kBlank, address_end);
    if (port_start == std::string_view::npos || rest[port_start] == '#')
      return fail("ParseConfig: Find missing port value for IPv6");
    const std::string_view address = rest.substr(0, address_end);
    // inet_pton needs a NUL-terminated string, which the view is not, so the copy has to come
    // first.
    if (!copy_text(e.address_text, address) ||
        inet_pton(AF_INET6, e.address_text, &e.ipv6_address.sin6_addr) != 1)
      return fail("ParseConfig: invalid server IPv6 address");
    if (!parse_port(rest.substr(port_start), port)) return fail("ParseConfig: invalid server port");
    e.ipv6_address.sin6_family = AF_INET6;
    e.ipv6_address.sin6_port = htons(port);
  }
  context.servers[context.current] = e;
  return 0;
}

int ConvertAddress(const ProxyContext& context, std::string_view text, uint32_t& address) {
  if (text.size() < 7 || text.size() > 15) {
    proxy_debug(context, "ConvertAddress: invalid internet address length");
    return EINVAL;
  }
  // Four decimal parts of 0 to 255, separated by three dots.
  uint32_t value = 0;
  int parts = 0;
  for (size_t start = 0; parts < 4; ++parts) {
    const size_t dot = std::min(text.find('.', start), text.size());
    long part = 0;
    // The first three parts must end at a dot and the fourth at the end of the text, so
    // "1.2.3.4.5" stops at its fourth part. A break leaves parts below 4, which is the failure
    // test after the loop.
    if ((parts < 3) != (dot < text.size()) || dot - start > 3 ||
        !parse_decimal(text.substr(start, dot - start), part) || part < 0 || part > 255)
      break;
    value = value << 8 | static_cast<uint32_t>(part);
    start = dot + 1;
  }
  if (parts != 4) {
    proxy_debug(context, "ConvertAddress: invalid internet dot notation");
    return EINVAL;
  }
  address = value;
  return 0;
}

}  // namespace kovzul
