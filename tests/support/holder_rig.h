// Helpers for tests that need the service holder: a holder logged in to a drive-emulator with a
// private data folder and event queue, and request counting through pass-through fault rules.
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
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/uuid.h"

namespace syncagent::testsupport {

using namespace std::chrono_literals;

inline constexpr const char* kProject = "syncagent-it";

inline core::HolderConfig PasswordConfig(const Emulator& emu, const std::string& user = "demo",
                                         const std::string& password = "demo123") {
  core::HolderConfig c;
  c.Endpoint = emu.Base();
  c.ClientUUID = util::NewUuid();
  c.Username = user;
  c.Password = password;
  c.AppVersion = "1.0.0";
  c.ProjectName = kProject;
  return c;
}

inline core::HolderSettings OptionsIn(const std::filesystem::path& dataDir) {
  core::HolderSettings o;
  o.dataDir = dataDir.string();
  o.events = core::NewEventQueue();
  o.deviceName = "it-host";
  return o;
}

inline core::HolderSettings OptionsIn(const TempDir& data) { return OptionsIn(data.Path()); }

// A holder logged in with a password and its account read, as the executor's log-in leaves it;
// its data in `dataDir`. Null (with the failure recorded) when either step fails.
inline std::shared_ptr<core::Holder> LoggedInHolder(
    const Emulator& emu, const std::filesystem::path& dataDir, const std::string& user,
    const std::string& password, const std::function<void(core::HolderSettings&)>& adjust = {}) {
  core::HolderSettings o = OptionsIn(dataDir);
  if (adjust) adjust(o);
  auto h = core::NewHolder(PasswordConfig(emu, user, password), o);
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
inline EmulatorOptions EmulatorFor(std::string storage = "", std::vector<std::string> args = {}) {
  EmulatorOptions o;
  o.storage = std::move(storage);
  o.testIdentity = false;
  o.args = std::move(args);
  return o;
}

// Counts the requests to one route: a fault rule that changes nothing and counts down.
class RouteCounter {
 public:
  static constexpr int64_t kBudget = 100000;
  RouteCounter(const Emulator& emu, std::string path) : emu_(emu), path_(std::move(path)) {
    FaultRule rule;
    rule.path = path_;
    rule.count = kBudget;
    util::Error err = emu_.AddFault(rule);
    EXPECT_TRUE(err.ok()) << err.String();
  }
  int64_t Count() const {
    auto state = emu_.Admin("/_emulator/state");
    const auto content = state.Content();
    for (const auto& rule : content.value("Faults", Json::array())) {
      if (rule.value("Path", "") == path_) return kBudget - rule.value("Count", int64_t{0});
    }
    ADD_FAILURE() << "counting rule of " << path_ << " is gone: " << state.body;
    return -1;
  }

 private:
  const Emulator& emu_;
  std::string path_;
};

inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace syncagent::testsupport
