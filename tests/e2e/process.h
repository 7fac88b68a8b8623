// Runs a program as a child process for end-to-end tests: standard output and error go to files
// in a private temporary directory; the child is killed and reaped if the test ends first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/read_file.h"

extern char** environ;

namespace syncagent::testing {

class Process {
 public:
  Process() {
    char tmpl[] = "/tmp/syncagent-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `program` with `args`; `env` entries ("NAME=value") are added to this environment.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}) {
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }

  // The exit status, or -1 when the process has not ended within `timeout` (or died by a signal:
  // 128 + the signal).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Running() { return Wait(std::chrono::milliseconds(0)) == -1; }
  void Signal(int sig) { ::kill(pid_, sig); }

  std::string Stdout() const { return read(dir_ + "/stdout"); }
  std::string Stderr() const { return read(dir_ + "/stderr"); }
  const std::string& Dir() const { return dir_; }

 private:
  static std::string read(const std::string& path) { return util::ReadFile(path).value_or(""); }

  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace syncagent::testing
