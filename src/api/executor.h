// The executor: the log-in state behind the control API and the operations its routes call.
//
// Operations return an error value; failures the control API must report with a particular code
// are `CodedError`s (made by `NewCodedError`), every other error is reported with code 10100.
// Results that a route puts into its reply come back in their reply form (JSON, keys in record
// order), so that this interface does not depend on the records of the engine layers.
//
// `Init` logs in: it builds the service holder, initialises the account, creates the transfer
// controller and the folder manager (which re-creates the stored folders) and starts the transfer
// controller. An identical repeat changes nothing; a log-in with other data stops the folders of
// the previous one first; a failed re-initialisation keeps the previous holder. Commands that need
// a log-in answer code 10000 with the text of "未初始化" before one, and folder commands also after
// `WaitToStop` (log-out); transfer and sync-log commands keep working then.
// Thread-safety: every operation may be called from any thread at any time. `Init`, `WaitToStop`
// and starting or stopping transfers are serialised; the other commands work on a snapshot of the
// components, so they see the old or the new log-in, never a mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/inputs.h"
#include "core/events.h"
#include "core/holder.h"
#include "folder/folder_manager.h"
#include "transfer/bandwidth.h"
#include "transfer/file_transfer.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::api {

inline constexpr int codeNotInit = 10000;
inline constexpr int codeBadParameter = 10002;
inline constexpr int codeOtherError = 10100;

// An error carrying a reply code: `Err` is the inner error (its text is what replies show) and
// `ErrCode` the code. Its own text, used in log lines, is "err-code: %v, err: %v".
class CodedError : public util::ErrorRep {
 public:
  CodedError(util::Error err, int code);
  const util::Error& Err() const { return err_; }
  int ErrCode() const { return code_; }

 private:
  util::Error err_;
  int code_;
};

util::Error NewCodedError(util::Error err, int code);
// The error of a command that needs a log-in: the catalogue text of "未初始化", code 10000.
util::Error NotInitError();

// The components of the current log-in, for the routes that only read them (none before one).
struct RunningParts {
  std::shared_ptr<core::Holder> holder;
  std::shared_ptr<folder::FolderManager> folders;
  std::shared_ptr<transfer::FileTransfer> transfer;
};

class Executor {
 public:
  virtual ~Executor() = default;

  virtual util::Error Init(const InitInput& input) = 0;
  // The folder manager's status ("running", "stopping", "stopped").
  virtual util::Result<std::string> Ping() = 0;
  // Stops every folder and waits until they have stopped; returns at once without a log-in.
  virtual void WaitToStop() = 0;
  // Closes the folders' databases at once, even while WaitToStop waits (a stop past its time
  // limit, just before the process ends).
  virtual void CloseDatabases() = 0;
  virtual void SetLang(const std::string& tag) = 0;
  virtual util::Error SetSpeedLimit(uint64_t upload, uint64_t download) = 0;

  // Each returns the folder's FolderInfo.
  virtual util::Result<nlohmann::ordered_json> CreateFolder(const CreateFolderInput& input) = 0;
  virtual util::Error DestroyFolder(const std::string& localRootPath) = 0;
  virtual util::Result<nlohmann::ordered_json> StartFolder(const std::string& localRootPath) = 0;
  virtual util::Result<nlohmann::ordered_json> StopFolder(const std::string& localRootPath) = 0;
  // The user's choice for the deletions the mass-deletion guard holds in the folder: carry out
  // exactly those (`confirm`) or restore them; the folder is started either way.
  virtual util::Result<nlohmann::ordered_json> ResolveHeldDeletions(
      const std::string& localRootPath, bool confirm) = 0;
  virtual util::Result<nlohmann::ordered_json> AddExcludePath(
      const std::string& localRootPath, const std::vector<std::string>& paths) = 0;
  virtual util::Result<nlohmann::ordered_json> DelExcludePath(
      const std::string& localRootPath, const std::vector<std::string>& paths) = 0;
  // {"TotalCount": n, "Items": [...] or null}.
  virtual util::Result<nlohmann::ordered_json> ListBlacklist(const std::string& localRootPath,
                                                             int64_t offset, int64_t limit) = 0;
  // A list of FolderInfo, empty (never null) when nothing matches.
  virtual util::Result<nlohmann::ordered_json> FolderList(const std::vector<int64_t>& modes) = 0;
  // A list of sync-log rows or null.
  virtual util::Result<nlohmann::ordered_json> SyncLogList(int64_t offset, int64_t limit,
                                                           int64_t mode) = 0;
  virtual util::Error ClearSyncLog(int64_t mode) = 0;
  // The entries of one folder on the drive (0: the drive's root), for choosing remote folders
  // and files: {"FileId", "Path", "ParentId", "Items": [{"FileId", "Name", "FileType", "Size",
  // "ModTime"}]}. Needs a log-in (also after a log-out, like the transfers); a negative id is a
  // bad parameter (code 10002); a failing listing is returned with its text (code 10100).
  virtual util::Result<nlohmann::ordered_json> ListRemoteFolder(int64_t folderId) = 0;

  virtual util::Error StartFileTransfer() = 0;
  virtual util::Error StopFileTransfer() = 0;
  virtual util::Error CancelAllFileTransferTask() = 0;
  virtual util::Error CancelTransferTask(int64_t taskId) = 0;
  // Forwarded to the transfer controller of the current log-in.
  virtual util::Error ProcessTransferRequest(const TransferRequest& request) = 0;
  virtual util::Error ResetConcurrent(uint64_t concurrent) = 0;

  // The speed limits as last set, before or after a log-in: {"UploadLimit", "DownloadLimit"}
  // (bytes per second, 0 for none).
  virtual util::Result<nlohmann::ordered_json> SpeedLimits() = 0;
  // One page of the transfer queue (the tasks not finished yet, running ones first):
  // {"TotalCount", "Status", "Items": [the "file-transfer" event detail of the task's latest
  // report, or of its stored row when none came yet, with "Name", "Size", "TaskStatus" and
  // "Msg" added]}. Needs a log-in (also after a log-out, like the transfers).
  virtual util::Result<nlohmann::ordered_json> TransferList(int64_t offset, int64_t limit) = 0;
  // The sub-directories of a local directory under the user's home (api/local_dirs.h); no log-in
  // needed.
  virtual util::Result<nlohmann::ordered_json> ListLocalFolder(const std::string& path,
                                                               bool hidden) = 0;
  // The conflict copies of one folder, and resolving one of them (api/conflicts.h). The folder
  // must be one of the log-in's folders (else the text of "同步不存在: %v", code 10002).
  virtual util::Result<nlohmann::ordered_json> ListConflicts(const std::string& localRootPath) = 0;
  virtual util::Result<nlohmann::ordered_json> ResolveConflict(
      const ResolveConflictInput& input) = 0;
  // What the log-in's folders did since the agent started (api/activity_board.h), one entry per
  // folder of the log-in that has done something; an empty list without an activity board.
  virtual util::Result<nlohmann::ordered_json> FolderActivity() = 0;
  virtual RunningParts Running() = 0;
  // The bandwidth timetable in its JSON form; setting it replaces the fixed limits (and the other
  // way round). Kept for the next log-in like the limits; a bad timetable is code 10002.
  virtual std::string BandwidthTimetable() = 0;
  virtual util::Error SetBandwidthTimetable(const std::string& json) = 0;
  // {"Enabled", "Items": [{"Path", "TrashPath", "DeletedAt"}]}: the trash setting and the latest
  // local files the folders put into the trash.
  virtual nlohmann::ordered_json TrashState() = 0;
  virtual util::Error SetTrashEnabled(bool on) = 0;
};

class TransferBoard;
class ActivityBoard;

struct ExecutorSettings {
  core::HolderSettings holder;
  // The latest reports of the transfer tasks, for the transfer list; none: rows alone.
  std::shared_ptr<TransferBoard> transferBoard;
  // What the folders did, for their cards; none: no activity is reported.
  std::shared_ptr<ActivityBoard> activityBoard;
  // The home directory the local folder listing is confined to; empty: UserHome().
  std::string home;
  folder::FolderManagerSettings folders;
  transfer::FileTransferSettings transfer;
  // Starts the one event forwarding task of the process (the events of every log-in travel on
  // the same queue); called at the first successful log-in.
  std::function<void(std::shared_ptr<core::EventReader>)> startEventForwarding;
  // How long WaitToStop waits for the folders before it logs and gives up waiting.
  std::chrono::milliseconds stopBound{std::chrono::minutes(2)};
  // The clock and tick of the bandwidth timetable.
  transfer::BandwidthSettings bandwidth;
};

std::unique_ptr<Executor> NewExecutor(util::Logger logger, ExecutorSettings settings = {});

// Cleans a service address: "http://" is put in front when it does not begin with "http", and the
// path is cleaned lexically. Fails with the catalogue text of "服务地址格式错误: %v".
util::Result<std::string> ScrutinizeEndpoint(std::string_view endpoint);

}  // namespace syncagent::api
