/*
 * Runs drive-emulator as a child process and sends requests to its admin routes. Construction
 * picks the directory and calls Start, which launches the binary and learns the port from its
 * output; Admin, and through it AddFault and ClearFaults, sends to that port. stopped_ records
 * whether a child still has to be ended, so the destructor's Stop does nothing after an explicit
 * one.
 */
#include "support/emulator.h"

#include <stdexcept>

#include "support/drive_client.h"

namespace syncagent::testsupport {

namespace {

TempDir directoryFor(const EmulatorOptions& o) {
  return o.stateDir.empty() ? TempDir("drive-emulator") : TempDir::Adopt(o.stateDir);
}

}  // namespace

std::string EmulatorBinary() {
#ifdef SYNCAGENT_EMULATOR_BINARY
  return SYNCAGENT_EMULATOR_BINARY;
#else
  return "drive-emulator";  // not part of this build: looked up in $PATH
#endif
}

Json FaultRule::ToJson() const {
  return {{"Method", method},
          {"Path", path},
          {"Count", count},
          {"DelayMs", delayMs},
          {"Status", status},
          {"Envelope", envelope},
          {"Code", code},
          {"Message", message},
          {"CutRequestAfter", cutRequestAfter},
          {"CutResponseAfter", cutResponseAfter}};
}

// The parameter is moved into options_ first, so directoryFor must read the member. This works
// because options_ is declared before dir_, and dir_ before dirText_.
Emulator::Emulator(EmulatorOptions options)
    : options_(std::move(options)), dir_(directoryFor(options_)), dirText_(dir_.String()) {
  Start();
}

Emulator::~Emulator() { Stop(); }

std::vector<std::string> Emulator::arguments() const {
  // Port 0 makes the system choose a free port, which is why Start has to read the address back.
  std::vector<std::string> args = {"-listen",           "127.0.0.1:0", "-state",
                                   dirText_ + "/state", "-log_dir",    dirText_};
  if (options_.testIdentity) {
    args.insert(args.end(), {"-client-id", kClientId, "-client-secret", kClientSecret});
  }
  if (options_.admin) args.push_back("-admin");
  if (!options_.storage.empty()) args.insert(args.end(), {"-storage", options_.storage});
  for (const auto& user : options_.users) args.insert(args.end(), {"-user", user});
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  return args;
}

void Emulator::Start() {
  // A child that exited on its own still counts as running until Stop is called.
  if (!stopped_) throw std::runtime_error("drive-emulator is already running");
  ProcessOptions p;
  p.program = EmulatorBinary();
  p.args = arguments();
  p.openFileLimit = options_.openFileLimit;
  util::Error err = process_.Start(p);
  if (!err.ok()) throw std::runtime_error("drive-emulator: " + err.String());
  // Cleared before the wait so that the Stop below really ends the child. When the constructor's
  // Start throws, ~Emulator does not run.
  stopped_ = false;
  // The first line of standard output is the address it listens on.
  std::optional<std::string> line = process_.WaitForLine("", std::chrono::seconds(20));
  size_t colon = line ? line->rfind(':') : std::string::npos;
  if (colon == std::string::npos) {
    Stop();
    throw std::runtime_error("drive-emulator did not start: " + Stderr());
  }
  base_ = "http://" + *line;
  port_ = static_cast<uint16_t>(std::stoi(line->substr(colon + 1)));
}

int Emulator::Stop() {
  if (stopped_) return -1;
  stopped_ = true;
  return process_.Terminate(std::chrono::seconds(10));
}

std::string Emulator::Stderr() const {
  std::string all = process_.Stderr();
  return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
}

Response Emulator::Admin(const std::string& path, const Json& body) const {
  if (body.is_null()) return SendRequest(port_, "GET", path, "", {}, std::chrono::seconds(30));
  return SendRequest(port_, "POST", path, body.dump(), {}, std::chrono::seconds(30));
}

util::Error Emulator::AddFault(const FaultRule& rule) const {
  Response r = Admin("/_emulator/fault", rule.ToJson());
  // Code() is -1 when no envelope came back, so a failed exchange also ends in the error below.
  if (r.Code() == 200000) return util::Error();
  return util::Error("fault rule refused: " + (r.ok ? r.body : r.error));
}

util::Error Emulator::ClearFaults() const {
  Response r = Admin("/_emulator/fault", {{"Clear", true}});
  if (r.Code() == 200000) return util::Error();
  return util::Error("clearing the fault rules failed: " + (r.ok ? r.body : r.error));
}

}  // namespace syncagent::testsupport
