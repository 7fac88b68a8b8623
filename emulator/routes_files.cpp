// File, folder, version, organisation and group routes.
#include "codes.h"
#include "drive.h"
#include "service.h"

namespace syncagent::emulator {

namespace {
Reply FailOf(const Failure& f) { return Reply::Fail(f.code, f.msg); }
Reply BadParam(std::string_view name) {
  return Reply::Fail(codes::kBadRequest, "参数错误: " + std::string(name));
}

// A listing's page; its entries are written as text (see Drive::FileInfosText), the rest in the
// key order a JSON object prints.
Reply ListOf(Drive& drive, const Entry& folder, int64_t offset, int64_t limit, bool ascending) {
  // List, path and total are read within the caller's transaction, so they describe the same state
  // of the folder.
  std::string text =
      "{\"List\":" + drive.FileInfosText(drive.Children(folder, offset, limit, ascending));
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; with the default handler
  // dump would throw on them.
  text += ",\"PathStack\":" +
          drive.PathStack(folder).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The total covers the whole folder, not just this page, so a client can tell whether more pages
  // follow.
  text += ",\"TotalCount\":" + std::to_string(drive.CountChildren(folder)) + "}";
  return Reply::OkText(std::move(text));
}

// The owner has role 0 and everyone else role 1, including users who have not joined, so IsJoined
// is needed to tell a member from an outsider. If the creator's user record is not found, name and
// nick are empty.
Json OrgJson(Drive& drive, const Space& s, int64_t userId) {
  auto creator = drive.UserById(s.ownerId);
  return {{"OrgId", s.id},
          {"OrgName", s.name},
          {"FileId", s.rootId},
          {"CreatedTime", s.created},
          {"CreatorInfo",
           {{"UserId", s.ownerId},
            {"UserName", creator ? creator->name : ""},
            {"UserNick", creator ? creator->nick : ""},
            {"RoleId", 0}}},
          {"CurrentUserRoleId", s.ownerId == userId ? 0 : 1},
          {"IsJoined", drive.IsMember(s.id, userId)},
          {"IsCreator", s.ownerId == userId},
          {"MaxSpace", s.maxBytes},
          {"UsedSpace", s.usedBytes}};
}
}  // namespace

// Resolves FileId for the caller first and then, if RelativePath is given, goes on from that
// entry. The variable e ends as the final entry or as the failure of either step, so one check
// covers both.
Reply Service::metadata(Call& c) {
  auto id = c.IntParam("FileId");
  if (!id) return BadParam("FileId");
  std::string relative = c.Param("RelativePath").value_or("");
  bool verbose = c.IntParam("Verbose").value_or(0) == 1;
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Resolve(c.userId, *id);
    if (e.ok() && !relative.empty()) e = drive.ResolvePath(*e.value, relative);
    if (!e.ok()) return FailOf(e.failure);
    return Reply::Ok(drive.Metadata(*e.value, verbose));
  });
}

// Order sorts descending only when it is 0; without it, or with another number, the listing is
// ascending. A negative Offset is refused before the transaction starts, and Limit goes to the
// drive unchanged, as 100 when absent.
Reply Service::list(Call& c) {
  auto id = c.IntParam("FileId");
  if (!id) return BadParam("FileId");
  int64_t offset = c.IntParam("Offset").value_or(0), limit = c.IntParam("Limit").value_or(100);
  bool ascending = c.IntParam("Order").value_or(1) != 0;
  if (offset < 0) return BadParam("Offset");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Resolve(c.userId, *id);
    if (!e.ok()) return FailOf(e.failure);
    if (!e.value->IsFolder()) return Reply::Fail(codes::kNotFolder, "不是文件夹");
    return ListOf(drive, *e.value, offset, limit, ascending);
  });
}

// Gives the same page as list, but the folder must also lie in the space whose id is OrgId.
Reply Service::orgFileList(Call& c) {
  auto id = c.IntParam("FileId");
  auto org = c.IntParam("OrgId");
  if (!id) return BadParam("FileId");
  if (!org) return BadParam("OrgId");
  int64_t offset = c.IntParam("Offset").value_or(0), limit = c.IntParam("Limit").value_or(100);
  bool ascending = c.IntParam("Order").value_or(1) != 0;
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Resolve(c.userId, *id);
    if (!e.ok()) return FailOf(e.failure);
    // An entry the caller can reach in another space is answered as a missing file, before its
    // type is looked at.
    if (e.value->spaceId != *org) return Reply::Fail(codes::kNoFile, "文件不在该组织中");
    if (!e.value->IsFolder()) return Reply::Fail(codes::kNotFolder, "不是文件夹");
    return ListOf(drive, *e.value, offset, limit, ascending);
  });
}

// FileName only has to be present here; judging the name itself is left to CreateFolder, whose
// failure is passed on.
Reply Service::mkdir(Call& c) {
  auto parent = c.IntParam("ParentFileId");
  auto name = c.Param("FileName");
  if (!parent) return BadParam("ParentFileId");
  if (!name) return BadParam("FileName");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.CreateFolder(c.userId, *parent, *name);
    if (!e.ok()) return FailOf(e.failure);
    return Reply::Ok(drive.Metadata(*e.value, false));
  });
}

// Rename is optional. Without it an empty string goes to Drive::Move, which therefore cannot tell
// a missing Rename from an empty one.
Reply Service::move(Call& c) {
  auto source = c.IntParam("Source");
  auto target = c.IntParam("Target");
  if (!source) return BadParam("Source");
  if (!target) return BadParam("Target");
  std::string rename = c.Param("Rename").value_or("");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Move(c.userId, *source, *target, rename);
    if (!e.ok()) return FailOf(e.failure);
    return Reply::Ok(drive.Metadata(*e.value, false));
  });
}

// Drive::Remove works on the entries and hands back blob names; the route then deletes those from
// the blob store, which the drive is not given. If Remove fails, the route returns before it
// touches a blob.
Reply Service::remove(Call& c) {
  auto id = c.IntParam("FileId");
  if (!id) return BadParam("FileId");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto orphans = drive.Remove(c.userId, *id);
    if (!orphans.ok()) return FailOf(orphans.failure);
    for (const auto& blob : *orphans.value) blobs_.Remove(blob);
    return Reply::Ok(nullptr);
  });
}

// Creates a file from content the server already holds, so no body is sent. The digest is looked
// up, and the stored content goes to the same PutFile that ends a real upload.
Reply Service::flash(Call& c) {
  auto hash = c.Param("Hash");
  auto name = c.Param("FileName");
  auto parent = c.IntParam("ParentId");
  if (!hash || hash->empty()) return BadParam("Hash");
  if (!name) return BadParam("FileName");
  if (!parent) return BadParam("ParentId");
  bool overwrite = c.IntParam("Overwrite").value_or(0) == 1;
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto p = drive.Resolve(c.userId, *parent);
    if (!p.ok()) return Reply::Fail(codes::kParentMissing, "父目录不存在");
    // The search is made for the parent's space, which is why the parent has to be resolved first.
    // On a miss no entry is created, and the client has to send the content itself.
    auto content = drive.FindContent(p.value->spaceId, *hash);
    if (!content) return Reply::Fail(codes::kNotInStorage, "云端没有该文件内容");
    auto e = drive.PutFile(c.userId, *parent, *name, *content, overwrite, "flash");
    if (!e.ok()) return FailOf(e.failure);
    return Reply::Ok(drive.Metadata(*e.value, false));
  });
}

// Tells whether the caller holds every permission letter in Flags. With "R,W" against "RD" the
// comma is skipped, R is found and W is not, so the answer is false. A missing permission is a
// normal answer and not a failure; empty Flags give true.
Reply Service::permission(Call& c) {
  auto id = c.IntParam("FileId");
  if (!id) return BadParam("FileId");
  std::string flags = c.Param("Flags").value_or("");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Resolve(c.userId, *id);
    if (!e.ok()) return FailOf(e.failure);
    std::string have = drive.EffectivePerm(*e.value);
    bool all = true;
    for (char f : flags) {
      if (f != ',' && f != ' ' && have.find(f) == std::string::npos) all = false;
    }
    return Reply::Ok({{"EffectiveAccess", all}});
  });
}

// Lists the newest row first, one page at a time, with a second query for the total over all
// versions. Signature is the MD5 or the SHA-1, depending on the service's hash algorithm, so
// clients can compare it with their own digest.
Reply Service::versions(Call& c) {
  auto id = c.IntParam("FileId");
  if (!id) return BadParam("FileId");
  int64_t offset = c.IntParam("Offset").value_or(0), limit = c.IntParam("Limit").value_or(100);
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Resolve(c.userId, *id);
    if (!e.ok()) return FailOf(e.failure);
    SQLite::Statement count(db, "SELECT COUNT(*) FROM versions WHERE entry_id = ?");
    count.bind(1, *id);
    // COUNT(*) always gives one row. The statement stays on it while the list is built, so the
    // column can still be read for the reply.
    count.executeStep();
    SQLite::Statement q(db,
                        "SELECT id, device, size, creator_id, md5, sha1, create_time FROM "
                        "versions WHERE entry_id = ? ORDER BY id DESC LIMIT ? OFFSET ?");
    q.bind(1, *id);
    // SQLite takes a negative LIMIT as no limit, so a Limit of 0 or less returns all versions
    // after the offset.
    q.bind(2, limit <= 0 ? int64_t{-1} : limit);
    q.bind(3, std::max<int64_t>(offset, 0));
    Json list = Json::array();
    while (q.executeStep()) {
      auto creator = drive.UserById(q.getColumn(3).getInt64());
      // The entry's versionId decides which version is current, not the position in the list: the
      // newest row need not be the current one.
      list.push_back(
          {{"Type", q.getColumn(0).getInt64() == e.value->versionId ? "current" : "history"},
           {"VersionId", q.getColumn(0).getInt64()},
           {"DeviceName", q.getColumn(1).getString()},
           {"FileSize", q.getColumn(2).getInt64()},
           {"Creator",
            {{"Nick", creator ? creator->nick : ""}, {"UserId", q.getColumn(3).getInt64()}}},
           {"MimeType", "application/octet-stream"},
           {"Signature",
            hashAlgorithm() == "md5" ? q.getColumn(4).getString() : q.getColumn(5).getString()},
           {"CreateTime", q.getColumn(6).getInt64()}});
    }
    return Reply::Ok({{"TotalCount", count.getColumn(0).getInt64()}, {"List", list}});
  });
}

// Success carries no content, so a client that wants the resulting state has to ask metadata or
// versions afterwards.
Reply Service::rollback(Call& c) {
  auto id = c.IntParam("FileId");
  auto version = c.IntParam("VersionId");
  if (!id) return BadParam("FileId");
  if (!version) return BadParam("VersionId");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Rollback(c.userId, *id, *version);
    if (!e.ok()) return FailOf(e.failure);
    return Reply::Ok(nullptr);
  });
}

namespace {
// Cuts a page from a list already built in full, and TotalCount is the size of that whole list.
// With 10 elements, offset 2 and limit 3, it takes indexes 2, 3 and 4. A negative limit takes
// everything from the offset on, a limit of 0 gives an empty list, and so does an offset past the
// end.
Json Page(const std::vector<Json>& all, int64_t offset, int64_t limit) {
  Json list = Json::array();
  for (int64_t i = std::max<int64_t>(offset, 0);
       i < static_cast<int64_t>(all.size()) && (limit < 0 || i < offset + limit); ++i) {
    list.push_back(all[i]);
  }
  return {{"TotalCount", all.size()}, {"List", list}};
}
}  // namespace

// Lists the organisations whose parent is ParentOrgId, 0 when absent, whether or not the caller
// belongs to them; OrgJson marks membership. Limit defaults to -1, which Page takes as no limit,
// unlike the 100 of the file listings.
Reply Service::orgList(Call& c) {
  int64_t offset = c.IntParam("Offset").value_or(0), limit = c.IntParam("Limit").value_or(-1);
  int64_t parent = c.IntParam("ParentOrgId").value_or(0);
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    std::vector<Json> all;
    SQLite::Statement q(db, "SELECT id FROM spaces WHERE kind = 1 AND parent_org = ? ORDER BY id");
    q.bind(1, parent);
    while (q.executeStep()) {
      // A space that SpaceById does not return is left out, and is then missing from TotalCount
      // too.
      if (auto s = drive.SpaceById(q.getColumn(0).getInt64())) {
        all.push_back(OrgJson(drive, *s, c.userId));
      }
    }
    return Reply::Ok(Page(all, offset, limit));
  });
}

// Starts from the caller's own organisations, whatever their parent. It shares OrgJson and Page
// with orgList, so a client can read both answers in the same way.
Reply Service::myOrgList(Call& c) {
  int64_t offset = c.IntParam("Offset").value_or(0), limit = c.IntParam("Limit").value_or(-1);
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    std::vector<Json> all;
    for (const auto& s : drive.SpacesOf(c.userId, kOrganization)) {
      all.push_back(OrgJson(drive, s, c.userId));
    }
    return Reply::Ok(Page(all, offset, limit));
  });
}

// Returns the caller's groups in one reply without paging, so TotalCount equals the length of the
// list. Description, Email and DomainId are constants, and PreAllocated and TotalSpace both repeat
// the space's maximum.
Reply Service::groupList(Call& c) {
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    Json list = Json::array();
    for (const auto& s : drive.SpacesOf(c.userId, kGroup)) {
      auto creator = drive.UserById(s.ownerId);
      // Runs once for each group. A group without members still gives one row, holding 0, so the
      // result of the step needs no test.
      SQLite::Statement n(db, "SELECT COUNT(*) FROM members WHERE space_id = ?");
      n.bind(1, s.id);
      n.executeStep();
      list.push_back({{"Id", s.id},
                      {"FileName", s.name},
                      {"FileType", kTypeGroupRoot},
                      {"Description", ""},
                      {"CreatorId", s.ownerId},
                      {"FileId", s.rootId},
                      {"PreAllocated", s.maxBytes},
                      {"DomainId", 0},
                      {"CreateTime", s.created},
                      {"UpdateTime", s.rootMtime},
                      {"CurrentUserRole", s.ownerId == c.userId ? "owner" : "member"},
                      {"CreatorNick", creator ? creator->nick : ""},
                      {"Email", ""},
                      {"UsedSpace", s.usedBytes},
                      {"TotalSpace", s.maxBytes},
                      {"MemberNum", n.getColumn(0).getInt()},
                      {"IsCreator", s.ownerId == c.userId},
                      {"UserRoleId", s.ownerId == c.userId ? 0 : 1}});
    }
    return Reply::Ok({{"TotalCount", list.size()}, {"List", list}});
  });
}

}  // namespace syncagent::emulator
