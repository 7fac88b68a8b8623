// The emulator fixture: drive-emulator started as a child process on an ephemeral loopback port
// with a temporary state directory (local or object storage), and its admin client: the test
// routes under /_emulator/ (accounts, quotas, permissions, entries, state) and the fault rules
// that delay, fail or cut matching requests.
//
// The fixture's directory holds the emulator's state ("state") and its log files; it is removed
// when the fixture ends unless KeepState() was called, so that a second fixture can start on it.
//
// Failure: the constructor (and Start) throws std::runtime_error, with the emulator's standard
// error, when the emulator does not come up; Admin reports a failed exchange through
// Response::ok and the service code; AddFault and ClearFaults return an Error when the emulator
// refuses or does not answer.
//
// Threads: Admin, AddFault and ClearFaults may be called from any thread while the emulator runs
// (each opens its own connection); Start, Stop and destruction belong to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace syncagent::testsupport {

struct EmulatorOptions {
  std::string storage;             // "local" or "oss"; empty: the emulator's default (local)
  std::vector<std::string> users;  // accounts "name:password", each given as -user
  std::vector<std::string> args;   // further command-line options
  bool admin = true;               // serve the /_emulator/ test routes
  // Start with kClientId / kClientSecret (drive_client.h) as the accepted client identity; without
  // it the emulator accepts the agent's built-in identity.
  bool testIdentity = true;
  std::string stateDir;                   // empty: a fresh temporary directory
  std::optional<uint64_t> openFileLimit;  // RLIMIT_NOFILE of the emulator process
};

// One fault rule: for its next `count` requests matching `method` and `path`, the emulator waits
// `delayMs`, then answers `status` (with an envelope carrying `code` and `message`, or a bare
// status) or cuts the connection after so many bytes of the request or the answer body.
struct FaultRule {
  std::string method;  // empty: any method
  std::string path;    // route path; a trailing "*" matches every path with that beginning
  int64_t count = 1;
  int64_t delayMs = 0;
  int status = 0;  // 0: the normal answer
  bool envelope = true;
  int code = 0;
  std::string message;
  int64_t cutRequestAfter = -1;   // bytes of the request body read before cutting; -1: never
  int64_t cutResponseAfter = -1;  // bytes of the answer body sent before cutting; -1: never

  Json ToJson() const;
};

// The drive-emulator binary of this build.
std::string EmulatorBinary();

class Emulator {
 public:
  // Starts the emulator.
  explicit Emulator(EmulatorOptions options = {});
  // Stops the emulator, and removes its directory unless KeepState() was called.
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Starts the emulator again after Stop, on the same directory and a new port.
  void Start();
  // SIGTERM, then waits (SIGKILL after ten seconds): the exit status (128 + the signal when it
  // was ended by one), also when it had ended on its own; -1 when it was already stopped.
  int Stop();

  // "http://127.0.0.1:<port>".
  const std::string& Base() const { return base_; }
  uint16_t Port() const { return port_; }
  const std::string& StateDir() const { return dirText_; }
  pid_t Pid() const { return process_.Pid(); }
  // The tail of what the emulator wrote to standard error (start-up failures, sanitizer reports).
  std::string Stderr() const;
  // Keeps the directory after this object ends (to start another fixture on it).
  void KeepState() { dir_.Keep(); }

  // An admin request: POST with `body` as JSON, or GET when `body` is null.
  Response Admin(const std::string& path, const Json& body = nullptr) const;
  util::Error AddFault(const FaultRule& rule) const;
  util::Error ClearFaults() const;

 private:
  std::vector<std::string> arguments() const;

  EmulatorOptions options_;
  TempDir dir_;
  std::string dirText_;
  Process process_;
  std::string base_;
  uint16_t port_ = 0;
  bool stopped_ = true;
};

}  // namespace syncagent::testsupport
