// The task pool of a copy session: stores the rows discovery decides, hands runnable rows to the
// workers, and books every ended task — the journal record, the row's status, a sync-log row and
// the progress line.
//
// Rows form a tree under one root row (the folder's remote root, written as "success"); a row is
// handed out only once its parent row succeeded, and its remote parent id comes from that parent
// row (or, when the parent directory had nothing to do and stored no row, from the journal).
// A task that failed for good marks its row "fail", its path dirty and writes a sync-log row with
// the error. A task that met a network failure or a cancellation is not a failure of the file: its
// row goes back to "wait" when propagation ends, its resume records stay, and the session is not
// finished, so the next run carries it out. Every task error goes to the folder's error sink,
// which counts network errors and stops the folder on errors that must stop it. Rows read back
// that this program could not have written (a path that is not a relative path of safe names, a
// parent that cannot be found) fail their task; they never stop the process.
//
// Thread-safety: StoreTask is called by many walkers at once, GetOneTask by many workers, and
// Success/Fail by the tasks; all are safe for that.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "store/task_item.h"
#include "store/task_records.h"
#include "transfer/task.h"
#include "util/done_wait.h"
#include "util/error.h"

namespace syncagent::copy {

class CopySession;

class TaskPool final : public transfer::TaskCallback {
 public:
  explicit TaskPool(CopySession& session);
  ~TaskPool() override;

  // Stores `item` under its nearest stored ancestor (items with instruction "none" are not
  // stored); the row's id is not returned.
  util::Error StoreTask(const store::TaskItem& item);
  // The next runnable item, waiting while running tasks may still release rows. core::ErrNoMoreTask
  // when nothing is left to run; the context's error once it ended.
  util::Result<store::TaskItem> GetOneTask();

  util::Error Success(const store::TaskItem& item) override;
  util::Error Fail(const store::TaskItem& item, const util::Error& err) override;

  // After propagation: the rows held back by network failures and cancellations go back to
  // "wait". True when there were none (every runnable row ran).
  bool Settle();

 private:
  util::Error prepareRootTask();
  // The item of a row taken from the repository, with its remote parent id.
  util::Result<store::TaskItem> itemOf(const store::Task& row);
  // Books a row that cannot run: "fail", dirty path, sync-log row, progress.
  void failRow(const store::TaskItem& item, const util::Error& err);
  void storeJobHistory(const store::TaskItem& item, const util::Error& err);
  void taskEnded();
  bool isCancellation(const util::Error& err) const;

  CopySession& session_;

  std::mutex rootMu_;
  bool rootPrepared_ = false;  // guarded by rootMu_

  // Wakes GetOneTask when a task ends or the session's context ends.
  util::DoneWait wait_;
  int64_t running_ = 0;            // guarded by wait_: handed out, not yet ended
  uint64_t ended_ = 0;             // guarded by wait_: tasks ended so far
  std::vector<int64_t> heldBack_;  // guarded by wait_: rows to return to "wait"
};

// Runs the stored rows on the session's workers until none is left or the context ends.
void RunCopyPropagation(CopySession& session, TaskPool& pool);

}  // namespace syncagent::copy
