// Starts drive-emulator on a free loopback port with a temporary state folder, for one test
// suite, and stops it (SIGTERM, then waits) when destroyed. Admin routes are posted as JSON.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/http_client.h"
#include "sdk/stream.h"

namespace syncagent::integration {

using sdk::HttpClient;
using sdk::HttpRequest;
using sdk::NewHttpClient;
using sdk::ReadAll;
using sdk::StringReader;

// Runs the emulator as a child process and talks to its admin routes. Start makes the state
// folder, forks, and waits for the child to print its address on standard output, which becomes
// the base URL; the destructor signals the child, reaps it and deletes the folder. Start returns
// null on failure, and since the object already owns what was made so far, the same destructor
// cleans up a half-finished start.
class EmulatorProcess {
 public:
  static std::unique_ptr<EmulatorProcess> Start(std::vector<std::string> extra) {
    auto p = std::unique_ptr<EmulatorProcess>(new EmulatorProcess());
    char tmpl[] = "/tmp/emulator-it-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    p->dir_ = tmpl;
    std::vector<std::string> args = {DRIVE_EMULATOR_BIN, "-listen", "127.0.0.1:0",
                                     "-state",           p->dir_,   "-admin"};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      // The copy made by dup2 does not inherit O_CLOEXEC, so descriptor 1 survives execv while
      // both original pipe ends close.
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Skips the exit handlers and buffered output that fork copied from the parent.
      _exit(127);
    }
    // The parent must drop its write end, or read would never see end of file after the child
    // dies.
    close(out[1]);
    p->pid_ = pid;
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    // The 15 s apply to each wait, not to the whole start. The address may arrive in pieces, so
    // they are joined until a newline.
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0) {
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) return nullptr;
    p->url_ = "http://" + line.substr(0, line.find('\n'));
    return p;
  }

  ~EmulatorProcess() {
    // pid_ is -1 when fork failed or was never reached, and kill with -1 would signal every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits until the child is gone, so the folder is not removed under a running emulator.
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& Url() const { return url_; }

  // Sends a JSON body to an admin route (POST unless told); returns the answer's JSON (null on
  // failure).
  nlohmann::json Admin(const std::string& path, const nlohmann::json& body,
                       const std::string& method = "POST") {
    HttpRequest req;
    req.Method = method;
    req.Url = url_ + path;
    std::string text = body.dump();
    req.Headers = {{"Content-Type", "application/json"}};
    req.ContentLength = static_cast<int64_t>(text.size());
    req.Body = std::make_shared<StringReader>(text);
    auto resp = client_->Do(std::move(req));
    if (!resp.ok()) return nullptr;
    auto all = ReadAll(*resp->Body);
    if (!all.ok()) return nullptr;
    return nlohmann::json::parse(*all, nullptr, false);
  }

 private:
  EmulatorProcess() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::string url_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient();
};

}  // namespace syncagent::integration
