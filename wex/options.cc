// Defaults, the configuration file, the command line and the start banner.
#include "wex/options.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kovzul/inc/servers.h"
#include "wex/control.h"
#include "wex/log.h"
#include "wex/paths.h"

namespace wex {

// Keeps every setting in one global record that is filled in layers. set_defaults must run first,
// since it replaces the whole record and notes the starting directory before -p can change it.
// parse_config then applies a file through the kConfigKeys table, and parse_options overwrites
// what the command line names. Errors in either end the program, while a configuration file that
// cannot be used only returns -1, which lets the caller try another. print_options logs the
// outcome.
DaemonOptions options;

namespace {

constexpr const char* kBlanks = " \t";

// ---------------------------------------------------------------------------
// The configuration keys.
// ---------------------------------------------------------------------------
enum class Kind : uint8_t {
  truth,       // true / false
  on_off,      // on / off
  integer,     // decimal
  text,        // a path or a command word
  signatures,  // 128 hex digits: the inner, then the outer signature
};

// `flag` is the target for truth, on_off and integer keys and `text` for text keys; the signatures
// kind uses neither, as its value goes to options.test_signatures.
struct ConfigKey {
  const char* key;
  Kind kind;
  int DaemonOptions::*flag;
  std::string DaemonOptions::*text;
};

// ConfigReader::apply follows the pointer its kind calls for without testing it, so a new row must
// pair the two correctly.
constexpr ConfigKey kConfigKeys[] = {
    {"enable_system_zul", Kind::truth, &DaemonOptions::zul_enabled, nullptr},
    {"save_drive_dumps", Kind::truth, &DaemonOptions::dumps_enabled, nullptr},
    {"use_syslog", Kind::truth, &DaemonOptions::use_syslog, nullptr},
    {"use_compression", Kind::truth, &DaemonOptions::use_compression, nullptr},
    {"wex_tracing", Kind::on_off, &DaemonOptions::tracing, nullptr},
    {"dump_space_limit", Kind::integer, &DaemonOptions::dump_space_limit, nullptr},
    {"dump_directory", Kind::text, nullptr, &DaemonOptions::dump_directory},
    {"control_node_file", Kind::text, nullptr, &DaemonOptions::control_node_file},
    {"log_file", Kind::text, nullptr, &DaemonOptions::log_file},
    {"compression_path", Kind::text, nullptr, &DaemonOptions::compression_path},
    {"zul_test_signatures", Kind::signatures, nullptr, nullptr},
};

constexpr const char* kUsage[] = {
    "usage: wex\n",
    "                           start KOV wex daemon\n",
    "        [-s]               stop(s) KOV wex daemon\n",
    "        [-e|E]             enable(e) or disable(E) system managed encryption (default enable)\n",
    "        [-d|D]             turn on(d) or off(D) drive dump storing (default on)\n",
    "        [-p <directory>]   alternate dump directory\n",
    "        [-l <filename>]    place to put daemon log messages\n",
    "        [-y]               turn off syslog log messages\n",
    "        [-z]               don't compress dump files (default compresses)\n",
    "        [-t|T]             turn on(t) or off(T) KOV wex daemon tracing (default off)\n",
    "        [-k|K]             ZUL server test with debug flag on(k) and off(K)\n",
};

// The first blank-separated word of `s`.
std::string_view first_word(std::string_view s) {
  // Whatever follows the first word is dropped: " true  yes" gives "true". Input of blanks alone
  // gives an empty word.
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  s.remove_prefix(start);
  return s.substr(0, s.find_first_of(kBlanks));
}

// Turns logical lines into settings and reports errors with the file's path and line number. The
// path is held by reference and must outlive the reader. For a continued line the number is that
// of the last physical line read.
class ConfigReader {
 public:
  ConfigReader(const std::string& path, int line) : path_(path), line_(line) {}

  [[noreturn]] void syntax_error(std::string_view text) const {
    logmsg(LOG_LEVEL_ERROR, "Syntax error in %s (line %d): %.*s", path_.c_str(), line_, int(text.size()),
           text.data());
    stop_daemon();
  }
  // The syntax error line, then `detail` about `key`.
  [[noreturn]] void bad_value(std::string_view logical, const char* detail, const std::string& key,
                              const char* extra = nullptr) const {
    logmsg(LOG_LEVEL_ERROR, "Syntax error in %s (line %d): %.*s", path_.c_str(), line_, int(logical.size()),
           logical.data());
    // `detail` is itself the format: it may hold one %s for the key and a second for `extra`,
    // which is ignored when there is none.
    logmsg(LOG_LEVEL_ERROR, detail, key.c_str(), extra);
    stop_daemon();
  }

  // One logical line: key = value.
  void apply(std::string_view logical) const {
    const size_t eq = logical.find('=');
    const std::string key(eq == std::string_view::npos ? std::string_view{} : first_word(logical.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      std::string_view rest = logical.substr(eq + 1);
      // The value ends at a second "=", so "a = b = c" sets a to "b". Without any "=" both words
      // stay empty and the line is refused below.
      value = first_word(rest.substr(0, rest.find('=')));
    }
    // An empty value is an error too, so the file cannot reset a text setting to empty. The value
    // limit of 135 leaves room for the 128 digits of a signatures value.
    if (key.empty() || value.empty() || key.size() > kMaxKeyWord || value.size() > kMaxValueWord)
      syntax_error(logical);
    const ConfigKey* k = nullptr;
    // Keys match in any letter case.
    for (const ConfigKey& c : kConfigKeys)
      if (strcasecmp(c.key, key.c_str()) == 0) k = &c;
    if (k == nullptr) bad_value(logical, "%s is not a valid option", key);
    switch (k->kind) {
      case Kind::truth:
      case Kind::on_off: {
        // The two word pairs do not mix: "on" is refused for a truth key, as "true" is for an
        // on_off key.
        const bool truth = k->kind == Kind::truth;
        const char* yes = truth ? "true" : "on";
        const char* no = truth ? "false" : "off";
        if (strcasecmp(value.c_str(), yes) == 0) {
          options.*(k->flag) = 1;
        } else if (strcasecmp(value.c_str(), no) == 0) {
          options.*(k->flag) = 0;
        } else {
          bad_value(logical, truth ? "%s must be 'true' or 'false'" : "%s must be 'on' or 'off'", key);
        }
        break;
      }
      case Kind::integer: {
        char* end = nullptr;
        // strtol does not clear errno on success, so an old error would be taken for its own.
        errno = 0;
        const long v = std::strtol(value.c_str(), &end, 10);
        // Where long is wider than int, 3000000000 converts without error but does not fit the
        // setting; it is refused here instead of being cut by the cast.
        if (errno == 0 && (v > INT_MAX || v < INT_MIN)) errno = ERANGE;
        // Text left after the digits is an error: "500kB" stops at "k". A value with no digits
        // stops at its first character and fails the same way.
        if (errno == 0 && *end != '\0') errno = EINVAL;
        if (errno != 0) bad_value(logical, "%s must be a valid integer (%s)", key, std::strerror(errno));
        options.*(k->flag) = static_cast<int>(v);
        break;
      }
      case Kind::text:
        options.*(k->text) = value;
        break;
      case Kind::signatures:
        if (!kovzul::parse_TestSignatures(value, options.test_signatures))
          bad_value(logical, "%s must be 128 hex digits", key);
        break;
    }
  }

  void set_line(int line) { line_ = line; }

 private:
  const std::string& path_;
  int line_;
};

// A path given on the command line, made absolute: the daemon changes to
// "/" before it uses it.
std::string absolute(const std::string& path) {
  // With a start_dir of "/root", "dumps" becomes "/root/dumps". An empty path stays empty.
  if (path.empty() || path.front() == '/') return path;
  return options.start_dir + "/" + path;
}

}  // namespace

std::string probe_compression() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH element, as in "/bin::/usr/bin", means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/gzip";
    struct stat st {};
    // The regular-file test is needed because a directory named gzip can also pass the X_OK check.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate + " -q";
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // The fallback is returned without checking that it exists.
  return "/usr/bin/compress";
}

void set_defaults(char** argv) {
  options = DaemonOptions{};
  options.argv = argv;
  char cwd[PATH_MAX];
  options.start_dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  options.dev_dir = root_path(kDevDir);
  options.pseudo_dir = root_path(kPseudoDir);
  options.dump_directory = root_path(kDumpDirectory);
  options.compression_path = probe_compression();
}

int parse_config(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    logmsg(LOG_LEVEL_WARNING, "Can't open config file %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  // It may set the command run on every stored dump as root.
  if (fstat(fileno(f), &st) != 0 || !kovzul::trusted_settings_file(st)) {
    logmsg(LOG_LEVEL_ERROR, "Config file %s not used: it must be owned by root and writable by its owner only",
           path.c_str());
    std::fclose(f);
    return -1;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n;
  bool mentioned = false;
  // The first pass only looks for the word, in this exact case; a comment line holding it is
  // enough.
  while (!mentioned && (n = getline(&buffer, &capacity, f)) >= 0)
    mentioned = std::string_view(buffer, static_cast<size_t>(n)).find("Mirvane") != std::string_view::npos;
  if (!mentioned) {
    std::free(buffer);
    std::fclose(f);
    return -1;
  }
  // The second pass reads the settings from the top, reusing getline's buffer.
  std::rewind(f);

  ConfigReader reader(path, 0);
  std::string logical;
  int line = 0;
  while ((n = getline(&buffer, &capacity, f)) >= 0) {
    reader.set_line(++line);
    std::string_view text(buffer, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Measured before the comment is cut off, so a long comment counts too.
    if (text.size() > kMaxConfigLine) reader.syntax_error("too long");
    // A "#" starts a comment anywhere, even inside a value, and a backslash within the comment
    // does not continue the line.
    text = text.substr(0, text.find('#'));
    while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()) != nullptr) text.remove_suffix(1);
    // A blank or comment line does not end a continuation: "dump_space_limit = \", "# note" and
    // "500" still join to "dump_space_limit = 500".
    if (text.empty()) continue;
    const bool continued = text.back() == '\\';
    // Only the backslash goes, and nothing is put in its place: "log_\" followed by "file = x"
    // reads as "log_file = x".
    if (continued) text.remove_suffix(1);
    logical += text;
    if (logical.size() > kMaxConfigLine) reader.syntax_error("too long");
    if (continued) continue;
    reader.apply(logical);
    logical.clear();
  }
  // A continuation the file ends in is a line of its own.
  if (!logical.empty()) reader.apply(logical);
  std::free(buffer);
  std::fclose(f);
  return 0;
}

void parse_options(int argc, char** argv) {
  optind = 0;  // from the start, also when asked again
  // p, l and c take an argument. h has no case of its own and reaches the default, which prints
  // the usage and exits with 2 as for an unknown option.
  for (int c; (c = getopt(argc, argv, "srEeDdzgyvp:tkKTl:c:h")) != -1;) {
    switch (c) {
      case 's': stop_running_daemon();
      case 'r': restart_running_daemon(); break;
      // Switches apply in the order given, so the last of a pair wins: -e -E leaves zul_enabled at
      // 0.
      case 'e': options.zul_enabled = 1; break;
      case 'E': options.zul_enabled = 0; break;
      case 'd': options.dumps_enabled = 1; break;
      case 'D': options.dumps_enabled = 0; break;
      case 'z': options.use_compression = 0; break;
      case 'g': options.persistent_open = 1; break;
      case 'y': options.use_syslog = 0; break;
      case 'v':
        std::printf("KOV wex daemon (ver. %s)\n", kVersion);
        std::exit(2);
      case 'p': {
        std::string dir = optarg;
        // One trailing slash is dropped, but "/" itself stays.
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        // chdir serves as the test that the directory exists and can be entered; an overlong name
        // is refused without trying. The working directory has moved afterwards, which is why
        // absolute builds on start_dir.
        const int rc = dir.size() > kMaxDumpDirectory ? ENAMETOOLONG : chdir(dir.c_str()) == 0 ? 0 : errno;
        if (rc != 0) {
          std::printf("Error, invalid dump directory %s: %s\n", dir.c_str(), std::strerror(rc));
          std::exit(2);
        }
        options.dump_directory = absolute(dir);
        break;
      }
      case 't': options.tracing = 1; break;
      case 'T': options.tracing = 0; break;
      case 'k':
      case 'K': test_key_servers(c == 'k');
      case 'l': options.log_file = optarg; break;
      case 'c': options.control_node_file = absolute(optarg); break;
      default:
        for (const char* line : kUsage) std::fputs(line, stdout);
        std::exit(2);
    }
  }
}

void print_options() {
  const auto yes_no = [](int flag) { return flag ? "YES" : "NO"; };
  logmsg(LOG_LEVEL_NOTICE, "KOV wex daemon (ver. %s) started.", kVersion);
  logmsg(LOG_LEVEL_NOTICE, "           Enable system ZUL: %s", yes_no(options.zul_enabled));
  logmsg(LOG_LEVEL_NOTICE, "           Store drive dumps: %s", yes_no(options.dumps_enabled));
  logmsg(LOG_LEVEL_NOTICE, "              Dump directory: %s", options.dump_directory.c_str());
  logmsg(LOG_LEVEL_NOTICE, "             Daemon log file: %s",
         options.log_file.empty() ? "NONE" : options.log_file.c_str());
  logmsg(LOG_LEVEL_NOTICE, "       Write syslog messages: %s", yes_no(options.use_syslog));
  // Filled in by the search when no node was named, provided the node was opened before this
  // banner.
  logmsg(LOG_LEVEL_NOTICE, "   Control node special file: %s", options.control_node_file.c_str());
  logmsg(LOG_LEVEL_NOTICE, "         Compress dump files: %s", yes_no(options.use_compression));
  if (options.dump_space_limit > 0)
    logmsg(LOG_LEVEL_NOTICE, "    Limit dump space to (Kb): %d", options.dump_space_limit);
  else
    logmsg(LOG_LEVEL_NOTICE, "    Limit dump space to (Kb): N/A");
}

}  // namespace wex
