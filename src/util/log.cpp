#include "util/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace syncagent::util {
namespace {

constexpr uint64_t kMaxSize = 52428800;  // rotate at 50 MiB
constexpr int kMaxReservedNum = 10;      // keep <name>.1 .. <name>.10
constexpr size_t kBufferSize = 262144;   // 256 KiB write buffer
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr auto kFatalFlushLimit = std::chrono::seconds(10);

const char* const kSeverityName[numSeverity] = {"INFO", "WARNING", "ERROR", "FATAL"};
const char kSeverityChar[numSeverity] = {'I', 'W', 'E', 'F'};

struct ModulePat {
  std::string pattern;
  bool literal;  // no shell metacharacters: compare as text
  int level;
};

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "unknownhost";
  std::string h = buf;
  size_t dot = h.find('.');
  return dot == std::string::npos ? h : h.substr(0, dot);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string Toolchain() {
#if defined(__clang__)
  return Format("clang %v.%v.%v", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return Format("gcc %v.%v.%v", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown unknown";
#endif
}

const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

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
  std::free(symbols);
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Error("parse error");
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return Error("parse error");
}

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

  std::string logDir;                      // guarded by mu
  std::string program;                     // guarded by mu
  uint64_t maxSize = kMaxSize;             // guarded by mu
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

  LoggingT() {
    program = program_invocation_short_name ? program_invocation_short_name : "syncagent";
  }

  void writeStderr(std::string_view text) {
    if (stderrSink) {
      stderrSink(text);
      return;
    }
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(2, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += n;
    }
  }

  // Writes everything buffered to the file. Caller holds mu.
  void flushLocked(bool sync) {
    if (fd < 0) return;
    size_t off = 0;
    while (off < buffer.size()) {
      ssize_t n = ::write(fd, buffer.data() + off, buffer.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += n;
    }
    buffer.clear();
    if (sync) ::fsync(fd);
  }

  void closeLocked() {
    if (fd < 0) return;
    flushLocked(true);
    ::close(fd);
    fd = -1;
  }

  std::string header() const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    std::string h = Format("Log file created at: %s\n", when);
    h += Format("Running on machine: %s\n", HostName());
    std::string tc = Toolchain();
    size_t sp = tc.find(' ');
    h += Format("Binary: Built with %s %s for %s/%s\n", tc.substr(0, sp), tc.substr(sp + 1),
                "linux", Arch());
    h += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
    return h;
  }

  // Opens <dir>/<program>.log for appending, trying log_dir then the temporary directory.
  Error createLocked() {
    std::vector<std::string> dirs;
    if (!logDir.empty()) dirs.push_back(logDir);
    dirs.push_back(TempDir());
    Error last;
    for (const auto& dir : dirs) {
      std::string p = dir + "/" + program + ".log";
      int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (f < 0) {
        last = ErrnoError(Format("open %v", p), errno);
        continue;
      }
      struct stat st{};
      fstat(f, &st);
      fd = f;
      path = p;
      nbytes = st.st_size;
      std::string h = header();
      buffer += h;
      nbytes += h.size();
      startFlusher();
      return Error();
    }
    return last;
  }

  // Renames <path>.N to <path>.N+1 (dropping the oldest kept one), <path> to <path>.1, and
  // starts a new file with its header.
  Error rotateLocked() {
    closeLocked();
    std::string oldest = path + "." + std::to_string(kMaxReservedNum);
    ::unlink(oldest.c_str());
    for (int i = kMaxReservedNum - 1; i >= 1; --i) {
      std::string from = path + "." + std::to_string(i);
      std::string to = path + "." + std::to_string(i + 1);
      ::rename(from.c_str(), to.c_str());
    }
    ::rename(path.c_str(), (path + ".1").c_str());
    return createLocked();
  }

  void writeFile(const std::string& line) {
    if (fd < 0) {
      Error err = createLocked();
      if (!err.ok()) {
        writeStderr(line);
        writeStderr(Format("log: exiting because of error: %s\n", err));
        std::_Exit(2);
      }
    }
    if (nbytes + line.size() >= maxSize) {
      Error err = rotateLocked();
      if (!err.ok()) {
        writeStderr(line);
        writeStderr(Format("log: exiting because of error: %s\n", err));
        std::_Exit(2);
      }
    }
    buffer += line;
    nbytes += line.size();
    if (buffer.size() >= kBufferSize) flushLocked(false);
  }

  void output(Severity s, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    if (!parsed.load()) {
      writeStderr("ERROR: logging before flag.Parse: " + line);
      return;
    }
    if (toStderr.load()) {
      writeStderr(line);
      return;
    }
    if (alsoToStderr.load() || s >= stderrThreshold.load()) writeStderr(line);
    writeFile(line);
  }

  void startFlusher() {
    std::lock_guard<std::mutex> lock(flushMu);
    if (flusher.joinable()) return;
    stopFlusher = false;
    flusher = std::thread([this] {
      std::unique_lock<std::mutex> l(flushMu);
      while (!stopFlusher) {
        flushCv.wait_for(l, kFlushInterval, [this] { return stopFlusher; });
        l.unlock();
        {
          std::lock_guard<std::mutex> w(mu);
          flushLocked(true);
        }
        l.lock();
      }
    });
    static std::once_flag atexitOnce;
    std::call_once(atexitOnce, [] { std::atexit([] { logging::Shutdown(); }); });
  }

  void stopFlush() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(flushMu);
      stopFlusher = true;
      t = std::move(flusher);
    }
    flushCv.notify_all();
    if (t.joinable()) t.join();
  }

  int levelFor(const std::source_location& loc) {
    std::lock_guard<std::mutex> lock(vmu);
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

  bool traceHere(const std::source_location& loc) {
    std::lock_guard<std::mutex> lock(vmu);
    return traceLine != 0 && static_cast<int>(loc.line()) == traceLine &&
           BaseName(loc.file_name()) == traceFile;
  }
};

LoggingT& state() {
  static LoggingT* s = new LoggingT();
  return *s;
}

std::string LinePrefix(Severity s, const std::source_location& loc) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  char buf[96];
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
  line += kSeverityName[s];
  line += "] ";
  line += name;
  line += " -- ";
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

bool Logger::debugEnabled(const std::source_location& loc) const {
  LoggingT& st = state();
  if (st.verbosity.load() >= v_) return true;
  if (st.filterLength.load() > 0) return st.levelFor(loc) >= v_;
  return false;
}

void Logger::write(Severity s, const std::source_location& loc, const std::string& msg) const {
  LoggingT& st = state();
  std::string line = BuildLine(s, loc, prefix_, msg);
  if (st.traceHere(loc)) line += Backtrace();
  st.output(s, line);
}

void Logger::fatal(const std::source_location& loc, const std::string& msg) const {
  LoggingT& st = state();
  std::string line = BuildLine(fatalLog, loc, prefix_, msg) + Backtrace();
  st.output(fatalLog, line);
  // Flush with a time limit: a wedged disk must not keep a dying process alive.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread([&] {
    {
      std::lock_guard<std::mutex> w(st.mu);
      st.flushLocked(true);
    }
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(m);
  if (!cv.wait_for(l, kFatalFlushLimit, [&] { return done; })) {
    st.writeStderr(Format("log: flush took longer than %v\n", "10s"));
  }
  std::_Exit(255);
}

Logger NewLogger(std::string name) { return Logger(std::move(name)); }

const Logger& DefaultLogger() {
  static const Logger* l = new Logger("default");
  return *l;
}

void AssertFail(std::string_view msg, std::source_location loc) {
  FormatAt at("断言出错: %v", loc);
  DefaultLogger().Fatalf(at, msg);
}

namespace logging {

const std::vector<OptionInfo>& Options() {
  static const std::vector<OptionInfo> options = {
      {"logtostderr", true, "false", "log to standard error instead of files"},
      {"alsologtostderr", true, "false", "log to standard error as well as files"},
      {"v", false, "0", "log level for V logs"},
      {"stderrthreshold", false, "ERROR", "logs at or above this threshold go to stderr"},
      {"vmodule", false, "", "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", false, "", "when logging hits line file:N, emit a stack trace"},
      {"log_dir", false, "", "If non-empty, write log files in this directory"},
  };
  return options;
}

namespace {

Error SetVmodule(std::string_view value) {
  const Error syntax("syntax error: expect comma-separated list of filename=N");
  std::vector<ModulePat> pats;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view pat =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (pat.empty()) continue;
    size_t eq = pat.find('=');
    if (eq == std::string_view::npos || pat.find('=', eq + 1) != std::string_view::npos || eq == 0 ||
        eq + 1 == pat.size()) {
      return syntax;
    }
    auto level = ParseInt(pat.substr(eq + 1));
    if (!level.ok()) return syntax;
    if (*level < 0) return Error("negative value for vmodule level");
    if (*level == 0) continue;
    std::string p(pat.substr(0, eq));
    bool literal = p.find_first_of("*?[]") == std::string::npos;
    pats.push_back({p, literal, static_cast<int>(*level)});
  }
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.vmu);
  st.vmodule = std::move(pats);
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
  if (file.find('.') == std::string_view::npos) return syntax;
  auto line = ParseInt(value.substr(colon + 1));
  if (!line.ok()) return syntax;
  if (*line <= 0) return Error("negative or zero value for level");
  std::lock_guard<std::mutex> lock(st.vmu);
  st.traceFile = std::string(file);
  st.traceLine = static_cast<int>(*line);
  return Error();
}

Error SetThreshold(std::string_view value) {
  for (int s = 0; s < numSeverity; ++s) {
    std::string_view name = kSeverityName[s];
    bool same = name.size() == value.size();
    for (size_t i = 0; same && i < name.size(); ++i) {
      same = std::toupper(static_cast<unsigned char>(value[i])) == name[i];
    }
    if (same) {
      state().stderrThreshold.store(s);
      return Error();
    }
  }
  auto n = ParseInt(value);
  if (!n.ok()) return n.error();
  if (*n < 0 || *n >= numSeverity) return Error(Format("unknown severity: %v", value));
  state().stderrThreshold.store(static_cast<int>(*n));
  return Error();
}

}  // namespace

Error SetOption(std::string_view name, std::string_view value) {
  LoggingT& st = state();
  if (name == "logtostderr" || name == "alsologtostderr") {
    auto b = ParseBool(value);
    if (!b.ok()) return b.error();
    (name == "logtostderr" ? st.toStderr : st.alsoToStderr).store(*b);
    return Error();
  }
  if (name == "v") {
    auto n = ParseInt(value);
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
    st.logDir = std::string(value);
    return Error();
  }
  return Error(Format("flag provided but not defined: -%v", name));
}

void MarkParsed() { state().parsed.store(true); }

void SetProgramName(std::string name) {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.program = BaseName(name);
}

void Flush() {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.flushLocked(true);
}

void Shutdown() {
  LoggingT& st = state();
  st.stopFlush();
  std::lock_guard<std::mutex> lock(st.mu);
  st.closeLocked();
}

void SetStderrSinkForTest(std::function<void(std::string_view)> sink) {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.stderrSink = std::move(sink);
}

void ResetForTest() {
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
  st.maxSize = kMaxSize;
  st.path.clear();
  st.nbytes = 0;
}

void SetMaxSizeForTest(uint64_t bytes) {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.maxSize = bytes;
}

std::string CurrentLogFileForTest() {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.path;
}

}  // namespace logging
}  // namespace syncagent::util
