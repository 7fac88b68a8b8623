// The transfer controller (`FileTransfer`): runs the uploads and downloads the user asks for
// through the control API. A request is expanded in the background into a tree of task rows in
// the user's transfer database; one task loop takes runnable rows (a row runs once its parent
// row succeeded) and runs them on at most `concurrent` workers. The database makes the work
// survive restarts. Failed tasks are retried (after 1 s, then 5 s) up to three runs; a task that
// cannot succeed (no permission, missing parent or source, unsafe name, unsuitable source) or
// that was cancelled is removed at once with its descendants. Every ended task gets a sync-log
// row (mode 5) in the common database and a "finish" report through core::Progress; a network
// failure pauses the loop until the network checker reports the service reachable again.
//
// Failures: `NewFileTransfer` returns the database errors it met; `ProcessTransferRequest`
// refuses a malformed request at once (nothing stored); everything after the answer — expansion
// errors, task failures — is logged and ends in sync-log rows, never in a lost request.
// Thread-safety: every operation may be called from any thread. `Stop` returns once the loop and
// every worker have ended; the destructor stops and joins everything the controller started.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/holder.h"
#include "core/progress.h"
#include "model/sync_item.h"
#include "util/error.h"

namespace syncagent::transfer {

struct TransferItem {
  std::string Path;  // upload: absolute local path of a file or folder
  int64_t FileId = 0;  // download: remote id of a file or folder
  bool AutoRename = false;  // a download takes a free local name instead of moving an entry aside
  std::string NewName;      // when not empty, the name of the item itself (not its descendants)
};

struct TransferDest {
  std::string DirPath;  // download: absolute local folder to download into
  int64_t FileId = -1;  // upload: remote id of the folder to upload into
};

struct TransferRequest {
  model::Direction Direction = model::Direction::None;  // up or down
  std::vector<TransferItem> Items;
  bool Encrypt = false;  // uploads only: store the contents encrypted
  TransferDest Dest;
};

// The highest worker limit accepted.
inline constexpr unsigned kMaxConcurrent = 64;

// "stopped", "idle", "working" or "stopping".
using TransferStatus = std::string;
inline const TransferStatus TransferStatusStopped = "stopped";
inline const TransferStatus TransferStatusIdle = "idle";
inline const TransferStatus TransferStatusWorking = "working";
inline const TransferStatus TransferStatusStopping = "stopping";

// The intervals and limits of the controller; tests shrink them.
struct FileTransferSettings {
  // The loop starts this long after a run is asked for.
  std::chrono::milliseconds loopDelay{500};
  // How often the loop looks again while the network is down.
  std::chrono::milliseconds networkPoll{100};
  // How long the loop waits for a running task to release children before looking again.
  std::chrono::milliseconds busyPoll{1000};
  // Wait after a database error while taking a task.
  std::chrono::milliseconds dbErrorPoll{1000};
  // Waits before the second, third, ... run of a failed task; the last one repeats.
  std::vector<std::chrono::milliseconds> retryDelays{std::chrono::seconds(1),
                                                     std::chrono::seconds(5)};
  // Runs of one task before it is given up.
  int maxRuns = 3;
  // Worker limit when the common database holds none.
  unsigned defaultConcurrent = 8;
  // Owner-only folder of the encrypted copies; empty: "transfer_tmp" beside the transfer database.
  std::string encryptTempDir;
  // The reporter; none: core::NewTransferProgress on the holder's event writer.
  std::shared_ptr<core::Progress> progress;
};

class FileTransfer {
 public:
  virtual ~FileTransfer() = default;

  // A stopped controller becomes idle and looks for work; otherwise nothing happens.
  virtual void Start() = 0;
  // Cancels the running tasks (their rows run again after the next Start) and returns once the
  // loop has ended. Requests still being stored go on being stored; they run after the next
  // Start.
  virtual void Stop() = 0;
  // Starts the controller when it was never started (waiting for a stop in progress to end
  // first; one stopped by Stop stays stopped until Start), stores the request's tasks in the
  // background and asks for a run. A direction other than "up"/"down", an upload without a
  // destination folder or a download without a local folder is refused.
  virtual util::Error ProcessTransferRequest(const TransferRequest& req) = 0;
  // Cancels the task when it is running or waiting for its next run; the task and its
  // descendants are removed with "任务被取消". A task that is only queued is left alone.
  virtual void CancelTask(int64_t taskId) = 0;
  // Cancels every expansion, waits until they have stopped, and deletes every task row. Running
  // tasks are not interrupted; their outcome is still reported.
  virtual void CancelAllTask() = 0;
  // Stores the worker limit (1 to kMaxConcurrent; others are refused) and applies it to the loop
  // at once.
  virtual util::Error ResetConcurrent(unsigned n) = 0;
  virtual TransferStatus Status() = 0;
};

// Builds the controller on the holder's transfer database, common database, file systems, event
// writer and network checker. Rows left "running" by an earlier process return to "wait"; rows
// that can never run (their parent is gone) are removed with a failed sync-log row.
util::Result<std::shared_ptr<FileTransfer>> NewFileTransfer(std::shared_ptr<core::Holder> holder,
                                                            FileTransferSettings settings = {});

}  // namespace syncagent::transfer
