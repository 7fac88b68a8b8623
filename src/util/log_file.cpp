// The logger's output side: standard error, the log file with its header and rotation, and the
// thread that flushes the file's buffer every second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "util/format.h"
#include "util/host.h"
#include "util/log_state.h"

namespace syncagent::util {
namespace log_internal {
namespace {

// The host name as the header shows it: up to its first dot.
std::string ShortHostName() {
  // A host name without a dot makes find return npos, and substr then keeps all of it.
  auto name = HostName();
  if (!name.ok() || name->empty()) return "unknownhost";
  return name->substr(0, name->find('.'));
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

}  // namespace

LoggingT& state() {
  static LoggingT* s = new LoggingT();
  return *s;
}

LoggingT::LoggingT() {
  program = program_invocation_short_name ? program_invocation_short_name : "syncagent";
}

// output calls this with mu held, so a sink that logs through this logger would block on mu.
// Without a sink, the loop resumes after a partial or interrupted write and drops the rest on
// another error.
void LoggingT::writeStderr(std::string_view text) {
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

// The size-triggered call from writeFile passes false to skip the fsync on the logging path; the
// periodic, explicit and closing flushes pass true.
void LoggingT::flushLocked(bool sync) {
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

// Leaves path set, because rotateLocked renames the file by that path after closing it. Caller
// holds mu.
void LoggingT::closeLocked() {
  if (fd < 0) return;
  flushLocked(true);
  ::close(fd);
  fd = -1;
}

std::string LoggingT::header() const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::string h = Format("Log file created at: %s\n", when);
  h += Format("Running on machine: %s\n", ShortHostName());
  std::string tc = Toolchain();
  size_t sp = tc.find(' ');
  h += Format("Binary: Built with %s %s for %s/%s\n", tc.substr(0, sp), tc.substr(sp + 1),
              "linux", Arch());
  h += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return h;
}

// Opens <dir>/<program>.log for appending, trying log_dir then the temporary directory.
Error LoggingT::createLocked() {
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
    // Appending to an existing file counts its old bytes towards maxSize; nbytes then covers
    // written and still buffered bytes alike.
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
Error LoggingT::rotateLocked() {
  closeLocked();
  std::string oldest = path + "." + std::to_string(kMaxReservedNum);
  ::unlink(oldest.c_str());
  // Runs from high to low so that each target name is already free: .9 moves to .10 first and .1
  // to .2 last. Going upwards would overwrite files not yet moved.
  for (int i = kMaxReservedNum - 1; i >= 1; --i) {
    std::string from = path + "." + std::to_string(i);
    std::string to = path + "." + std::to_string(i + 1);
    ::rename(from.c_str(), to.c_str());
  }
  ::rename(path.c_str(), (path + ".1").c_str());
  return createLocked();
}

void LoggingT::writeFile(const std::string& line) {
  // The file is opened by the first line that needs it, and reopened by a line written after
  // Shutdown.
  if (fd < 0) {
    Error err = createLocked();
    if (!err.ok()) {
      writeStderr(line);
      writeStderr(Format("log: exiting because of error: %s\n", err));
      std::_Exit(2);
    }
  }
  // Checked before the line is added, so a line is not split across two files. With maxSize
  // 52428800 and nbytes 52428700, a 99-byte line still fits and a 100-byte line rotates first.
  if (nbytes + line.size() >= maxSize) {
    Error err = rotateLocked();
    if (!err.ok()) {
      writeStderr(line);
      writeStderr(Format("log: exiting because of error: %s\n", err));
      // std::exit would run the Shutdown handler registered by startFlusher, which would block on
      // mu, held here; _Exit skips such handlers.
      std::_Exit(2);
    }
  }
  buffer += line;
  nbytes += line.size();
  if (buffer.size() >= kBufferSize) flushLocked(false);
}

void LoggingT::output(Severity s, const std::string& line) {
  std::lock_guard<std::mutex> lock(mu);
  if (!parsed.load()) {
    writeStderr("ERROR: logging before flag.Parse: " + line);
    return;
  }
  if (toStderr.load()) {
    writeStderr(line);
    return;
  }
  // With the default threshold of 2, a warning (1) goes to the file alone and an error (2) goes to
  // both.
  if (alsoToStderr.load() || s >= stderrThreshold.load()) writeStderr(line);
  writeFile(line);
}

void LoggingT::startFlusher() {
  std::lock_guard<std::mutex> lock(flushMu);
  // Rotation comes through here again while the thread still runs; one flusher serves the old file
  // and the new.
  if (flusher.joinable()) return;
  stopFlusher = false;
  flusher = std::thread([this] {
    std::unique_lock<std::mutex> l(flushMu);
    while (!stopFlusher) {
      flushCv.wait_for(l, kFlushInterval, [this] { return stopFlusher; });
      // flushMu is released before mu is taken, because createLocked calls startFlusher with mu
      // held and that locks flushMu: holding both here in the opposite order could deadlock.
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

void LoggingT::stopFlush() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(flushMu);
    stopFlusher = true;
    // Moved out so that the join happens without flushMu, which the thread must reacquire before
    // it can see stopFlusher and end.
    t = std::move(flusher);
  }
  flushCv.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace log_internal

namespace logging {

using log_internal::LoggingT;
using log_internal::state;

void SetProgramName(std::string name) {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.program = log_internal::BaseName(name);
}

void Flush() {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.flushLocked(true);
}

void Shutdown() {
  LoggingT& st = state();
  // Joined before mu is locked, since the thread may need mu for a last flush and the join would
  // then never return.
  st.stopFlush();
  std::lock_guard<std::mutex> lock(st.mu);
  st.closeLocked();
}

void SetStderrSinkForTest(std::function<void(std::string_view)> sink) {
  LoggingT& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.stderrSink = std::move(sink);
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
