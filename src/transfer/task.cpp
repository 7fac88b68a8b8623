#include "transfer/task.h"

#include "core/sync_errors.h"
#include "fs/safe_names.h"
#include "transfer/task_kinds.h"
#include "util/format.h"

namespace syncagent::transfer {

namespace {

// Adds no data: the type itself is the mark that IsPermanentError looks for, and the text is
// passed on unchanged.
class permanentRep final : public util::ErrorRep {
 public:
  explicit permanentRep(const util::Error& err) : util::ErrorRep(err.String(), err.rep()) {}
};

// Rows come from a file on disk: a value this program never writes is a damaged row, which
// fails its task rather than the process. An unreadable instruction reads with no direction.
util::Error damagedRow(const store::TaskItem& item) {
  return NewPermanentError(
      util::Error(util::Format("无法处理的任务: instruction=%q, direction=%q, file_type=%d",
                               item.Instruction, item.Direction, static_cast<int>(item.FileType))));
}

}  // namespace

util::Error NewPermanentError(util::Error err) {
  // Wrapping a success would turn it into a failure, so it is returned as it is.
  if (err.ok()) return err;
  return util::Error(std::make_shared<permanentRep>(err));
}

bool IsPermanentError(const util::Error& err) { return err.As<permanentRep>() != nullptr; }

void baseTask::finalize() {
  if (err_.ok()) {
    callback_->Success(item_);
    return;
  }
  // Cancellation only renames a failure. Work that finished before the cancel took effect has
  // already been reported as a success above.
  if (canceled_) err_ = core::ErrTaskCanceled;
  callback_->Fail(item_, err_);
}

util::Error checkLocalPath(const model::Path& abs) {
  if (!fs::IsSafeAbsoluteTarget(abs)) {
    return NewPermanentError(util::Error(util::Format("不安全的本地路径: %q", abs.String())));
  }
  return {};
}

util::Result<std::string> remoteNameOf(const store::TaskItem& item) {
  // The item's own name wins; the last path component is used only when that is empty. Either one
  // must pass the check below.
  std::string name = item.Name.empty() ? item.Path.GetFileName().String() : item.Name;
  if (!model::IsSafeName(name)) {
    return NewPermanentError(util::Error(util::Format("不安全的文件名: %q", name)));
  }
  return name;
}

util::Result<std::unique_ptr<TaskInf>> CreateTask(util::Context ctx,
                                                  std::shared_ptr<Session> session,
                                                  store::TaskItem item,
                                                  std::shared_ptr<fs::LocalFs> localFs,
                                                  std::shared_ptr<fs::RemoteFs> remoteFs,
                                                  TaskCallback* callback) {
  auto make = [&]<class T>() -> std::unique_ptr<TaskInf> {
    return std::make_unique<T>(std::move(ctx), std::move(session), std::move(item),
                               std::move(localFs), std::move(remoteFs), callback);
  };
  switch (item.Direction) {
    case model::Direction::Up:
    case model::Direction::Down:
      break;
    case model::Direction::None:
      return damagedRow(item);
  }
  switch (item.Instruction) {
    case model::Instruction::None:
    case model::Instruction::UpdateMetadata:
      return make.operator()<nopTask>();
    case model::Instruction::New:
    case model::Instruction::Update:
    case model::Instruction::ChangeType:
      break;
    case model::Instruction::Delete:
    case model::Instruction::Rename:
    case model::Instruction::Conflict:
      return damagedRow(item);
  }
  bool up = item.Direction == model::Direction::Up;
  if (item.FileType == model::FileTypeDirectory) {
    if (up) return make.operator()<mkdirOnRemoteTask>();
    return make.operator()<mkdirOnLocalTask>();
  }
  if (item.FileType != model::FileTypeFile) return damagedRow(item);
  if (up) return make.operator()<uploadTask>();
  return make.operator()<downloadTask>();
}

}  // namespace syncagent::transfer
