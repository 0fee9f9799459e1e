// Becoming the daemon, and the commands that act on a running one: stop,
// restart and the key-server connection test.
//
// A running daemon is the process that holds the write lock of the pid
// file (etc/wex.pid under the root).
#pragma once

#include <sys/types.h>

namespace wex {

// Detaches (two forks and a new session unless the parent is process 1),
// changes to "/", sets the file-creation mask 022, takes the pid file's
// lock and writes the process number into it, puts the standard streams
// on /dev/null and turns core files off.  A running daemon makes this one
// exit with 1 ("already running"), before it forks.
void daemon_init();

// The process that holds the pid file's lock, other than this one; 0 when
// none does.
pid_t running_daemon();

// -s: sends the running daemon SIGTERM, waits for it to end, sets the
// driver's detach trigger, and exits with 1.
[[noreturn]] void stop_running_daemon();

// -r: sends the running daemon SIGTERM and waits for it to end.
void restart_running_daemon();

// -k / -K: one key-server connection test, with the debug flag on or off;
// exits with 1.
[[noreturn]] void test_key_servers(bool debug);

// Runs the utility's setparm sub-command for the detach trigger.  Prints
// "Fail to set KOV detach trigger" when it cannot be started: false.
bool set_detach_trigger(int value);

}  // namespace wex
