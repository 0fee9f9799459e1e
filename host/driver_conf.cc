/*
 * Turns driver configuration text into a list of entries and works out which properties a node of
 * the driver gets. The Parser goes through the text once with one index and one line counter,
 * filling an entry until its semicolon. The queries then sort entries into device, pseudo and
 * global ones on every call, by the properties they hold. Parsing fills a local result first, so
 * the caller's object changes only on success.
 */
#include "host/driver_conf.h"

#include <cctype>

#include "platform/ddi/ddi_host.h"

namespace host {

// Returns a pointer into props, good until props changes. A parsed entry has no second match,
// since the parser refuses a repeated name.
const ConfProp* ConfEntry::find(const std::string& name) const {
  for (const ConfProp& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

// Empty unless the property exists, holds integers and has exactly one: target=3 gives 3, while
// target=3,4 and target="3" give nothing.
std::optional<int> ConfEntry::int_value(const std::string& name) const {
  const ConfProp* p = find(name);
  if (p == nullptr || p->kind != ConfProp::Kind::Ints || p->ints.size() != 1) return std::nullopt;
  return p->ints[0];
}

std::optional<std::string> ConfEntry::string_value(const std::string& name) const {
  const ConfProp* p = find(name);
  if (p == nullptr || p->kind != ConfProp::Kind::Strings || p->strs.size() != 1) return std::nullopt;
  return p->strs[0];
}

namespace {

// Either name alone keeps an entry out of the global properties.
bool is_device(const ConfEntry& e) { return e.find("target") != nullptr || e.find("lun") != nullptr; }

bool is_pseudo(const ConfEntry& e) {
  // The second test asks whether a single integer is there, not whether it is nonzero, so
  // instance=0 counts. pseudo_instances relies on this when it dereferences the value.
  return e.string_value("parent") == std::optional<std::string>("pseudo") && e.int_value("instance");
}

// Adds or replaces a property by name.
void merge(std::vector<ConfProp>* into, const ConfProp& p) {
  for (ConfProp& q : *into) {
    if (q.name == p.name) {
      // The replaced property keeps its place in the list, and the last value merged wins.
      q = p;
      return;
    }
  }
  into->push_back(p);
}

class Parser {
 public:
  Parser(const std::string& text, const std::string& file) : s_(text), file_(file) {}

  bool run(DriverConf* out, std::string* error) {
    ConfEntry cur;
    for (;;) {
      skip_space();
      if (at_end()) break;
      if (peek() == ';') {
        ++i_;
        // A lone semicolon makes no entry.
        if (!cur.props.empty()) out->entries.push_back(std::move(cur));
        cur = ConfEntry{};
        continue;
      }
      ConfProp prop;
      // Taken before the value is read, because a value list may run over several lines.
      const int line = line_;
      if (!name(&prop.name)) return fail(error, "a property name expected");
      skip_space();
      if (at_end() || peek() != '=') return fail(error, "'=' expected after \"" + prop.name + "\"");
      ++i_;
      if (!values(&prop, error)) return false;
      if (cur.find(prop.name) != nullptr)
        return fail(error, "property \"" + prop.name + "\" given twice in one entry");
      if (cur.props.empty()) cur.line = line;
      cur.props.push_back(std::move(prop));
    }
    if (!cur.props.empty()) {
      // Point the error at the entry's first name; the parser itself now stands at the end of the
      // text.
      line_ = cur.line;
      return fail(error, "entry not ended with ';'");
    }
    return true;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  bool fail(std::string* error, const std::string& why) const {
    *error = file_ + ":" + std::to_string(line_) + ": " + why;
    return false;
  }

  // Lets comments and newlines stand between tokens. A comment stops short of its newline so that
  // the next round counts the line.
  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++i_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else {
        return;
      }
    }
  }

  static bool name_char(char c, bool first) {
    // The character tests are undefined for a negative char, hence the cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u) || c == '_') return true;
    return !first && (std::isdigit(u) || c == '-' || c == '.' || c == '+');
  }

  bool name(std::string* out) {
    if (at_end() || !name_char(peek(), true)) return false;
    const size_t start = i_;
    while (!at_end() && name_char(peek(), false)) ++i_;
    *out = s_.substr(start, i_ - start);
    return true;
  }

  // One or more values separated by commas, all of one kind.
  bool values(ConfProp* p, std::string* error) {
    // The first value fixes the kind for the rest. A comma demands another value, so "1,2;" ends
    // after 2 but "1,;" is refused.
    for (bool first = true;; first = false) {
      skip_space();
      if (at_end() || peek() == ';' || peek() == ',')
        return fail(error, "a value expected for \"" + p->name + "\"");
      const bool is_string = peek() == '"';
      if (first) {
        p->kind = is_string ? ConfProp::Kind::Strings : ConfProp::Kind::Ints;
      } else if (is_string != (p->kind == ConfProp::Kind::Strings)) {
        return fail(error, "\"" + p->name + "\" mixes strings and integers");
      }
      if (is_string) {
        std::string v;
        if (!quoted(&v, error)) return false;
        p->strs.push_back(std::move(v));
      } else {
        int v = 0;
        if (!integer(&v, error, p->name)) return false;
        p->ints.push_back(v);
      }
      skip_space();
      if (at_end() || peek() != ',') return true;
      ++i_;
    }
  }

  bool quoted(std::string* out, std::string* error) {
    ++i_;  // opening quote
    while (!at_end()) {
      char c = peek();
      ++i_;
      if (c == '"') return true;
      // The newline is not yet counted in line_, so the error names the line the string is on.
      if (c == '\n') return fail(error, "string not closed before the end of the line");
      if (c == '\\') {
        // A backslash at the very end has nothing to escape and falls to the error after the loop.
        if (at_end()) break;
        const char e = peek();
        ++i_;
        switch (e) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          default: return fail(error, std::string("unknown escape \\") + e + " in a string");
        }
      }
      out->push_back(c);
    }
    return fail(error, "string not closed");
  }

  // Takes the whole token before judging it, so 12ab is refused instead of being read as 12.
  bool integer(int* out, std::string* error, const std::string& prop) {
    const size_t start = i_;
    while (!at_end() && !std::isspace(static_cast<unsigned char>(peek())) && peek() != ',' &&
           peek() != ';' && peek() != '#')
      ++i_;
    const std::string tok = s_.substr(start, i_ - start);
    const bool neg = !tok.empty() && tok[0] == '-';
    const std::string digits = neg ? tok.substr(1) : tok;
    int base = 10;
    size_t skip = 0;
    // The sign is already off, so -0x10 gives -16. 010 is 8, and 08 is refused. A lone 0 stays
    // decimal, and a bare 0x lands in the octal branch, where x is no digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      skip = 2;
    } else if (digits.size() > 1 && digits[0] == '0') {
      base = 8;
      skip = 1;
    }
    const std::string body = digits.substr(skip);
    // Sixteen digits fit 64 bits even in hexadecimal, so v cannot wrap before the range check.
    // Leading zeros count towards the sixteen.
    if (body.empty() || body.size() > 16) return fail(error, "bad integer \"" + tok + "\" for \"" + prop + "\"");
    unsigned long long v = 0;
    for (char c : body) {
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : std::isxdigit(static_cast<unsigned char>(c))
                        ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                        : 99;
      if (d >= base) return fail(error, "bad integer \"" + tok + "\" for \"" + prop + "\"");
      v = v * unsigned(base) + unsigned(d);
    }
    // Integers are 32 bits wide: negative down to INT_MIN, positive up to
    // 0xFFFFFFFF (stored as its 32-bit pattern).
    if ((neg && v > 0x80000000ull) || (!neg && v > 0xFFFFFFFFull))
      return fail(error, "integer \"" + tok + "\" for \"" + prop + "\" does not fit 32 bits");
    *out = neg ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(static_cast<uint32_t>(v));
    return true;
  }

  // Both are references, so the caller's strings must outlive the parser.
  const std::string& s_;
  const std::string& file_;
  size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

// The entry pointers lead into entries and hold only while that vector stays unchanged.
std::vector<DriverConf::Pseudo> DriverConf::pseudo_instances() const {
  std::vector<Pseudo> out;
  for (const ConfEntry& e : entries)
    if (is_pseudo(e)) out.push_back({*e.int_value("instance"), &e});
  return out;
}

std::vector<ConfProp> DriverConf::global_props() const {
  std::vector<ConfProp> out;
  for (const ConfEntry& e : entries)
    if (!is_device(e) && !is_pseudo(e) && e.find("name") == nullptr)
      for (const ConfProp& p : e.props) merge(&out, p);
  return out;
}

std::vector<ConfProp> DriverConf::device_props(int target, int lun) const {
  std::vector<ConfProp> out = global_props();
  for (const ConfEntry& e : entries) {
    // A missing or non-integer target or lun compares unequal to every number, so such an entry
    // matches no node.
    if (!is_device(e) || e.int_value("target") != target || e.int_value("lun") != lun) continue;
    // Several entries for one node merge in file order, so the last one to give a property wins.
    for (const ConfProp& p : e.props) merge(&out, p);
  }
  return out;
}

bool parse_driver_conf(const std::string& text, const std::string& file, DriverConf* out,
                       std::string* error) {
  DriverConf conf;
  if (!Parser(text, file).run(&conf, error)) return false;
  *out = std::move(conf);
  return true;
}

// A failed read skips parsing and leaves out as it was.
bool load_driver_conf(const std::string& path, DriverConf* out, std::string* error) {
  std::string text;
  return plat::read_file(path, &text, error) && parse_driver_conf(text, path, out, error);
}

}  // namespace host
