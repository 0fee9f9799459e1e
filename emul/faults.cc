/*
 * Keeps a script of fault rules with their counters and decides which rule, if any, acts on a
 * command; also turns the text form into such rules. The script has three entry points, for
 * packets offered, commands taken and commands naming elements. They share one matching loop, and
 * each picks a disjoint set of rules, so a rule is counted by just one of them. A mutex guards the
 * rules and the map of dead paths through every public method. Parsing is separate and touches no
 * script: a line is split into words, a table sends each word to a handler that fills a LineState,
 * and the combination is checked once the line is complete.
 */
#include "emul/faults.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace emul {

// ---------------------------------------------------------------------------
// The script
// ---------------------------------------------------------------------------

void FaultScript::add(const FaultRule& rule) {
  // A rule starts with both counters at zero, so adding an equal rule again gives a second one
  // that counts on its own.
  std::lock_guard<std::mutex> g(lock_);
  rules_.push_back(Armed{rule});
}

void FaultScript::clear() {
  std::lock_guard<std::mutex> g(lock_);
  rules_.clear();
  dead_.clear();
}

namespace {

// The rule's path and opcode take the command.
bool matches_command(const FaultRule& r, int path, uint8_t opcode) {
  return (r.path == ANY || r.path == path) && (r.opcode == ANY || r.opcode == opcode);
}

}  // namespace

// Does not lock: the caller must hold lock_, which is not recursive. The rule is returned as a
// copy, so the caller can use it after the lock is gone, even if the script is cleared meanwhile.
template <class Match>
std::optional<FaultRule> FaultScript::fire_matching(Match matches) {
  std::optional<FaultRule> hit;
  // The loop goes on after a hit, because later matching rules must still count this command.
  for (Armed& a : rules_) {
    const FaultRule& r = a.rule;
    if (!matches(r)) continue;
    ++a.seen;
    // With nth=3 times=2 the rule is due at seen 3 and, after one firing, at seen 4; then fired is
    // 2 and it stays silent. nth 0 and 1 act alike, as seen is already at least 1 here.
    bool due = a.seen >= r.nth && (r.times == 0 || a.fired < r.times);
    // A due rule that comes second does not use up a firing. Two rules with times=1 that match the
    // same command therefore fire on two successive commands, the earlier in the script first.
    if (!due || hit) continue;
    ++a.fired;
    hit = r;
  }
  return hit;
}

std::optional<FaultRule> FaultScript::fire(int path, uint8_t opcode) {
  std::lock_guard<std::mutex> g(lock_);
  std::optional<FaultRule> hit = fire_matching([&](const FaultRule& r) {
    return r.kind != FaultKind::Refuse && r.element == ANY && matches_command(r, path, opcode);
  });
  // Done under the same lock as the firing, so no other thread can see the rule spent and the path
  // still alive.
  if (hit && hit->kind == FaultKind::Drop) dead_[path] = hit->reason;
  return hit;
}

// Each rule counts a command once, however many of the listed addresses equal its element.
std::optional<FaultRule> FaultScript::fire_element(int path, uint8_t opcode,
                                                   const std::vector<uint16_t>& addresses) {
  std::lock_guard<std::mutex> g(lock_);
  return fire_matching([&](const FaultRule& r) {
    return r.element != ANY && matches_command(r, path, opcode) &&
           std::find(addresses.begin(), addresses.end(), r.element) != addresses.end();
  });
}

bool FaultScript::refuses(int path, uint8_t opcode) {
  std::lock_guard<std::mutex> g(lock_);
  return fire_matching([&](const FaultRule& r) {
           return r.kind == FaultKind::Refuse && r.element == ANY && matches_command(r, path, opcode);
         }).has_value();
}

std::optional<uint8_t> FaultScript::dead_path(int path) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = dead_.find(path);
  if (it == dead_.end()) return std::nullopt;
  return it->second;
}

// Kills a path without any rule; on a path already dead the new reason replaces the old one.
void FaultScript::drop_path(int path, uint8_t reason) {
  std::lock_guard<std::mutex> g(lock_);
  dead_[path] = reason;
}

// Rule counters are left alone, so a Drop rule with firings left can kill the path again.
// Restoring a living path does nothing.
void FaultScript::restore_path(int path) {
  std::lock_guard<std::mutex> g(lock_);
  dead_.erase(path);
}

// ---------------------------------------------------------------------------
// The text form
// ---------------------------------------------------------------------------

namespace {

// A number in decimal or 0x hexadecimal, optionally negative, within
// [lo, hi].
bool parse_number(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  // The sign is taken off before the prefix is looked for, so "-0x10" gives -16. The digits are
  // then read as unsigned, for which from_chars accepts no sign, so "--5" and "0x-5" fail.
  bool neg = !s.empty() && s.front() == '-';
  if (neg) s.remove_prefix(1);
  int base = 10;
  // A bare "0x" is too short for the prefix; it is read as decimal, stops at the x and is rejected
  // below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  // Keeps both the cast and the negation within int64_t.
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  int64_t x = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (x < lo || x > hi) return false;
  *out = x;
  return true;
}

// Hexadecimal fields separated by '/', each within its limit.
bool parse_hex_fields(std::string_view s, std::initializer_list<unsigned> limits,
                      unsigned* out) {
  // `out` needs room for one value per limit.
  size_t i = 0;
  for (unsigned limit : limits) {
    size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (part.empty() || part.size() > 2 || ec != std::errc() ||
        end != part.data() + part.size() || v > limit)
      return false;
    out[i++] = v;
    bool last = i == limits.size();
    // A slash must follow each field but the last. With three limits, "3/11" fails at its second
    // field for want of a slash, and "3/11/00/1" fails at its third because one is left.
    if (last != (slash == std::string_view::npos)) return false;
    if (!last) s.remove_prefix(slash + 1);
  }
  return true;
}

// What one line has said so far. The flags are needed because the rule's defaults hide whether a
// word was given: `reason`, for one, holds CMD_INCOMPLETE from the start.
struct LineState {
  FaultRule rule;
  std::optional<FaultKind> action;
  bool reason_given = false, state_given = false, stat_given = false;
  bool sense_extra = false;  // info, fm, eom, ili or deferred seen
};

using TokenHandler = bool (*)(LineState&, std::string_view value, std::string* error);

// Whether a word takes a value after '='.
enum class Value : uint8_t { none, required, optional };

// Claims the line's single action. A second one is refused whatever its kind, so "status=8 drop"
// fails at the second word.
bool set_action(LineState& st, FaultKind k, std::string* error) {
  if (st.action) {
    *error = "more than one action";
    return false;
  }
  st.action = k;
  st.rule.kind = k;
  return true;
}

// Stores a number within [lo, hi] into `field`; "any" gives ANY where
// `any_ok` allows it.
template <class T>
bool set_number(std::string_view v, int64_t lo, int64_t hi, T* field, std::string* error,
                bool any_ok = false) {
  // Preset to ANY, which is what gets stored when "any" skips the parsing. The bounds must fit T,
  // since the cast below checks nothing.
  int64_t n = ANY;
  if (!(any_ok && v == "any") && !parse_number(v, lo, hi, &n)) {
    *error = "bad number '" + std::string(v) + "'";
    return false;
  }
  *field = static_cast<T>(n);
  return true;
}

bool tok_path(LineState& st, std::string_view v, std::string* e) {
  return set_number(v, 0, INT32_MAX, &st.rule.path, e, true);
}
bool tok_op(LineState& st, std::string_view v, std::string* e) {
  return set_number(v, 0, 255, &st.rule.opcode, e, true);
}
bool tok_element(LineState& st, std::string_view v, std::string* e) {
  return set_number(v, 0, 0xFFFF, &st.rule.element, e);
}
bool tok_nth(LineState& st, std::string_view v, std::string* e) {
  return set_number(v, 0, UINT32_MAX, &st.rule.nth, e);
}
bool tok_times(LineState& st, std::string_view v, std::string* e) {
  return set_number(v, 0, UINT32_MAX, &st.rule.times, e);
}
// Claims no action, because reason= also modifies a drop; parse_fault_line makes it the action
// when nothing else on the line is.
bool tok_reason(LineState& st, std::string_view v, std::string* e) {
  st.reason_given = true;
  return set_number(v, 0, 255, &st.rule.reason, e);
}
// The field is optional, so state=0 stays distinct from no state= at all.
bool tok_state(LineState& st, std::string_view v, std::string* e) {
  uint32_t n = 0;
  st.state_given = true;
  if (!set_number(v, 0, UINT32_MAX, &n, e)) return false;
  st.rule.state = n;
  return true;
}
bool tok_stat(LineState& st, std::string_view v, std::string* e) {
  st.stat_given = true;
  return set_number(v, 0, UINT32_MAX, &st.rule.statistics, e);
}
bool tok_after(LineState& st, std::string_view v, std::string* e) {
  st.rule.after = true;
  // Empty here means the bare word, since "after=" is rejected before any handler runs. `part`
  // then stays unset and the count is not cut.
  if (v.empty()) return true;
  uint32_t n = 0;
  if (!set_number(v, 0, 0xFFFFFF, &n, e)) return false;
  st.rule.part = n;
  return true;
}
bool tok_status(LineState& st, std::string_view v, std::string* e) {
  return set_number(v, 0, 255, &st.rule.status, e) && set_action(st, FaultKind::Status, e);
}
bool tok_sense(LineState& st, std::string_view v, std::string* e) {
  unsigned f[3];
  if (!parse_hex_fields(v, {0xF, 0xFF, 0xFF}, f)) {
    *e = "bad sense '" + std::string(v) + "' (want K/AA/QQ in hexadecimal)";
    return false;
  }
  if (!set_action(st, FaultKind::Check, e)) return false;
  st.rule.sense.key = static_cast<uint8_t>(f[0]);
  // "3/11/00" gives key 3 and code 0x1100.
  st.rule.sense.code = static_cast<uint16_t>(f[1] << 8 | f[2]);
  return true;
}
bool tok_info(LineState& st, std::string_view v, std::string* e) {
  st.rule.sense.valid = st.sense_extra = true;
  return set_number(v, INT32_MIN, UINT32_MAX, &st.rule.sense.info, e);
}
bool tok_fm(LineState& st, std::string_view, std::string*) {
  st.rule.sense.filemark = st.sense_extra = true;
  return true;
}
bool tok_eom(LineState& st, std::string_view, std::string*) {
  st.rule.sense.eom = st.sense_extra = true;
  return true;
}
bool tok_ili(LineState& st, std::string_view, std::string*) {
  st.rule.sense.ili = st.sense_extra = true;
  return true;
}
bool tok_deferred(LineState& st, std::string_view, std::string*) {
  st.rule.sense.deferred = st.sense_extra = true;
  return true;
}
// timeout=0 sets `hold` to 0, which differs from a bare timeout, where `hold` stays unset. The
// upper bound, 86400 seconds, is one day.
bool tok_timeout(LineState& st, std::string_view v, std::string* e) {
  if (!v.empty()) {
    uint32_t n = 0;
    if (!set_number(v, 0, 86400, &n, e)) return false;
    st.rule.hold = n;
  }
  return set_action(st, FaultKind::Timeout, e);
}
bool tok_drop(LineState& st, std::string_view, std::string* e) {
  return set_action(st, FaultKind::Drop, e);
}
bool tok_ua(LineState& st, std::string_view v, std::string* e) {
  unsigned f[2];
  if (!parse_hex_fields(v, {0xFF, 0xFF}, f)) {
    *e = "bad unit attention '" + std::string(v) + "' (want AA/QQ in hexadecimal)";
    return false;
  }
  if (!set_action(st, FaultKind::UnitAttention, e)) return false;
  // "29/01" gives 0x2901.
  st.rule.ua = static_cast<uint16_t>(f[0] << 8 | f[1]);
  return true;
}

// The resets a rule can make, and the unit attention of each.
struct ResetName {
  const char* name;
  uint16_t ua;
};
constexpr ResetName kResets[] = {
    {"other", asc::POWER_ON_RESET},
    {"power", asc::POWER_ON_OCCURRED},
    {"bus", asc::BUS_RESET_OCCURRED},
    {"device", asc::DEVICE_RESET_OCCURRED},
};

bool tok_reset(LineState& st, std::string_view v, std::string* e) {
  for (const ResetName& r : kResets) {
    if (v != r.name) continue;
    // The name only selects the unit attention; the four resets share one kind and differ in `ua`
    // alone.
    st.rule.ua = r.ua;
    return set_action(st, FaultKind::Reset, e);
  }
  *e = "bad reset '" + std::string(v) + "' (want other, bus, device or power)";
  return false;
}
// The serial number of a drive put in: what VPD page 0x80 can carry.
constexpr size_t SERIAL_MAX = 32;

bool tok_replace(LineState& st, std::string_view v, std::string* e) {
  // Bytes from 0x80 up fail whether char is signed or not: negative values fail the first test,
  // large ones the second.
  const bool printable =
      std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (v.size() > SERIAL_MAX || !printable) {
    *e = "bad serial number '" + std::string(v) + "' (1 to 32 printable characters)";
    return false;
  }
  st.rule.serial = std::string(v);
  return set_action(st, FaultKind::Replace, e);
}
bool tok_refuse(LineState& st, std::string_view, std::string* e) {
  return set_action(st, FaultKind::Refuse, e);
}

// A row says whether the word takes a value, and the parser enforces that before it calls the
// handler. That is why handlers of Value::none ignore their value and those of Value::required do
// not test for a missing one.
struct TokenRow {
  const char* name;
  Value value;
  TokenHandler handler;
};

constexpr TokenRow kTokens[] = {
    {"path", Value::required, tok_path},
    {"op", Value::required, tok_op},
    {"nth", Value::required, tok_nth},
    {"times", Value::required, tok_times},
    {"element", Value::required, tok_element},
    {"reason", Value::required, tok_reason},
    {"state", Value::required, tok_state},
    {"stat", Value::required, tok_stat},
    {"after", Value::optional, tok_after},
    {"status", Value::required, tok_status},
    {"sense", Value::required, tok_sense},
    {"info", Value::required, tok_info},
    {"fm", Value::none, tok_fm},
    {"eom", Value::none, tok_eom},
    {"ili", Value::none, tok_ili},
    {"deferred", Value::none, tok_deferred},
    {"timeout", Value::optional, tok_timeout},
    {"drop", Value::none, tok_drop},
    {"ua", Value::required, tok_ua},
    {"reset", Value::required, tok_reset},
    {"replace", Value::required, tok_replace},
    {"refuse", Value::none, tok_refuse},
};

// Modifiers that belong to one action only.
bool check_modifiers(LineState& st, std::string* e) {
  FaultKind k = *st.action;
  if (st.reason_given && k != FaultKind::Drop && k != FaultKind::Reason) {
    *e = "reason= goes with a reason or drop rule only";
    return false;
  }
  if ((st.state_given || st.stat_given) && k != FaultKind::Drop && k != FaultKind::Reason) {
    *e = "state= and stat= go with a reason or drop rule only";
    return false;
  }
  if (st.rule.after && k != FaultKind::Reason && k != FaultKind::Drop && k != FaultKind::Timeout) {
    *e = "after goes with a reason, drop or timeout rule only";
    return false;
  }
  // element= does not accept "any", so a value other than ANY means the word was given.
  if (st.rule.element != ANY && k != FaultKind::Check && k != FaultKind::Status) {
    *e = "element= goes with a status or sense rule only";
    return false;
  }
  if (st.sense_extra && k != FaultKind::Check) {
    *e = "info, fm, eom, ili and deferred go with a sense rule only";
    return false;
  }
  return true;
}

}  // namespace

// `rule` is filled only at the very end, so it is empty after a failure as well as for a blank
// line; the return value tells the two apart.
bool parse_fault_line(std::string_view line, std::optional<FaultRule>* rule, std::string* error) {
  rule->reset();
  // The comment is cut before splitting, so a '#' ends the line even inside a word: "drop#x" reads
  // as "drop".
  line = line.substr(0, line.find('#'));
  LineState st;
  std::vector<std::string_view> seen;
  bool any_token = false;
  size_t i = 0;
  while (i < line.size()) {
    // Counting '\r' as a blank lets lines with CRLF endings parse.
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    size_t end = line.find_first_of(" \t\r", i);
    std::string_view tok = line.substr(i, end == std::string_view::npos ? end : end - i);
    i = end == std::string_view::npos ? line.size() : end;
    any_token = true;

    // Only the first '=' splits, so "replace=A=B" gives the serial "A=B".
    size_t eq = tok.find('=');
    std::string_view name = tok.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : tok.substr(eq + 1);
    const TokenRow* spec = nullptr;
    for (const TokenRow& t : kTokens)
      if (name == t.name) spec = &t;
    if (!spec) {
      *error = "unknown word '" + std::string(name) + "'";
      return false;
    }
    const bool has_value = eq != std::string_view::npos;
    if ((spec->value == Value::required && !has_value) || (spec->value == Value::none && has_value) ||
        (has_value && value.empty())) {
      *error = std::string(spec->name) + (spec->value == Value::none ? " takes no value" : " needs a value");
      return false;
    }
    // Runs before the handler, so a repeated word is reported instead of overwriting the first
    // value.
    for (std::string_view s : seen)
      if (s == name) {
        *error = "'" + std::string(name) + "' given twice";
        return false;
      }
    seen.push_back(name);
    if (!spec->handler(st, value, error)) return false;
  }
  if (!any_token) return true;
  if (!st.action) {
    // state=, stat= or a match word alone does not make a rule; only reason= can stand in for an
    // action.
    if (!st.reason_given) {
      *error = "no action (reason, status, sense, timeout, drop, ua, reset, replace or refuse)";
      return false;
    }
    st.action = st.rule.kind = FaultKind::Reason;
  }
  if (!check_modifiers(st, error)) return false;
  *rule = st.rule;
  return true;
}

bool parse_faults(std::string_view text, std::vector<FaultRule>* rules, std::string* error) {
  // Rules gather here first, so a bad line late in the text leaves the caller's list untouched.
  // Good text is appended to what the list already holds.
  std::vector<FaultRule> parsed;
  int lineno = 0;
  while (!text.empty()) {
    ++lineno;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::optional<FaultRule> r;
    std::string why;
    if (!parse_fault_line(line, &r, &why)) {
      *error = "line " + std::to_string(lineno) + ": " + why;
      return false;
    }
    if (r) parsed.push_back(*r);
  }
  rules->insert(rules->end(), parsed.begin(), parsed.end());
  return true;
}

}  // namespace emul
