// Test doubles for the transfer engine's collaborators: a network checker whose verdict and
// resume the test controls, a Progress reporter that records every report, and a Holder that
// assembles the real pieces (a service client logged in against drive-emulator, the task
// repository and common database in a temporary folder, the local and remote adapters, an event
// queue) so that the controller can be built before the production holder exists.
//
// Failure: `TestHolder::Make` returns the first error of the client, the log-in or a database.
// Threads: all three are safe for the controller's concurrent use; the recorded lists are read
// through copies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/holder.h"
#include "core/progress.h"
#include "sdk/http_client.h"
#include "store/task_item.h"

namespace syncagent::testsupport {

class FakeNetworkChecker final : public core::NetworkChecker,
                                 public std::enable_shared_from_this<FakeNetworkChecker> {
 public:
  // While set, any network error makes AccumulateCheck answer "broken".
  void SetBreakOnNetworkError(bool on);
  // Runs the resume callbacks, as the probe does when the service answers again.
  void Resume();
  int NetworkErrors() const;
  size_t Registered() const;

  bool AccumulateCheck(const util::Error& err) override;
  core::CallbackHandle RegisterBrokenCallback(std::function<void()> f) override;
  // Between an answer "broken" and Resume.
  bool IsChecking() override;
  void Close() override {}

 protected:
  void unregister(uint64_t id) override;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_ = 1;
  bool breakOnNetworkError_ = false;
  bool checking_ = false;
  int networkErrors_ = 0;
};

class RecordingProgress final : public core::Progress {
 public:
  struct Finish {
    store::TaskSummaryInfo summary;
    bool success = false;
  };
  std::vector<Finish> Finishes() const;
  std::vector<std::string> Pauses() const;
  std::vector<std::string> Stages() const;
  void Clear();

  void NoticeNewTask(const store::TaskItem&) override {}
  void NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) override;
  void PauseTask(const store::TaskSummaryInfo& summary, const std::string& message) override;
  void ReportProgress(const store::TaskSummaryInfo& summary, const core::TaskStage& stage,
                      int percentage, int64_t speed) override;
  void ScanMessage(const std::string&) override {}
  void SetTotalTask(int64_t) override {}

 private:
  mutable std::mutex mu_;
  std::vector<Finish> finishes_;
  std::vector<std::string> pauses_;
  std::vector<std::string> stages_;
};

struct TestHolderOptions {
  std::string endpoint;
  std::string username;
  std::string password;
  std::string dataDir;  // where file_transfer_1.db and backup_1.db go
  std::shared_ptr<sdk::HttpClient> httpClient;  // none: the default client
  uint64_t uploadLimit = 0;                     // bytes per second; 0: none
  uint64_t downloadLimit = 0;
};

class TestHolder final : public core::Holder {
 public:
  static util::Result<std::shared_ptr<TestHolder>> Make(const TestHolderOptions& options);

  std::shared_ptr<sdk::APIv3> Api() override { return api_; }
  std::shared_ptr<core::Account> Account() override { return nullptr; }
  util::Result<std::shared_ptr<store::CommonDb>> CommonDb() override { return common_; }
  util::Result<std::shared_ptr<store::TaskRepo>> GetTransferDb() override { return repo_; }
  std::shared_ptr<fs::LocalFs> LocalFs() override;
  std::shared_ptr<fs::RemoteFs> RemoteFs() override;
  std::shared_ptr<core::EventSender> EventWriter() override { return events_; }
  std::shared_ptr<core::EventReader> EventReader() override { return events_; }
  std::shared_ptr<core::NetworkChecker> GetNetworkChecker() override { return checker_; }
  void SetLanguage(const std::string&) override {}
  void Close() override {}

  const std::shared_ptr<FakeNetworkChecker>& Checker() const { return checker_; }
  const std::string& StorageType() const { return storageType_; }

 private:
  std::shared_ptr<sdk::APIv3> api_;
  std::string storageType_;
  std::shared_ptr<store::CommonDb> common_;
  std::shared_ptr<store::TaskRepo> repo_;
  std::shared_ptr<core::EventQueue> events_;
  std::shared_ptr<FakeNetworkChecker> checker_;
};

}  // namespace syncagent::testsupport
