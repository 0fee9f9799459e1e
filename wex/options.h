// The daemon's settings: built-in defaults, then a configuration file, then
// the command line, which wins.
#pragma once

#include <cstdio>
#include <string>

#include "kovzul/inc/records.h"

namespace wex {

inline constexpr const char* kVersion = "1.0.0.0";

// A configuration key word and value word hold at most this many
// characters, a logical line (continuations joined) and a dump directory
// given with -p at most these.
inline constexpr size_t kMaxKeyWord = 111;
inline constexpr size_t kMaxValueWord = 135;
inline constexpr size_t kMaxConfigLine = 1023;
inline constexpr size_t kMaxDumpDirectory = 255;

struct DaemonOptions {
  int node_fd = 0;   // the daemon node, once open
  int pid_fd = -1;   // the pid file, locked
  int zul_enabled = 1;
  int dumps_enabled = 1;
  int use_syslog = 1;
  int use_compression = 1;
  int persistent_open = 0;
  int tracing = 0;
  FILE* log_stream = nullptr;
  std::string log_file;           // empty: none
  std::string control_node_file;  // empty: search for the node
  std::string dev_dir;            // searched for the node
  std::string pseudo_dir;         // searched next
  std::string dump_directory;
  std::string compression_path;   // the command words run on every stored dump
  int dump_space_limit = 0;       // kB; 0 or less: no limit
  char** argv = nullptr;
  std::string start_dir;
  // The signature values of the key-server connection test message.
  kovzul::TestSignatures test_signatures = kovzul::kBuiltinTestSignatures;
};

extern DaemonOptions options;

// The defaults of every setting, the argument vector and the working
// directory; the compression command is probed on PATH.
void set_defaults(char** argv);

// The compression command the probe finds: gzip on PATH with -q, else
// /usr/bin/compress.
std::string probe_compression();

// Reads one configuration file: 0 when it was used, -1 when it cannot be
// opened, is refused (owned by another user than root or the daemon's, or
// writable by group or others) or never mentions Mirvane.  A syntax error
// stops the program.
int parse_config(const std::string& path);

// Applies the command line.  Some options act at once: -s stops a running
// daemon and exits, -r stops it and goes on, -k and -K test the key
// servers and exit, -v, -h and a bad option exit.
void parse_options(int argc, char** argv);

// The start banner, to the log.
void print_options();

}  // namespace wex
