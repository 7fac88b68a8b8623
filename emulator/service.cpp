#include "service.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "codes.h"
#include "drive.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/text_case.h"
#include "util/url.h"
#include "util/uuid.h"

namespace syncagent::emulator {

using util::Error;
using util::Result;

namespace {
const util::Logger log("emulator");
constexpr size_t kSmallBodyLimit = 1 << 20;

Error WritePrivateFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error("cannot write " + tmp);
    out << data;
    if (!out.flush()) return Error("cannot write " + tmp);
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return util::ErrnoError("renaming " + tmp, errno);
  return {};
}

std::string JsonScalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  return v.dump();
}
}  // namespace

std::optional<std::string> Call::Param(std::string_view name) const {
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (util::AsciiEqualFold(it.key(), name)) return JsonScalarText(it.value());
    }
  }
  for (const auto* list : {&form, &query}) {
    for (const auto& [k, v] : *list) {
      if (util::AsciiEqualFold(k, name)) return v;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> Call::IntParam(std::string_view name) const {
  auto v = Param(name);
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

Service::Service(Options options) : options_(std::move(options)), blobs_(options_.stateDir) {
  using A = Auth;
  using B = Body;
  routes_ = {
      {"/open-info/server-key", {"GET", A::None, B::None, &Service::serverKey}},
      {"/open-info/app", {"GET", A::None, B::None, &Service::appInfo}},
      {"/account/login", {"POST", A::None, B::Small, &Service::login}},
      {"/account/info", {"GET", A::Header, B::None, &Service::accountInfo}},
      {"/account/ping", {"GET", A::Header, B::None, &Service::ping}},
      {"/plugin/enabled", {"GET", A::Header, B::None, &Service::pluginList}},
      {"/file/metadata", {"GET", A::Header, B::None, &Service::metadata}},
      {"/file/list", {"GET", A::Header, B::None, &Service::list}},
      {"/organization/file-list", {"GET", A::Header, B::None, &Service::orgFileList}},
      {"/organization/list", {"GET", A::Header, B::None, &Service::orgList}},
      {"/organization/my-org-list", {"GET", A::Header, B::None, &Service::myOrgList}},
      {"/deprecated/group/group-list", {"GET", A::Header, B::None, &Service::groupList}},
      {"/file/create-folder", {"POST", A::Header, B::Small, &Service::mkdir}},
      {"/file/move", {"POST", A::Header, B::Small, &Service::move}},
      {"/file/delete", {"POST", A::Header, B::Small, &Service::remove}},
      {"/upload/flash", {"POST", A::Header, B::Small, &Service::flash}},
      {"/inspector/file-permission", {"GET", A::Header, B::None, &Service::permission}},
      {"/file/history-version-list", {"GET", A::Header, B::None, &Service::versions}},
      {"/file/rollback", {"POST", A::Header, B::Small, &Service::rollback}},
      {"/upload/file", {"POST", A::Header, B::Stream, &Service::uploadFile}},
      {"/download/file", {"GET", A::Download, B::None, &Service::download}},
      {"/oss/create-multipart-upload", {"POST", A::Header, B::Small, &Service::ossCreate}},
      {"/oss/upload-part-param", {"POST", A::Header, B::Small, &Service::ossPartParam}},
      {"/oss/complete-multipart-upload", {"POST", A::Header, B::Small, &Service::ossComplete}},
      {"/oss/create-file", {"POST", A::Header, B::Small, &Service::ossCreateFile}},
      {"/sse/file-exchange/get-kms-key", {"GET", A::Header, B::None, &Service::kmsKey}},
      {"/sse/file-exchange/file-kms-decrypt", {"POST", A::Header, B::Small, &Service::kmsDecrypt}},
      {"/sse/file-exchange/bind-kms-key", {"POST", A::Header, B::Small, &Service::kmsBind}},
      {"/sse/file-exchange/send", {"POST", A::Header, B::Small, &Service::exchangeSend}},
  };
  if (options_.admin) {
    routes_.insert({
        {"/_emulator/reset", {"POST", A::Admin, B::Small, &Service::adminReset}},
        {"/_emulator/user", {"POST", A::Admin, B::Small, &Service::adminUser}},
        {"/_emulator/quota", {"POST", A::Admin, B::Small, &Service::adminQuota}},
        {"/_emulator/permission", {"POST", A::Admin, B::Small, &Service::adminPermission}},
        {"/_emulator/state", {"GET", A::Admin, B::None, &Service::adminState}},
        {"/_emulator/entry", {"POST", A::Admin, B::Small, &Service::adminEntry}},
        {"/_emulator/fault", {"POST", A::Admin, B::Small, &Service::adminFault}},
        {"/_emulator/tamper", {"POST", A::Admin, B::Small, &Service::adminTamper}},
        {"/_emulator/expire-tokens", {"POST", A::Admin, B::Small, &Service::adminExpireTokens}},
        {"/_emulator/space", {"POST", A::Admin, B::Small, &Service::adminSpace}},
        {"/_emulator/plugins", {"POST", A::Admin, B::Small, &Service::adminPlugins}},
    });
  }
}

Service::~Service() = default;

Error Service::Init() {
  ::mkdir(options_.stateDir.c_str(), 0700);
  if (auto e = blobs_.Init(); !e.ok()) return e;
  auto store = Store::Open(options_.stateDir + "/emulator.db");
  if (!store.ok()) return store.error();
  store_ = std::move(*store);
  if (auto e = loadKeys(); !e.ok()) return e;
  if (auto e = ensureUsers(); !e.ok()) return e;
  if (options_.objectStore != "builtin") {
    s3_ = std::make_unique<S3Client>(
        S3Settings{options_.objectStore, options_.s3AccessKey, options_.s3SecretKey});
    if (auto e = s3_->Init(); !e.ok()) return e;
    if (auto e = s3_->EnsureBucket(options_.bucket); !e.ok()) return e;
  }
  try {
    expireUploads();
  } catch (const std::exception& e) {
    return Error(std::string("expiring old uploads: ") + e.what());
  }
  return {};
}

Error Service::loadKeys() {
  std::string keyPath = options_.stateDir + "/server_key.pem";
  // A key file that exists but cannot be read is an error: making a new key would lose the old.
  if (auto pem = util::ReadFile(keyPath); pem.ok()) {
    auto key = RsaKey::FromPrivatePem(*pem);
    if (!key.ok()) return Error::Wrap("loading the server key", key.error());
    rsa_ = std::move(*key);
  } else if (util::ErrnoOf(pem.error()) != ENOENT) {
    return Error::Wrap("loading the server key", pem.error());
  } else {
    auto key = RsaKey::Generate(2048);
    if (!key.ok()) return key.error();
    rsa_ = std::move(*key);
    if (auto e = WritePrivateFile(keyPath, rsa_->PrivatePem()); !e.ok()) return e;
  }
  std::string masterPath = options_.stateDir + "/master.key";
  if (auto hex = util::ReadFile(masterPath); hex.ok()) {
    auto raw = util::HexDecode(*hex);
    if (!raw.ok() || raw->size() != 32) return Error("bad master key file " + masterPath);
    masterKey_ = *raw;
  } else if (util::ErrnoOf(hex.error()) != ENOENT) {
    return Error::Wrap("loading the master key", hex.error());
  } else {
    masterKey_ = RandomBytes(32);
    if (auto e = WritePrivateFile(masterPath, util::HexEncode(masterKey_)); !e.ok()) return e;
  }
  return {};
}

Error Service::ensureUsers() {
  auto users = options_.users;
  bool any = store_->Tx([](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM users");
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
  });
  if (users.empty() && !any) users.emplace_back("demo", "demo123");
  for (const auto& [name, password] : users) {
    auto id = createUser(name, password);
    if (!id.ok()) return id.error();
  }
  return {};
}

Result<int64_t> Service::createUser(const std::string& name, const std::string& password) {
  if (name.empty() || name.size() > 128) return Error("bad user name");
  try {
    return store_->Tx([&](SQLite::Database& db) -> Result<int64_t> {
      Drive drive(db, hashAlgorithm());
      std::string salt = util::HexEncode(RandomBytes(16));
      if (auto u = drive.UserByName(name)) {
        SQLite::Statement q(db, "UPDATE users SET salt = ?, password = ? WHERE id = ?");
        q.bind(1, salt);
        q.bind(2, PasswordDigest(password, salt));
        q.bind(3, u->id);
        q.exec();
        return u->id;
      }
      int64_t now = NowUnix();
      SQLite::Statement s(db,
                          "INSERT INTO spaces(kind, name, max_bytes, root_mtime, owner_id, "
                          "created) VALUES(0, ?, ?, ?, 0, ?)");
      s.bind(1, name);
      s.bind(2, options_.defaultQuotaBytes);
      s.bind(3, now);
      s.bind(4, now);
      s.exec();
      int64_t space = db.getLastInsertRowid();
      std::string uuid = util::NewUuid();
      SQLite::Statement u(db,
                          "INSERT INTO users(name, name_key, nick, uuid, salt, password, space_id)"
                          " VALUES(?, ?, ?, ?, ?, ?, ?)");
      u.bind(1, name);
      u.bind(2, util::AsciiLower(name));
      u.bind(3, name);
      u.bind(4, uuid);
      u.bind(5, salt);
      u.bind(6, PasswordDigest(password, salt));
      u.bind(7, space);
      u.exec();
      int64_t id = db.getLastInsertRowid();
      SQLite::Statement o(db, "UPDATE spaces SET owner_id = ? WHERE id = ?");
      o.bind(1, id);
      o.bind(2, space);
      o.exec();
      SQLite::Statement m(db, "INSERT INTO members(space_id, user_id, role) VALUES(?, ?, 0)");
      m.bind(1, space);
      m.bind(2, id);
      m.exec();
      return id;
    });
  } catch (const std::exception& e) {
    return Error(std::string("creating a user: ") + e.what());
  }
}

std::string Service::endpoint() const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_.load());
}

void Service::send(Exchange& ex, const Reply& r) {
  if (r.sent || ex.Responded()) return;
  // The envelope is written around the content's own text (keys in the order a JSON object of
  // them would print) so that a large listing is not copied into the envelope first.
  auto text = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string body = "{\"Code\":" + std::to_string(r.code) +
                     ",\"Content\":" + (r.contentText.empty() ? text(r.content) : r.contentText) +
                     ",\"DisplayMsg\":" + text(r.ok() ? "" : r.msg) +
                     ",\"Message\":" + text(r.ok() ? "success" : r.msg) + "}";
  (void)ex.Respond(codes::HttpStatusOf(r.code), "application/json; charset=utf-8", std::move(body));
}

void Service::Handle(Exchange& ex) {
  port_.wait(0);
  try {
    dispatch(ex);
  } catch (const std::exception& e) {
    log.Errorf("%v %v failed: %v", ex.Method(), SplitTarget(ex.Target()).first, e.what());
    ex.CloseAfter();
    send(ex, Reply::Fail(codes::kInternal, "服务内部错误"));
  }
}

bool Service::applyFault(Exchange& ex, const std::string& path) {
  auto rule = faults_.Take(ex.Method(), path);
  if (!rule) return false;
  log.Infof("fault rule hit: %v %v", ex.Method(), path);
  if (rule->delayMs > 0 && server_ != nullptr) {
    if (!server_->Sleep(std::chrono::milliseconds(rule->delayMs))) {
      ex.CloseAfter();
      return true;
    }
  }
  if (rule->cutRequestAfter >= 0) {
    std::vector<char> buf(64 * 1024);
    int64_t left = rule->cutRequestAfter;
    while (left > 0) {
      auto n = ex.ReadSome(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (!n.ok() || *n == 0) break;
      left -= static_cast<int64_t>(*n);
    }
    ex.CloseAfter();
    return true;
  }
  if (rule->status != 0) {
    ex.CloseAfter();  // the request body, if any, stays unread
    if (rule->envelope) {
      Json body = {{"Code", rule->code},
                   {"Message", rule->message},
                   {"DisplayMsg", rule->message},
                   {"Content", nullptr}};
      (void)ex.Respond(rule->status, "application/json; charset=utf-8", body.dump());
    } else {
      (void)ex.Respond(rule->status, "text/html",
                       "<html><body>" + std::to_string(rule->status) + "</body></html>");
    }
    return true;
  }
  if (rule->cutResponseAfter >= 0)
    ex.CutResponseAfter(static_cast<uint64_t>(rule->cutResponseAfter));
  return false;
}

void Service::dispatch(Exchange& ex) {
  auto [rawPath, rawQuery] = SplitTarget(ex.Target());
  std::string path(rawPath);
  bool objectStore = path.rfind("/_oss/", 0) == 0;
  bool admin = path.rfind("/_emulator/", 0) == 0;
  if (!objectStore && !admin && !options_.prefix.empty()) {
    if (path.rfind(options_.prefix + "/", 0) != 0) {
      ex.CloseAfter();
      send(ex, Reply::Fail(codes::kNoRoute, "接口不存在"));
      return;
    }
    path = path.substr(options_.prefix.size());
  }
  auto query = util::ParseQuery(rawQuery);
  if (!query.ok()) {
    ex.CloseAfter();
    send(ex, Reply::Fail(codes::kBadRequest, "参数错误: " + query.error().String()));
    return;
  }
  Call call{ex, path, std::string(rawQuery), std::move(*query), {}, nullptr, 0};
  if (!admin && applyFault(ex, path)) return;

  if (objectStore) {
    if (ex.Method() != "PUT") {
      ex.CloseAfter();
      send(ex, Reply::Fail(codes::kMethod, "method not allowed"));
      return;
    }
    send(ex, ossPutPart(call));
    return;
  }
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    ex.CloseAfter();
    send(ex, Reply::Fail(codes::kNoRoute, "接口不存在"));
    return;
  }
  const RouteInfo& route = it->second;
  if (ex.Method() != route.method) {
    ex.CloseAfter();
    send(ex, Reply::Fail(codes::kMethod, "请求方法错误"));
    return;
  }
  if (route.auth == Auth::Admin && !ex.IsLoopbackPeer()) {
    ex.CloseAfter();
    send(ex, Reply::Fail(codes::kNoPermission, "forbidden"));
    return;
  }
  Reply r = authenticate(call, route.auth);
  if (r.ok() && route.body == Body::Small) r = readSmallBody(call, route.auth == Auth::Header);
  if (!r.ok()) {
    log.Infof("%v %v refused: %v %v", ex.Method(), path, r.code, r.msg);
    ex.CloseAfter();
    send(ex, r);
    return;
  }
  r = (this->*route.handler)(call);
  log.V(1).Debugf("%v %v user=%v code=%v %v", ex.Method(), path, call.userId, r.sent ? 0 : r.code,
                  r.msg);
  send(ex, r);
}

Reply Service::readSmallBody(Call& c, bool signedRoute) {
  auto body = c.ex.ReadAll(kSmallBodyLimit);
  if (!body.ok()) return Reply::Fail(codes::kTooLarge, "请求数据过大或不完整");
  std::string type = util::AsciiLower(c.ex.Header("Content-Type"));
  if (type.find("application/json") != std::string::npos) {
    if (signedRoute) {
      std::string md5 = c.ex.Header("S-Content-Md5");
      if (!ConstantTimeEqual(util::AsciiLower(md5), Md5Hex(*body))) {
        return Reply::Fail(codes::kBadSignature, "S-Content-Md5 与请求数据不符");
      }
    }
    c.json = Json::parse(*body, nullptr, false);
    if (c.json.is_discarded() || !c.json.is_object()) {
      c.json = nullptr;
      return Reply::Fail(codes::kBadJson, "请求数据不是合法的JSON");
    }
  } else if (!body->empty()) {
    auto form = util::ParseQuery(*body);
    if (!form.ok()) return Reply::Fail(codes::kBadRequest, "参数错误: " + form.error().String());
    c.form = std::move(*form);
  }
  return Reply::Ok();
}

}  // namespace syncagent::emulator
