// The drive model over the state database: users, spaces (a user's personal drive, organisation
// and group spaces), the entry tree with names unique in their folder without regard to letter
// case (Unicode lower case, as the agent pairs names: "Ä" and "ä" clash), file versions, quotas,
// per-folder permissions and the modification times the sync agent relies on (an entry's time
// changes with its content only; every change inside a folder raises the times of all its
// ancestors, always strictly).
// Thread-safe: a Drive works on the connection of one Store::Tx and lives only inside it.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace syncagent::emulator {

enum SpaceKind { kPersonal = 0, kOrganization = 1, kGroup = 2 };
inline constexpr int kTypeFile = 0;
inline constexpr int kTypeFolder = 1;
inline constexpr int kTypeOrgRoot = 9;
inline constexpr int kTypeGroupRoot = 19;
inline constexpr int kTypeDriveRoot = 29;

struct User {
  int64_t id = 0;
  int64_t spaceId = 0;
  std::string name, nick, uuid;
};

struct Space {
  int64_t id = 0;
  int kind = 0;
  std::string name;
  int64_t maxBytes = 0, usedBytes = 0, rootId = 0, rootMtime = 0, ownerId = 0, parentOrg = 0,
          created = 0;
};

struct Entry {
  int64_t id = 0, spaceId = 0, parentId = 0;
  std::string name;
  int fileType = 0;
  int64_t size = 0, versionId = 0;
  std::string blob, md5, sha1, keyId, encKey;
  std::optional<std::string> perm;
  int64_t createTime = 0, mtime = 0, creatorId = 0;
  bool IsFolder() const { return fileType > 0; }
};

// The MIME type a listing gives the entry (by its name's extension; none for a folder).
std::string MimeOf(const Entry& e);

// Content already stored in the blob store.
struct Content {
  std::string blob;  // SHA-1 address
  std::string md5, sha1;
  int64_t size = 0;
};

// A refusal: the envelope's code and its message.
struct Failure {
  int code = 0;
  std::string msg;
  explicit operator bool() const { return code != 0; }
};

// Either a value or a refusal.
template <class T>
struct Outcome {
  Outcome(T v) : value(std::move(v)) {}          // NOLINT
  Outcome(Failure f) : failure(std::move(f)) {}  // NOLINT
  bool ok() const { return value.has_value(); }
  std::optional<T> value;
  Failure failure;
};

// The key a name is stored and looked up by (entries.name_key): its Unicode lower case.
std::string NameKey(std::string_view name);

// A name that may exist in a folder: not empty, not "." or "..", no "/", "\" or NUL, at most 255
// bytes.
bool ValidName(std::string_view name);

class Drive {
 public:
  Drive(SQLite::Database& db, std::string hashAlgorithm)
      : db_(db), algorithm_(std::move(hashAlgorithm)) {}

  std::optional<User> UserById(int64_t id);
  std::optional<User> UserByName(const std::string& name);
  std::optional<Space> SpaceById(int64_t id);
  std::vector<Space> SpacesOf(int64_t userId, int kind);
  bool IsMember(int64_t spaceId, int64_t userId);

  // The entry `id` as `userId` may see it; id 0 is the user's drive root.
  Outcome<Entry> Resolve(int64_t userId, int64_t id);
  // The entry at a relative path ("a/b/c") below `root`.
  Outcome<Entry> ResolvePath(const Entry& root, const std::string& relative);
  std::optional<Entry> Child(int64_t spaceId, int64_t parentId, const std::string& name);
  std::vector<Entry> Children(const Entry& folder, int64_t offset, int64_t limit, bool ascending);
  int64_t CountChildren(const Entry& folder);

  nlohmann::json PathStack(const Entry& e);
  nlohmann::json FileInfo(const Entry& e);
  // FileInfo of each entry as the text of a JSON array (a listing's page).
  std::string FileInfosText(const std::vector<Entry>& entries);
  nlohmann::json Metadata(const Entry& e, bool verbose);
  // The permission letters in force at `e` (its own or its nearest ancestor's; default all).
  std::string EffectivePerm(const Entry& e);

  Outcome<Entry> CreateFolder(int64_t userId, int64_t parentId, const std::string& name);
  // Creates a file or, with `overwrite`, gives an existing one new content.
  Outcome<Entry> PutFile(int64_t userId, int64_t parentId, const std::string& name,
                         const Content& content, bool overwrite, const std::string& device);
  Outcome<Entry> Move(int64_t userId, int64_t sourceId, int64_t targetId,
                      const std::string& rename);
  // Deletes an entry and everything below it; returns the blobs that lost their last user.
  Outcome<std::vector<std::string>> Remove(int64_t userId, int64_t id);
  Outcome<Entry> Rollback(int64_t userId, int64_t fileId, int64_t versionId);
  // Content of the user's spaces with this digest (by the service's algorithm).
  std::optional<Content> FindContent(int64_t spaceId, const std::string& digest);
  bool BlobInUse(const std::string& blob);

  // A write into `folder` is allowed (it exists as a folder and allows "W").
  Failure CheckWritable(const Entry& folder);
  Failure CheckQuota(int64_t spaceId, int64_t delta);
  // Raises the times of `parentId` and of every folder above it.
  void TouchAncestors(int64_t spaceId, int64_t parentId);

  std::optional<Entry> Load(int64_t id);

  // Inserts an entry as it is, without checking its name, rights or quota (test set-up of the
  // admin API, which must be able to create hostile names). Returns the new id.
  int64_t InsertRaw(int64_t spaceId, int64_t parentId, const std::string& name, int fileType,
                    const Content& content);

 private:
  // Inserts the entry row and, for a file, its first version; returns the entry's id.
  int64_t insertEntry(int64_t spaceId, int64_t parentId, const std::string& name, int fileType,
                      const Content& content, int64_t userId, const std::string& device);
  nlohmann::json fileInfo(const Entry& e, const std::optional<Space>& space,
                          const std::optional<User>& owner, const std::optional<User>& creator);
  void appendFileInfo(std::string& out, const Entry& e, const std::optional<Space>& space,
                      const std::optional<User>& owner, const std::optional<User>& creator);
  Entry root(const Space& s);
  Entry fromRow(SQLite::Statement& q);
  int64_t bump(int64_t old);
  void addUsed(int64_t spaceId, int64_t delta);
  int64_t insertVersion(int64_t entryId, const Content& c, int64_t userId,
                        const std::string& device);

  SQLite::Database& db_;
  std::string algorithm_;
};

}  // namespace syncagent::emulator
