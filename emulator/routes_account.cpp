// Authentication (header and query signatures), the login with its key exchange, and the
// account and application routes.
#include <algorithm>

#include "codes.h"
#include "drive.h"
#include "service.h"
#include "util/encoding.h"
#include "util/http_date.h"
#include "util/log.h"
#include "util/text_case.h"
#include "util/url.h"

namespace syncagent::emulator {

namespace {
const util::Logger log("emulator-auth");
constexpr int64_t kMaxPolicySeconds = 7 * 24 * 3600;

// A parameter that carries Base64 escaped once more than the form escapes it.
util::Result<std::string> EscapedBase64(const std::string& text) {
  // This removes the extra layer of escaping: "%2B" becomes "+", a Base64 digit, before decoding.
  auto once = util::QueryUnescape(text);
  if (!once.ok()) return once.error();
  return util::Base64Decode(*once);
}

struct Token {
  int64_t userId = 0;
  std::string secret;
};

// The live token of an access key.
std::optional<Token> FindToken(Store& store, const std::string& accessKey) {
  // A token whose expiry equals the current second is already dead, matching the "expires <= ?"
  // clean-up in login. An unknown key and an expired one both give nullopt, so callers answer them
  // alike.
  return store.Tx([&](SQLite::Database& db) -> std::optional<Token> {
    SQLite::Statement q(db,
                        "SELECT user_id, secret_key FROM tokens WHERE access_key = ? AND "
                        "expires > ?");
    q.bind(1, accessKey);
    q.bind(2, NowUnix());
    if (!q.executeStep()) return std::nullopt;
    return Token{q.getColumn(0).getInt64(), q.getColumn(1).getString()};
  });
}
}  // namespace

// Any other kind of route passes unsigned and leaves c.userId untouched, so its handler must not
// rely on a user.
Reply Service::authenticate(Call& c, Auth auth) {
  switch (auth) {
    case Auth::Header:
      return verifyHeaderSignature(c);
    case Auth::Download:
      return verifyDownloadSignature(c);
    default:
      return Reply::Ok();
  }
}

// Checks "accessKey:hexSignature" from the Authorization header. Client id and clock are tested
// before the token lookup, so a request failing those never reaches the database. The HMAC key is
// the token's secret followed by the client secret, so the signer must know both.
Reply Service::verifyHeaderSignature(Call& c) {
  std::string authz = c.ex.Header("Authorization");
  auto colon = authz.find(':');
  if (authz.empty() || colon == std::string::npos) {
    return Reply::Fail(codes::kInvalidToken, "认证信息缺失");
  }
  if (c.ex.Header("S-Aid") != options_.clientId) {
    return Reply::Fail(codes::kBadClient, "未知的客户端");
  }
  auto date = util::ParseHttpDate(c.ex.Header("S-Date"));
  // The difference is taken in both directions: with the default of 900 seconds, a clock 901
  // seconds fast or slow is refused.
  if (!date.ok() || std::llabs(*date - NowUnix()) > options_.maxSkewSeconds) {
    return Reply::Fail(codes::kDateSkew, "请求时间与服务器时间相差过大");
  }
  auto token = FindToken(*store_, authz.substr(0, colon));
  if (!token) return Reply::Fail(codes::kInvalidToken, "token无效或已过期");

  std::vector<std::pair<std::string, std::string>> signedHeaders;
  for (auto& [name, value] : c.ex.Headers()) {
    if (name.rfind("S-", 0) == 0) signedHeaders.emplace_back(name, value);
  }
  // The client must build the same text, so the order is fixed by name; the stable sort keeps
  // repeated names in the order they were sent.
  std::stable_sort(signedHeaders.begin(), signedHeaders.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text(c.ex.Method());
  // Only values are joined, not names. GET /x?q=1 with "S-Aid: a" and "S-Date: d" signs
  // "GET$a$d$/x?q=1".
  for (const auto& h : signedHeaders) text += "$" + h.second;
  text += "$" + c.path;
  if (!c.rawQuery.empty()) text += "?" + c.rawQuery;
  std::string expected = HmacSha1Hex(token->secret + options_.clientSecret, text);
  // The client's hex digits may be in either case, hence the lower-casing.
  if (!ConstantTimeEqual(util::AsciiLower(authz.substr(colon + 1)), expected)) {
    return Reply::Fail(codes::kBadSignature, "签名错误");
  }
  // The user is set only after the signature matches, so a failed check leaves no identity on the
  // call.
  c.userId = token->userId;
  return Reply::Ok();
}

// Lets a plain link carry its own authorization: Policy names the access key, client, start date
// and lifetime, and Signature covers the path and the other query values.
Reply Service::verifyDownloadSignature(Call& c) {
  std::string signature;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [k, v] : c.query) {
    // The signature cannot cover itself, so it is kept out of the signed values.
    if (k == "Signature") {
      signature = v;
    } else if (std::none_of(params.begin(), params.end(),
                            [&](const auto& p) { return p.first == k; })) {
      params.emplace_back(k, v);  // the first value of each key is signed
    }
  }
  if (signature.empty()) return Reply::Fail(codes::kInvalidToken, "签名缺失");
  // Sorting by key makes the result independent of the order in the link: "b=2&a=1" joins to
  // "1$2", and the signed text is the path, "$" and that.
  std::sort(params.begin(), params.end());
  std::string joined;
  for (size_t i = 0; i < params.size(); ++i) joined += (i ? "$" : "") + params[i].second;

  auto policyParam = c.Param("Policy");
  if (!policyParam) return Reply::Fail(codes::kBadRequest, "Policy缺失");
  auto raw = EscapedBase64(*policyParam);
  // With exceptions turned off, bad JSON gives a discarded value; the is_object test below catches
  // that as well as a failed decode.
  Json policy = raw.ok() ? Json::parse(*raw, nullptr, false) : Json();
  if (!policy.is_object()) return Reply::Fail(codes::kBadRequest, "Policy格式错误");
  std::string ak = policy.value("AK", ""), aid = policy.value("Aid", ""),
              cid = policy.value("Cid", ""), dateText = policy.value("Date", "");
  // A missing or non-integer lifetime becomes -1, which the range check below refuses.
  int64_t ep =
      policy.contains("Ep") && policy["Ep"].is_number_integer() ? policy["Ep"].get<int64_t>() : -1;
  if (aid != options_.clientId) return Reply::Fail(codes::kBadClient, "未知的客户端");
  if (cid.empty()) return Reply::Fail(codes::kBadRequest, "Policy缺少客户端标识");
  auto date = util::ParseHttpDate(dateText);
  int64_t now = NowUnix();
  // Only a date too far in the future is refused here; a past date is limited by the lifetime
  // instead.
  if (!date.ok() || ep < 0 || ep > kMaxPolicySeconds || *date - now > options_.maxSkewSeconds) {
    return Reply::Fail(codes::kBadRequest, "Policy格式错误");
  }
  // With Date at 1000 and Ep at 60, the link works up to and including second 1060.
  if (*date + ep < now) return Reply::Fail(codes::kPolicyExpired, "下载链接已过期");
  auto token = FindToken(*store_, ak);
  if (!token) return Reply::Fail(codes::kInvalidToken, "token无效或已过期");
  std::string expected = HmacSha1Hex(token->secret + options_.clientSecret, c.path + "$" + joined);
  if (!ConstantTimeEqual(util::AsciiLower(signature), expected)) {
    return Reply::Fail(codes::kBadSignature, "签名错误");
  }
  c.userId = token->userId;
  return Reply::Ok();
}

// Clients encrypt the Data field of login with this public key; login decrypts it with the same
// key pair.
Reply Service::serverKey(Call&) { return Reply::Ok({{"Key", rsa_->PublicPem()}}); }

// Data is JSON encrypted with RSA that carries a one-time AES key K and IV I; Info is the login
// JSON encrypted with them. The steps run in that order because each one yields what the next
// needs, and the new token goes back under the same key and IV.
Reply Service::login(Call& c) {
  auto data = c.Param("Data");
  auto info = c.Param("Info");
  if (!data || !info) return Reply::Fail(codes::kBadRequest, "缺少登录参数");
  auto wrapped = EscapedBase64(*data);
  auto sealed = EscapedBase64(*info);
  if (!wrapped.ok() || !sealed.ok()) return Reply::Fail(codes::kBadLogin, "登录数据格式错误");
  auto kiText = rsa_->DecryptPkcs1(*wrapped);
  Json ki = kiText.ok() ? Json::parse(*kiText, nullptr, false) : Json();
  if (!ki.is_object() || !ki.contains("K") || !ki.contains("I") || !ki["K"].is_string() ||
      !ki["I"].is_string()) {
    return Reply::Fail(codes::kBadLogin, "登录数据格式错误");
  }
  std::string key = ki["K"], iv = ki["I"];
  // AES-128 takes a 16-byte key, and CBC an IV of one 16-byte block.
  if (key.size() != 16 || iv.size() != 16) return Reply::Fail(codes::kBadLogin, "登录数据格式错误");
  auto plain = AesCbcDecrypt(key, iv, *sealed);
  Json li = plain.ok() ? Json::parse(*plain, nullptr, false) : Json();
  if (!li.is_object()) return Reply::Fail(codes::kBadLogin, "登录数据格式错误");
  std::string user = li.value("U", ""), password = li.value("P", "");
  Json dev = li.value("DevInfo", Json::object());
  std::string appId = dev.is_object() ? dev.value("AppId", "") : "";
  std::string proof = dev.is_object() ? dev.value("Verification", "") : "";
  std::string clientUuid = c.ex.Header("S-Cid");
  // The proof is an HMAC of the S-Cid header keyed with the client secret, so it shows that the
  // caller knows the secret and ties the proof to that client id. It is checked before any user is
  // looked up.
  if (appId != options_.clientId || clientUuid.empty() ||
      !ConstantTimeEqual(util::AsciiLower(proof), HmacSha1Hex(options_.clientSecret, clientUuid))) {
    return Reply::Fail(codes::kBadClient, "客户端校验失败");
  }
  struct Found {
    int64_t id = 0;
    bool ok = false;
  };
  Found found = store_->Tx([&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT id, salt, password FROM users WHERE name_key = ?");
    q.bind(1, util::AsciiLower(user));
    // An unknown name leaves ok false, just like a wrong password, so both get the same answer.
    if (!q.executeStep()) return Found{};
    std::string digest = PasswordDigest(password, q.getColumn(1).getString());
    return Found{q.getColumn(0).getInt64(), ConstantTimeEqual(digest, q.getColumn(2).getString())};
  });
  if (!found.ok) {
    // Only the length is logged, which keeps whatever was typed into the name field out of the
    // log.
    log.Infof("login refused for a user name of %v bytes", user.size());
    return Reply::Fail(codes::kLoginFailed, "用户名或密码错误");
  }
  std::string accessKey = RandomAlnum(24), secretKey = RandomAlnum(40);
  store_->Tx([&](SQLite::Database& db) {
    // Expired tokens of all users are cleared on each successful login. Live ones stay, so a user
    // can be logged in from several clients at once.
    SQLite::Statement d(db, "DELETE FROM tokens WHERE expires <= ?");
    d.bind(1, NowUnix());
    d.exec();
    SQLite::Statement q(db,
                        "INSERT INTO tokens(access_key, secret_key, user_id, client_uuid, expires)"
                        " VALUES(?, ?, ?, ?, ?)");
    q.bind(1, accessKey);
    q.bind(2, secretKey);
    q.bind(3, found.id);
    q.bind(4, clientUuid);
    q.bind(5, NowUnix() + options_.tokenLifetimeSeconds);
    q.exec();
    return 0;
  });
  // The secret key travels encrypted under the key the client chose, so reading it takes that key
  // and not just the reply.
  Json token = {{"AccessKey", accessKey}, {"SecretKey", secretKey}};
  auto sealedToken = AesCbcEncrypt(key, iv, token.dump());
  if (!sealedToken.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  log.Infof("user %v logged in", found.id);
  return Reply::Ok({{"Data", util::Base64Encode(*sealedToken)}});
}

// Everything here is fixed except DataSourceName, which repeats the -storage option.
Reply Service::appInfo(Call&) {
  return Reply::Ok({{"NameZh", "云盘模拟服务"},
                    {"NameEn", "Drive Emulator"},
                    {"Title", "Drive Emulator"},
                    {"LogoUrl", ""},
                    {"CompanyName", ""},
                    {"DomainName", "127.0.0.1"},
                    {"DataSourceName", options_.storage == "oss" ? "OSS" : "LOCAL"}});
}

// The user and the space are read in one transaction. A missing space is answered like a missing
// user, since the reply needs both.
Reply Service::accountInfo(Call& c) {
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    auto u = drive.UserById(c.userId);
    auto s = u ? drive.SpaceById(u->spaceId) : std::nullopt;
    if (!s) return Reply::Fail(codes::kNoUser, "用户不存在");
    return Reply::Ok({{"UserId", u->id},
                      {"UUID", u->uuid},
                      {"UserName", u->name},
                      {"UserNick", u->nick},
                      {"SpaceInfo", {{"Max", s->maxBytes}, {"Used", s->usedBytes}}}});
  });
}

Reply Service::ping(Call&) { return Reply::Ok(Json::object()); }

Reply Service::pluginList(Call&) {
  return store_->Tx([&](SQLite::Database& db) {
    // Starting from an explicit array makes an empty table answer [] and not null.
    Json names = Json::array();
    SQLite::Statement q(db, "SELECT name FROM plugins ORDER BY name");
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return Reply::Ok(names);
  });
}

}  // namespace syncagent::emulator
