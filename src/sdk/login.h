// Pieces of the login exchange, exposed for their exact forms (internal to the sdk and its tests).
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "sdk/session.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::sdk {

// The AES key and IV as sent: 16 lower-case hex characters each; their bytes are the key and IV.
struct AesKI {
  std::string K;
  std::string I;
};

util::Result<AesKI> NewAesKI();
std::string AesKIJson(const AesKI& ki);
// The JSON of the login details (user, password and the device record with the proof of the
// application secret: hex HMAC-SHA1(ClientSecret, ClientUUID)).
std::string LoginInfoJson(const Credentials& c, const ClientIdentity& id);
// query-escape(Base64(AES-CBC(plain))).
util::Result<std::string> EncryptLoginField(std::string_view key, std::string_view iv,
                                            std::string_view plain);
// Base64-decodes, decrypts and parses the token of a login answer.
util::Result<AccessToken> DecryptToken(std::string_view key, std::string_view iv,
                                       const std::string& data, const util::Logger& log);

}  // namespace syncagent::sdk
