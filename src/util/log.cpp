// The logger's front: building a line (prefix, severity, logger name), the verbosity check, and
// the fatal path. The output side is in log_file.cpp, the options in log_options.cpp.
#include "util/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "util/log_state.h"

namespace syncagent::util {

namespace log_internal {

// Turns a log call into one finished text line and hands it to the shared logging state, which
// puts it out. Ordinary lines pass through write; debug calls ask debugEnabled first, so a line
// that is switched off is never formatted. A fatal line takes its own path, which adds a stack,
// waits a limited time for a flush and ends the process. A path without a slash is kept whole as
// the file name.
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace log_internal

namespace {

using log_internal::BaseName;
using log_internal::LoggingT;
using log_internal::state;

constexpr auto kFatalFlushLimit = std::chrono::seconds(10);
const char kSeverityChar[numSeverity] = {'I', 'W', 'E', 'F'};

std::string Backtrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // backtrace_symbols returns one allocated block, so only the array is freed, not its strings;
  // freeing null does nothing.
  std::free(symbols);
  return out;
}

std::string LinePrefix(Severity s, const std::source_location& loc) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  char buf[96];
  // tm_mon counts from 0, hence the added 1: 2 January, 15:04:05.000123, process 1234567 gives
  // "I0102 15:04:05.000123 1234567 " for an info line.
  std::snprintf(buf, sizeof buf, "%c%02d%02d %02d:%02d:%02d.%06lld %7d ", kSeverityChar[s],
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros), static_cast<int>(getpid()));
  return std::string(buf) + BaseName(loc.file_name()) + ":" + std::to_string(loc.line()) + "] ";
}

std::string BuildLine(Severity s, const std::source_location& loc, const std::string& name,
                      const std::string& msg) {
  std::string line = LinePrefix(s, loc);
  line.reserve(line.size() + name.size() + msg.size() + 24);
  line += "[";
  line += log_internal::kSeverityName[s];
  line += "] ";
  line += name;
  line += " -- ";
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

bool Logger::DebugEnabled(int level, std::source_location loc) {
  LoggingT& st = state();
  // The vmodule level can only add lines: with verbosity 1, level 2 passes only if the file's
  // pattern gives 2 or more.
  if (st.verbosity.load() >= level) return true;
  if (st.filterLength.load() > 0) return st.levelFor(loc) >= level;
  return false;
}

bool Logger::debugEnabled(const std::source_location& loc) const { return DebugEnabled(v_, loc); }

void Logger::write(Severity s, const std::source_location& loc, const std::string& msg) const {
  LoggingT& st = state();
  std::string line = BuildLine(s, loc, prefix_, scoped(msg));
  if (st.traceHere(loc)) line += Backtrace();
  st.output(s, line);
}

void Logger::fatal(const std::source_location& loc, const std::string& msg) const {
  LoggingT& st = state();
  std::string line = BuildLine(fatalLog, loc, prefix_, scoped(msg)) + Backtrace();
  st.output(fatalLog, line);
  // Flush with a time limit: a wedged disk must not keep a dying process alive.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Detached, because a join would wait without limit. The captured locals stay alive because this
  // function never returns.
  std::thread([&] {
    {
      std::lock_guard<std::mutex> w(st.mu);
      st.flushLocked(true);
    }
    std::lock_guard<std::mutex> l(m);
    // Set under the waiter's mutex, so the wake-up cannot fall between its check and its wait.
    done = true;
    cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(m);
  if (!cv.wait_for(l, kFatalFlushLimit, [&] { return done; })) {
    st.writeStderr(Format("log: flush took longer than %v\n", "10s"));
  }
  // Skips exit handlers and static destructors, which could block or touch state other threads
  // still use.
  std::_Exit(255);
}

std::string Logger::scoped(const std::string& msg) const {
  if (scope_.empty()) return msg;
  return "[" + scope_ + "] " + msg;
}

const Logger& DefaultLogger() {
  static const Logger* l = new Logger("default");
  return *l;
}

void AssertFail(std::string_view msg, std::source_location loc) {
  // Passes the caller's place on, so the line names the failed assertion and not this function.
  FormatAt at("断言出错: %v", loc);
  DefaultLogger().Fatalf(at, msg);
}

}  // namespace syncagent::util
