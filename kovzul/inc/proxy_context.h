// The state of the key-manager proxy: the loaded key-server list, the
// current server and its socket, and the session's settings.  One instance
// lives for the daemon's life; the server connection test of the command
// line uses one that is zeroed.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "kovzul/inc/clock.h"
#include "kovzul/inc/records.h"

namespace kovzul {

inline constexpr int kMaxServers = 16;

// One configured key server.
struct KeyServerEntry {
  char name[32];              // at most 31 characters
  int timeout;                // reply timeout in seconds
  sockaddr_in ipv4_address;   // family, port, address (network byte order)
  int sock;                   // the open socket
  int family;                 // AF_INET or AF_INET6
  char address_text[128];     // the address as written
  sockaddr_in6 ipv6_address;  // family, port, address
};

// Kinds of session (`test`, the key_test of a key request).
inline constexpr int kDriveKeySession = 0;
inline constexpr int kServerConnectionTest = 1;
inline constexpr int kBasicEncryptionTest = 2;
inline constexpr int kFullEncryptionTest = 3;

struct ProxyContext {
  int node_fd;        // the daemon node (0 for the command-line test)
  int instance;       // the requesting drive
  int debug;          // print debug lines
  int test;           // kind of session; 0 again at the end of every session
  int socket_open;    // servers[current].sock is open
  int servers_valid;  // the key-server list is loaded
  int64_t list_mtime; // modification time (seconds) and size of the list
  int64_t list_size;  // file when it was loaded
  int current;        // index of the current server
  int open_attempts;  // socket opens tried in this session
  int server_count;   // servers loaded
  KeyServerEntry servers[kMaxServers];

  // Set by the program that runs the proxy.
  const char* root;  // installation root; nullptr: MIRVANE_ROOT, else "/"
  Clock* clock;      // nullptr: the real clock
  // Where debug lines go besides standard output (the daemon's log, at
  // level 7); nullptr: nowhere else.
  void (*log)(int level, const char* text);
  // The daemon node's ioctl (the client library's, as ioctl(2): -1 with
  // errno on failure); nullptr: no drive can be reached.
  int (*node_ioctl)(int fd, unsigned long request, void* arg);
  // The signature values of the connection test message; nullptr: the
  // built-in ones.
  const TestSignatures* test_signatures;
};

// Prints a debug line ("%s\n" on standard output, and to `log` at level 7)
// when `debug` is set.
void proxy_debug(const ProxyContext& context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

Clock& context_clock(const ProxyContext& context);

}  // namespace kovzul
