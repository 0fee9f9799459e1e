// Drive dumps: storing the dump the driver posts into a file of the dump
// directory, compressing it, and keeping the directory under its space
// limit.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "src/abi/control_ioctl.h"

namespace wex {

// Set after a failed attempt: the next attempt writes the same file.
extern int space_warning;
// The file of the dump being stored.
extern std::string file_name;

// The serial number as it goes into a file name: letters, digits, "-" and
// "_" are kept, every other character becomes "_".
std::string file_serial(std::string_view serial);

// "<dir>/Mirvane.<serial>.<YYYY-MM-DD-hh:mm:ss>.dump" for local time `when`.
std::string dump_file_name(const std::string& dir, std::string_view serial, time_t when);

// Stores the dump `info` posts: 0, or -1 with the failure logged.
int get_dump(const ControlInfo& info);

// Deletes older dumps of drives that have a newer one, oldest first, while
// the directory's usage (du -k) is above dump_space_limit kB.
void dump_space_limit();

}  // namespace wex
