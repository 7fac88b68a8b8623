// The drive service: routes every request of the agent's protocol (login, signed file and folder
// operations, direct and multipart uploads, ranged downloads, content keys, file exchange) and
// the optional test routes under "/_emulator/", on top of the state store and the blob store.
// Each request is authenticated as the protocol requires (header signature, query signature
// with a policy, or none for the open routes) before its handler runs.
// Thread-safe: Handle runs on many connection threads at once; state goes through Store::Tx.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "blob_store.h"
#include "crypto.h"
#include "faults.h"
#include "http_server.h"
#include "http_util.h"
#include "options.h"
#include "s3_client.h"
#include "store.h"
#include "util/url.h"

namespace syncagent::emulator {

using Json = nlohmann::json;

// A handler's answer: the envelope's code, its DisplayMsg and its Content.
struct Reply {
  int code = 200000;
  std::string msg;
  Json content;
  bool sent = false;        // the handler answered on its own (streamed content)
  std::string contentText;  // when not empty: the content as JSON text, in place of `content`
  static Reply Ok(Json content = Json::object()) { return Reply{200000, "", std::move(content)}; }
  static Reply OkText(std::string text) {
    Reply r;
    r.contentText = std::move(text);
    return r;
  }
  static Reply Fail(int code, std::string msg) { return Reply{code, std::move(msg), nullptr}; }
  static Reply Sent() {
    Reply r;
    r.sent = true;
    return r;
  }
  bool ok() const { return code == 200000; }
};

// One service call being handled.
struct Call {
  Exchange& ex;
  std::string path;  // route path, prefix removed
  std::string rawQuery;
  util::QueryValues query;
  util::QueryValues form;
  Json json;  // the JSON body, or null
  int64_t userId = 0;

  // A parameter from the JSON body, the form body or the query, names compared without case.
  std::optional<std::string> Param(std::string_view name) const;
  std::optional<int64_t> IntParam(std::string_view name) const;
};

class Service {
 public:
  Service(Options options);
  ~Service();
  // Loads or creates the keys, the database and the configured users.
  util::Error Init();
  void SetServer(HttpServer* server) { server_ = server; }
  void Handle(Exchange& ex);

 private:
  using Route = Reply (Service::*)(Call&);
  enum class Auth { None, Header, Download, Admin, ObjectStore };
  enum class Body { None, Small, Stream };
  struct RouteInfo {
    const char* method;
    Auth auth;
    Body body;
    Route handler;
  };

  void dispatch(Exchange& ex);
  void send(Exchange& ex, const Reply& r);
  Reply authenticate(Call& c, Auth auth);
  Reply verifyHeaderSignature(Call& c);
  Reply verifyDownloadSignature(Call& c);
  Reply readSmallBody(Call& c, bool signedRoute);
  bool applyFault(Exchange& ex, const std::string& path);

  util::Error loadKeys();
  util::Error ensureUsers();
  util::Result<int64_t> createUser(const std::string& name, const std::string& password);

  // Routes: account and login (routes_account.cpp).
  Reply serverKey(Call& c);
  Reply login(Call& c);
  Reply appInfo(Call& c);
  Reply accountInfo(Call& c);
  Reply ping(Call& c);
  Reply pluginList(Call& c);
  // Files and folders (routes_files.cpp).
  Reply metadata(Call& c);
  Reply list(Call& c);
  Reply orgFileList(Call& c);
  Reply mkdir(Call& c);
  Reply move(Call& c);
  Reply remove(Call& c);
  Reply flash(Call& c);
  Reply permission(Call& c);
  Reply versions(Call& c);
  Reply rollback(Call& c);
  Reply orgList(Call& c);
  Reply myOrgList(Call& c);
  Reply groupList(Call& c);
  // Content (routes_content.cpp).
  Reply uploadFile(Call& c);
  Reply download(Call& c);
  // Object-store road (routes_oss.cpp).
  Reply ossCreate(Call& c);
  Reply ossPartParam(Call& c);
  Reply ossPutPart(Call& c);
  Reply ossComplete(Call& c);
  Reply ossCreateFile(Call& c);
  Reply ossCompleteExternal(Call& c, const Json& parts);
  // Stores a completed object's content (in the blob store) and records it.
  Reply recordObject(Call& c, const std::string& uploadId, BlobWriter& w, const std::string& etag);
  void expireUploads();
  // Keys and exchange (routes_keys.cpp).
  Reply kmsKey(Call& c);
  Reply kmsDecrypt(Call& c);
  Reply kmsBind(Call& c);
  Reply exchangeSend(Call& c);
  // Test routes (routes_admin.cpp).
  Reply adminReset(Call& c);
  Reply adminUser(Call& c);
  Reply adminQuota(Call& c);
  Reply adminPermission(Call& c);
  Reply adminState(Call& c);
  Reply adminEntry(Call& c);
  Reply adminFault(Call& c);
  Reply adminTamper(Call& c);
  Reply adminExpireTokens(Call& c);
  Reply adminSpace(Call& c);
  Reply adminPlugins(Call& c);

  std::string hashAlgorithm() const { return options_.storage == "oss" ? "md5" : "sha1"; }
  std::string endpoint() const;
  std::string partSignature(const std::string& bucket, const std::string& key,
                            const std::string& uploadId, int64_t part, int64_t expires) const;

  Options options_;
  std::unique_ptr<Store> store_;
  BlobStore blobs_;
  std::unique_ptr<RsaKey> rsa_;
  std::string masterKey_;  // wraps content keys and authorises part uploads
  FaultRules faults_;
  std::unique_ptr<S3Client> s3_;  // set when the object store is external
  HttpServer* server_ = nullptr;
  // The listening port, known only once the server has bound it; requests that arrive in that
  // moment wait for it, since answers name the service's own address.
  std::atomic<int> port_{0};
  std::map<std::string, RouteInfo> routes_;

 public:
  void SetPort(int port) {
    port_.store(port);
    port_.notify_all();
  }
};

}  // namespace syncagent::emulator
