// The daemon's messages: the system log and, when one is set, its own log
// file.  Messages it prints go to standard output, which the daemon gives
// up when it detaches.
#pragma once

namespace wex {

// Syslog priorities used.
inline constexpr int LOG_LEVEL_ERROR = 3;
inline constexpr int LOG_LEVEL_WARNING = 4;
inline constexpr int LOG_LEVEL_NOTICE = 5;
inline constexpr int LOG_LEVEL_DEBUG = 7;

// Opens the system log (when use_syslog is set) and the log file (when one
// is set); a log file that cannot be opened stops the program (exit 2).
void init_log();
// Closes both.
void close_log();

// One message at a syslog priority; level 7 only with tracing.  The text is
// cut at 255 characters.  Until the daemon detaches, errors also go to
// standard error.
void logmsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One line of text as it is (the key-manager proxy's debug lines).
void log_line(int level, const char* text);

// The daemon has given up its terminal (standard streams on /dev/null).
void set_detached();

// logmsg of "Stopping KOV wex daemon." at `level`, then exit with -1.
[[noreturn]] void stop_daemon(int level = LOG_LEVEL_ERROR);

}  // namespace wex
