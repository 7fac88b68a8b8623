// Named, levelled logging to a rotated file per program.
//
// Every line is "Lmmdd hh:mm:ss.uuuuuu PPPPPPP file:line] [SEVERITY] name -- message", or
// "... name -- [scope] message" for a scoped logger (a folder's work names its local root). Lines
// go to
// "<program>.log" in the `log_dir` option's directory (else the temporary directory), through a
// 256 KiB buffer flushed every second; the file is rotated to ".1", ".2", ... at 50 MiB. The
// options logtostderr, alsologtostderr, v, stderrthreshold, vmodule, log_backtrace_at and log_dir
// are set from the process's command line (`RegisterFlags` on its FlagSet, or `SetOption`) before
// `MarkParsed`. A log file that cannot be opened or rotated ends the process with status 2.
//
// Usage: a component holds a member `util::Logger log_`, made in its constructor from its name
// (and, for a folder's work, scoped with the folder); code outside any object uses its file's
// constant `const util::Logger log("name");`.
//   log_.Infof("started %v folders", n);
//   log_.V(2).Debugf("detail %v", x);   // written when -v>=2 or vmodule gives this file >= 2
// Thread-safe: any thread may log at any time; lines never interleave.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/assert.h"
#include "util/error.h"
#include "util/format.h"

namespace syncagent::util {

class FlagSet;

enum Severity { infoLog = 0, warningLog = 1, errorLog = 2, fatalLog = 3, numSeverity = 4 };

// A format text together with the place it was written, captured implicitly at the call.
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : format(s), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

class Logger {
 public:
  explicit Logger(std::string name, int v = 0) : prefix_(std::move(name)), v_(v) {}

  // The same logger whose debug lines need verbosity `level`.
  Logger V(int level) const {
    Logger l = *this;
    l.v_ = level;
    return l;
  }
  // The same logger whose lines read "name -- [scope] message"; an empty scope writes none.
  Logger WithScope(std::string scope) const {
    Logger l = *this;
    l.scope_ = std::move(scope);
    return l;
  }
  // Whether a debug line written at `loc` through V(level) would be written (what Debugf tests
  // first), so that a caller can leave out building a costly line.
  static bool DebugEnabled(int level, std::source_location loc = std::source_location::current());
  const std::string& Name() const { return prefix_; }
  const std::string& Scope() const { return scope_; }
  int Level() const { return v_; }

  template <class... A>
  void Debugf(FormatAt f, const A&... a) const {
    if (debugEnabled(f.loc)) write(infoLog, f.loc, Format(f.format, a...));
  }
  template <class... A>
  void Infof(FormatAt f, const A&... a) const {
    write(infoLog, f.loc, Format(f.format, a...));
  }
  template <class... A>
  void Warningf(FormatAt f, const A&... a) const {
    write(warningLog, f.loc, Format(f.format, a...));
  }
  template <class... A>
  void Errorf(FormatAt f, const A&... a) const {
    write(errorLog, f.loc, Format(f.format, a...));
  }
  // Writes the line and every thread's state, flushes, and ends the process with status 255.
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt f, const A&... a) const {
    fatal(f.loc, Format(f.format, a...));
  }

  // The "ln" forms join their operands with spaces; the first operand is a text.
  template <class... A>
  void Debugln(FormatAt first, const A&... a) const {
    if (debugEnabled(first.loc)) write(infoLog, first.loc, JoinValues(first.format, a...));
  }
  template <class... A>
  void Infoln(FormatAt first, const A&... a) const {
    write(infoLog, first.loc, JoinValues(first.format, a...));
  }
  template <class... A>
  void Warningln(FormatAt first, const A&... a) const {
    write(warningLog, first.loc, JoinValues(first.format, a...));
  }
  template <class... A>
  void Errorln(FormatAt first, const A&... a) const {
    write(errorLog, first.loc, JoinValues(first.format, a...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(FormatAt first, const A&... a) const {
    fatal(first.loc, JoinValues(first.format, a...));
  }

 private:
  bool debugEnabled(const std::source_location& loc) const;
  void write(Severity s, const std::source_location& loc, const std::string& msg) const;
  [[noreturn]] void fatal(const std::source_location& loc, const std::string& msg) const;

  // The message with the scope in front, as written after "name -- ".
  std::string scoped(const std::string& msg) const;

  std::string prefix_;
  std::string scope_;
  int v_;
};

// The process-wide logger named "default".
const Logger& DefaultLogger();

namespace logging {

// One command-line option of the logging library.
struct OptionInfo {
  std::string name;
  bool isBool;
  std::string defaultValue;
  std::string help;
};

// The options, in the order they are documented.
const std::vector<OptionInfo>& Options();
// Sets one option from its command-line text; a refused value gives an error with the reason
// ("syntax error: expect comma-separated list of filename=N", ...).
Error SetOption(std::string_view name, std::string_view value);
// True for the name of one of the options above.
bool IsOption(std::string_view name);
// Registers every option on `flags`, each applied through SetOption as it is parsed.
void RegisterFlags(FlagSet& flags);
// Declares the command line parsed: from now on lines go to the log file.
void MarkParsed();
// The program name used for the log file name (default: the executable's base name).
void SetProgramName(std::string name);
// Writes the buffered lines to the file and syncs it.
void Flush();
// Stops the flush thread and closes the file (at process exit).
void Shutdown();

// Test seams: where standard-error copies go, settings back to their defaults and not parsed,
// the rotation size, and the name of the current log file.
void SetStderrSinkForTest(std::function<void(std::string_view)> sink);
void ResetForTest();
void SetMaxSizeForTest(uint64_t bytes);
std::string CurrentLogFileForTest();

}  // namespace logging
}  // namespace syncagent::util
