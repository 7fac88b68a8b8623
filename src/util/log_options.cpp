// The logger's command-line options: their list, their parsing and the verbosity filters
// (v, vmodule, log_backtrace_at) they set.
#include <fnmatch.h>

#include <charconv>

#include "util/flags.h"
#include "util/format.h"
#include "util/log_state.h"
#include "util/text_case.h"

namespace syncagent::util {
namespace log_internal {

// The first matching pattern wins, so with "q*=2,queue=5" a call in src/util/queue.h, reduced to
// "queue", gets 2. The result is cached per call site, no match included, until an option change
// clears the cache.
int LoggingT::levelFor(const std::source_location& loc) {
  std::lock_guard<std::mutex> lock(vmu);
  // The file name is keyed by pointer, not text: the same name at two addresses only costs a
  // second entry with the same level.
  auto key = std::make_pair(loc.file_name(), loc.line());
  auto it = vcache.find(key);
  if (it != vcache.end()) return it->second;
  std::string file = BaseName(loc.file_name());
  size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.resize(dot);
  int level = 0;
  for (const auto& p : vmodule) {
    bool match = p.literal ? p.pattern == file : fnmatch(p.pattern.c_str(), file.c_str(), 0) == 0;
    if (match) {
      level = p.level;
      break;
    }
  }
  vcache[key] = level;
  return level;
}

bool LoggingT::traceHere(const std::source_location& loc) {
  std::lock_guard<std::mutex> lock(vmu);
  // A traceLine of 0 means no trace is set. The cheap line comparison comes first, so the base
  // name is built only for calls on that line number.
  return traceLine != 0 && static_cast<int>(loc.line()) == traceLine &&
         BaseName(loc.file_name()) == traceFile;
}

}  // namespace log_internal

namespace logging {
namespace {

using log_internal::LoggingT;
using log_internal::ModulePat;
using log_internal::state;

// A decimal number with an optional "+" (the levels and line numbers of the options take no
// other base).
Result<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "3x" stops at "x" and is refused, as are an empty text and a
  // number beyond int64_t.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Error("parse error");
  }
  return v;
}

// All patterns are parsed into pats before the state is touched, so a refused value leaves the
// earlier setting in force. An empty value yields no patterns and so clears the filter.
Error SetVmodule(std::string_view value) {
  const Error syntax("syntax error: expect comma-separated list of filename=N");
  std::vector<ModulePat> pats;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view pat = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // After the last piece, start goes past value.size() to end the loop. A trailing comma leaves
    // start equal to the size, which gives one more, empty piece that is skipped.
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (pat.empty()) continue;
    size_t eq = pat.find('=');
    if (eq == std::string_view::npos || pat.find('=', eq + 1) != std::string_view::npos ||
        eq == 0 || eq + 1 == pat.size()) {
      return syntax;
    }
    auto level = parseDecimal(pat.substr(eq + 1));
    if (!level.ok()) return syntax;
    if (*level < 0) return Error("negative value for vmodule level");
    // Level 0 equals the result for no match, so the entry is left out and a later pattern can
    // still match: "queue=0,q*=2" gives queue level 2.
    if (*level == 0) continue;
    std::string p(pat.substr(0, eq));
    bool literal = p.find_first_of("*?[]") == std::string::npos;
    pats.push_back({p, literal, static_cast<int>(*level)});
  }
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.vmu);
  st.vmodule = std::move(pats);
  // Call sites seen earlier would otherwise keep the level of the old patterns.
  st.vcache.clear();
  st.filterLength.store(static_cast<int>(st.vmodule.size()));
  return Error();
}

Error SetTrace(std::string_view value) {
  LoggingT& st = state();
  const Error syntax("syntax error: expect file.cpp:234");
  if (value.empty()) {
    std::lock_guard<std::mutex> lock(st.vmu);
    st.traceFile.clear();
    st.traceLine = 0;
    return Error();
  }
  size_t colon = value.find(':');
  if (colon == std::string_view::npos || value.find(':', colon + 1) != std::string_view::npos) {
    return syntax;
  }
  std::string_view file = value.substr(0, colon);
  // traceHere compares the base name with its extension, so a name without a dot is refused.
  if (file.find('.') == std::string_view::npos) return syntax;
  auto line = parseDecimal(value.substr(colon + 1));
  if (!line.ok()) return syntax;
  if (*line <= 0) return Error("negative or zero value for level");
  std::lock_guard<std::mutex> lock(st.vmu);
  st.traceFile = std::string(file);
  st.traceLine = static_cast<int>(*line);
  return Error();
}

// Takes a severity name in upper or lower case, or its number: "warning" and "1" both store 1,
// while "4" is refused.
Error SetThreshold(std::string_view value) {
  for (int s = 0; s < numSeverity; ++s) {
    if (AsciiEqualFold(value, log_internal::kSeverityName[s])) {
      state().stderrThreshold.store(s);
      return Error();
    }
  }
  auto n = parseDecimal(value);
  if (!n.ok()) return n.error();
  if (*n < 0 || *n >= numSeverity) return Error(Format("unknown severity: %v", value));
  state().stderrThreshold.store(static_cast<int>(*n));
  return Error();
}

}  // namespace

const std::vector<OptionInfo>& Options() {
  static const std::vector<OptionInfo> options = {
      {"logtostderr", true, "false", "log to standard error instead of files"},
      {"alsologtostderr", true, "false", "log to standard error as well as files"},
      {"v", false, "0", "log level for V logs"},
      {"stderrthreshold", false, "ERROR", "logs at or above this threshold go to stderr"},
      {"vmodule", false, "",
       "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", false, "", "when logging hits line file:N, emit a stack trace"},
      {"log_dir", false, "", "If non-empty, write log files in this directory"},
  };
  return options;
}

bool IsOption(std::string_view name) {
  for (const auto& opt : Options()) {
    if (opt.name == name) return true;
  }
  return false;
}

Error SetOption(std::string_view name, std::string_view value) {
  LoggingT& st = state();
  if (name == "logtostderr" || name == "alsologtostderr") {
    auto b = ParseBool(value);
    if (!b.ok()) return b.error();
    (name == "logtostderr" ? st.toStderr : st.alsoToStderr).store(*b);
    return Error();
  }
  if (name == "v") {
    auto n = parseDecimal(value);
    if (!n.ok()) return n.error();
    st.verbosity.store(static_cast<int>(*n));
    std::lock_guard<std::mutex> lock(st.vmu);
    st.vcache.clear();
    return Error();
  }
  if (name == "stderrthreshold") return SetThreshold(value);
  if (name == "vmodule") return SetVmodule(value);
  if (name == "log_backtrace_at") return SetTrace(value);
  if (name == "log_dir") {
    std::lock_guard<std::mutex> lock(st.mu);
    // createLocked reads this when it opens a file, so a file already open stays in use until
    // rotation or Shutdown.
    st.logDir = std::string(value);
    return Error();
  }
  return Error(Format("flag provided but not defined: -%v", name));
}

void RegisterFlags(FlagSet& flags) {
  for (const auto& opt : Options()) {
    std::string name = opt.name;
    flags.Custom(opt.name, opt.isBool, opt.isBool ? "" : "value", opt.defaultValue, opt.help,
                 [name](std::string_view v) { return SetOption(name, v); });
  }
}

// output checks this for each line; until it is set, lines go to standard error with a prefix and
// no file is opened.
void MarkParsed() { state().parsed.store(true); }

void ResetForTest() {
  // Must run before mu is locked below, because Shutdown locks mu itself. It also empties the
  // buffer into the old file before path and nbytes are reset.
  Shutdown();
  LoggingT& st = state();
  st.toStderr = false;
  st.alsoToStderr = false;
  st.stderrThreshold = errorLog;
  st.verbosity = 0;
  st.parsed = false;
  SetVmodule("");
  SetTrace("");
  std::lock_guard<std::mutex> lock(st.mu);
  st.logDir.clear();
  st.maxSize = log_internal::kMaxSize;
  st.path.clear();
  st.nbytes = 0;
}

}  // namespace logging
}  // namespace syncagent::util
