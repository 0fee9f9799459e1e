// The daemon's messages.
#include "wex/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "wex/options.h"

namespace wex {
namespace {

// Formats each message once into a fixed buffer and passes it to up to three places, each with its
// own condition: the log file, the system log and standard error. init_log opens the first two
// from the settings, so messages logged before it cannot reach the log file. close_log puts the
// state back so that init_log can run again, which a failed restart relies on.
constexpr const char* kLevelPrefix[] = {
    "Emergency: ", "Alert:     ", "Critical:  ", "Error:     ",
    "Warning:   ", "Notice:    ", "Info:      ", "Debug:     ",
};
static_assert(std::size(kLevelPrefix) == 8);

bool detached = false;
bool syslog_open = false;

}  // namespace

void init_log() {
  if (options.use_syslog) {
    openlog("wex", LOG_PID | LOG_CONS, LOG_DAEMON);
    syslog_open = true;
  }
  if (options.log_file.empty()) return;
  const int fd = open(options.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  options.log_stream = fd < 0 ? nullptr : fdopen(fd, "a");
  if (options.log_stream == nullptr) {
    std::printf("Error, can't open log file %s: %s\n", options.log_file.c_str(), std::strerror(errno));
    std::exit(2);
  }
}

void close_log() {
  if (options.log_stream != nullptr) {
    std::fclose(options.log_stream);
    options.log_stream = nullptr;
  }
  if (syslog_open) {
    closelog();
    syslog_open = false;
  }
}

void logmsg(int level, const char* format, ...) {
  if (level == LOG_LEVEL_DEBUG && !options.tracing) return;
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // A level outside 0 to 7 gets no prefix instead of reading past the table.
  const char* prefix = level >= 0 && level < static_cast<int>(std::size(kLevelPrefix)) ? kLevelPrefix[level] : "";
  if (options.log_stream != nullptr) {
    const time_t now = time(nullptr);
    char when[32] = {};
    ctime_r(&now, when);
    // ctime_r writes 24 characters and then a newline, which is cut here to keep the message on
    // the same line.
    when[24] = '\0';
    std::fprintf(options.log_stream, "%s %s%s\n", when, prefix, text);
    std::fflush(options.log_stream);
  }
  if (options.use_syslog) syslog(level, "%s", text);
  // Lower numbers are more severe, so levels 0 to 3 pass and a warning (4) does not.
  if (!detached && level <= LOG_LEVEL_ERROR) std::fprintf(stderr, "wex: %s\n", text);
}

void log_line(int level, const char* text) { logmsg(level, "%s", text); }

void set_detached() { detached = true; }

void stop_daemon(int level) {
  logmsg(level, "Stopping KOV wex daemon.");
  std::exit(-1);
}

}  // namespace wex
