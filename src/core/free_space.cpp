/*
 * Compares the bytes needed with the free space the account reports; both checks leave the verdict
 * and the log line to verdictOf.
 */
#include "core/free_space.h"

#include <optional>

#include "core/sync_errors.h"

namespace syncagent::core {

namespace {

SpaceCheck verdictOf(std::optional<int64_t> free, int64_t need, const util::Error& shortage,
                     const char* side, const util::Logger& log) {
  if (need <= 0) return {};
  if (!free) return {SpaceVerdict::kUnknown, {}};
  // An exact fit is enough: 100 needed with 100 free passes, 101 is short.
  if (*free >= need) return {};
  log.Errorf("%v存储不足: 需要 %v, 剩余 %v", side, need, *free);
  return {SpaceVerdict::kShort, shortage};
}

}  // namespace

SpaceCheck CheckLocalSpace(Account& account, const std::string& localPath, int64_t need,
                           const util::Logger& log) {
  // Returns before the account is asked, so an empty need costs no disk query.
  if (need <= 0) return {};
  return verdictOf(account.LocalFreeStorageSize(localPath), need, ErrLocalInsufficientStorage,
                   "本地", log);
}

SpaceCheck CheckRemoteSpace(Account& account, int64_t anchorFileId, bool force, int64_t need,
                            const util::Logger& log) {
  // The quota is read as an argument, before verdictOf tests the need; an early return here would
  // skip that refresh.
  return verdictOf(account.RemoteFreeStorageSize(anchorFileId, force), need,
                   ErrRemoteInsufficientStorage, "云端", log);
}

}  // namespace syncagent::core
