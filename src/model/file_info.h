// The three views of one file: the local entry (`LocalFileInfo`), the remote entry
// (`RemoteFileInfo`) and the journal's record of the last synchronised state (`DbFileInfo`), with
// `FileType` and the organisation info `FileVerboseInfo`.
//
// Plain values (fields named as in their stored and sent forms). Thread-safe as values are.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "model/hash.h"
#include "model/path.h"

namespace syncagent::model {

enum FileType : int {
  FileTypeFile = 0,
  FileTypeDirectory = 1,
  // Anything else: locally a link, device, pipe, socket or an unreadable entry (skipped); on the
  // service an entry of an unknown kind.
  FileTypeSkip = 2,
};

// Where a file lives when it is in an organisation's space; both ids zero in the user's own space.
struct OrganizationInfo {
  int64_t OrganizationFileId = 0;
  int64_t OrganizationId = 0;

  friend bool operator==(const OrganizationInfo&, const OrganizationInfo&) = default;
};

struct FileVerboseInfo {
  OrganizationInfo InOrganization;

  friend bool operator==(const FileVerboseInfo&, const FileVerboseInfo&) = default;
};

// A local entry's times as change detection compares them: the modification time in whole
// seconds (what the journal's LocalModTime has always held) and the modification and
// status-change (ctime) times in nanoseconds since the epoch. Nanoseconds of 0 on both mean "not
// known": a journal row written before they were kept, or an entry read by means that give
// seconds only.
struct LocalTimes {
  int64_t ModTime = 0;
  int64_t ModTimeNs = 0;
  int64_t ChangeTimeNs = 0;

  bool HasNanos() const { return ModTimeNs != 0 || ChangeTimeNs != 0; }

  friend bool operator==(const LocalTimes&, const LocalTimes&) = default;
};

// Whether an entry's times now are those recorded. The whole seconds always; where both sides
// have nanoseconds, also the modification time to the nanosecond and, with `withChangeTime`, the
// change time. The change time catches a rewrite whose modification time was put back (it cannot
// be set by programs), but it also moves with a permission change or a rename: callers confirm a
// change seen only there by content before sending anything. Without nanoseconds on one side
// the seconds alone decide, the rule of journals written before they were kept.
bool SameLocalTimes(const LocalTimes& now, const LocalTimes& recorded, bool withChangeTime = true);

// One local entry.
struct LocalFileInfo {
  model::Path Path;  // absolute local path; empty when the entry could not be read
  model::FileType FileType = FileTypeFile;
  std::string Filename;      // last component
  uint64_t Inode = 0;        // the file's 48-bit file-system record number
  uint64_t Device = 0;       // the file system holding it (0 when not known)
  int64_t ModTime = 0;       // Unix seconds
  int64_t ModTimeNs = 0;     // modification time in nanoseconds (0 when not known)
  int64_t ChangeTimeNs = 0;  // status-change time (ctime) in nanoseconds (0 when not known)
  int64_t Size = 0;          // 0 for directories
  bool IsHidden = false;

  bool IsDir() const { return FileType == FileTypeDirectory; }
  bool IsValid() const { return !Path.IsEmpty(); }

  friend bool operator==(const LocalFileInfo&, const LocalFileInfo&) = default;
};

// One remote entry.
struct RemoteFileInfo {
  model::PathStack PathStack;  // ancestors as the service reports them
  model::Path Path;            // derived from PathStack, or relative to a listed folder
  model::FileType FileType = FileTypeFile;
  std::string Filename;
  int64_t FileID = 0;
  int64_t VersionID = 0;
  int64_t ModTime = 0;
  int64_t Size = 0;
  model::Hash Hash;
  int64_t ParentFileID = 0;
  std::string KeyId;          // id of the content key when stored encrypted, else empty
  std::string EncryptionKey;  // the content key as the service stores it, else empty

  bool IsDir() const { return FileType == FileTypeDirectory; }
  bool IsValid() const { return !Path.IsEmpty(); }

  friend bool operator==(const RemoteFileInfo&, const RemoteFileInfo&) = default;
};

// The journal's record of a synchronised entry.
struct DbFileInfo {
  model::FileType FileType = FileTypeFile;
  model::Path Path;  // relative path
  std::string Filename;
  int64_t Size = 0;
  model::Hash Hash;
  uint64_t Inode = 0;        // local inode at the last sync
  int64_t LocalModTime = 0;  // local modification time at the last sync
  // The local modification and change times in nanoseconds at the last sync; 0 in rows written
  // before they were kept.
  int64_t LocalModTimeNs = 0;
  int64_t LocalChangeTimeNs = 0;
  int64_t FileID = 0;         // remote file id
  int64_t VersionID = 0;      // remote version at the last sync
  int64_t RemoteModTime = 0;  // remote modification time at the last sync
  int64_t ParentFileID = 0;   // remote parent id

  bool IsDir() const { return FileType == FileTypeDirectory; }
  bool IsValid() const { return !Path.IsEmpty(); }

  friend bool operator==(const DbFileInfo&, const DbFileInfo&) = default;
};

LocalTimes TimesOf(const LocalFileInfo& v);
LocalTimes TimesOf(const DbFileInfo& v);
void SetLocalTimes(DbFileInfo& v, const LocalTimes& t);

// JSON with the field names as keys (the nanosecond times are not part of it). Decoding matches
// keys case-insensitively and leaves missing fields at their defaults; a value of the wrong JSON
// type throws nlohmann::json::exception.
void to_json(nlohmann::json& j, const FileVerboseInfo& v);
void from_json(const nlohmann::json& j, FileVerboseInfo& v);
void to_json(nlohmann::json& j, const LocalFileInfo& v);
void from_json(const nlohmann::json& j, LocalFileInfo& v);
void to_json(nlohmann::json& j, const RemoteFileInfo& v);
void from_json(const nlohmann::json& j, RemoteFileInfo& v);
void to_json(nlohmann::json& j, const DbFileInfo& v);
void from_json(const nlohmann::json& j, DbFileInfo& v);

}  // namespace syncagent::model
