/*
 * Turns SyncConfig and AutoBackupLog into JSON objects and back, with the member names as keys.
 * Writing lists every member, and reading takes them one by one through json_fields::Read, so a
 * new member needs a line in both functions of its type. When a value has the wrong type, the read
 * throws and the members before it may already be changed.
 */
#include "model/sync_config.h"

#include <nlohmann/json.hpp>

#include "model/json_fields.h"

namespace syncagent::model {

using json_fields::Read;

void to_json(nlohmann::json& j, const SyncConfig& v) {
  j = {{"FolderId", v.FolderId},
       {"SyncMode", v.SyncMode},
       {"FileEncrypt", v.FileEncrypt},
       {"LocalPath", v.LocalPath},
       {"RemotePath", v.RemotePath},
       {"ExcludePaths", v.ExcludePaths},
       {"Scheduler", v.Scheduler},
       {"Paused", v.Paused},
       {"Msg", v.Msg},
       {"RemoveOldDb", v.RemoveOldDb},
       {"Persist", v.Persist},
       {"CreateTime", v.CreateTime},
       {"IgnoreExistError", v.IgnoreExistError},
       {"ExtraData", v.ExtraData},
       {"AutoBackup", v.AutoBackup}};
}

void from_json(const nlohmann::json& j, SyncConfig& v) {
  Read(j, "FolderId", v.FolderId);
  // No range test happens here; IsValidSyncMode is the separate test for 0..5.
  Read(j, "SyncMode", v.SyncMode);
  Read(j, "FileEncrypt", v.FileEncrypt);
  Read(j, "LocalPath", v.LocalPath);
  // Only the path text is stored, so a present value sets both remote ids to 0.
  Read(j, "RemotePath", v.RemotePath);
  Read(j, "ExcludePaths", v.ExcludePaths);
  Read(j, "Scheduler", v.Scheduler);
  Read(j, "Paused", v.Paused);
  Read(j, "Msg", v.Msg);
  Read(j, "RemoveOldDb", v.RemoveOldDb);
  Read(j, "Persist", v.Persist);
  Read(j, "CreateTime", v.CreateTime);
  Read(j, "IgnoreExistError", v.IgnoreExistError);
  Read(j, "ExtraData", v.ExtraData);
  Read(j, "AutoBackup", v.AutoBackup);
}

void to_json(nlohmann::json& j, const AutoBackupLog& v) {
  j = {{"ID", v.ID},
       {"EventState", v.EventState},
       {"CreatedAt", v.CreatedAt},
       {"Path", v.Path},
       {"Msg", v.Msg},
       {"SyncMode", v.SyncMode},
       {"FileType", v.FileType},
       {"EventType", v.EventType},
       {"LocalRootPath", v.LocalRootPath}};
}

void from_json(const nlohmann::json& j, AutoBackupLog& v) {
  Read(j, "ID", v.ID);
  Read(j, "EventState", v.EventState);
  Read(j, "CreatedAt", v.CreatedAt);
  // A plain string here, so unlike the paths of SyncConfig it is not normalised by NewPath.
  Read(j, "Path", v.Path);
  Read(j, "Msg", v.Msg);
  Read(j, "SyncMode", v.SyncMode);
  Read(j, "FileType", v.FileType);
  Read(j, "EventType", v.EventType);
  Read(j, "LocalRootPath", v.LocalRootPath);
}

}  // namespace syncagent::model
