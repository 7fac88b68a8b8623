// Test routes under "/_emulator/" (served only with -admin, only to loopback peers): reset,
// users, quotas, permissions, spaces, raw entries with any name, token expiry, plug-ins, fault
// rules, damaging stored content and a view of the state.
#include <filesystem>

#include "codes.h"
#include "drive.h"
#include "service.h"
#include "util/log.h"

namespace syncagent::emulator {

namespace {
const util::Logger log("emulator-admin");

// An unknown name gives nullopt, which adminQuota and adminEntry turn into their own failure
// codes.
std::optional<int64_t> SpaceOfUser(Drive& drive, const std::string& name) {
  auto u = drive.UserByName(name);
  if (!u) return std::nullopt;
  return u->spaceId;
}
}  // namespace

// Clears the old state first and then builds the starting state again, stopping at the first
// rebuild step that fails.
Reply Service::adminReset(Call&) {
  store_->Reset();
  faults_.Clear();
  // With an error_code argument remove_all reports through ec instead of throwing, and a directory
  // that does not exist is no error.
  std::error_code ec;
  std::filesystem::remove_all(options_.stateDir + "/blobs", ec);
  std::filesystem::remove_all(options_.stateDir + "/multipart", ec);
  // Init runs after the removals and ensureUsers after the store reset, so that nothing they set
  // up is wiped again.
  if (auto e = blobs_.Init(); !e.ok()) return Reply::Fail(codes::kInternal, e.Message());
  if (auto e = ensureUsers(); !e.ok()) return Reply::Fail(codes::kInternal, e.Message());
  log.Infof("state reset");
  return Reply::Ok(nullptr);
}

// A missing parameter and an empty one are refused alike; a refusal by createUser is passed on
// with its message.
Reply Service::adminUser(Call& c) {
  std::string name = c.Param("Name").value_or(""), password = c.Param("Password").value_or("");
  if (name.empty() || password.empty()) return Reply::Fail(codes::kBadRequest, "Name and Password");
  auto id = createUser(name, password);
  if (!id.ok()) return Reply::Fail(codes::kBadRequest, id.error().Message());
  return Reply::Ok({{"UserId", *id}});
}

Reply Service::adminQuota(Call& c) {
  auto max = c.IntParam("MaxBytes");
  // The test is for presence, not value, so a MaxBytes of 0 is accepted and stored.
  if (!max) return Reply::Fail(codes::kBadRequest, "MaxBytes");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    std::optional<int64_t> space = c.IntParam("SpaceId");
    // SpaceId wins when both are given; UserName is looked up only without it.
    if (!space) space = SpaceOfUser(drive, c.Param("UserName").value_or(""));
    // The space is checked first because an UPDATE that matches no row succeeds silently and would
    // be answered as a success.
    if (!space || !drive.SpaceById(*space)) return Reply::Fail(codes::kNoSpace, "no such space");
    SQLite::Statement q(db, "UPDATE spaces SET max_bytes = ? WHERE id = ?");
    q.bind(1, *max);
    q.bind(2, *space);
    q.exec();
    return Reply::Ok(nullptr);
  });
}

Reply Service::adminPermission(Call& c) {
  auto id = c.IntParam("FileId");
  if (!id) return Reply::Fail(codes::kBadRequest, "FileId");
  return store_->Tx([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE entries SET perm = ? WHERE id = ?");
    auto perm = c.Param("Perm");
    // value() yields null for an absent key, so a body without Perm and a body with "Perm": null
    // both take the else branch. Only a non-null Perm in the JSON body is stored.
    if (perm && !c.json.value("Perm", Json()).is_null()) {
      q.bind(1, *perm);
    } else {
      q.bind(1);  // NULL: inherit again
    }
    q.bind(2, *id);
    // exec returns the number of rows the UPDATE matched. SQLite counts a row even if its value
    // stays the same, so 0 means that the id does not exist.
    if (q.exec() == 0) return Reply::Fail(codes::kNoFile, "no such entry");
    return Reply::Ok(nullptr);
  });
}

// All tables are read in one transaction so that the lists agree with one another.
Reply Service::adminState(Call& c) {
  // Limit caps the entries only; the other lists are returned whole.
  int64_t limit = c.IntParam("Limit").value_or(1000);
  return store_->Tx([&](SQLite::Database& db) {
    Json users = Json::array(), spaces = Json::array(), entries = Json::array(),
         exchanges = Json::array();
    // Columns here and below are read by position, so a change to a SELECT list must be matched in
    // the getColumn indexes.
    SQLite::Statement u(db, "SELECT id, name, space_id FROM users ORDER BY id");
    while (u.executeStep()) {
      users.push_back({{"Id", u.getColumn(0).getInt64()},
                       {"Name", u.getColumn(1).getString()},
                       {"SpaceId", u.getColumn(2).getInt64()}});
    }
    SQLite::Statement s(db, "SELECT id, kind, name, max_bytes, used_bytes, root_id FROM spaces");
    while (s.executeStep()) {
      spaces.push_back({{"Id", s.getColumn(0).getInt64()},
                        {"Kind", s.getColumn(1).getInt()},
                        {"Name", s.getColumn(2).getString()},
                        {"MaxBytes", s.getColumn(3).getInt64()},
                        {"UsedBytes", s.getColumn(4).getInt64()},
                        {"RootId", s.getColumn(5).getInt64()}});
    }
    SQLite::Statement e(db,
                        "SELECT id, space_id, parent_id, name, file_type, size, version_id, mtime,"
                        " key_id FROM entries ORDER BY id LIMIT ?");
    // Rows are ordered by id, so a limit of 2 keeps the two lowest ids. SQLite takes a negative
    // limit as no limit.
    e.bind(1, limit);
    while (e.executeStep()) {
      entries.push_back({{"Id", e.getColumn(0).getInt64()},
                         {"SpaceId", e.getColumn(1).getInt64()},
                         {"ParentId", e.getColumn(2).getInt64()},
                         {"Name", e.getColumn(3).getString()},
                         {"FileType", e.getColumn(4).getInt()},
                         {"Size", e.getColumn(5).getInt64()},
                         {"VersionId", e.getColumn(6).getInt64()},
                         {"LastModifyTime", e.getColumn(7).getInt64()},
                         {"KeyId", e.getColumn(8).getString()}});
    }
    SQLite::Statement x(db, "SELECT id, user_id, body, created FROM exchanges ORDER BY id");
    while (x.executeStep()) {
      // The last argument of parse turns exceptions off, so a stored body that is not valid JSON
      // does not throw out of the transaction.
      exchanges.push_back({{"Id", x.getColumn(0).getInt64()},
                           {"UserId", x.getColumn(1).getInt64()},
                           {"Request", Json::parse(x.getColumn(2).getString(), nullptr, false)},
                           {"Created", x.getColumn(3).getInt64()}});
    }
    SQLite::Statement up(db, "SELECT COUNT(*) FROM uploads");
    // COUNT(*) yields exactly one row, even for an empty table, but the step must run before the
    // column can be read.
    up.executeStep();
    return Reply::Ok({{"Users", users},
                      {"Spaces", spaces},
                      {"Entries", entries},
                      {"Exchanges", exchanges},
                      {"Uploads", up.getColumn(0).getInt64()},
                      {"Faults", faults_.List()}});
  });
}

Reply Service::adminEntry(Call& c) {
  auto parent = c.IntParam("ParentId");
  std::string name = c.Param("FileName").value_or("");
  int fileType = static_cast<int>(c.IntParam("FileType").value_or(0));
  std::string text = c.Param("Content").value_or("");
  if (!parent) return Reply::Fail(codes::kBadRequest, "ParentId");
  Content content;
  std::unique_ptr<BlobWriter> writer;
  if (fileType == 0) {
    auto w = blobs_.NewWriter();
    if (!w.ok() || !(*w)->Write(text.data(), text.size()).ok() || !(*w)->Finish().ok()) {
      return Reply::Fail(codes::kInternal, "cannot store content");
    }
    writer = std::move(*w);
    const auto& d = writer->Digests();
    content = Content{d.Sha1(), d.Md5(), d.Sha1(), static_cast<int64_t>(d.Size())};
  }
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    std::optional<int64_t> space;
    if (*parent == 0) {
      space = SpaceOfUser(drive, c.Param("UserName").value_or(""));
    } else if (auto p = drive.Load(*parent)) {
      space = p->spaceId;
    }
    if (!space) return Reply::Fail(codes::kNoFile, "no such parent");
    if (writer && !blobs_.Commit(*writer).ok())
      return Reply::Fail(codes::kInternal, "cannot store");
    int64_t id = drive.InsertRaw(*space, *parent, name, fileType, content);
    // An entry put back as it was at an earlier time (a restore from a backup).
    if (auto mtime = c.IntParam("LastModifyTime")) {
      SQLite::Statement q(db, "UPDATE entries SET mtime = ? WHERE id = ?");
      q.bind(1, *mtime);
      q.bind(2, id);
      q.exec();
    }
    drive.TouchAncestors(*space, *parent);
    return Reply::Ok({{"Id", id}});
  });
}

// Inverts the byte at Offset of the content stored for FileId's current version; the file keeps
// its digests, so downloads of it no longer match them until the same call restores the byte.
Reply Service::adminTamper(Call& c) {
  auto id = c.IntParam("FileId");
  int64_t offset = c.IntParam("Offset").value_or(0);
  if (!id) return Reply::Fail(codes::kBadRequest, "FileId");
  std::string blob = store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Load(*id);
    return e && !e->IsFolder() ? e->blob : std::string();
  });
  if (blob.empty()) return Reply::Fail(codes::kNoFile, "no such file");
  if (auto e = blobs_.FlipByte(blob, offset); !e.ok()) {
    return Reply::Fail(codes::kBadRequest, e.Message());
  }
  log.Infof("content of file %v altered at byte %v", *id, offset);
  return Reply::Ok(nullptr);
}

Reply Service::adminFault(Call& c) {
  // Clear wins over any Rules in the same body, which are then not read.
  if (c.json.value("Clear", false)) {
    faults_.Clear();
    return Reply::Ok(nullptr);
  }
  // A body without Rules is itself taken as one rule, so a bare object becomes an array of one.
  Json rules = c.json.contains("Rules") ? c.json["Rules"] : Json::array({c.json});
  if (!rules.is_array()) return Reply::Fail(codes::kBadRequest, "Rules must be an array");
  // Rules are parsed in full before any is added: if the third of three is malformed, the first
  // two are not installed either.
  std::vector<FaultRule> parsed;
  for (const auto& j : rules) {
    std::string err;
    auto r = FaultRule::FromJson(j, &err);
    if (!r) return Reply::Fail(codes::kBadRequest, err);
    parsed.push_back(*r);
  }
  for (auto& r : parsed) faults_.Add(std::move(r));
  return Reply::Ok(faults_.List());
}

// Sets expires to 0 and keeps the token rows. An empty name means the tokens of every user, while
// an unknown name is an error and never widens to everyone.
Reply Service::adminExpireTokens(Call& c) {
  std::string name = c.Param("UserName").value_or("");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    if (name.empty()) {
      db.exec("UPDATE tokens SET expires = 0");
      return Reply::Ok(nullptr);
    }
    auto u = drive.UserByName(name);
    if (!u) return Reply::Fail(codes::kNoUser, "no such user");
    SQLite::Statement q(db, "UPDATE tokens SET expires = 0 WHERE user_id = ?");
    q.bind(1, u->id);
    q.exec();
    return Reply::Ok(nullptr);
  });
}

// A space and its root entry refer to each other, so this takes three steps: insert the space
// without root_id, insert the root with the space's id, then write the root's id back. If the
// space gets id 7 and the root id 20, row 7 ends with root_id 20.
Reply Service::adminSpace(Call& c) {
  std::string kind = c.Param("Kind").value_or(""), name = c.Param("Name").value_or(""),
              owner = c.Param("Owner").value_or("");
  int64_t max = c.IntParam("MaxBytes").value_or(options_.defaultQuotaBytes);
  int64_t parentOrg = c.IntParam("ParentOrgId").value_or(0);
  if ((kind != "org" && kind != "group") || name.empty()) {
    return Reply::Fail(codes::kBadRequest, "Kind (org|group) and Name");
  }
  Json members = c.json.value("Members", Json::array());
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto ownerUser = drive.UserByName(owner);
    if (!ownerUser) return Reply::Fail(codes::kNoUser, "no such owner");
    int64_t now = NowUnix();
    SQLite::Statement s(db,
                        "INSERT INTO spaces(kind, name, max_bytes, root_mtime, owner_id, "
                        "parent_org, created) VALUES(?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, kind == "org" ? kOrganization : kGroup);
    s.bind(2, name);
    s.bind(3, max);
    s.bind(4, now);
    s.bind(5, ownerUser->id);
    s.bind(6, parentOrg);
    s.bind(7, now);
    s.exec();
    // Must be read before the next insert, which replaces the last row id of the connection.
    int64_t space = db.getLastInsertRowid();
    // The literal parent_id 0 marks the entry as the top of its space.
    SQLite::Statement e(db,
                        "INSERT INTO entries(space_id, parent_id, name, name_key, file_type, "
                        "create_time, mtime, creator_id) VALUES(?, 0, ?, ?, ?, ?, ?, ?)");
    e.bind(1, space);
    e.bind(2, name);
    e.bind(3, NameKey(name));
    e.bind(4, kind == "org" ? kTypeOrgRoot : kTypeGroupRoot);
    e.bind(5, now);
    e.bind(6, now);
    e.bind(7, ownerUser->id);
    e.exec();
    int64_t root = db.getLastInsertRowid();
    SQLite::Statement r(db, "UPDATE spaces SET root_id = ? WHERE id = ?");
    r.bind(1, root);
    r.bind(2, space);
    r.exec();
    // The owner becomes a member whether or not Members lists them.
    std::vector<int64_t> ids = {ownerUser->id};
    if (members.is_array()) {
      for (const auto& m : members) {
        // Elements that are not strings and names without a user are skipped, not reported.
        if (!m.is_string()) continue;
        if (auto u = drive.UserByName(m.get<std::string>())) ids.push_back(u->id);
      }
    }
    for (int64_t id : ids) {
      // OR IGNORE lets a pair that hits a uniqueness constraint pass, as when Members repeats the
      // owner.
      SQLite::Statement m(db, "INSERT OR IGNORE INTO members(space_id, user_id) VALUES(?, ?)");
      m.bind(1, space);
      m.bind(2, id);
      m.exec();
    }
    return Reply::Ok({{"SpaceId", space}, {"RootId", root}});
  });
}

// Replaces the whole set. A body without Names falls back to an empty array, which passes the
// check and leaves the table empty.
Reply Service::adminPlugins(Call& c) {
  Json names = c.json.value("Names", Json::array());
  if (!names.is_array()) return Reply::Fail(codes::kBadRequest, "Names");
  return store_->Tx([&](SQLite::Database& db) {
    db.exec("DELETE FROM plugins");
    for (const auto& n : names) {
      if (!n.is_string()) continue;
      SQLite::Statement q(db, "INSERT OR IGNORE INTO plugins(name) VALUES(?)");
      q.bind(1, n.get<std::string>());
      q.exec();
    }
    return Reply::Ok(nullptr);
  });
}

}  // namespace syncagent::emulator
