// Builder, request creation and the session-changing operations of the client object.
#include <random>

#include "platform/host.h"
#include "sdk/errors.h"
#include "sdk/v3_impl.h"
#include "util/client_identity.h"
#include "util/uuid.h"

namespace syncagent::sdk {

const char* OsDeviceType() {
#if defined(_WIN32)
  return "3";
#elif defined(__APPLE__)
  return "2";
#else
  return "999";
#endif
}

Builder& Builder::WithEndPointer(std::string endpoint) {
  endPointer_ = std::move(endpoint);
  return *this;
}
Builder& Builder::WithHttpClient(std::shared_ptr<HttpClient> client) {
  httpClient_ = std::move(client);
  return *this;
}
Builder& Builder::WithHttpHeader(std::string name, std::string value) {
  commonHttpHeaders_[std::move(name)] = std::move(value);
  return *this;
}
Builder& Builder::WithUserAgent(std::string ua) {
  return WithHttpHeader("User-Agent", std::move(ua));
}
Builder& Builder::WithLanguage(std::string language) {
  language_ = std::move(language);
  return *this;
}
Builder& Builder::WithClientIdentity(ClientIdentity id) {
  clientIdentity_ = std::move(id);
  return *this;
}
// The later of WithCredential and WithAccessToken decides the grant type, though the values of
// both are kept.
Builder& Builder::WithCredential(Credentials c) {
  credential_ = std::move(c);
  grantType_ = kGrantPassword;
  return *this;
}
Builder& Builder::WithAccessToken(AccessToken t) {
  accessToken_ = std::move(t);
  grantType_ = kGrantToken;
  return *this;
}
// The limiter is made here, not in Build, so clients built from the same Builder share it.
Builder& Builder::WithSpeedLimit(uint64_t upload, uint64_t download) {
  speedLimiter_ = NewSpeedLimiter(upload, download);
  return *this;
}
Builder& Builder::WithDeviceName(std::string name) {
  deviceName_ = std::move(name);
  return *this;
}

// Turns the collected settings into a client. A password grant logs in before the client is handed
// out, so a failed login fails Build; an access token is taken as it is, without a call to the
// service.
util::Result<std::shared_ptr<APIv3>> Builder::Build() {
  ClientIdentity id = clientIdentity_;
  if (id.IsEmpty()) id = ClientIdentity{util::NewUuid(), util::ClientId(), util::ClientSecret()};
  if (grantType_.empty()) return util::Error("no crendential is set");
  // A limiter is always present, even with no limits given, because SetSpeedLimit uses it without
  // a null check.
  auto limiter = speedLimiter_ ? speedLimiter_ : NewSpeedLimiter(0, 0);
  Session s;
  s.Endpoint = endPointer_;
  s.HttpClient = httpClient_ ? httpClient_ : NewHttpClient();
  s.Language = language_;
  s.HttpHeader = commonHttpHeaders_;
  s.DeviceInfo.DeviceType = OsDeviceType();
  if (deviceName_) {
    s.DeviceInfo.DeviceName = *deviceName_;
  } else if (auto host = platform::HostName(); host.ok()) {
    s.DeviceInfo.DeviceName = *host;
  }
  s.GrantType = grantType_;
  s.Credentials = credential_;
  s.ClientIdentity = id;
  s.AccessToken = accessToken_;
  s.SpeedLimiter = limiter;
  auto client = std::make_shared<v3Impl>(std::move(s));
  if (grantType_ == kGrantPassword) {
    if (auto err = client->Login(); !err.ok()) return err;
  }
  return std::shared_ptr<APIv3>(client);
}

// Returns a copy made under the lock, so a request goes on with consistent values while ResetToken
// or SetLanguage changes the session.
Session v3Impl::GetSession() {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

Session SessionOf(APIv3& api) {
  auto* impl = dynamic_cast<v3Impl*>(&api);
  SYNCAGENT_ASSERT(impl != nullptr, "SessionOf needs a client made by Builder");
  return impl->GetSession();
}

// Builds a request from one session snapshot and leaves SignHandle unset. `output` is kept as a
// bare pointer and must stay alive until the request has been sent.
Request v3Impl::NewNoSignRequest(const HttpOperation& op, std::optional<Params> input,
                                 JsonRecord* output) {
  Session s = GetSession();
  std::map<std::string, std::string> headers;
  headers["S-Cid"] = s.ClientIdentity.ClientUUID;
  headers["S-Aid"] = s.ClientIdentity.ClientID;
  headers["S-Date"] = TimeNow();
  headers["S-Ver"] = s.GetAppVersion();
  headers["Accept-Language"] = s.GetAcceptLanguage();
  // Copied last, so a header set on the Builder replaces the default of the same name: its own
  // "Accept-Language" wins over the session's language. Names are compared with case, so
  // "accept-language" would become a second entry.
  for (const auto& [k, v] : s.HttpHeader) headers[k] = v;
  Request r;
  // These copies must be taken before the session is moved from below.
  r.accessToken = s.AccessToken;
  r.client = s.HttpClient;
  r.session = std::move(s);
  r.Operation = op;
  r.BuildRequest = DefaultRestBuildRequestHandle;
  r.SendHandle = DefaultSendHandle;
  r.UnmarshalMeta = DefaultUnmarshalMetaHandle;
  r.UnmarshalResponse = DefaultUnmarshalResponseHandle;
  r.Headers = std::move(headers);
  r.Parameter = std::move(input);
  r.Response = output;
  return r;
}

Request v3Impl::NewSignRequest(const HttpOperation& op, std::optional<Params> input,
                               JsonRecord* output) {
  Request r = NewNoSignRequest(op, std::move(input), output);
  r.SignHandle = DefaultSignHandle;
  return r;
}

util::Error v3Impl::GenerateApi(const HttpOperation& op, const Params& input, JsonRecord* output) {
  Request r = NewSignRequest(op, input, output);
  if (auto err = r.Send(); !err.ok()) {
    log_.Warningf("%v", err);
    return err;
  }
  return {};
}

void v3Impl::SetLanguage(const std::string& language) {
  std::lock_guard<std::mutex> lock(mu_);
  session_.Language = language;
}

std::pair<uint64_t, uint64_t> v3Impl::TransferredBytes() {
  std::shared_ptr<SpeedLimiter> limiter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    limiter = session_.SpeedLimiter;
  }
  if (!limiter) return {0, 0};
  return {limiter->UploadedBytes(), limiter->DownloadedBytes()};
}

void v3Impl::SetSpeedLimit(uint64_t upload, uint64_t download) {
  std::shared_ptr<SpeedLimiter> limiter;
  {
    // The lock covers only the copying of the pointer; the limiter is called outside it, so
    // threads creating requests need not wait for that call.
    std::lock_guard<std::mutex> lock(mu_);
    limiter = session_.SpeedLimiter;
  }
  limiter->SetLimit(upload, download);
}

bool v3Impl::CanReLogin() {
  std::lock_guard<std::mutex> lock(mu_);
  return session_.GrantType == kGrantPassword;
}

// Token and client UUID change under one lock, so no snapshot mixes the new token with the old
// UUID. An empty UUID keeps the current one.
void v3Impl::ResetToken(const AccessToken& token, const std::string& clientUUID) {
  std::lock_guard<std::mutex> lock(mu_);
  session_.AccessToken = token;
  if (!clientUUID.empty()) session_.ClientIdentity.ClientUUID = clientUUID;
}

// Pings the service with a random number as parameter. It can fail in two ways: the call itself,
// or a refusal in the answer's envelope, which GenerateApi leaves to its caller.
util::Error v3Impl::Refresh() {
  // One generator per thread, seeded once, because the engine must not be used by two threads at
  // the same time.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  Params p;
  p.Fields["T"] = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  Response<AnyContent> out;
  if (auto err = GenerateApi({"GET", "/account/ping", Query}, p, &out); !err.ok()) return err;
  return out.Error();
}

}  // namespace syncagent::sdk
