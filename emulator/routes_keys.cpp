// Content keys (issued, unwrapped for a file, bound to a file) and the file exchange.
#include "codes.h"
#include "drive.h"
#include "service.h"
#include "util/encoding.h"
#include "util/log.h"

namespace syncagent::emulator {

namespace {
const util::Logger log("emulator-keys");

// cipher is the wrapped key as the Base64 text kmsKey issued; it is compared as text, so clients
// must send it back unchanged.
struct Key {
  int64_t userId = 0;
  std::string cipher;
};

// Looks at the id alone. Who may use the key is left to the callers, because kmsDecrypt and
// kmsBind apply different rules.
std::optional<Key> FindKey(SQLite::Database& db, const std::string& keyId) {
  SQLite::Statement q(db, "SELECT user_id, cipher_text FROM kms_keys WHERE key_id = ?");
  q.bind(1, keyId);
  if (!q.executeStep()) return std::nullopt;
  return Key{q.getColumn(0).getInt64(), q.getColumn(1).getString()};
}

// A JSON array of ids given either as an array or as a text holding one.
std::optional<std::vector<int64_t>> IdList(const Json& v) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is
  // neither null nor an array and so ends in nullopt. The text "[3,5]" gives the same ids as the
  // array itself.
  Json arr = v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : v;
  // Null is also what exchangeSend passes for an absent field, so it means an empty list and not
  // an error.
  if (arr.is_null()) return std::vector<int64_t>{};
  if (!arr.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& x : arr) {
    if (!x.is_number_integer()) return std::nullopt;
    out.push_back(x.get<int64_t>());
  }
  return out;
}
}  // namespace

// Issues a key: the caller gets the plain key and its wrapped form, while the database keeps only
// the wrapped form and the owner. kmsDecrypt needs the same masterKey_ to recover the plain key,
// so keys issued under another master key cannot be unwrapped.
Reply Service::kmsKey(Call& c) {
  std::string keyId = "kms-" + util::HexEncode(RandomBytes(12));
  std::string plain = RandomAlnum(32);
  std::string iv = RandomBytes(16);
  auto sealed = AesCbcEncrypt(masterKey_, iv, plain);
  if (!sealed.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  // The IV goes in front of the ciphertext, so the text holds all that decryption needs besides
  // the master key; kmsDecrypt splits it off again after 16 bytes.
  std::string cipher = util::Base64Encode(iv + *sealed);
  store_->Tx([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO kms_keys(key_id, user_id, cipher_text, created) VALUES(?, ?, "
                        "?, ?)");
    q.bind(1, keyId);
    q.bind(2, c.userId);
    q.bind(3, cipher);
    q.bind(4, NowUnix());
    q.exec();
    return 0;
  });
  return Reply::Ok({{"KeyId", keyId}, {"PlainText", plain}, {"CipherText", cipher}});
}

// A transaction checks the file, the key and the caller's right to it; the unwrapping follows
// outside. The file has to resolve even when the key is the caller's own.
Reply Service::kmsDecrypt(Call& c) {
  auto fileId = c.IntParam("FileId");
  std::string keyId = c.Param("KeyId").value_or(""), cipher = c.Param("CipherText").value_or("");
  if (!fileId) return Reply::Fail(codes::kBadRequest, "参数错误: FileId");
  Failure f = store_->Tx([&](SQLite::Database& db) -> Failure {
    Drive drive(db, hashAlgorithm());
    auto file = drive.Resolve(c.userId, *fileId);
    if (!file.ok()) return file.failure;
    auto key = FindKey(db, keyId);
    if (!key || key->cipher != cipher) return Failure{codes::kNoKey, "密钥不存在"};
    // The key must belong to the caller or be the one the file is encrypted with.
    if (key->userId != c.userId && file.value->keyId != keyId) {
      return Failure{codes::kNoPermission, "无权使用该密钥"};
    }
    return {};
  });
  if (f) return Reply::Fail(f.code, f.msg);
  auto raw = util::Base64Decode(cipher);
  // 16 bytes of IV and at least one 16-byte AES block; anything shorter leaves no full block to
  // decrypt.
  if (!raw.ok() || raw->size() < 32) return Reply::Fail(codes::kNoKey, "密钥不存在");
  auto plain = AesCbcDecrypt(masterKey_, raw->substr(0, 16), raw->substr(16));
  if (!plain.ok()) return Reply::Fail(codes::kNoKey, "密钥不存在");
  return Reply::Ok({{"KeyId", keyId}, {"PlainText", *plain}});
}

// Ties an issued key to a file. From then on kmsDecrypt also unwraps it for other users who can
// resolve the file, so only the user the key was issued to may bind it.
Reply Service::kmsBind(Call& c) {
  auto fileId = c.IntParam("FileId");
  std::string keyId = c.Param("KeyId").value_or(""), cipher = c.Param("CipherText").value_or("");
  if (!fileId) return Reply::Fail(codes::kBadRequest, "参数错误: FileId");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto file = drive.Resolve(c.userId, *fileId);
    if (!file.ok()) return Reply::Fail(file.failure.code, file.failure.msg);
    if (file.value->IsFolder()) return Reply::Fail(codes::kBadRequest, "文件夹不能绑定密钥");
    auto key = FindKey(db, keyId);
    if (!key || key->cipher != cipher || key->userId != c.userId) {
      return Reply::Fail(codes::kNoKey, "密钥不存在");
    }
    // Key id and wrapped key change in one statement, so they stay a pair; an earlier binding is
    // overwritten.
    SQLite::Statement u(db, "UPDATE entries SET key_id = ?, enc_key = ? WHERE id = ?");
    u.bind(1, keyId);
    u.bind(2, cipher);
    u.bind(3, *fileId);
    u.exec();
    return Reply::Ok(nullptr);
  });
}

// Checks all files and target users before the insert, so one bad id rejects the whole request and
// leaves no row.
Reply Service::exchangeSend(Call& c) {
  // Json::value throws on anything but an object, so this test has to come before the two lookups.
  if (!c.json.is_object()) return Reply::Fail(codes::kBadJson, "请求数据不是合法的JSON");
  auto files = IdList(c.json.value("FileIds", Json()));
  auto targets = IdList(c.json.value("TargetUserIdList", Json()));
  if (!files || !targets)
    return Reply::Fail(codes::kBadRequest, "参数错误: FileIds/TargetUserIdList");
  int64_t single = c.IntParam("FileId").value_or(0);
  // FileId can stand in place of FileIds or be added to it. Files are required in one form or the
  // other, while the list of target users may be empty.
  if (single > 0) files->push_back(single);
  if (files->empty()) return Reply::Fail(codes::kBadRequest, "参数错误: FileIds");
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    for (int64_t id : *files) {
      if (!drive.Resolve(c.userId, id).ok()) return Reply::Fail(codes::kNoFile, "文件不存在");
    }
    for (int64_t u : *targets) {
      if (!drive.UserById(u)) return Reply::Fail(codes::kNoUser, "用户不存在");
    }
    Json record = {{"FileIds", *files},
                   {"TargetUserIdList", *targets},
                   {"TagName", c.Param("TagName").value_or("")},
                   {"TagId", c.IntParam("TagId").value_or(0)},
                   {"TargetUserId", c.IntParam("TargetUserId").value_or(0)},
                   {"Auto", c.IntParam("Auto").value_or(0)}};
    SQLite::Statement q(db, "INSERT INTO exchanges(user_id, body, created) VALUES(?, ?, ?)");
    q.bind(1, c.userId);
    q.bind(2, record.dump());
    q.bind(3, NowUnix());
    q.exec();
    return Reply::Ok(nullptr);
  });
}

}  // namespace syncagent::emulator
