// Runs a program as a child process for tests and benchmarks: the one launcher behind the emulator
// fixture, the agent launcher and every test that starts a binary.
//
// A Process starts one child (again after it ended, if wanted) with extra environment entries, an
// optional working directory and an optional open-file limit. Its standard output and error go to
// files in the Process's private directory (Stdout(), Stderr()), to /dev/null, or to this
// process's own streams; standard input is /dev/null, and no other descriptor of the test is
// inherited. It can wait for an output line (a server's
// "listening" line) or for a loopback port to accept, signal the child, and wait for its end. A
// child still running when the Process ends is killed (SIGKILL) and reaped, and a child whose
// starting thread ends (for instance the test binary killed by a time limit) is killed by the
// system too, so no child outlives its test.
//
// Failure: Start reports a program that cannot be found or executed, a working directory that
// cannot be entered and a limit that cannot be set as an Error (the child never runs then). The
// waits report a child that ended or a time limit that passed through their result.
//
// Threads: a Process is used by one thread at a time. Start it from a thread that outlives the
// child (the test's own thread), since the child is killed when that thread ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "util/error.h"

namespace syncagent::testsupport {

// Where a child's standard output or standard error goes.
enum class Output {
  kCapture,  // a file in the Process's private directory, read with Stdout() / Stderr()
  kDiscard,  // /dev/null
  kInherit,  // this process's own stream
};

struct ProcessOptions {
  std::string program;            // a path, or a bare name looked up in $PATH
  std::vector<std::string> args;  // the arguments after the program name
  // Over this process's environment: "NAME=value" sets (replacing an inherited NAME), a bare
  // "NAME" removes.
  std::vector<std::string> env;
  std::string workDir;                    // empty: this process's working directory
  std::optional<uint64_t> openFileLimit;  // RLIMIT_NOFILE of the child, soft and hard
  Output stdoutTo = Output::kCapture;
  Output stderrTo = Output::kCapture;
};

class Process {
 public:
  // Wait's answer while the child still runs.
  static constexpr int kRunning = -1;
  // Wait's answer when the child was reaped by someone else.
  static constexpr int kLost = -2;
  // A time limit that never passes.
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child; refused while a previous child still runs. Captured output starts empty.
  util::Error Start(const ProcessOptions& options);
  // Starts `program` with `args` and `env` entries, output captured.
  util::Error Start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {});

  // Waits up to `timeout` for the child to end: its exit status, 128 + the signal that ended it,
  // kRunning when it is still running (or was never started), kLost when it could not be reaped.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The child was started and has not ended.
  bool Running() { return pid_ > 0 && Wait(std::chrono::milliseconds(0)) == kRunning; }
  // Sends `sig` to the child if it still runs.
  void Signal(int sig);
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; the final status as Wait gives it.
  int Terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // SIGKILL and reap; the final status as Wait gives it.
  int Kill() { return Terminate(std::chrono::milliseconds(0)); }

  // The first complete line of captured standard output that contains `contains` (without its
  // newline), waiting up to `timeout` for it; nothing when the time passes, the child ends first
  // or standard output is not captured.
  std::optional<std::string> WaitForLine(
      std::string_view contains, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits up to `timeout` until 127.0.0.1:`port` accepts a connection; false when the time passes
  // or the child ends first.
  bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The child's process id, or -1 before the first start.
  pid_t Pid() const { return pid_; }
  // Captured output so far (empty when not captured).
  std::string Stdout() const;
  std::string Stderr() const;
  // The private directory: captured output, and room for the child's own files (logs).
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool exited_ = true;
  int status_ = kRunning;
};

// What a program run to its end did.
struct RunResult {
  util::Error error;  // it could not be started
  int status = -1;    // as Process::Wait gives it (kRunning: killed at the time limit)
  std::string out;    // standard output, when captured
  std::string err;    // standard error, when captured
};

// Runs a program to its end, killing it when `timeout` passes.
RunResult RunProgram(const ProcessOptions& options,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The path of an executable: `name` itself when it contains a "/", else the first match in $PATH;
// empty when there is none.
std::string FindProgram(std::string_view name);

// The threads of process `pid` now (its entries in /proc/<pid>/task); 0 when it is gone.
size_t TaskCount(pid_t pid);

}  // namespace syncagent::testsupport
