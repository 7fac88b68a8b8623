// The errors both engines and the folder recognise, and the rule that decides which errors stop
// a folder.
//
// The sentinels are compared by identity (`err.Is(ErrRemoteRootDeleted)`); their texts are shown
// to the user (translated through the catalogue when shown). `NewErrStop` marks any error as one
// that must stop the folder, keeping its text.
// Thread-safe: immutable values and pure functions.
#pragma once

#include <string>

#include "util/error.h"

namespace syncagent::core {

extern const util::Error ErrRemoteRootDeleted;             // "云端目录已删除"
extern const util::Error ErrRemoteRootMoved;               // "云端目录已移动"
extern const util::Error ErrLocalRootDeleted;              // "本地目录已删除"
extern const util::Error ErrRemoteInsufficientStorage;     // "云端存储不足"
extern const util::Error ErrLocalInsufficientStorage;      // "本地存储不足"
extern const util::Error ErrInsufficientRemotePermission;  // "云端目录权限不足"
extern const util::Error ErrCanceled;                      // "取消同步"
extern const util::Error ErrNoMoreTask;                    // "no more task"
extern const util::Error ErrTaskCanceled;                  // "task canceled"

// True when `err` says the work was cut short by its context or by a stop rather than failed:
// util::ErrCanceled, util::ErrDeadlineExceeded (a context's own time limit ends the work the same
// way), an sdk error that is a cancellation (sdk::IsCanceled), ErrCanceled and ErrTaskCanceled.
// Such an error is not the item's fault: it is not recorded as a failure and the work is tried
// again later. (The file adapters below this library only ever meet the sdk's part of it and ask
// sdk::IsCanceled.)
bool IsCancellation(const util::Error& err);

// An error that must stop the folder; its text is the wrapped error's text.
class ErrStop : public util::ErrorRep {
 public:
  explicit ErrStop(util::Error err);
  const util::Error& Err() const { return err_; }

 private:
  util::Error err_;
};

util::Error NewErrStop(util::Error err);

// Whether `err` stops a folder, and the message the folder then shows: the texts of the sentinels
// and of ErrStop as they stand, the texts made for service refusals in the current language.
struct StopDecision {
  bool stop = false;
  std::string message;
};

// The shared sentinels above and ErrStop stop with their own text; service refusals for storage
// ("云端存储不足"), permission ("权限不足: %v"), an invalid token ("认证token无效: %v") and a
// banned application version (the error's text) stop too; anything else does not.
StopDecision IsMustStopSync(const util::Error& err);

}  // namespace syncagent::core
