// Helpers of the holder's integration tests: a holder logged in to a drive-emulator with a private
// data folder and event queue, request counting through pass-through fault rules, and waiting.
// Threads: used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/holder.h"
#include "support/emulator.h"
#include "support/temp_dir.h"
#include "util/uuid.h"

namespace syncagent::core::testrig {

using namespace std::chrono_literals;

inline constexpr const char* kProject = "syncagent-it";

inline HolderConfig PasswordConfig(const testsupport::Emulator& emu,
                                   const std::string& user = "demo",
                                   const std::string& password = "demo123") {
  HolderConfig c;
  c.Endpoint = emu.Base();
  c.ClientUUID = util::NewUuid();
  c.Username = user;
  c.Password = password;
  c.AppVersion = "1.0.0";
  c.ProjectName = kProject;
  return c;
}

inline HolderSettings OptionsIn(const std::filesystem::path& dataDir) {
  HolderSettings o;
  o.dataDir = dataDir.string();
  o.events = NewEventQueue();
  o.deviceName = "it-host";
  return o;
}

inline HolderSettings OptionsIn(const testsupport::TempDir& data) { return OptionsIn(data.Path()); }

// A holder logged in with a password and its account read, as the executor's log-in leaves it;
// its data in `dataDir`. Null (with the failure recorded) when either step fails.
inline std::shared_ptr<Holder> LoggedInHolder(
    const testsupport::Emulator& emu, const std::filesystem::path& dataDir, const std::string& user,
    const std::string& password, const std::function<void(HolderSettings&)>& adjust = {}) {
  HolderSettings o = OptionsIn(dataDir);
  if (adjust) adjust(o);
  auto h = NewHolder(PasswordConfig(emu, user, password), o);
  if (!h.ok()) {
    ADD_FAILURE() << "holder: " << h.error().String();
    return nullptr;
  }
  if (util::Error init = (*h)->Account()->Init(); !init.ok()) {
    ADD_FAILURE() << "account: " << init.String();
    (*h)->Close();
    return nullptr;
  }
  return *h;
}

// The emulator accepting the agent's own client identity (what the holder sends).
inline testsupport::EmulatorOptions EmulatorFor(std::string storage = "",
                                                std::vector<std::string> args = {}) {
  testsupport::EmulatorOptions o;
  o.storage = std::move(storage);
  o.testIdentity = false;
  o.args = std::move(args);
  return o;
}

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  return cond();
}

// Counts the requests to one route: a fault rule that changes nothing and counts down.
class RouteCounter {
 public:
  static constexpr int64_t kBudget = 100000;
  RouteCounter(const testsupport::Emulator& emu, std::string path)
      : emu_(emu), path_(std::move(path)) {
    testsupport::FaultRule rule;
    rule.path = path_;
    rule.count = kBudget;
    util::Error err = emu_.AddFault(rule);
    EXPECT_TRUE(err.ok()) << err.String();
  }
  int64_t Count() const {
    auto state = emu_.Admin("/_emulator/state");
    const auto content = state.Content();
    for (const auto& rule : content.value("Faults", testsupport::Json::array())) {
      if (rule.value("Path", "") == path_) return kBudget - rule.value("Count", int64_t{0});
    }
    ADD_FAILURE() << "counting rule of " << path_ << " is gone: " << state.body;
    return -1;
  }

 private:
  const testsupport::Emulator& emu_;
  std::string path_;
};

inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace syncagent::core::testrig
