// The key-server list: the file etc/kovzul.conf under the installation root,
// one server a line, loaded into a ProxyContext and reloaded when the
// file's modification time or size changes.
//
//   name timeout a.b.c.d:port        an IPv4 server
//   name timeout address port        an IPv6 server (the address holds colons)
//
// Fields are separated by blanks (tabs count as blanks); a "#" in the first
// column makes a comment line; empty lines are skipped; after the port a
// blank or "#" ends the entry.  A line holds at most 79 characters and ends
// with a newline; at most 16 servers are loaded.  Any line that does not
// parse makes the whole list invalid.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kovzul/inc/proxy_context.h"

namespace kovzul {

inline constexpr const char* kServerListFile = "/etc/kovzul.conf";
inline constexpr size_t kMaxListLine = 79;
// A list file larger than this is refused without being read.
inline constexpr int64_t kMaxListFileSize = 1 << 20;
// The range of a server's reply timeout, in seconds.
inline constexpr int kMinServerTimeout = 1;
inline constexpr int kMaxServerTimeout = 3600;

// Whether the programs may take settings from a file of this status: it is
// owned by root or the program's own user, and nobody else may write it.
bool trusted_settings_file(const struct stat& st);

// The list file's path under the context's installation root.
std::string server_list_path(const ProxyContext& context);

// Makes sure the list is loaded: 0, EADDRNOTAVAIL for an empty, too large
// or invalid list or one that is owned by another user than root or the
// program's, or writable by group or others; ENOMEM, or the errno of
// stat, open or read (ENOENT for a missing file).
int ConfigServers(ProxyContext& context);

// Loads the list from the file's data (every byte of it): 0 or
// EADDRNOTAVAIL.  Leaves servers_valid set only on success.
int load_server_list(ProxyContext& context, std::span<const char> data);

// Parses one line into servers[current]: 0 or EINVAL (the entry is left
// as it was).
int ParseConfig(ProxyContext& context, std::string_view line);

// The entry's port, in host byte order.
uint16_t entry_port(const KeyServerEntry& entry);

// Dotted-quad IPv4 text to its 32-bit address (most significant part
// first): 0 or EINVAL.
int ConvertAddress(const ProxyContext& context, std::string_view text, uint32_t& address);

}  // namespace kovzul
