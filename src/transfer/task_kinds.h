// Internal to the transfer library: the common body of every task kind (`baseTask`) and the kinds
// that CreateTask chooses from. Each kind's `run` returns its failure, or no error on success;
// `Run` then hands the item to the callback exactly once.
// Failures and thread-safety: as task.h.
#pragma once

#include <atomic>
#include <memory>

#include "transfer/task.h"
#include "util/log.h"

namespace syncagent::transfer {

class baseTask : public TaskInf {
 public:
  baseTask(util::Context ctx, std::shared_ptr<Session> session, store::TaskItem item,
           std::shared_ptr<fs::LocalFs> localFs, std::shared_ptr<fs::RemoteFs> remoteFs,
           TaskCallback* callback)
      : ctx_(std::move(ctx)),
        session_(std::move(session)),
        item_(std::move(item)),
        progress_(session_->Progress()),
        localFs_(std::move(localFs)),
        remoteFs_(std::move(remoteFs)),
        callback_(callback),
        log_(session_->TaskLog()) {}

  void Cancel() override { canceled_ = true; }
  void Run() final {
    err_ = run();
    finalize();
  }

 protected:
  virtual util::Error run() = 0;
  // Hands the item on: Success without an error; otherwise Fail, with ErrTaskCanceled when the
  // task was cancelled.
  void finalize();

  util::Context ctx_;
  std::shared_ptr<Session> session_;
  store::TaskItem item_;
  std::shared_ptr<core::Progress> progress_;
  std::shared_ptr<fs::LocalFs> localFs_;
  std::shared_ptr<fs::RemoteFs> remoteFs_;
  std::atomic<bool> canceled_{false};
  TaskCallback* callback_;
  util::Error err_;
  util::Logger log_;
};

class nopTask final : public baseTask {
 public:
  using baseTask::baseTask;

 protected:
  util::Error run() override { return {}; }
};

class uploadTask final : public baseTask {
 public:
  using baseTask::baseTask;

 protected:
  util::Error run() override;
};

class downloadTask final : public baseTask {
 public:
  using baseTask::baseTask;

 protected:
  util::Error run() override;

 private:
  util::Result<bool> clearTarget(model::Path& target);
  util::Error placeDownloaded(const model::Path& part, model::Path& target);
  util::Error replaceRecorded(const model::Path& part, const model::Path& target);
  bool isRecorded(const model::LocalFileInfo& info) const;

  bool replaceRecorded_ = false;
};

class mkdirOnRemoteTask final : public baseTask {
 public:
  using baseTask::baseTask;

 protected:
  util::Error run() override;
};

class mkdirOnLocalTask final : public baseTask {
 public:
  using baseTask::baseTask;

 protected:
  util::Error run() override;
};

// The checks every row read back must pass before a task works on it: an absolute, normalised
// local path whose last component is a safe name. Failures are permanent.
util::Error checkLocalPath(const model::Path& abs);

// The remote name an upload or a remote directory takes: the item's name (a requested new name
// for the item itself), else the last component of its path; refused unless a safe name.
util::Result<std::string> remoteNameOf(const store::TaskItem& item);

}  // namespace syncagent::transfer
