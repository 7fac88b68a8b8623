// The decision rules of copy folders: how one directory's names are joined across the source
// side (the local disk for "up", the service for "down") and the folder journal, and what each
// joined name asks for — a task item to store, the removal of its journal record, or nothing.
//
// Copy folders never delete or rename on the target side: a name gone from the source only loses
// its journal record. Names are joined without regard to letter case; of two names on one side
// that differ only in case (possible on this platform, not on the service) the one spelled as the
// journal records it, else the first in byte order, is kept and the other is set aside to be
// reported, never copied over its twin. A local name holding "\\" and a remote name that is not one
// safe path component are set aside the same way.
// Failures: none; these are pure functions. Thread-safe as pure functions are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/file_info.h"
#include "model/path.h"
#include "model/sync_item.h"
#include "store/task_item.h"

namespace syncagent::copy {

// One name of a directory as the source side and the journal see it.
struct CopyEntry {
  std::string name;  // the spelling seen first: source side, then journal
  std::optional<model::LocalFileInfo> local;
  std::optional<model::RemoteFileInfo> remote;
  std::optional<model::DbFileInfo> db;
};

// A name left out of the join, with the reason shown to the user.
struct SetAside {
  std::string name;
  std::string reason;
};

struct JoinedDirectory {
  std::vector<CopyEntry> entries;  // in byte order of their names
  std::vector<SetAside> setAside;
};

// Joins the listed source entries (local for "up", remote for "down") with the journal records of
// the directory.
JoinedDirectory JoinCopyEntries(const model::Direction& direction,
                                const std::vector<model::LocalFileInfo>& locals,
                                const std::vector<model::RemoteFileInfo>& remotes,
                                const std::vector<model::DbFileInfo>& records);

// What one joined name asks for.
struct CopyDecision {
  std::optional<store::TaskItem> item;  // the item to store (instruction "none" included)
  bool dropRecord = false;              // the source lost it: forget its journal record
  // An unchanged entry whose record predates the nanosecond times: the record gets these.
  std::optional<model::LocalTimes> fillTimes;
  // An upload ("update") of a file whose modification time and size are those recorded: when its
  // content's hash is the record's, the record only takes the entry's times and inode and nothing
  // is stored.
  bool confirmByHash = false;
};

// Decides the entry at relative path `path`. `encrypt` is the folder's encryption setting: every
// upload of such a folder is encrypted, new or not.
CopyDecision DecideCopyEntry(const CopyEntry& entry, const model::Path& path,
                             const model::Direction& direction, bool encrypt);

// True for names a copy folder never copies: links of the other platform (".lnk"), the ignore
// rules, and the agent's own working files.
bool IsNeverCopiedName(const std::string& name);

}  // namespace syncagent::copy
