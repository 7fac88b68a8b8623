// The emulator's own test client: speaks the service's protocol to drive-emulator with code of its
// own (libcurl and OpenSSL), independent of the agent's service client, so that the emulator is
// checked against a second reading of the protocol. It logs in with the key exchange, signs
// requests, uploads (direct, from a text or a file) and downloads with a signed policy; requests
// can be bent (a stale date, a tampered header, an unsigned query suffix) to test refusals.
// Also the digests and encodings it computes on its own.
//
// Failure: transport failures come back in Response::error (ok == false); service failures are
// the answer's status and envelope code; nothing throws except a login given an unreadable
// server key.
//
// Threads: a DriveClient owns one curl handle and is used by one thread at a time; the free
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/http_client.h"

namespace syncagent::testsupport {

// The client identity the emulator fixture starts the emulator with
// (EmulatorOptions::testIdentity).
inline constexpr const char* kClientId = "testclient000000001";
inline constexpr const char* kClientSecret = "testsecret00000000001";

struct DriveRequest {
  std::string method = "GET";
  std::string path;   // route path, e.g. "/file/list"
  std::string query;  // raw query, already encoded
  std::string body;
  std::string contentType;
  Pairs headers;  // extra headers; "S-" ones are signed
  bool sign = true;
  std::optional<std::string> date;                   // S-Date override
  std::string bodyFile;                              // stream this file as the body (after body)
  std::string bodyPrefix, bodySuffix;                // texts sent before and after the body
  std::string saveTo;                                // write the answer body to this file
  std::string unsignedQuerySuffix;                   // appended to the URL after signing
  std::pair<std::string, std::string> tamperHeader;  // replaces a header after signing
};

class DriveClient {
 public:
  // `base` is the service address ("http://127.0.0.1:port" plus any route prefix).
  explicit DriveClient(std::string base, std::string clientId = kClientId,
                       std::string clientSecret = kClientSecret);
  ~DriveClient();
  DriveClient(const DriveClient&) = delete;
  DriveClient& operator=(const DriveClient&) = delete;

  Response Send(const DriveRequest& r);
  // The login protocol: server key, RSA-wrapped AES key, AES-encrypted login info. On success the
  // token is kept for signing.
  Response Login(const std::string& user, const std::string& password);
  void SetToken(std::string ak, std::string sk) {
    accessKey_ = std::move(ak);
    secretKey_ = std::move(sk);
  }
  const std::string& AccessKey() const { return accessKey_; }
  const std::string& SecretKey() const { return secretKey_; }

  Response Get(const std::string& path, const Pairs& params = {});
  Response PostForm(const std::string& path, const Pairs& params);
  Response PostJson(const std::string& path, const Json& body);
  // Direct upload of `content`.
  Response Upload(int64_t parent, const std::string& name, const std::string& content,
                  const std::string& hash, bool overwrite = false);
  // Direct upload of the file `filePath`, streamed (always overwriting).
  Response UploadFile(int64_t parent, const std::string& name, const std::string& filePath,
                      int64_t size, const std::string& hash);
  // Download with the signed policy; range as the Range header value ("" for none); the body is
  // written to `saveTo` when given.
  Response Download(int64_t fileId, int64_t version, const std::string& range = "",
                    const std::string& saveTo = "", int64_t policyDateOffset = 0);

  const std::string& ClientUuid() const { return uuid_; }

 private:
  // The headers of `r`: identity, date, extra ones, the JSON body digest and the signature.
  Pairs headersFor(const DriveRequest& r) const;

  std::string base_, clientId_, clientSecret_, uuid_;
  std::string accessKey_, secretKey_;
  void* curl_;
};

// Helpers: digests computed independently of the emulator, codecs from util.
std::string Md5Hex(const std::string& data);
std::string Sha1Hex(const std::string& data);
std::string HmacSha1Hex(const std::string& key, const std::string& data);
std::string Base64(const std::string& data);
std::string Unbase64(const std::string& data);
// Form encoding of one value: unreserved bytes kept, space as "+", the rest %XX.
std::string Escape(const std::string& s);
std::string EncodeQuery(const Pairs& params);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(int64_t unixSeconds);
int64_t Now();
// MD5 and SHA-1 of a file, and its size (-1 when it cannot be read), read in pieces.
struct FileDigest {
  std::string md5, sha1;
  int64_t size = -1;
};
FileDigest DigestFile(const std::string& path);

}  // namespace syncagent::testsupport
