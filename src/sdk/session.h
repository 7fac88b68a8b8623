// The session shared by every request of one client object: endpoint, HTTP client, language,
// common headers, device, grant type, credentials, client identity, access token and speed
// limiter.
// Thread-safety: a Session is a plain value. The client object guards its own copy and hands
// each request a snapshot.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sdk/http_client.h"
#include "sdk/speed_limit.h"

namespace syncagent::sdk {

inline constexpr const char* kGrantPassword = "password";
inline constexpr const char* kGrantToken = "token";

struct DeviceInfo {
  std::string DeviceType;  // "3" Windows, "2" macOS, "999" any other system
  std::string DeviceName;  // host name, empty when it cannot be read
};

struct Credentials {
  std::string Username;
  std::string Password;
};

struct ClientIdentity {
  std::string ClientUUID;
  std::string ClientID;
  std::string ClientSecret;
  // True when any of the three is empty.
  bool IsEmpty() const { return ClientUUID.empty() || ClientID.empty() || ClientSecret.empty(); }
};

struct AccessToken {
  std::string AccessKey;
  std::string SecretKey;
};

struct Session {
  std::string Endpoint;
  std::shared_ptr<sdk::HttpClient> HttpClient;
  std::string Language;
  std::map<std::string, std::string> HttpHeader;
  sdk::DeviceInfo DeviceInfo;
  std::string GrantType;
  sdk::Credentials Credentials;
  sdk::ClientIdentity ClientIdentity;
  sdk::AccessToken AccessToken;
  std::shared_ptr<sdk::SpeedLimiter> SpeedLimiter;

  // Language, or "zh-CN" when empty.
  std::string GetAcceptLanguage() const { return Language.empty() ? "zh-CN" : Language; }
  // "6.0.0:" + DeviceType + "-" + DeviceName.
  std::string GetAppVersion() const {
    return "6.0.0:" + DeviceInfo.DeviceType + "-" + DeviceInfo.DeviceName;
  }
  const std::string& CredentialsGrantType() const { return GrantType; }
};

// The operating-system code sent as DeviceType.
const char* OsDeviceType();

}  // namespace syncagent::sdk
