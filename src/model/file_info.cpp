/*
 * Compares the local times of a file entry and converts the entry types to and from JSON. TimesOf
 * brings a local entry and a journal record into the common LocalTimes form, SameLocalTimes judges
 * two such values, and SetLocalTimes writes one back into the journal record. The JSON functions
 * come in pairs that must keep the same keys, since a key renamed on one side only is lost when
 * the value is read back.
 */
#include "model/file_info.h"

#include <nlohmann/json.hpp>

#include "model/json_fields.h"

namespace syncagent::model {

using json_fields::Read;

bool SameLocalTimes(const LocalTimes& now, const LocalTimes& recorded, bool withChangeTime) {
  // Recorded 100 s with no nanoseconds equals now 100 s with 100500000000 ns; had 100200000000 ns
  // been recorded, the two would differ.
  if (now.ModTime != recorded.ModTime) return false;
  // HasNanos needs just one nonzero field, so a side with a modification time but a change time of
  // 0 goes on to the full comparison, where that 0 counts as a value.
  if (!now.HasNanos() || !recorded.HasNanos()) return true;
  return now.ModTimeNs == recorded.ModTimeNs &&
         (!withChangeTime || now.ChangeTimeNs == recorded.ChangeTimeNs);
}

// The initialiser is positional and all three fields are int64_t, so a swapped order would still
// compile.
LocalTimes TimesOf(const LocalFileInfo& v) { return {v.ModTime, v.ModTimeNs, v.ChangeTimeNs}; }

LocalTimes TimesOf(const DbFileInfo& v) {
  return {v.LocalModTime, v.LocalModTimeNs, v.LocalChangeTimeNs};
}

void SetLocalTimes(DbFileInfo& v, const LocalTimes& t) {
  v.LocalModTime = t.ModTime;
  v.LocalModTimeNs = t.ModTimeNs;
  v.LocalChangeTimeNs = t.ChangeTimeNs;
}

void to_json(nlohmann::json& j, const FileVerboseInfo& v) {
  j = {{"InOrganization",
        {{"OrganizationFileId", v.InOrganization.OrganizationFileId},
         {"OrganizationId", v.InOrganization.OrganizationId}}}};
}

void from_json(const nlohmann::json& j, FileVerboseInfo& v) {
  // Without the key, both ids keep the values they had on entry.
  if (const nlohmann::json* org = json_fields::Find(j, "InOrganization")) {
    Read(*org, "OrganizationFileId", v.InOrganization.OrganizationFileId);
    Read(*org, "OrganizationId", v.InOrganization.OrganizationId);
  }
}

// Device is left out as well as the nanosecond times, so an entry read back into a fresh value is
// compared by whole seconds only.
void to_json(nlohmann::json& j, const LocalFileInfo& v) {
  j = {{"Path", v.Path},        {"FileType", v.FileType}, {"Filename", v.Filename},
       {"Inode", v.Inode},      {"ModTime", v.ModTime},   {"Size", v.Size},
       {"IsHidden", v.IsHidden}};
}

void from_json(const nlohmann::json& j, LocalFileInfo& v) {
  Read(j, "Path", v.Path);
  Read(j, "FileType", v.FileType);
  Read(j, "Filename", v.Filename);
  Read(j, "Inode", v.Inode);
  Read(j, "ModTime", v.ModTime);
  Read(j, "Size", v.Size);
  Read(j, "IsHidden", v.IsHidden);
}

void to_json(nlohmann::json& j, const RemoteFileInfo& v) {
  // FileType is an unscoped enum and is written as its number, 1 for a directory.
  j = {{"PathStack", v.PathStack},       {"Path", v.Path},     {"FileType", v.FileType},
       {"Filename", v.Filename},         {"FileID", v.FileID}, {"VersionID", v.VersionID},
       {"ModTime", v.ModTime},           {"Size", v.Size},     {"Hash", v.Hash},
       {"ParentFileID", v.ParentFileID}, {"KeyId", v.KeyId},   {"EncryptionKey", v.EncryptionKey}};
}

void from_json(const nlohmann::json& j, RemoteFileInfo& v) {
  Read(j, "PathStack", v.PathStack);
  Read(j, "Path", v.Path);
  Read(j, "FileType", v.FileType);
  Read(j, "Filename", v.Filename);
  Read(j, "FileID", v.FileID);
  Read(j, "VersionID", v.VersionID);
  Read(j, "ModTime", v.ModTime);
  Read(j, "Size", v.Size);
  Read(j, "Hash", v.Hash);
  Read(j, "ParentFileID", v.ParentFileID);
  Read(j, "KeyId", v.KeyId);
  Read(j, "EncryptionKey", v.EncryptionKey);
}

// Hash goes through its own conversion, which does not carry the digest, so a record with a digest
// does not compare equal after a round trip.
void to_json(nlohmann::json& j, const DbFileInfo& v) {
  j = {{"FileType", v.FileType},
       {"Path", v.Path},
       {"Filename", v.Filename},
       {"Size", v.Size},
       {"Hash", v.Hash},
       {"Inode", v.Inode},
       {"LocalModTime", v.LocalModTime},
       {"FileID", v.FileID},
       {"VersionID", v.VersionID},
       {"RemoteModTime", v.RemoteModTime},
       {"ParentFileID", v.ParentFileID}};
}

void from_json(const nlohmann::json& j, DbFileInfo& v) {
  Read(j, "FileType", v.FileType);
  Read(j, "Path", v.Path);
  Read(j, "Filename", v.Filename);
  Read(j, "Size", v.Size);
  Read(j, "Hash", v.Hash);
  Read(j, "Inode", v.Inode);
  Read(j, "LocalModTime", v.LocalModTime);
  Read(j, "FileID", v.FileID);
  Read(j, "VersionID", v.VersionID);
  Read(j, "RemoteModTime", v.RemoteModTime);
  Read(j, "ParentFileID", v.ParentFileID);
}

}  // namespace syncagent::model
