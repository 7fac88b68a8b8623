// Internal to the logger (log.cpp, log_file.cpp, log_options.cpp): the process-wide logging
// state, its file writer and flush thread, and the verbosity filters set by the options.
// Thread-safety: each field names the mutex that guards it, or is atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace syncagent::util::log_internal {

inline constexpr uint64_t kMaxSize = 52428800;  // rotate at 50 MiB
inline constexpr int kMaxReservedNum = 10;      // keep <name>.1 .. <name>.10
inline constexpr size_t kBufferSize = 262144;   // 256 KiB write buffer
inline constexpr auto kFlushInterval = std::chrono::seconds(1);

inline constexpr const char* kSeverityName[numSeverity] = {"INFO", "WARNING", "ERROR", "FATAL"};

// One vmodule setting: files whose base name (without extension) matches log at `level`.
struct ModulePat {
  std::string pattern;
  bool literal;  // no shell metacharacters: compare as text
  int level;
};

// The base name of a path ("a/b/c.cpp" -> "c.cpp").
std::string BaseName(std::string_view path);

// The process-wide logging state. Never destroyed, so that logging from static destructors is safe.
class LoggingT {
 public:
  // Settings (read atomically on the hot path).
  std::atomic<bool> toStderr{false};
  std::atomic<bool> alsoToStderr{false};
  std::atomic<int> stderrThreshold{errorLog};
  std::atomic<int> verbosity{0};
  std::atomic<bool> parsed{false};
  std::atomic<int> filterLength{0};  // number of vmodule patterns

  std::string logDir;                                // guarded by mu
  std::string program;                               // guarded by mu
  uint64_t maxSize = kMaxSize;                       // guarded by mu
  std::function<void(std::string_view)> stderrSink;  // guarded by mu

  std::mutex vmu;  // guards vmodule, trace and the verbosity cache
  std::vector<ModulePat> vmodule;
  std::string traceFile;
  int traceLine = 0;
  std::map<std::pair<const char*, uint32_t>, int> vcache;

  std::mutex mu;  // serialises every write, rotation and flush
  int fd = -1;
  std::string path;
  std::string buffer;
  uint64_t nbytes = 0;

  std::mutex flushMu;
  std::condition_variable flushCv;
  std::thread flusher;
  bool stopFlusher = false;

  LoggingT();

  // The file writer (log_file.cpp).
  void writeStderr(std::string_view text);
  // Writes everything buffered to the file. Caller holds mu.
  void flushLocked(bool sync);
  void closeLocked();
  // Writes one finished line: to standard error, the file or both, as the settings say.
  void output(Severity s, const std::string& line);
  void stopFlush();

  // The filters (log_options.cpp).
  // The vmodule level of the file of `loc` (0 when no pattern matches).
  int levelFor(const std::source_location& loc);
  // True when log_backtrace_at names the line of `loc`.
  bool traceHere(const std::source_location& loc);

 private:
  std::string header() const;
  Error createLocked();
  Error rotateLocked();
  void writeFile(const std::string& line);
  void startFlusher();
};

LoggingT& state();

}  // namespace syncagent::util::log_internal
