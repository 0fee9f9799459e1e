// Patchable tunables: the driver registers its globals, the host applies
// "set MODULE:NAME=VALUE" lines to them.
#include <climits>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "platform/ddi/ddi_impl.h"

namespace plat {
namespace {

// The width picks how load_raw and store_raw access the variable; the width and is_signed together
// give the range that fits checks.
struct TypeInfo {
  TunableType type;
  const char* name;
  unsigned bits;
  bool is_signed;
};

constexpr TypeInfo kTypes[] = {
    {TunableType::S16, "s16", 16, true},  {TunableType::U16, "u16", 16, false},
    {TunableType::S32, "s32", 32, true},  {TunableType::U32, "u32", 32, false},
    {TunableType::S64, "s64", 64, true},  {TunableType::U64, "u64", 64, false},
};

// Returns a pointer into kTypes, so the same type gives the same pointer, which tunable_register
// relies on when it compares types. A value not in the table gives null.
const TypeInfo* type_info(TunableType t) {
  for (const TypeInfo& ti : kTypes) {
    if (ti.type == t) return &ti;
  }
  return nullptr;
}

// A value as written: sign and magnitude, so that every type's range can
// be checked before anything is stored.
struct Value {
  bool negative = false;
  uint64_t magnitude = 0;
};

bool fits(const Value& v, const TypeInfo& t) {
  // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t all_ones = t.bits == 64 ? UINT64_MAX : (uint64_t{1} << t.bits) - 1;
  // Zero fits every type, and so does "-0", even in an unsigned one.
  if (v.magnitude == 0) return true;
  if (!t.is_signed) return !v.negative && v.magnitude <= all_ones;
  // The negative side reaches one further. For s16 all_ones is 65535 and max_positive 32767, so
  // 32767 and -32768 fit while 32768 and -32769 do not.
  const uint64_t max_positive = all_ones >> 1;
  return v.negative ? v.magnitude <= max_positive + 1 : v.magnitude <= max_positive;
}

// Raw bits of a tunable, in its own width.
uint64_t load_raw(const void* addr, unsigned bits) {
  // memcpy reads the variable without alignment or aliasing trouble. The narrower widths are
  // zero-extended, so a signed -1 in 16 bits loads as 0xFFFF.
  switch (bits) {
    case 16: { uint16_t x; std::memcpy(&x, addr, sizeof(x)); return x; }
    case 32: { uint32_t x; std::memcpy(&x, addr, sizeof(x)); return x; }
    default: { uint64_t x; std::memcpy(&x, addr, sizeof(x)); return x; }
  }
}

void store_raw(void* addr, unsigned bits, uint64_t raw) {
  switch (bits) {
    case 16: { const auto x = static_cast<uint16_t>(raw); std::memcpy(addr, &x, sizeof(x)); break; }
    case 32: { const auto x = static_cast<uint32_t>(raw); std::memcpy(addr, &x, sizeof(x)); break; }
    default: std::memcpy(addr, &raw, sizeof(raw)); break;
  }
}

// Two's complement in 64 bits, which store_raw cuts to width: -2 becomes 0xFFFFFFFFFFFFFFFE, and
// its low 16 bits, 0xFFFE, are -2 again in an s16.
uint64_t raw_of(const Value& v) { return v.negative ? ~v.magnitude + 1 : v.magnitude; }

// ----- parsing -----

struct Setting {
  std::string module;
  std::string name;
  Value value;
  std::string where;  // "path:line" of a file line, empty for a single line
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than either base, so the d >= base test in parse_value rejects the character.
  return 99;
}

// Decimal or 0x hexadecimal, with an optional '-'; "" or the reason.
std::string parse_value(std::string_view text, Value* out) {
  const std::string bad = "bad value \"" + std::string(text) + "\"";
  std::string_view s = text;
  Value v;
  if (!s.empty() && s.front() == '-') {
    v.negative = true;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // At least one character must follow the prefix; a bare "0x" is read as decimal and fails at the
  // 'x'. A leading zero does not mean octal, so "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return bad;
  for (char c : s) {
    const auto d = static_cast<unsigned>(digit_value(c));
    if (d >= base) return bad;
    // Tested before the multiplication, so the magnitude cannot wrap. In decimal,
    // 1844674407370955161 may still take a 5, which gives UINT64_MAX, but not a 6.
    if (v.magnitude > (UINT64_MAX - d) / base) return "value out of range \"" + std::string(text) + "\"";
    v.magnitude = v.magnitude * base + d;
  }
  *out = v;
  return "";
}

// Parses one line: "" when it is good (then *is_setting says whether it
// sets anything), else the reason.
std::string parse_line(std::string_view line, Setting* out, bool* is_setting) {
  static const std::string kExpected = "expected \"set MODULE:NAME=VALUE\"";
  *is_setting = false;
  line = trim(line);
  if (line.empty() || line.front() == '*' || line.front() == '#') return "";
  // The length is tested first so that line[3] exists. The blank after "set" is required, so
  // "setx" is refused.
  if (line.size() < 4 || line.substr(0, 3) != "set" || !is_blank(line[3])) return kExpected;
  const std::string_view rest = trim(line.substr(4));
  const size_t colon = rest.find(':');
  const size_t eq = rest.find('=');
  // The first colon must come before the first '=', so "set a=b:c" is refused.
  if (colon == std::string_view::npos || eq == std::string_view::npos || colon > eq) return kExpected;
  const std::string_view module = trim(rest.substr(0, colon));
  // Each part is trimmed on its own, so "set m : n = 5" is accepted.
  const std::string_view name = trim(rest.substr(colon + 1, eq - colon - 1));
  if (!is_word(module) || !is_word(name)) return kExpected;
  const std::string reason = parse_value(trim(rest.substr(eq + 1)), &out->value);
  if (!reason.empty()) return reason;
  out->module = module;
  out->name = name;
  *is_setting = true;
  return "";
}

// ----- the registry -----

using Key = std::pair<std::string, std::string>;  // module, name

struct Registered {
  void* addr;
  const TypeInfo* type;
  // The variable's bits as they were before any kept value was stored over them.
  uint64_t default_raw;
};

struct Tunables {
  std::mutex lock;
  std::map<Key, Registered> registered;
  std::set<std::string, std::less<>> modules;  // modules with registered tunables
  std::map<Key, Setting> kept;                  // every value applied, by tunable
};

Tunables& tunables() {
  static Tunables* const t = new Tunables;  // never destroyed
  return *t;
}

std::string full_name(const Key& k) { return k.first + ":" + k.second; }

// Under the lock: "" when the setting may be applied, else the reason.
std::string check(const Tunables& t, const Setting& s) {
  const Key key{s.module, s.name};
  auto it = t.registered.find(key);
  if (it != t.registered.end()) {
    if (fits(s.value, *it->second.type)) return "";
    return "value out of range for " + full_name(key) + " (" + it->second.type->name + ")";
  }
  // Once a module has registered anything, its other names count as mistakes. If only m:a is
  // registered so far, a setting for m:b is refused rather than kept.
  if (t.modules.contains(s.module)) return "unknown tunable " + full_name(key);
  return "";  // a module that registered nothing yet: kept for later
}

// Under the lock: keeps the value and stores it when registered.
void commit(Tunables& t, const Setting& s) {
  const Key key{s.module, s.name};
  // A later setting for the same tunable replaces the earlier one. It is kept even when stored
  // right away, so that reset_and_apply can store it again.
  t.kept[key] = s;
  auto it = t.registered.find(key);
  if (it != t.registered.end()) store_raw(it->second.addr, it->second.type->bits, raw_of(s.value));
}

// Under the lock: default first, then the kept value; a warning text when
// the kept value does not fit.
std::string reset_and_apply(const Tunables& t, const Key& key, const Registered& r) {
  // Writing the default first means that a kept value that does not fit leaves the default in
  // place, not whatever the variable held before.
  store_raw(r.addr, r.type->bits, r.default_raw);
  auto it = t.kept.find(key);
  if (it == t.kept.end()) return "";
  if (fits(it->second.value, *r.type)) {
    store_raw(r.addr, r.type->bits, raw_of(it->second.value));
    return "";
  }
  const std::string where = it->second.where.empty() ? "" : it->second.where + ": ";
  return where + "value out of range for " + full_name(key) + " (" + r.type->name + "), default kept";
}

void warn_all(const std::vector<std::string>& warnings) {
  // The text is passed as an argument, so a '%' in a file path is not read as a format.
  for (const std::string& w : warnings) cmn_err(CE_WARN, "!%s", w.c_str());
}

// Applies all settings or none; returns 0, or -1 with the first reason.
int apply_all(const std::vector<Setting>& settings, std::string* error) {
  Tunables& t = tunables();
  // One hold of the lock covers both loops, so no registration can come between the checks and the
  // stores and make a checked value unfit.
  std::lock_guard g(t.lock);
  for (const Setting& s : settings) {
    const std::string reason = check(t, s);
    if (reason.empty()) continue;
    if (error != nullptr) *error = s.where.empty() ? reason : s.where + ": " + reason;
    return -1;
  }
  for (const Setting& s : settings) commit(t, s);
  return 0;
}

}  // namespace

void tunable_register(const char* module, const char* name, void* addr, TunableType type) {
  const TypeInfo* ti = type_info(type);
  if (module == nullptr || name == nullptr || addr == nullptr || ti == nullptr) return;
  Tunables& t = tunables();
  std::string warning;
  {
    std::lock_guard g(t.lock);
    const Key key{module, name};
    auto it = t.registered.find(key);
    // Registering the same address and type again keeps the first default. The variable may
    // already hold a set value: with default 8 set to 20, loading it again would record 20 as the
    // default. A new address or type gets a fresh default.
    if (it == t.registered.end() || it->second.addr != addr || it->second.type != ti) {
      it = t.registered.insert_or_assign(key, Registered{addr, ti, load_raw(addr, ti->bits)}).first;
    }
    t.modules.insert(module);
    warning = reset_and_apply(t, key, it->second);
  }
  // Logged after the lock is released, so cmn_err does not run under it.
  if (!warning.empty()) warn_all({warning});
}

// Puts each registered variable back to its default and then to its kept value, which undoes
// changes made to it since. The registered addresses must still be valid.
void tunables_reapply() {
  Tunables& t = tunables();
  std::vector<std::string> warnings;
  {
    std::lock_guard g(t.lock);
    for (const auto& [key, r] : t.registered) {
      std::string w = reset_and_apply(t, key, r);
      if (!w.empty()) warnings.push_back(std::move(w));
    }
  }
  warn_all(warnings);
}

// Forgets the registrations and the kept values but writes nothing back, so the variables stay as
// they are.
void tunables_clear() {
  Tunables& t = tunables();
  std::lock_guard g(t.lock);
  t.registered.clear();
  t.modules.clear();
  t.kept.clear();
}

int tunables_apply_line(const std::string& line, std::string* error) {
  Setting s;
  bool is_setting = false;
  const std::string reason = parse_line(line, &s, &is_setting);
  if (!reason.empty()) {
    if (error != nullptr) *error = reason;
    return -1;
  }
  // A blank or comment line is a success that changes nothing.
  return is_setting ? apply_all({s}, error) : 0;
}

int tunables_apply_file(const std::string& path, std::string* error) {
  std::string text;
  if (!read_file(path, &text, error)) return -1;
  std::istringstream in(text);
  std::vector<Setting> settings;
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    Setting s;
    bool is_setting = false;
    // Set before parsing because parse_line leaves this field alone, and both its errors and the
    // later range errors need the position. Lines that set nothing are counted too.
    s.where = path + ":" + std::to_string(lineno);
    const std::string reason = parse_line(line, &s, &is_setting);
    if (!reason.empty()) {
      if (error != nullptr) *error = s.where + ": " + reason;
      // A malformed line ends the whole call before any setting has been applied.
      return -1;
    }
    if (is_setting) settings.push_back(std::move(s));
  }
  return apply_all(settings, error);
}

// Lists the kept settings whose module has registered nothing. There is one pair for each setting,
// so a module can appear more than once.
std::vector<std::pair<std::string, std::string>> tunables_unclaimed() {
  Tunables& t = tunables();
  std::lock_guard g(t.lock);
  std::vector<const Setting*> lines;
  for (const auto& [key, s] : t.kept)
    if (!t.modules.contains(s.module)) lines.push_back(&s);
  // In the file's order: by where, line numbers as numbers.
  const auto line_of = [](const Setting* s) {
    const size_t colon = s->where.rfind(':');
    return colon == std::string::npos ? 0L : std::strtol(s->where.c_str() + colon + 1, nullptr, 10);
  };
  std::sort(lines.begin(), lines.end(), [&](const Setting* a, const Setting* b) {
    return std::pair(a->where.substr(0, a->where.rfind(':')), line_of(a)) <
           std::pair(b->where.substr(0, b->where.rfind(':')), line_of(b));
  });
  std::vector<std::pair<std::string, std::string>> out;
  for (const Setting* s : lines) out.emplace_back(s->where, s->module);
  return out;
}

}  // namespace plat
