// Test harness for drive-emulator: starts the real binary on an ephemeral loopback port with a
// temporary state folder, and talks to it with a small HTTP client of its own that logs in with
// the key exchange and signs requests itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emutest {

using Json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kClientId = "testclient000000001";
inline constexpr const char* kClientSecret = "testsecret00000000001";

// A running emulator process.
class Emulator {
 public:
  // `args` are added to "-listen 127.0.0.1:0 -state DIR -admin -client-id .. -client-secret ..".
  // Without `admin` the test routes are not served.
  // Without `testIdentity` the emulator keeps its default client id and secret.
  explicit Emulator(std::vector<std::string> args = {}, std::string stateDir = "",
                    bool admin = true, bool testIdentity = true);
  ~Emulator();
  void Start();
  // SIGTERM, then waits; returns the exit status (or -1 when it had to be killed).
  int Stop();
  // What the process wrote to standard error (sanitizer reports, start-up failures).
  std::string Stderr() const;
  const std::string& Base() const { return base_; }
  const std::string& StateDir() const { return stateDir_; }
  pid_t Pid() const { return pid_; }
  // Keeps the state folder after this object ends (to restart on it).
  void KeepState() { keepState_ = true; }

 private:
  std::vector<std::string> args_;
  std::string stateDir_;
  std::string base_;
  pid_t pid_ = -1;
  bool keepState_ = false;
  bool admin_ = true;
  bool testIdentity_ = true;
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // transport failure
  Json Envelope() const;
  int64_t Code() const;
  Json Content() const;
};

struct Request {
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

class Client {
 public:
  explicit Client(std::string base, std::string clientId = kClientId,
                  std::string clientSecret = kClientSecret);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response Send(const Request& r);
  // The login protocol: server key, RSA-wrapped AES key, AES-encrypted login info.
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
  Response Admin(const std::string& path, const Json& body);
  // Direct upload of `content` (or of the file `path` when content is empty and path is set).
  Response Upload(int64_t parent, const std::string& name, const std::string& content,
                  const std::string& hash, bool overwrite = false);
  Response UploadFile(int64_t parent, const std::string& name, const std::string& filePath,
                      int64_t size, const std::string& hash);
  // Download with the signed policy; range as the Range header value ("" for none).
  Response Download(int64_t fileId, int64_t version, const std::string& range = "",
                    const std::string& saveTo = "", int64_t policyDateOffset = 0);

  const std::string& ClientUuid() const { return uuid_; }

 private:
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
std::string Escape(const std::string& s);
std::string EncodeQuery(const Pairs& params);
std::string HttpDate(int64_t unixSeconds);
int64_t Now();
// MD5 and SHA-1 of a file, and its size, read in pieces.
struct FileDigest {
  std::string md5, sha1;
  int64_t size = -1;
};
FileDigest DigestFile(const std::string& path);

}  // namespace emutest
