// A listing's page as JSON text: each entry's fields written in the order a JSON object of them
// prints its keys, without building the object (a listing writes a hundred of them).
#include <algorithm>
#include <map>

#include "drive.h"

namespace syncagent::emulator {

using Json = nlohmann::json;

std::string Drive::FileInfosText(const std::vector<Entry>& entries) {
  // A listing's entries share a space and mostly a creator: each is looked up once.
  std::map<int64_t, std::optional<Space>> spaces;
  std::map<int64_t, std::optional<User>> users;
  auto user = [&](int64_t id) -> const std::optional<User>& {
    auto it = users.find(id);
    if (it == users.end()) it = users.emplace(id, UserById(id)).first;
    return it->second;
  };
  std::string out = "[";
  for (const auto& e : entries) {
    auto it = spaces.find(e.spaceId);
    if (it == spaces.end()) it = spaces.emplace(e.spaceId, SpaceById(e.spaceId)).first;
    const std::optional<Space>& space = it->second;
    std::optional<User> owner = space ? user(space->ownerId) : std::nullopt;
    if (out.size() > 1) out += ',';
    appendFileInfo(out, e, space, owner, user(e.creatorId));
  }
  return out += ']';
}

namespace {
// As the JSON library writes a string (multi-byte text kept, bytes that are not UTF-8 replaced).
// Most names are printable ASCII with nothing to escape, which stands between quotes as it is.
void appendText(std::string& out, const std::string& s) {
  const bool plain = std::all_of(
      s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
  if (!plain) {
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}
}  // namespace

// The same fields as fileInfo(), as text.
void Drive::appendFileInfo(std::string& out, const Entry& e, const std::optional<Space>& space,
                           const std::optional<User>& owner, const std::optional<User>& creator) {
  const bool hasSignature = !e.IsFolder() && e.fileType >= 0;
  const std::string none;
  const std::string& hash = !hasSignature ? none : algorithm_ == "md5" ? e.md5 : e.sha1;
  auto num = [&](const char* key, int64_t v) {
    out += key;
    out += std::to_string(v);
  };
  auto text = [&](const char* key, const std::string& v) {
    out += key;
    appendText(out, v);
  };
  out += "{\"CanCreateShare\":true,\"CanCreateShareLink\":true,\"CanDelete\":";
  out += e.id != 0 ? "true" : "false";
  out += ",\"CommentCount\":0";
  num(",\"CreateTime\":", e.createTime);
  text(",\"CreatorNick\":", creator ? creator->nick : none);
  out += ",\"DownloadCount\":0";
  text(",\"EncryptionKey\":", e.encKey);
  text(",\"FileName\":", e.name);
  text(",\"FileSignature\":{\"Algorithm\":", hasSignature ? algorithm_ : none);
  text(",\"Hash\":", hash);
  num("},\"FileSize\":", e.size);
  out += ",\"FileTags\":[]";
  num(",\"FileType\":", e.fileType);
  out += ",\"HasLinkShare\":false";
  num(",\"Id\":", e.id);
  out += ",\"IsCollected\":false,\"IsShared\":false";
  text(",\"KeyId\":", e.keyId);
  num(",\"LastModifyTime\":", e.mtime);
  text(",\"MimeType\":", MimeOf(e));
  text(",\"OwnerNick\":", owner ? owner->nick : none);
  num(",\"ParentFileId\":", e.parentId);
  num(",\"UserId\":", space ? space->ownerId : 0);
  num(",\"VersionId\":", e.versionId);
  out += '}';
}

}  // namespace syncagent::emulator
