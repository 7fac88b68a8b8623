/*
 * Keeps the file trees of all spaces in SQLite and carries out a user's operations on them. An id
 * is first resolved to an entry, which includes the membership check; permission, name and quota
 * are then checked before the first row changes. CreateFolder, PutFile, Move and Remove finish by
 * raising the modification times up to the root of the space. File contents are not touched here:
 * rows refer to blobs, and Remove returns the ones that have lost their last reference. Changes
 * take several statements and no transaction is opened here, so a caller that needs them to hold
 * together has to provide one.
 */
#include "drive.h"

#include <algorithm>

#include "codes.h"
#include "http_util.h"
#include "statement_cache.h"
#include "util/text_case.h"

namespace syncagent::emulator {

using Json = nlohmann::json;

namespace {
// fromRow reads these columns by position, 0 for id up to 15 for creator_id. A change of the order
// or a new column has to be made in both places.
constexpr const char* kEntryColumns =
    "id, space_id, parent_id, name, file_type, size, version_id, blob, md5, sha1, key_id, "
    "enc_key, perm, create_time, mtime, creator_id";
// Upper limit for the walks towards the root in PathStack, EffectivePerm and TouchAncestors, so
// that a loop in the parent links cannot keep them running forever.
constexpr int kMaxDepth = 4096;
// What EffectivePerm answers when neither the entry nor a folder above it has a permission of its
// own. It contains the W that CheckWritable looks for.
constexpr const char* kAllPermissions = "LRWMD";

}  // namespace

// Decides by the text after the last dot, ignoring ASCII case: "a.tar.gz" is looked up as "gz" and
// falls through to the general type, as does a name without a dot. Folders get an empty type.
std::string MimeOf(const Entry& e) {
  if (e.IsFolder()) return "";
  auto dot = e.name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : util::AsciiLower(e.name.substr(dot + 1));
  if (ext == "txt") return "text/plain";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

// The form in which names are compared. It is stored as name_key beside the name, and Child
// searches by it, so "Report" and "report" are the same name within a folder.
std::string NameKey(std::string_view name) { return util::ToLowerUtf8(name); }

bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // The length 3 is given explicitly so that the NUL character belongs to the set; built from the
  // plain literal, the view would end before it. The limit of 255 above counts bytes, not
  // characters.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<User> Drive::UserById(int64_t id) {
  auto lease =
      StatementCache::Prepare(db_, "SELECT id, space_id, name, nick, uuid FROM users WHERE id = ?");
  // The statement belongs to the cache and is borrowed through the lease, so q may be used only
  // while the lease is alive. Results are copied out before the function returns.
  SQLite::Statement& q = *lease;
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return User{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getString(),
              q.getColumn(3).getString(), q.getColumn(4).getString()};
}

std::optional<User> Drive::UserByName(const std::string& name) {
  SQLite::Statement q(db_, "SELECT id FROM users WHERE name_key = ?");
  q.bind(1, util::AsciiLower(name));
  if (!q.executeStep()) return std::nullopt;
  return UserById(q.getColumn(0).getInt64());
}

namespace {
Space SpaceFromRow(SQLite::Statement& q) {
  Space s;
  s.id = q.getColumn(0).getInt64();
  s.kind = q.getColumn(1).getInt();
  s.name = q.getColumn(2).getString();
  s.maxBytes = q.getColumn(3).getInt64();
  s.usedBytes = q.getColumn(4).getInt64();
  s.rootId = q.getColumn(5).getInt64();
  s.rootMtime = q.getColumn(6).getInt64();
  s.ownerId = q.getColumn(7).getInt64();
  s.parentOrg = q.getColumn(8).getInt64();
  s.created = q.getColumn(9).getInt64();
  return s;
}
// SpaceFromRow reads these by position, so the two have to change together.
constexpr const char* kSpaceColumns =
    "id, kind, name, max_bytes, used_bytes, root_id, root_mtime, owner_id, parent_org, created";
}  // namespace

std::optional<Space> Drive::SpaceById(int64_t id) {
  auto lease = StatementCache::Prepare(
      db_, std::string("SELECT ") + kSpaceColumns + " FROM spaces WHERE id = ?");
  SQLite::Statement& q = *lease;
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return SpaceFromRow(q);
}

std::vector<Space> Drive::SpacesOf(int64_t userId, int kind) {
  SQLite::Statement q(db_, std::string("SELECT ") + kSpaceColumns +
                               " FROM spaces WHERE kind = ? AND id IN (SELECT space_id FROM "
                               "members WHERE user_id = ?) ORDER BY id");
  q.bind(1, kind);
  q.bind(2, userId);
  std::vector<Space> out;
  while (q.executeStep()) out.push_back(SpaceFromRow(q));
  return out;
}

bool Drive::IsMember(int64_t spaceId, int64_t userId) {
  auto lease =
      StatementCache::Prepare(db_, "SELECT 1 FROM members WHERE space_id = ? AND user_id = ?");
  SQLite::Statement& q = *lease;
  q.bind(1, spaceId);
  q.bind(2, userId);
  return q.executeStep();
}

Entry Drive::fromRow(SQLite::Statement& q) {
  Entry e;
  e.id = q.getColumn(0).getInt64();
  e.spaceId = q.getColumn(1).getInt64();
  e.parentId = q.getColumn(2).getInt64();
  e.name = q.getColumn(3).getString();
  e.fileType = q.getColumn(4).getInt();
  e.size = q.getColumn(5).getInt64();
  e.versionId = q.getColumn(6).getInt64();
  e.blob = q.getColumn(7).getString();
  e.md5 = q.getColumn(8).getString();
  e.sha1 = q.getColumn(9).getString();
  e.keyId = q.getColumn(10).getString();
  e.encKey = q.getColumn(11).getString();
  // NULL and an empty string differ: NULL leaves perm unset, so the entry inherits from the
  // folders above, while an empty string is a permission of its own that grants nothing.
  if (!q.getColumn(12).isNull()) e.perm = q.getColumn(12).getString();
  e.createTime = q.getColumn(13).getInt64();
  e.mtime = q.getColumn(14).getInt64();
  e.creatorId = q.getColumn(15).getInt64();
  return e;
}

std::optional<Entry> Drive::Load(int64_t id) {
  auto lease = StatementCache::Prepare(
      db_, std::string("SELECT ") + kEntryColumns + " FROM entries WHERE id = ?");
  SQLite::Statement& q = *lease;
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return fromRow(q);
}

// A user's drive root has no row in entries, so an entry with id 0 is made up from the space row.
// Its modification time is root_mtime, which TouchAncestors maintains.
Entry Drive::root(const Space& s) {
  Entry e;
  e.id = 0;
  e.spaceId = s.id;
  e.name = "root";
  e.fileType = kTypeDriveRoot;
  e.createTime = s.created;
  e.mtime = s.rootMtime;
  e.creatorId = s.ownerId;
  return e;
}

// Turns an id from a request into an entry the user may see. Id 0 stands for the root of the
// user's own space. An entry in a space where the user is no member gives the same failure as a
// missing one, so the answer does not reveal that it exists.
Outcome<Entry> Drive::Resolve(int64_t userId, int64_t id) {
  if (id == 0) {
    auto u = UserById(userId);
    auto s = u ? SpaceById(u->spaceId) : std::nullopt;
    if (!s) return Failure{codes::kNoUser, "用户不存在"};
    return root(*s);
  }
  auto e = Load(id);
  if (!e || !IsMember(e->spaceId, userId)) return Failure{codes::kNoFile, "文件不存在"};
  return *e;
}

// Walks down from `start` one name at a time. Empty parts are skipped, so "a//b/" leads to the
// same entry as "a/b", and an empty path returns `start`. Membership is not checked again, because
// the walk stays in the space of `start`, which the caller must have resolved.
Outcome<Entry> Drive::ResolvePath(const Entry& start, const std::string& relative) {
  Entry cur = start;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    std::string part =
        relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // After the last part the position is set one past the end, which ends the loop. For "a/b" it
    // goes from 0 to 2 and then to 4, beyond the size of 3.
    pos = slash == std::string::npos ? relative.size() + 1 : slash + 1;
    if (part.empty()) continue;
    if (!cur.IsFolder()) return Failure{codes::kNoFile, "文件不存在"};
    auto child = Child(cur.spaceId, cur.id, part);
    if (!child) return Failure{codes::kNoFile, "文件不存在"};
    cur = *child;
  }
  return cur;
}

std::optional<Entry> Drive::Child(int64_t spaceId, int64_t parentId, const std::string& name) {
  auto lease =
      StatementCache::Prepare(db_, std::string("SELECT ") + kEntryColumns +
                                       " FROM entries WHERE space_id = ? AND parent_id = ? AND "
                                       "name_key = ?");
  SQLite::Statement& q = *lease;
  q.bind(1, spaceId);
  q.bind(2, parentId);
  q.bind(3, NameKey(name));
  if (!q.executeStep()) return std::nullopt;
  return fromRow(q);
}

std::vector<Entry> Drive::Children(const Entry& folder, int64_t offset, int64_t limit,
                                   bool ascending) {
  // The direction is part of the text, as it cannot be bound, so there are two different
  // statements. The id as second key keeps the order fixed between pages.
  std::string sql = std::string("SELECT ") + kEntryColumns +
                    " FROM entries WHERE space_id = ? AND parent_id = ? ORDER BY " +
                    (ascending ? "name_key ASC, id ASC" : "name_key DESC, id DESC") +
                    " LIMIT ? OFFSET ?";
  auto lease = StatementCache::Prepare(db_, sql);
  SQLite::Statement& q = *lease;
  q.bind(1, folder.spaceId);
  q.bind(2, folder.id);
  // SQLite takes a negative LIMIT as no limit. A negative offset is raised to 0.
  q.bind(3, limit < 0 ? int64_t{-1} : limit);
  q.bind(4, std::max<int64_t>(offset, 0));
  std::vector<Entry> out;
  while (q.executeStep()) out.push_back(fromRow(q));
  return out;
}

int64_t Drive::CountChildren(const Entry& folder) {
  auto lease = StatementCache::Prepare(
      db_, "SELECT COUNT(*) FROM entries WHERE space_id = ? AND parent_id = ?");
  SQLite::Statement& q = *lease;
  q.bind(1, folder.spaceId);
  q.bind(2, folder.id);
  // COUNT(*) yields one row even for an empty folder, so the result of the step needs no check.
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Lists the way from the root to the entry, both included. The chain is collected upwards from the
// entry and then turned round: file 7 in folder 5 is collected as 7, 5 and comes out as root, 5,
// 7. For the root itself the chain stays empty.
Json Drive::PathStack(const Entry& e) {
  std::vector<Json> chain;
  if (e.id != 0) {
    std::optional<Entry> cur = e;
    for (int depth = 0; cur && depth < kMaxDepth; ++depth) {
      chain.push_back({{"Id", cur->id}, {"FileType", cur->fileType}, {"Name", cur->name}});
      if (cur->parentId == 0) break;
      cur = Load(cur->parentId);
    }
  }
  Json out = Json::array();
  out.push_back({{"Id", 0}, {"FileType", kTypeDriveRoot}, {"Name", "root"}});
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out.push_back(*it);
  return out;
}

Json Drive::FileInfo(const Entry& e) {
  auto space = SpaceById(e.spaceId);
  auto owner = space ? UserById(space->ownerId) : std::nullopt;
  return fileInfo(e, space, owner, UserById(e.creatorId));
}

// Builds the JSON from rows that are already loaded and runs no query itself. UserId and OwnerNick
// come from the space's owner, CreatorNick from the entry's creator; a missing space or user gives
// 0 or an empty text.
Json Drive::fileInfo(const Entry& e, const std::optional<Space>& space,
                     const std::optional<User>& owner, const std::optional<User>& creator) {
  Json sig = Json::object();
  // Only files carry a digest, in the algorithm the drive is set to. For everything else both
  // fields are present but empty.
  if (!e.IsFolder() && e.fileType >= 0) {
    sig = {{"Algorithm", algorithm_}, {"Hash", algorithm_ == "md5" ? e.md5 : e.sha1}};
  } else {
    sig = {{"Algorithm", ""}, {"Hash", ""}};
  }
  return {{"Id", e.id},
          {"UserId", space ? space->ownerId : 0},
          {"ParentFileId", e.parentId},
          {"FileName", e.name},
          {"VersionId", e.versionId},
          {"FileSize", e.size},
          {"OwnerNick", owner ? owner->nick : ""},
          {"CreatorNick", creator ? creator->nick : ""},
          {"MimeType", MimeOf(e)},
          {"DownloadCount", 0},
          {"FileType", e.fileType},
          {"FileSignature", sig},
          {"CanDelete", e.id != 0},
          {"CanCreateShare", true},
          {"CanCreateShareLink", true},
          {"IsShared", false},
          {"IsCollected", false},
          {"HasLinkShare", false},
          {"KeyId", e.keyId},
          {"EncryptionKey", e.encKey},
          {"CommentCount", 0},
          {"FileTags", Json::array()},
          {"CreateTime", e.createTime},
          {"LastModifyTime", e.mtime}};
}

Json Drive::Metadata(const Entry& e, bool verbose) {
  Json org = {{"OrganizationFileId", 0}, {"OrganizationId", 0}};
  if (verbose) {
    auto space = SpaceById(e.spaceId);
    if (space && space->kind == kOrganization) {
      org = {{"OrganizationFileId", space->rootId}, {"OrganizationId", space->id}};
    }
  }
  return {{"Metadata", FileInfo(e)},
          {"PathStack", PathStack(e)},
          {"Verbose", {{"InOrganization", org}}}};
}

// The nearest permission wins: the entry's own if it has one, else that of the closest folder
// above. Permissions are not combined, so a folder with W below one without it is writable.
std::string Drive::EffectivePerm(const Entry& e) {
  std::optional<Entry> cur = e;
  for (int depth = 0; cur && depth < kMaxDepth; ++depth) {
    if (cur->perm) return *cur->perm;
    if (cur->id == 0 || cur->parentId == 0) break;
    cur = Load(cur->parentId);
  }
  return kAllPermissions;
}

// Makes a modification time grow even when two changes fall into one second or the clock went
// back: with 100 stored and a current time of 100 the result is 101.
int64_t Drive::bump(int64_t old) { return std::max(NowUnix(), old + 1); }

// Raises the modification time of the folder `parentId` and of every folder above it, and last
// that of the space, so a change deep in the tree shows at each level. It stops early when a
// folder no longer exists.
void Drive::TouchAncestors(int64_t spaceId, int64_t parentId) {
  int64_t id = parentId;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (id == 0) {
      auto s = SpaceById(spaceId);
      if (!s) return;
      SQLite::Statement u(db_, "UPDATE spaces SET root_mtime = ? WHERE id = ?");
      u.bind(1, bump(s->rootMtime));
      u.bind(2, spaceId);
      u.exec();
      return;
    }
    auto e = Load(id);
    if (!e) return;
    SQLite::Statement u(db_, "UPDATE entries SET mtime = ? WHERE id = ?");
    u.bind(1, bump(e->mtime));
    u.bind(2, id);
    u.exec();
    id = e->parentId;
  }
}

void Drive::addUsed(int64_t spaceId, int64_t delta) {
  // MAX with two arguments is SQLite's scalar function; it keeps the counter from going below
  // zero.
  SQLite::Statement u(db_, "UPDATE spaces SET used_bytes = MAX(used_bytes + ?, 0) WHERE id = ?");
  u.bind(1, delta);
  u.bind(2, spaceId);
  u.exec();
}

// The answer is a Failure that tests as false when writing is allowed, which is why callers write
// `if (auto f = ...) return f;`.
Failure Drive::CheckWritable(const Entry& folder) {
  if (!folder.IsFolder()) return Failure{codes::kParentMissing, "父目录不存在"};
  if (EffectivePerm(folder).find('W') == std::string::npos) {
    return Failure{codes::kNoPermission, "没有写入权限"};
  }
  return {};
}

Failure Drive::CheckQuota(int64_t spaceId, int64_t delta) {
  auto s = SpaceById(spaceId);
  if (!s) return Failure{codes::kNoSpace, "空间不存在"};
  // Filling the space exactly to its maximum is allowed. A change that frees bytes or adds none
  // passes even when the space is already over its limit.
  if (delta > 0 && s->usedBytes + delta > s->maxBytes) return Failure{codes::kQuota, "空间不足"};
  return {};
}

int64_t Drive::insertVersion(int64_t entryId, const Content& c, int64_t userId,
                             const std::string& device) {
  SQLite::Statement q(db_,
                      "INSERT INTO versions(entry_id, blob, md5, sha1, size, create_time, "
                      "creator_id, device) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, entryId);
  q.bind(2, c.blob);
  q.bind(3, c.md5);
  q.bind(4, c.sha1);
  q.bind(5, c.size);
  q.bind(6, NowUnix());
  q.bind(7, userId);
  q.bind(8, device);
  q.exec();
  return db_.getLastInsertRowid();
}

int64_t Drive::insertEntry(int64_t spaceId, int64_t parentId, const std::string& name, int fileType,
                           const Content& c, int64_t userId, const std::string& device) {
  int64_t now = NowUnix();
  SQLite::Statement q(db_,
                      "INSERT INTO entries(space_id, parent_id, name, name_key, file_type, size,"
                      " blob, md5, sha1, create_time, mtime, creator_id)"
                      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, spaceId);
  q.bind(2, parentId);
  q.bind(3, name);
  q.bind(4, NameKey(name));
  q.bind(5, fileType);
  q.bind(6, c.size);
  q.bind(7, c.blob);
  q.bind(8, c.md5);
  q.bind(9, c.sha1);
  q.bind(10, now);
  q.bind(11, now);
  q.bind(12, userId);
  q.exec();
  // Has to be read before insertVersion adds a row of its own, which would change the last row id.
  int64_t id = db_.getLastInsertRowid();
  // A version row needs the id of its entry, and the entry the id of its current version, so the
  // entry is inserted first and updated afterwards. Folders get no version.
  if (fileType == 0) {
    int64_t version = insertVersion(id, c, userId, device);
    SQLite::Statement u(db_, "UPDATE entries SET version_id = ? WHERE id = ?");
    u.bind(1, version);
    u.bind(2, id);
    u.exec();
  }
  return id;
}

// Inserts without any of the checks that CreateFolder and PutFile make, and changes neither the
// used bytes nor the times of the folders above. The caller answers for a valid name that is not
// taken yet.
int64_t Drive::InsertRaw(int64_t spaceId, int64_t parentId, const std::string& name, int fileType,
                         const Content& content) {
  return insertEntry(spaceId, parentId, name, fileType, content, 0, "admin");
}

Outcome<Entry> Drive::CreateFolder(int64_t userId, int64_t parentId, const std::string& name) {
  auto parent = Resolve(userId, parentId);
  if (!parent.ok()) return Failure{codes::kParentMissing, "父目录不存在"};
  if (auto f = CheckWritable(*parent.value)) return f;
  if (!ValidName(name)) return Failure{codes::kBadName, "文件名不合法"};
  if (Child(parent.value->spaceId, parent.value->id, name)) {
    return Failure{codes::kExists, "同名文件已存在"};
  }
  int64_t id =
      insertEntry(parent.value->spaceId, parent.value->id, name, kTypeFolder, {}, userId, "");
  TouchAncestors(parent.value->spaceId, parent.value->id);
  return *Load(id);
}

Outcome<Entry> Drive::PutFile(int64_t userId, int64_t parentId, const std::string& name,
                              const Content& c, bool overwrite, const std::string& device) {
  auto parent = Resolve(userId, parentId);
  if (!parent.ok()) return Failure{codes::kParentMissing, "父目录不存在"};
  const Entry& p = *parent.value;
  if (auto f = CheckWritable(p)) return f;
  if (!ValidName(name)) return Failure{codes::kBadName, "文件名不合法"};
  auto existing = Child(p.spaceId, p.id, name);
  // Overwriting applies to files only; a folder of that name stays in the way even with
  // `overwrite` set.
  if (existing && (!overwrite || existing->IsFolder())) {
    return Failure{codes::kExists, "同名文件已存在"};
  }
  // Used bytes count the current content of a file, not its older versions. Replacing 300 bytes
  // with 500 adds 200, and a smaller content gives a negative change.
  int64_t delta = c.size - (existing ? existing->size : 0);
  if (auto f = CheckQuota(p.spaceId, delta)) return f;
  int64_t id;
  if (existing) {
    id = existing->id;
    int64_t version = insertVersion(id, c, userId, device);
    // The former content stays reachable through its row in versions. The key columns are emptied
    // because they belonged to the content being replaced.
    SQLite::Statement u(db_,
                        "UPDATE entries SET size = ?, version_id = ?, blob = ?, md5 = ?, sha1 = ?,"
                        " key_id = '', enc_key = '', mtime = ? WHERE id = ?");
    u.bind(1, c.size);
    u.bind(2, version);
    u.bind(3, c.blob);
    u.bind(4, c.md5);
    u.bind(5, c.sha1);
    u.bind(6, bump(existing->mtime));
    u.bind(7, id);
    u.exec();
  } else {
    id = insertEntry(p.spaceId, p.id, name, 0, c, userId, device);
  }
  addUsed(p.spaceId, delta);
  TouchAncestors(p.spaceId, p.id);
  // Read again from the table, so the caller sees the new version and times.
  return *Load(id);
}

Outcome<Entry> Drive::Move(int64_t userId, int64_t sourceId, int64_t targetId,
                           const std::string& rename) {
  if (sourceId == 0) return Failure{codes::kBadRequest, "不能移动根目录"};
  auto src = Resolve(userId, sourceId);
  if (!src.ok()) return src.failure;
  const Entry s = *src.value;
  if (s.fileType == kTypeOrgRoot || s.fileType == kTypeGroupRoot) {
    return Failure{codes::kNoPermission, "不能移动空间根目录"};
  }
  auto target = Resolve(userId, targetId);
  if (!target.ok()) return Failure{codes::kParentMissing, "目标目录不存在"};
  const Entry t = *target.value;
  if (!t.IsFolder()) return Failure{codes::kNotFolder, "目标不是文件夹"};
  if (t.spaceId != s.spaceId) return Failure{codes::kCrossSpace, "不能在不同空间之间移动"};
  std::string name = rename.empty() ? s.name : rename;
  if (!ValidName(name)) return Failure{codes::kBadName, "文件名不合法"};
  // Walks from the target up to the root and refuses the move if the source lies on that way,
  // since the folder would otherwise become its own ancestor. Moving folder 5 into folder 9, which
  // lies in 5, is found at the second step.
  for (std::optional<Entry> cur = t; cur && cur->id != 0;) {
    if (cur->id == s.id) return Failure{codes::kMoveIntoSelf, "不能移动到自身之下"};
    if (cur->parentId == 0) break;
    cur = Load(cur->parentId);
  }
  auto oldParent = Resolve(userId, s.parentId);
  if (oldParent.ok()) {
    if (auto f = CheckWritable(*oldParent.value)) return f;
  }
  if (auto f = CheckWritable(t)) return f;
  auto clash = Child(t.spaceId, t.id, name);
  // The entry itself is not a clash. Renaming "Report" to "report" finds the same row, because
  // both names have the same key.
  if (clash && clash->id != s.id) return Failure{codes::kExists, "同名文件已存在"};
  // Nothing would change, so no modification time is raised.
  if (s.parentId == t.id && s.name == name) return s;
  SQLite::Statement u(db_, "UPDATE entries SET parent_id = ?, name = ?, name_key = ? WHERE id = ?");
  u.bind(1, t.id);
  u.bind(2, name);
  u.bind(3, NameKey(name));
  u.bind(4, s.id);
  u.exec();
  TouchAncestors(s.spaceId, s.parentId);
  // A rename within one folder touches the ancestors once; a real move touches both the old and
  // the new folder.
  if (t.id != s.parentId) TouchAncestors(t.spaceId, t.id);
  return *Load(s.id);
}

// Content is in use while a file version, current or old, or a row in objects refers to it.
// Identical content shares one blob, so several rows can name it.
bool Drive::BlobInUse(const std::string& blob) {
  SQLite::Statement q(db_,
                      "SELECT EXISTS(SELECT 1 FROM versions WHERE blob = ?) OR "
                      "EXISTS(SELECT 1 FROM objects WHERE blob = ?)");
  q.bind(1, blob);
  q.bind(2, blob);
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

// Deletes an entry with everything below it and returns the blobs that are no longer referenced.
// Deleting those from storage is left to the caller.
Outcome<std::vector<std::string>> Drive::Remove(int64_t userId, int64_t id) {
  if (id == 0) return Failure{codes::kNoPermission, "不能删除根目录"};
  auto target = Resolve(userId, id);
  if (!target.ok()) return target.failure;
  const Entry e = *target.value;
  if (e.fileType == kTypeOrgRoot || e.fileType == kTypeGroupRoot) {
    return Failure{codes::kNoPermission, "不能删除空间根目录"};
  }
  auto parent = Resolve(userId, e.parentId);
  if (parent.ok()) {
    if (auto f = CheckWritable(*parent.value)) return f;
  }
  db_.exec("CREATE TEMP TABLE IF NOT EXISTS doomed(id INTEGER PRIMARY KEY)");
  // The temporary table lives as long as the connection, so ids left by a call that broke off have
  // to go first.
  db_.exec("DELETE FROM doomed");
  // Collects the entry and all its descendants by following parent_id downwards. The statements
  // below select through this table, so it is emptied last.
  SQLite::Statement collect(db_,
                            "INSERT INTO doomed(id) WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL "
                            "SELECT e.id FROM entries e JOIN sub ON e.parent_id = sub.id) "
                            "SELECT id FROM sub");
  collect.bind(1, e.id);
  collect.exec();
  SQLite::Statement used(db_,
                         "SELECT COALESCE(SUM(size), 0) FROM entries WHERE file_type = 0 AND id "
                         "IN (SELECT id FROM doomed)");
  used.executeStep();
  int64_t freed = used.getColumn(0).getInt64();
  std::vector<std::string> blobs;
  // The blobs have to be read before the version rows are deleted, while BlobInUse may be asked
  // only afterwards, or the deleted rows would still count as references.
  SQLite::Statement b(db_,
                      "SELECT DISTINCT blob FROM versions WHERE entry_id IN (SELECT id FROM "
                      "doomed)");
  while (b.executeStep()) blobs.push_back(b.getColumn(0).getString());
  db_.exec("DELETE FROM versions WHERE entry_id IN (SELECT id FROM doomed)");
  db_.exec("DELETE FROM entries WHERE id IN (SELECT id FROM doomed)");
  db_.exec("DELETE FROM doomed");
  addUsed(e.spaceId, -freed);
  TouchAncestors(e.spaceId, e.parentId);
  std::vector<std::string> orphans;
  for (const auto& blob : blobs) {
    if (!BlobInUse(blob)) orphans.push_back(blob);
  }
  return orphans;
}

// Puts the content of an older version back as a new version, so the history grows and nothing is
// cut off. It goes through PutFile, with the same permission and quota checks as an upload.
Outcome<Entry> Drive::Rollback(int64_t userId, int64_t fileId, int64_t versionId) {
  auto file = Resolve(userId, fileId);
  if (!file.ok()) return file.failure;
  const Entry e = *file.value;
  if (e.IsFolder()) return Failure{codes::kBadRequest, "文件夹没有版本"};
  SQLite::Statement q(db_,
                      "SELECT blob, md5, sha1, size FROM versions WHERE id = ? AND entry_id = ?");
  // Both ids are compared, so a version of another file is not accepted.
  q.bind(1, versionId);
  q.bind(2, fileId);
  if (!q.executeStep()) return Failure{codes::kNoVersion, "版本不存在"};
  Content c{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
            q.getColumn(3).getInt64()};
  auto parent = Resolve(userId, e.parentId);
  if (!parent.ok()) return parent.failure;
  return PutFile(userId, e.parentId, e.name, c, true, "rollback");
}

// Finds stored content by digest within one space. Older versions count too, so content that has
// since been overwritten is still found; which of several matches is returned does not matter, as
// they share the digest.
std::optional<Content> Drive::FindContent(int64_t spaceId, const std::string& digest) {
  std::string column = algorithm_ == "md5" ? "v.md5" : "v.sha1";
  SQLite::Statement q(db_,
                      "SELECT v.blob, v.md5, v.sha1, v.size FROM versions v JOIN entries e "
                      "ON e.id = v.entry_id WHERE e.space_id = ? AND " +
                          column + " = ? LIMIT 1");
  q.bind(1, spaceId);
  // Digester writes lower-case hexadecimal, so a digest sent in capitals is converted before the
  // comparison.
  q.bind(2, util::AsciiLower(digest));
  if (!q.executeStep()) return std::nullopt;
  return Content{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                 q.getColumn(3).getInt64()};
}

}  // namespace syncagent::emulator
