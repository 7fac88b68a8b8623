// Cipher and digest helpers of the service protocol, on OpenSSL's EVP interfaces: AES-128-CBC with
// PKCS#7 padding, HMAC-SHA1, MD5, RSA PKCS#1 v1.5 encryption with a PEM public key, and strong
// random bytes. (Hexadecimal and Base64 are util/encoding.h, UUIDs util/uuid.h.)
// Thread-safe: pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace syncagent::sdk {

util::Result<std::string> RandomBytes(size_t n);

std::string Md5(std::string_view data);  // 16 bytes
std::string Md5Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);  // 20 bytes
std::string HmacSha1Hex(std::string_view key, std::string_view data);

// AES-128-CBC; the plain text gets n bytes of value n (1..16) before encryption.
util::Result<std::string> CbcAesEncrypt(std::string_view key, std::string_view iv,
                                        std::string_view plain);
// AES-128-CBC decryption and removal of the padding named by the last byte.
util::Result<std::string> CbcAesDecrypt(std::string_view key, std::string_view iv,
                                        std::string_view cipher);

using PublicKey = std::shared_ptr<EVP_PKEY>;
// Parses the first PEM block of `pem` as a subject-public-key-info. Errors: "公钥格式错误: %v"
// when there is no block or it does not parse, "公钥不是RSA" for another kind of key.
util::Result<PublicKey> ParseRsaPublicKey(std::string_view pem);
util::Result<std::string> RsaEncrypt(const PublicKey& key, std::string_view message);

}  // namespace syncagent::sdk
