// The driver configuration file (Mirvane.conf), in the platform's
// driver-configuration syntax:
//
//   # a comment runs to the end of the line
//   name="Mirvane" parent="pseudo" instance=16383;
//   target=3 lun=0 block_size=0 trclist=0x103,0x205 reserve_key="ab12";
//   hot_unplug_support=1;
//
// An entry is a list of NAME=VALUE pairs ended by ";".  A value is an
// integer (decimal, 0x hexadecimal or a leading 0 octal, optionally
// negative), a quoted string ("..." with \" \\ \n \t escapes), or a
// comma-separated list of integers or of strings.  An entry that names
// "target" and "lun" holds the properties of that device node; one that
// names parent="pseudo" and an instance creates a pseudo instance; any
// other entry holds properties of every node of the driver (a device
// entry's own value wins).  Errors name the file and line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct ConfProp {
  enum class Kind { Ints, Strings };
  std::string name;
  Kind kind = Kind::Ints;
  std::vector<int> ints;          // one or more integers
  std::vector<std::string> strs;  // one or more strings
};

struct ConfEntry {
  int line = 0;  // line of the entry's first name
  std::vector<ConfProp> props;
  const ConfProp* find(const std::string& name) const;
  std::optional<int> int_value(const std::string& name) const;  // a single integer
  std::optional<std::string> string_value(const std::string& name) const;  // a single string
};

struct DriverConf {
  std::vector<ConfEntry> entries;

  struct Pseudo {
    int instance;
    const ConfEntry* entry;
  };
  std::vector<Pseudo> pseudo_instances() const;
  // The properties a device node at (target, lun) gets: the global entries'
  // properties, then its own entry's (which replace globals of the same
  // name).  Entries naming "target"/"lun" themselves are included.
  std::vector<ConfProp> device_props(int target, int lun) const;
  std::vector<ConfProp> global_props() const;
};

// Parses `text`; on error returns false with *error = "FILE:LINE: reason".
bool parse_driver_conf(const std::string& text, const std::string& file, DriverConf* out,
                       std::string* error);
bool load_driver_conf(const std::string& path, DriverConf* out, std::string* error);

}  // namespace host
