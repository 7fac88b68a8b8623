#include "copy/copy_rules.h"

#include "core/case_twins.h"
#include "fs/ignore.h"
#include "fs/own_files.h"
#include "fs/safe_names.h"
#include "util/text_case.h"

namespace syncagent::copy {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

store::TaskItem fromRecord(const model::DbFileInfo& r, const model::Path& path,
                           const model::Direction& direction) {
  store::TaskItem item;
  item.Path = path;
  item.Name = path.GetFileName().String();
  item.Size = r.Size;
  item.FileType = r.FileType;
  item.Hash = r.Hash.Digest();
  item.Inode = r.Inode;
  store::SetLocalTimes(item, model::TimesOf(r));
  item.FileID = r.FileID;
  item.VersionID = r.VersionID;
  item.RemoteModTime = r.RemoteModTime;
  item.ParentFileID = r.ParentFileID;
  item.Instruction = model::Instruction::None;
  item.Direction = direction;
  return item;
}

// The local facts of an upload item.
void takeLocal(store::TaskItem& item, const model::LocalFileInfo& l, bool encrypt) {
  item.Name = l.Filename;
  item.FileType = l.FileType;
  item.Size = l.IsDir() ? 0 : l.Size;
  item.Inode = l.Inode;
  store::SetLocalTimes(item, model::TimesOf(l));
  item.Hash.clear();
  item.Encrypt = encrypt && !l.IsDir();
}

// Every remote fact of a download item: the version downloaded is the one listed now.
void takeRemote(store::TaskItem& item, const model::RemoteFileInfo& r) {
  item.Name = r.Filename;
  item.FileType = r.FileType;
  item.Size = r.IsDir() ? 0 : r.Size;
  item.Hash = r.Hash.Digest();
  item.FileID = r.FileID;
  item.VersionID = r.VersionID;
  item.RemoteModTime = r.ModTime;
  item.ParentFileID = r.ParentFileID;
  item.Encrypt = !r.KeyId.empty();
  item.EncryptKeyPair = model::EncryptKeyPair{};
  item.EncryptKeyPair.KeyId = r.KeyId;
  item.EncryptKeyPair.CipherText = r.EncryptionKey;
}

CopyDecision decideUp(const CopyEntry& e, const model::Path& path, bool encrypt) {
  CopyDecision d;
  if (!e.db) {
    store::TaskItem item;
    item.Path = path;
    takeLocal(item, *e.local, encrypt);
    item.FileID = item.VersionID = item.RemoteModTime = item.ParentFileID = -1;
    item.Instruction = model::Instruction::New;
    item.Direction = model::Direction::Up;
    d.item = item;
    return d;
  }
  if (!e.local) {
    d.dropRecord = true;
    return d;
  }
  store::TaskItem item = fromRecord(*e.db, path, model::Direction::Up);
  const model::LocalFileInfo& l = *e.local;
  const model::DbFileInfo& db = *e.db;
  const model::LocalTimes now = model::TimesOf(l);
  // A file keeps its record while its size, inode and times (the change time included) are
  // those recorded; a directory while its modification time is.
  const bool sameContentTimes =
      model::SameLocalTimes(now, model::TimesOf(db), false) && (l.IsDir() || l.Size == db.Size);
  const bool same =
      sameContentTimes && (l.IsDir() || ((db.Inode == 0 || l.Inode == db.Inode) &&
                                         model::SameLocalTimes(now, model::TimesOf(db))));
  if (l.FileType != db.FileType) {
    item.Instruction = model::Instruction::ChangeType;
    item.FileID = item.VersionID = item.RemoteModTime = -1;
  } else if (same) {
    if (!model::TimesOf(db).HasNanos() && now.HasNanos()) d.fillTimes = now;
    d.item = item;
    return d;
  } else if (l.IsDir()) {
    item.Instruction = model::Instruction::UpdateMetadata;
  } else {
    // A file whose content may have changed is uploaded (a flash upload costs nothing when the
    // content is the same); only directories are refreshed without a transfer. A file whose
    // modification time and size are those recorded but whose change time or inode moved (a
    // chmod, a rename over it, a rewrite with its time put back) is compared by content first.
    item.Instruction = model::Instruction::Update;
    d.confirmByHash = sameContentTimes;
  }
  takeLocal(item, l, encrypt);
  d.item = item;
  return d;
}

CopyDecision decideDown(const CopyEntry& e, const model::Path& path) {
  CopyDecision d;
  if (!e.db) {
    store::TaskItem item;
    item.Path = path;
    takeRemote(item, *e.remote);
    item.LocalModTime = -1;
    item.Instruction = model::Instruction::New;
    item.Direction = model::Direction::Down;
    d.item = item;
    return d;
  }
  if (!e.remote) {
    d.dropRecord = true;
    return d;
  }
  store::TaskItem item = fromRecord(*e.db, path, model::Direction::Down);
  const model::RemoteFileInfo& r = *e.remote;
  if (r.FileType != e.db->FileType) {
    item.Instruction = model::Instruction::ChangeType;
  } else if (r.ModTime == e.db->RemoteModTime) {
    d.item = item;
    return d;
  } else if (r.IsDir() || (!r.Hash.Digest().empty() &&
                           util::AsciiEqualFold(r.Hash.Digest(), e.db->Hash.Digest()))) {
    item.Instruction = model::Instruction::UpdateMetadata;
  } else {
    item.Instruction = model::Instruction::Update;
  }
  // The local facts stay those of the record: the download replaces a local file only while it
  // is still the one recorded.
  takeRemote(item, r);
  d.item = item;
  return d;
}

}  // namespace

JoinedDirectory JoinCopyEntries(const model::Direction& direction,
                                const std::vector<model::LocalFileInfo>& locals,
                                const std::vector<model::RemoteFileInfo>& remotes,
                                const std::vector<model::DbFileInfo>& records) {
  JoinedDirectory out;
  std::vector<model::LocalFileInfo> safeLocals;
  std::vector<model::RemoteFileInfo> safeRemotes;
  if (direction == model::Direction::Up) {
    for (const auto& l : locals) {
      if (l.Filename.find('\\') != std::string::npos || !model::IsSafeName(l.Filename)) {
        out.setAside.push_back({l.Filename, "文件名含有不支持的字符"});
      } else if (std::string why = fs::UnsendableLocalName(l.Filename); !why.empty()) {
        out.setAside.push_back({l.Filename, why});
      } else {
        safeLocals.push_back(l);
      }
    }
  } else {
    for (const auto& r : remotes) {
      if (!model::IsSafeName(r.Filename)) {
        out.setAside.push_back({r.Filename, "云端文件名不能用作本地文件名"});
      } else if (std::string why = fs::UnsyncableName(r.Filename); !why.empty()) {
        out.setAside.push_back({r.Filename, why});
      } else {
        safeRemotes.push_back(r);
      }
    }
  }
  // Two records that differ only in case come from a time before twins were set aside: the
  // first in byte order is the record of the name, the other is forgotten like a gone name.
  enum : size_t { kLocal, kRemote, kJournal };
  std::vector<std::vector<std::string>> sides(3);
  for (const auto& l : safeLocals) sides[kLocal].push_back(l.Filename);
  for (const auto& r : safeRemotes) sides[kRemote].push_back(r.Filename);
  for (const auto& r : records) {
    sides[kJournal].push_back(r.Filename.empty() ? r.Path.GetFileName().String() : r.Filename);
  }
  core::TwinPolicy policy{core::TwinRule::kKeepOne, {}, kJournal};
  for (const core::NamePick& pick : core::GroupCaseTwins(sides, policy)) {
    if (!pick.note.empty()) {
      out.setAside.push_back({pick.name, pick.note});
      continue;
    }
    const int local = pick.members[kLocal];
    const int remote = pick.members[kRemote];
    const int record = pick.members[kJournal];
    CopyEntry& e = out.entries.emplace_back();
    e.name = pick.name;
    if (local >= 0) e.local = safeLocals[local];
    if (remote >= 0) e.remote = safeRemotes[remote];
    if (record >= 0) {
      e.db = records[record];
      e.db->Filename = sides[kJournal][record];
    }
  }
  return out;
}

CopyDecision DecideCopyEntry(const CopyEntry& entry, const model::Path& path,
                             const model::Direction& direction, bool encrypt) {
  if (direction == model::Direction::Up) {
    if (!entry.local && !entry.db) return {};
    return decideUp(entry, path, encrypt);
  }
  if (!entry.remote && !entry.db) return {};
  return decideDown(entry, path);
}

bool IsNeverCopiedName(const std::string& name) {
  std::string lower = util::AsciiLower(name);
  if (endsWith(lower, ".lnk")) return true;
  if (fs::IsOwnFile(name)) return true;
  return fs::DefaultIgnoreFileJudge().IsIgnored(name);
}

}  // namespace syncagent::copy
