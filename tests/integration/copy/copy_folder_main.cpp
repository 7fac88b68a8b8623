// A process that runs one upload copy folder (mode 1) until it is killed, for the test that kills
// it in the middle of a run (SIGKILL) and resumes from what it left behind.
//
//   copy_folder_helper ENDPOINT USER PASSWORD DATA_DIR LOCAL_ROOT REMOTE_PATH REMOTE_ID
//
// Prints "started" once the folder is built; exits with status 1 when it cannot be built.
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/holder.h"
#include "folder/folder.h"
#include "util/clock.h"
#include "util/uuid.h"

using namespace syncagent;

namespace {

// Noon of the current local day.
class noonClock final : public util::Clock {
 public:
  TimePoint Now() const override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: copy_folder_helper ENDPOINT USER PASSWORD DATA_DIR LOCAL_ROOT "
                 "REMOTE_PATH REMOTE_ID\n";
    return 1;
  }
  core::HolderConfig c;
  c.Endpoint = argv[1];
  c.ClientUUID = util::NewUuid();
  c.Username = argv[2];
  c.Password = argv[3];
  c.AppVersion = "1.0.0";
  c.ProjectName = "syncagent-it";
  core::HolderSettings o;
  o.dataDir = argv[4];
  o.events = core::NewEventQueue();
  o.deviceName = "it-helper";
  auto holder = core::NewHolder(c, o);
  if (!holder.ok()) {
    std::cerr << holder.error().String() << "\n";
    return 1;
  }
  if (util::Error err = (*holder)->Account()->Init(); !err.ok()) {
    std::cerr << err.String() << "\n";
    return 1;
  }
  model::SyncConfig config;
  config.SyncMode = model::SyncModeUp;
  config.LocalPath = model::NewPath(argv[5]);
  config.RemotePath = model::RemotePath(model::NewPath(argv[6]), std::stoll(argv[7]));
  config.Scheduler = "@scheduler 08:00-18:00 1h";
  config.FolderId = 1;
  folder::FolderSettings options;
  options.startDelay = std::chrono::milliseconds(10);
  // Noon, inside the window, whatever the time.
  options.scheduler.clock = std::make_shared<noonClock>();
  auto f = folder::NewFolder(config, *holder, {}, options);
  if (!f.ok()) {
    std::cerr << f.error().String() << "\n";
    return 1;
  }
  (*f)->Start(false);
  std::cout << "started" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
