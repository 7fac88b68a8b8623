/*
 * Decides, for one directory of a one-way copy, what happens to each name. JoinCopyEntries matches
 * the source side's listing with the journal's records by lower-case name and sets aside names
 * that cannot be copied; DecideCopyEntry then turns each joined entry into a task item, a record
 * to drop, or nothing. The decisions work on the values passed in and touch neither disk, service
 * nor journal, so the caller carries them out. A name missing from the source never leads to a
 * deletion on the other side.
 */
#include "transfer/copy_rules.h"

#include <algorithm>
#include <map>

#include "fs/ignore.h"
#include "util/text_case.h"

namespace syncagent::transfer {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The names of one side grouped by their lower-case form, each group in byte order.
template <class T, class NameOf>
std::map<std::string, std::vector<const T*>> groupByFold(const std::vector<T>& rows,
                                                         NameOf nameOf) {
  // The groups hold pointers into `rows`, so the vector must outlive them and stay unchanged.
  // "A.txt" and "a.txt" share the key "a.txt", and byte order puts "A.txt" first.
  std::map<std::string, std::vector<const T*>> groups;
  for (const T& r : rows) groups[util::ToLowerUtf8(nameOf(r))].push_back(&r);
  for (auto& [key, g] : groups) {
    std::sort(g.begin(), g.end(), [&](const T* a, const T* b) { return nameOf(*a) < nameOf(*b); });
  }
  return groups;
}

// The member of a group of case twins that stays: the one spelled like `preferred`, else the
// first. The others are set aside.
template <class T, class NameOf>
const T* keepOne(const std::vector<const T*>& group, const std::string& preferred, NameOf nameOf,
                 std::vector<SetAside>& aside) {
  // A group has at least one member, so front() is valid. For "A.txt" and "a.txt" with "a.txt"
  // recorded, "a.txt" stays, so a twin that turns up later cannot displace the file already
  // copied; without a record "A.txt" stays.
  const T* keep = group.front();
  for (const T* m : group) {
    if (nameOf(*m) == preferred) keep = m;
  }
  for (const T* m : group) {
    if (m != keep) {
      aside.push_back({nameOf(*m), "名称只有大小写不同的文件已存在: " + nameOf(*keep)});
    }
  }
  return keep;
}

store::TaskItem fromRecord(const model::DbFileInfo& r, const model::Path& path,
                           const model::Direction& direction) {
  // Starts as an unchanged item carrying both sides' recorded facts. The deciders then change the
  // instruction and overwrite the source side's facts, which leaves the other side's as recorded.
  store::TaskItem item;
  item.Path = path;
  item.Name = path.GetFileName().String();
  item.Size = r.Size;
  item.FileType = r.FileType;
  item.Hash = r.Hash.Digest();
  item.Inode = r.Inode;
  item.LocalModTime = r.LocalModTime;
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
  item.LocalModTime = l.ModTime;
  // The recorded digest belongs to the earlier content and must not be taken for that of the file
  // as it is now.
  item.Hash.clear();
  item.Encrypt = encrypt && !l.IsDir();
}

// Every remote fact of a download item: the version downloaded is the one listed now.
void takeRemote(store::TaskItem& item, const model::RemoteFileInfo& r) {
  // These facts are replaced together because version, digest and key describe one listed state;
  // an old version id beside a new digest would not match.
  item.Name = r.Filename;
  item.FileType = r.FileType;
  item.Size = r.IsDir() ? 0 : r.Size;
  item.Hash = r.Hash.Digest();
  item.FileID = r.FileID;
  item.VersionID = r.VersionID;
  item.RemoteModTime = r.ModTime;
  item.ParentFileID = r.ParentFileID;
  // Encryption follows the key id on the remote file, not the folder's own setting, which plays no
  // part in downloads.
  item.Encrypt = !r.KeyId.empty();
  item.EncryptKeyPair = model::EncryptKeyPair{};
  item.EncryptKeyPair.KeyId = r.KeyId;
  item.EncryptKeyPair.CipherText = r.EncryptionKey;
}

CopyDecision decideUp(const CopyEntry& e, const model::Path& path, bool encrypt) {
  CopyDecision d;
  // Without a record the local side must be present, as it is dereferenced here; DecideCopyEntry
  // sees to that.
  if (!e.db) {
    store::TaskItem item;
    item.Path = path;
    takeLocal(item, *e.local, encrypt);
    // -1 stands for not known yet: nothing on the remote side is recorded for this name.
    item.FileID = item.VersionID = item.RemoteModTime = item.ParentFileID = -1;
    item.Instruction = model::Instruction::New;
    item.Direction = model::Direction::Up;
    d.item = item;
    return d;
  }
  if (!e.local) {
    // The name is gone from the local side: only the record is dropped, and the remote copy stays.
    d.dropRecord = true;
    return d;
  }
  store::TaskItem item = fromRecord(*e.db, path, model::Direction::Up);
  const model::LocalFileInfo& l = *e.local;
  // The type is compared before the time, so a file replaced by a directory with the same time is
  // still noticed. Times are tested for equality, not order: with 1000 recorded, a local time of
  // 900 also counts as changed.
  if (l.FileType != e.db->FileType) {
    item.Instruction = model::Instruction::ChangeType;
    // The recorded ids belong to an object of the other type, so they are not reused; the parent
    // is still the same directory and keeps its id.
    item.FileID = item.VersionID = item.RemoteModTime = -1;
  } else if (l.ModTime == e.db->LocalModTime) {
    // An unchanged entry is still returned, with instruction None, because the walker queues
    // subdirectories from the items; without it nothing below an unchanged directory would be
    // visited.
    d.item = item;
    return d;
  } else if (l.IsDir()) {
    item.Instruction = model::Instruction::UpdateMetadata;
  } else {
    // A file whose content may have changed is uploaded (a flash upload costs nothing when the
    // content is the same); only directories are refreshed without a transfer.
    item.Instruction = model::Instruction::Update;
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
    // No local file is recorded for this name, so there is no time to compare with.
    item.LocalModTime = -1;
    item.Instruction = model::Instruction::New;
    item.Direction = model::Direction::Down;
    d.item = item;
    return d;
  }
  if (!e.remote) {
    // Gone from the remote side: the record is dropped and the local file is left alone.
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
    // For a file this needs a known remote digest equal to the recorded one, ignoring case: "AB12"
    // against "ab12" with a new time refreshes the metadata without a download. An empty remote
    // digest proves nothing, so that file is downloaded again.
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
  auto localName = [](const model::LocalFileInfo& l) -> const std::string& { return l.Filename; };
  auto remoteName = [](const model::RemoteFileInfo& r) -> const std::string& { return r.Filename; };
  std::vector<model::LocalFileInfo> safeLocals;
  std::vector<model::RemoteFileInfo> safeRemotes;
  // Only the source side's list is read; names are filtered before grouping so that an unusable
  // one cannot win among case twins and push a usable one aside.
  if (direction == model::Direction::Up) {
    for (const auto& l : locals) {
      // A backslash is an ordinary character in a POSIX file name, so a local listing can contain
      // it.
      if (l.Filename.find('\\') != std::string::npos || !model::IsSafeName(l.Filename)) {
        out.setAside.push_back({l.Filename, "文件名含有不支持的字符"});
      } else {
        safeLocals.push_back(l);
      }
    }
  } else {
    for (const auto& r : remotes) {
      if (!model::IsSafeName(r.Filename)) {
        out.setAside.push_back({r.Filename, "云端文件名不能用作本地文件名"});
      } else {
        safeRemotes.push_back(r);
      }
    }
  }
  auto dbGroups = groupByFold(records, [&](const model::DbFileInfo& r) -> const std::string& {
    return r.Filename.empty() ? r.Path.GetFileName().String() : r.Filename;
  });
  auto localGroups = groupByFold(safeLocals, localName);
  auto remoteGroups = groupByFold(safeRemotes, remoteName);

  std::map<std::string, CopyEntry> joined;
  for (const auto& [key, group] : dbGroups) {
    // Two records that differ only in case come from a time before twins were set aside: the
    // one of the source's spelling (found below) wins, the other is forgotten like a gone name.
    const model::DbFileInfo* r = group.front();
    CopyEntry& e = joined[key];
    e.db = *r;
    // The recorded name is filled in from the path because recordedName and the choice of entry
    // name below read this field.
    if (e.db->Filename.empty()) e.db->Filename = e.db->Path.GetFileName().String();
  }
  // The spelling that keepOne prefers. It reads `joined`, so the records have to be entered before
  // either side's groups are handled.
  auto recordedName = [&](const std::string& key) -> std::string {
    auto it = joined.find(key);
    return it != joined.end() && it->second.db ? it->second.db->Filename : std::string();
  };
  for (const auto& [key, group] : localGroups) {
    const model::LocalFileInfo* l = keepOne(group, recordedName(key), localName, out.setAside);
    // The shared key makes a change of case one entry: a recorded "Report.doc" and a local
    // "report.doc" meet here instead of appearing as one gone name and one new name.
    joined[key].local = *l;
  }
  for (const auto& [key, group] : remoteGroups) {
    const model::RemoteFileInfo* r = keepOne(group, recordedName(key), remoteName, out.setAside);
    joined[key].remote = *r;
  }
  // The source's spelling goes before the record's, and the caller builds the item's path from it.
  // Each entry came from at least one of the three groups, so the last branch has a record to
  // read.
  for (auto& [key, e] : joined) {
    if (e.local) {
      e.name = e.local->Filename;
    } else if (e.remote) {
      e.name = e.remote->Filename;
    } else {
      e.name = e.db->Filename;
    }
    out.entries.push_back(std::move(e));
  }
  // The map is ordered by lower-case key, while the result is in byte order of the real names: "B"
  // comes before "a".
  std::sort(out.entries.begin(), out.entries.end(),
            [](const CopyEntry& a, const CopyEntry& b) { return a.name < b.name; });
  return out;
}

CopyDecision DecideCopyEntry(const CopyEntry& entry, const model::Path& path,
                             const model::Direction& direction, bool encrypt) {
  if (direction == model::Direction::Up) {
    // With neither source nor record the decision stays empty, and the caller passes over the
    // name. This also keeps the deciders from dereferencing an absent side.
    if (!entry.local && !entry.db) return {};
    return decideUp(entry, path, encrypt);
  }
  if (!entry.remote && !entry.db) return {};
  return decideDown(entry, path);
}

bool IsNeverCopiedName(const std::string& name) {
  std::string lower = util::AsciiLower(name);
  // Matched in any ASCII case, so "Doc.LNK" is skipped too, while the suffixes below must match
  // exactly. ".__lock__" has to be the whole name: "a.__lock__" passes that test.
  if (endsWith(lower, ".lnk")) return true;
  if (endsWith(name, ".__encrypt__") || endsWith(name, ".__download__") || name == ".__lock__") {
    return true;
  }
  return fs::DefaultIgnoreFileJudge().IsIgnored(name);
}

}  // namespace syncagent::transfer
