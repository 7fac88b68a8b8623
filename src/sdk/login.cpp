// Login with key exchange: the password travels only inside an AES-CBC payload whose key and IV
// are wrapped with the service's RSA public key; the token comes back under the same AES key.
#include "sdk/login.h"

#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/v3_impl.h"
#include "util/encoding.h"
#include "util/url.h"

namespace syncagent::sdk {

// Each draw of 8 random bytes becomes 16 hex characters, and those characters themselves serve as
// the AES bytes. Both strings are therefore 16 bytes long, the AES-128 key size and the CBC block
// size; decoding the hex before use would leave 8 bytes and break the cipher calls.
util::Result<AesKI> NewAesKI() {
  auto k = RandomBytes(8);
  if (!k.ok()) return k.error();
  auto i = RandomBytes(8);
  if (!i.ok()) return i.error();
  return AesKI{util::HexEncode(*k), util::HexEncode(*i)};
}

std::string AesKIJson(const AesKI& ki) {
  nlohmann::ordered_json j;
  j["K"] = ki.K;
  j["I"] = ki.I;
  return j.dump();
}

// The returned text holds the password in clear, so it has to go through EncryptLoginField before
// it is sent.
std::string LoginInfoJson(const Credentials& c, const ClientIdentity& id) {
  nlohmann::ordered_json os;
  os["OSType"] = "not-set";
  os["OSPlatform"] = "not-set";
  os["OSArch"] = "not-set";
  os["OSRelease"] = "not-set";
  nlohmann::ordered_json dev;
  dev["Info"] = os;
  dev["Name"] = "sdk";
  dev["Type"] = 1;
  dev["AppId"] = id.ClientID;
  dev["Verification"] = HmacSha1Hex(id.ClientSecret, id.ClientUUID);
  nlohmann::ordered_json j;
  j["U"] = c.Username;
  j["P"] = c.Password;
  j["DevInfo"] = dev;
  return j.dump();
}

// Base64 text can contain +, / and =, which have a meaning of their own in a form body, so they
// are percent-encoded. A 16-byte cipher text, for example, gives 24 characters ending in ==, which
// leave here as %3D%3D.
util::Result<std::string> EncryptLoginField(std::string_view key, std::string_view iv,
                                            std::string_view plain) {
  auto cipher = CbcAesEncrypt(key, iv, plain);
  if (!cipher.ok()) return cipher.error();
  return util::QueryEscape(util::Base64Encode(*cipher));
}

util::Result<AccessToken> DecryptToken(std::string_view key, std::string_view iv,
                                       const std::string& data, const util::Logger& log) {
  // The answer carries bare Base64, so nothing is query-unescaped first, unlike the escaped fields
  // that Login sends.
  auto raw = util::Base64Decode(data);
  if (!raw.ok()) {
    log.Errorf("response Content.Data is bad form base64");
    return raw.error();
  }
  auto plain = CbcAesDecrypt(key, iv, *raw);
  if (!plain.ok()) {
    log.Errorf("fail to decrypt Content.Data: %v, error: %v", data, plain.error());
    return plain.error();
  }
  AccessToken token;
  try {
    auto j = nlohmann::json::parse(*plain);
    // Valid JSON of another kind, such as an array, is thrown as the library's own exception so
    // that the catch below treats it like a parse failure.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "token is no object", &j);
    ReadField(j, "AccessKey", token.AccessKey);
    ReadField(j, "SecretKey", token.SecretKey);
  } catch (const nlohmann::json::exception& e) {
    // The decrypted text carries the token: only its length is written.
    log.Errorf("fail to unmarshal token: %v, error: %v", util::Format("<%v bytes>", plain->size()),
               e.what());
    return util::Error(e.what());
  }
  return token;
}

util::Result<std::string> v3Impl::SeverKey() {
  Response<ServerKeyContent> out;
  Request r = NewNoSignRequest({"GET", "/open-info/server-key", Query}, std::nullopt, &out);
  if (auto err = r.Send(); !err.ok()) return err;
  return out.Content.Key;
}

util::Error v3Impl::Login() {
  auto ki = NewAesKI();
  if (!ki.ok()) return ki.error();
  auto pem = SeverKey();
  if (!pem.ok())
    return util::Error::WithCause(util::Format("获取公钥失败: %v", pem.error()), pem.error());
  auto key = ParseRsaPublicKey(*pem);
  if (!key.ok()) return key.error();
  auto wrapped = RsaEncrypt(*key, AesKIJson(*ki));
  if (!wrapped.ok()) {
    log_.Errorf("fail to use rsa to encrypt aes kv: %v", wrapped.error());
    return wrapped.error();
  }
  // Login works on a local session object and takes mu_ itself only to store the token, after the
  // network calls are done.
  Session s = GetSession();
  auto info = EncryptLoginField(ki->K, ki->I, LoginInfoJson(s.Credentials, s.ClientIdentity));
  if (!info.ok()) {
    log_.Errorf("fail to use cbc-aes to encrypt: %v", info.error());
    return info.error();
  }
  Params p;
  // Data carries the wrapped key pair and Info the details encrypted under that pair, so both must
  // come from the same ki.
  p.Fields["Data"] = util::QueryEscape(util::Base64Encode(*wrapped));
  p.Fields["Info"] = *info;
  Response<LoginContent> out;
  Request r = NewNoSignRequest({"POST", "/account/login", Query}, p, &out);
  if (auto err = r.Send(); !err.ok()) {
    log_.Warningf("fail to login: %v", err);
    return err;
  }
  if (!out.IsOK()) return out.Error();
  // The token is decrypted with the pair made for this call, so ki must stay unchanged until here.
  auto token = DecryptToken(ki->K, ki->I, out.Content.Data, log_);
  if (!token.ok()) return token.error();
  std::lock_guard<std::mutex> lock(mu_);
  session_.AccessToken = *token;
  return {};
}

}  // namespace syncagent::sdk
