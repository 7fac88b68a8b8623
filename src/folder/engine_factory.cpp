/*
 * Chooses and builds the engine of one folder from its configured mode. The dual mode gets the
 * two-way engine, the four one-way modes share the copy engine, and another mode value gives an
 * error. Both branches take the file systems, account, event writer and trash from the holder, so
 * neither can go on without one. Failures come back in the Result, which lets the folder's setup
 * hand them to its caller.
 */
#include <nlohmann/json.hpp>
#include <utility>

#include "copy/copy_engine.h"
#include "core/holder.h"
#include "core/sync_errors.h"
#include "folder/folder.h"
#include "sdk/crypto.h"
#include "store/common_db.h"
#include "sync/propagator_impl.h"
#include "sync/two_way_engine.h"
#include "util/format.h"

namespace syncagent::folder {

namespace {

// Mode 3 hands its uploads to the users named in the folder's data (checked when the folder was
// built).
std::shared_ptr<fs::FileExchange> fileExchangeOf(const EngineParts& parts) {
  // Null covers both "not needed" and "could not be built"; copyEngine tells them apart by the
  // mode.
  if (parts.config.SyncMode != model::SyncModeDailyUp || !parts.holder) return nullptr;
  try {
    // Malformed text, a missing key and a value of the wrong type each throw a subclass of
    // json::exception, so the one catch below turns all three into null.
    auto j = nlohmann::json::parse(parts.config.ExtraData);
    std::string tag = j.at("business_tag").get<std::string>();
    auto rivals = j.at("rivalId").get<std::vector<int64_t>>();
    return fs::NewFileExchange(parts.holder->Api(), tag, 0, rivals, fs::ExchangeModeAuto);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// A copy folder's encrypted upload copies live beside the user's databases, one owner-only folder
// per local root ("copy_tmp/<digest of the root>"), apart from the manual transfers' own.
std::string encryptTempDirOf(const EngineParts& parts) {
  auto common = parts.helper->GetCommonDb();
  if (!common) return {};
  // With the database at /data/u1/common.db the result is /data/u1/copy_tmp/ plus the first 16 hex
  // digits of the digest. The name depends on the local root alone, so the same root finds the
  // same folder after a restart.
  return model::NewPath(common->GetDbPath())
      .Parent()
      .NewChild("copy_tmp")
      .NewChild(sdk::Md5Hex(parts.config.LocalPath.String()).substr(0, 16))
      .String();
}

util::Result<std::shared_ptr<core::FolderEngine>> copyEngine(const EngineParts& parts) {
  if (!parts.holder) return util::Error("no service holder for the copy engine");
  copy::CopyDeps deps;
  deps.helper = parts.helper;
  deps.localFs = parts.holder->LocalFs();
  deps.remoteFs = parts.holder->RemoteFs();
  deps.account = parts.holder->Account();
  deps.events = parts.holder->EventWriter();
  deps.fileExchange = fileExchangeOf(parts);
  deps.trash = parts.holder->LocalTrash();
  deps.encryptTempDir = encryptTempDirOf(parts);
  deps.settings = parts.copySettings;
  // Only the daily upload mode needs the exchange; for the other copy modes a null one is normal.
  if (parts.config.SyncMode == model::SyncModeDailyUp && !deps.fileExchange) {
    return util::Error(
        util::Format("business tag 或者 rivalId为空: raw: %v", parts.config.ExtraData));
  }
  return copy::NewCopyEngine(std::move(deps));
}

}  // namespace

EngineFactory DefaultEngineFactory(double maxDeleteShare) {
  // The share is captured by value, so the factory stays usable after this function returns.
  return [maxDeleteShare](
             const EngineParts& parts) -> util::Result<std::shared_ptr<core::FolderEngine>> {
    switch (parts.config.SyncMode) {
      case model::SyncModeUp:
      case model::SyncModeDown:
      case model::SyncModeDailyUp:
      case model::SyncModeDailyDown:
        return copyEngine(parts);
      case model::SyncModeDual:
        // Leaves the switch for the two-way construction below, the only branch that uses the
        // deletion share.
        break;
      default:
        return util::Error(util::Format("不支持的同步模式: %d", model::Int(parts.config.SyncMode)));
    }
    if (!parts.holder) return util::Error("no service holder for the two-way engine");
    sync::TwoWayEngineSettings settings;
    settings.deletionGuard.maxDeleteShare = maxDeleteShare;
    settings.trash = parts.holder->LocalTrash();
    std::shared_ptr<core::FolderEngine> engine = sync::NewTwoWayEngine(
        parts.helper, parts.holder->LocalFs(), parts.holder->RemoteFs(), parts.holder->Account(),
        parts.holder->EventWriter(), sync::NewPropagatorFactory(), settings);
    return engine;
  };
}

}  // namespace syncagent::folder
