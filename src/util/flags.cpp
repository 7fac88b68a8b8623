/*
 * Parses command-line options by looking each name up in a map and handing its text to the setter
 * stored there. The typed registration methods all go through Custom with a setter that converts
 * the text and writes to the caller's variable, so options must be registered before Parse and
 * those variables must outlive its calls. Parse stops at the first refusal, and Usage prints the
 * same map.
 */
#include "util/flags.h"

#include <cerrno>
#include <cstdlib>

#include "util/format.h"

namespace syncagent::util {

namespace {

// The Go flag package's wording.
std::string defaultWording(FlagSet::Refusal kind, std::string_view arg, std::string_view value,
                           const Error& cause) {
  // kBadValue leaves the switch for the return below it, so the function ends with a return
  // whatever the kind.
  switch (kind) {
    case FlagSet::Refusal::kBadSyntax:
      return Format("bad flag syntax: %s", arg);
    case FlagSet::Refusal::kUndefined:
      return Format("flag provided but not defined: -%s", arg);
    case FlagSet::Refusal::kNoValue:
      return Format("flag needs an argument: -%s", arg);
    case FlagSet::Refusal::kBadBoolean:
      return Format("invalid boolean value %q for -%s: %v", value, arg, cause);
    case FlagSet::Refusal::kBadValue:
      break;
  }
  return Format("invalid value %q for flag -%s: %v", value, arg, cause);
}

}  // namespace

// Parse returns this object itself, not text from the wording function, so callers can tell a help
// request from a refusal with Is or ==.
const Error FlagSet::ErrHelp = Error::Sentinel("flag: help requested");

// Strips the sign, picks the base from the prefix, then reads the magnitude as unsigned so that
// the lowest int64_t value can be read too.
Result<int64_t> ParseInt(std::string_view text) {
  std::string digits(text);
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits = digits.substr(1);
  }
  int base = 10;
  // A lone "0" stays decimal. "0x1F" becomes "1F" in base 16 (31), and "010" becomes "10" in base
  // 8 (8).
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'X' || p == 'O' || p == 'B') p = static_cast<char>(p - 'A' + 'a');
    if (p == 'x')
      base = 16, digits = digits.substr(2);
    else if (p == 'o')
      base = 8, digits = digits.substr(2);
    else if (p == 'b')
      base = 2, digits = digits.substr(2);
    else
      base = 8, digits = digits.substr(1);
  }
  // strtoull would take a sign of its own, so "--5" and "0x-5" are refused here. A bare "0x"
  // leaves no digits and fails too.
  if (digits.empty() || digits.find_first_of("+- \t") != std::string::npos)
    return Error("parse error");
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  // Conversion must reach the end of the text: "12a" stops at "a", and "08" stops at "8", which is
  // no octal digit.
  if (*end != '\0') return Error("parse error");
  // The negative range reaches one further than the positive one.
  unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (errno == ERANGE || v > limit) return Error("value out of range");
  // Subtracting while still unsigned avoids the signed overflow that negating 9223372036854775808
  // would cause.
  return neg ? int64_t(0 - v) : int64_t(v);
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Error("parse error");
}

// Registering a name again replaces the earlier option.
void FlagSet::Custom(std::string name, bool isBool, std::string type, std::string def,
                     std::string help, Setter set) {
  flags_[std::move(name)] =
      Flag{isBool, std::move(type), std::move(def), std::move(help), std::move(set)};
}

// The default is stored at once, so the variable is set even when the option never appears. The
// empty type makes Usage show the bare name.
void FlagSet::Bool(std::string name, bool* out, bool def, std::string help) {
  *out = def;
  Custom(std::move(name), true, "", def ? "true" : "false", std::move(help),
         [out](std::string_view v) -> Error {
           auto b = ParseBool(v);
           if (!b.ok()) return b.error();
           *out = *b;
           return {};
         });
}

void FlagSet::String(std::string name, std::string* out, std::string def, std::string help) {
  *out = def;
  // Usage compares this type name with "string" to decide whether to quote the default.
  Custom(std::move(name), false, "string", std::move(def), std::move(help),
         [out](std::string_view v) -> Error {
           *out = std::string(v);
           return {};
         });
}

void FlagSet::Int64(std::string name, int64_t* out, int64_t def, std::string help) {
  *out = def;
  Custom(std::move(name), false, "int", std::to_string(def), std::move(help),
         [out](std::string_view v) -> Error {
           auto n = ParseInt(v);
           if (!n.ok()) return n.error();
           *out = *n;
           return {};
         });
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  auto refuse = [this](Refusal kind, std::string_view arg, std::string_view value = {},
                       const Error& cause = {}) {
    return Error(wording_ ? wording_(kind, arg, value, cause)
                          : defaultWording(kind, arg, value, cause));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return refuse(Refusal::kBadSyntax, s);
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-a=b=c" gives the value "b=c", and "-a=" gives an empty value
    // that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only after the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") return ErrHelp;
      return refuse(Refusal::kUndefined, name);
    }
    const Flag& f = it->second;
    // A boolean never takes the next argument: in "-v false" the option becomes true and "false"
    // ends the options.
    if (f.isBool) {
      if (!hasValue) value = "true";
      if (Error err = f.set(value); !err.ok())
        return refuse(Refusal::kBadBoolean, name, value, err);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return refuse(Refusal::kNoValue, name);
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" to the setter.
      // Advancing i keeps the loop from reading it as an option.
      value = args[++i];
    }
    if (Error err = f.set(value); !err.ok()) return refuse(Refusal::kBadValue, name, value, err);
  }
  // Reached only on success: after a refusal the previous rest_ stays, though options set before
  // the bad argument keep their new values.
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  const UsageWording& w = usageWording_;
  std::string out = (w.header ? w.header(program_) : Format("Usage of %v:", program_)) + "\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.type.empty()) line += " " + f.type;
    // "  -x" is 4 characters, so an untyped one-letter option has its help on the same line, while
    // "  -n int" puts it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += w.help ? w.help(name, f.help) : f.help;
    // Defaults that are empty, false or 0 are left out of the text.
    bool zero = f.def.empty() || f.def == "false" || f.def == "0";
    if (!zero) {
      std::string shown = f.type == "string" ? Format("%q", f.def) : f.def;
      line += w.defaultNote ? w.defaultNote(shown) : Format(" (default %v)", shown);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace syncagent::util
