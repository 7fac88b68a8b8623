/*
 * Defines the shared sentinels and sorts errors into those that mean cancellation and those that
 * stop a folder. IsMustStopSync tries the sentinels first, then the ErrStop mark, then the kinds
 * of service refusal, and the first match supplies the message. An error that matches none of them
 * lets the folder go on.
 */
#include "core/sync_errors.h"

#include <utility>

#include "i18n/i18n.h"
#include "sdk/errors.h"
#include "util/format.h"

namespace syncagent::core {

const util::Error ErrRemoteRootDeleted = util::Error::Sentinel("云端目录已删除");
const util::Error ErrRemoteRootMoved = util::Error::Sentinel("云端目录已移动");
const util::Error ErrLocalRootDeleted = util::Error::Sentinel("本地目录已删除");
const util::Error ErrRemoteInsufficientStorage = util::Error::Sentinel("云端存储不足");
const util::Error ErrLocalInsufficientStorage = util::Error::Sentinel("本地存储不足");
const util::Error ErrInsufficientRemotePermission = util::Error::Sentinel("云端目录权限不足");
const util::Error ErrCanceled = util::Error::Sentinel("取消同步");
const util::Error ErrNoMoreTask = util::Error::Sentinel("no more task");
const util::Error ErrTaskCanceled = util::Error::Sentinel("task canceled");

// The base is built before err_, so the text and rep are read before err is moved from.
ErrStop::ErrStop(util::Error err) : util::ErrorRep(err.String(), err.rep()), err_(std::move(err)) {}

util::Error NewErrStop(util::Error err) {
  // Success passes through unwrapped, so it never turns into a stop.
  if (err.ok()) return err;
  return util::Error(std::make_shared<ErrStop>(std::move(err)));
}

bool IsCancellation(const util::Error& err) {
  if (err.ok()) return false;
  return err.Is(ErrCanceled) || err.Is(ErrTaskCanceled) || sdk::IsCanceled(err);
}

StopDecision IsMustStopSync(const util::Error& err) {
  if (err.ok()) return {};
  // ErrCanceled, ErrTaskCanceled and ErrNoMoreTask are absent from this list: on their own they do
  // not stop the folder.
  for (const auto* sentinel :
       {&ErrRemoteRootDeleted, &ErrRemoteRootMoved, &ErrRemoteInsufficientStorage,
        &ErrLocalInsufficientStorage, &ErrLocalRootDeleted, &ErrInsufficientRemotePermission}) {
    if (err.Is(*sentinel)) return {true, sentinel->String()};
  }
  // Comes before the service checks, so a marked token error shows its own text without the
  // translated prefix.
  if (const auto* stop = err.As<ErrStop>()) return {true, stop->Err().String()};
  const sdk::SdkError* sdkErr = sdk::AsSdkError(err);
  if (sdkErr == nullptr) return {};
  // Uses the sentinel's text, so a refusal by the service reads the same as
  // ErrRemoteInsufficientStorage itself.
  if (sdkErr->IsStorageInsufficientError()) return {true, ErrRemoteInsufficientStorage.String()};
  if (sdkErr->IsNoPermissionError()) {
    return {true, util::Format(i18n::Tr("权限不足: %v"), err.String())};
  }
  if (sdkErr->IsInvalidToken()) {
    return {true, util::Format(i18n::Tr("认证token无效: %v"), err.String())};
  }
  if (sdkErr->IsAppVersionBanError()) return {true, i18n::Tr(err.String())};
  return {};
}

}  // namespace syncagent::core
