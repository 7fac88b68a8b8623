/*
 * Speaks the drive service's HTTP protocol directly on libcurl and OpenSSL, leaving headers, dates
 * and signatures open to change by a test. The request methods fill a DriveRequest and hand it to
 * Send, which lets headersFor add the identity headers, body digest and signature, streams the
 * body through ReadBody and collects the reply. Login exchanges a session key and stores the
 * tokens that sign later requests, so it comes before calls that need a valid signature. Download
 * signs its query instead of its headers. One curl handle and one client id serve a client for its
 * whole life.
 */
#include "support/drive_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include "util/encoding.h"
#include "util/http_date.h"
#include "util/url.h"
#include "util/uuid.h"

namespace syncagent::testsupport {

namespace {

// n receives the real digest length, 16 bytes for MD5 and 20 for SHA-1, so the text has 32 or 40
// characters.
std::string DigestHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string HexOf(const unsigned char* p, size_t n) {
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The text is twice as long as the argument: 8 bytes give the 16 characters that Login uses as an
// AES-128 key or IV.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return HexOf(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

// The characters of key and iv are the raw bytes, and the cipher reads 16 of each, so neither may
// be shorter. Padding is on by default and adds 1 to 16 bytes, which the 32 spare bytes cover: 20
// bytes of input give a = 16 from the update and b = 16 from the final call, 32 in all.
std::string AesEncrypt(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(plain.size() + 32, '\0');
  int a = 0, b = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(a + b);
  return out;
}

// The final call checks the padding, so a wrong key or a damaged text normally ends in an empty
// result. An encrypted empty text gives the same result, and a caller cannot tell the two apart.
std::string AesDecrypt(const std::string& key, const std::string& iv, const std::string& cipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(cipher.size() + 32, '\0');
  int a = 0, b = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                    reinterpret_cast<const unsigned char*>(cipher.data()),
                    static_cast<int>(cipher.size()));
  int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return "";
  out.resize(a + b);
  return out;
}

// Throws when the PEM text holds no public key, for instance when the key request failed and the
// text is empty. PKCS#1 padding takes at least 11 bytes, so a 2048-bit key carries at most 256 -
// 11 = 245 bytes; Login therefore sends only the small session key this way.
std::string RsaEncrypt(const std::string& pem, const std::string& msg) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("bad server key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t n = 0;
  auto* in = reinterpret_cast<const unsigned char*>(msg.data());
  // With no output buffer the call only reports the largest size needed; the second call encrypts
  // and sets n to the size used.
  EVP_PKEY_encrypt(ctx, nullptr, &n, in, msg.size());
  std::string out(n, '\0');
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in, msg.size());
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

// libcurl aborts the transfer when a write callback returns anything but the number of bytes it
// was given.
size_t WriteToString(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

size_t WriteToFile(char* p, size_t size, size_t n, void* user) {
  // fwrite counts items, so the product is in bytes. A short write, as on a full disk, returns
  // less than was given and makes the transfer fail.
  return fwrite(p, size, n, static_cast<FILE*>(user)) * size;
}

// Called once for each header line. The status line and the closing empty line have no colon and
// are skipped. Names are stored in lower case, so lookups must use lower case too:
// "Content-Length: 12" is kept as "content-length" with "12". A repeated header keeps its last
// value.
size_t HeaderLine(char* p, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

// A body read in three stages: a prefix text, a file or text, a suffix text.
struct BodySource {
  // Stages 0, 1 and 2 are prefix, middle and suffix, and 3 is the end. When file is set it takes
  // the place of middle, which is then not sent.
  std::string prefix, middle, suffix;
  FILE* file = nullptr;
  size_t pos = 0;
  int stage = 0;
};

// Returning 0 tells libcurl that the body is over, so an empty stage has to be stepped over inside
// the loop. With only middle set to "abc", the first call skips the prefix and returns 3; the
// second finds pos at the end, passes the empty suffix and returns 0.
size_t ReadBody(char* out, size_t size, size_t n, void* user) {
  auto* b = static_cast<BodySource*>(user);
  size_t cap = size * n;
  while (b->stage < 3) {
    if (b->stage == 1 && b->file != nullptr) {
      size_t got = fread(out, 1, cap, b->file);
      if (got > 0) return got;
      b->stage++;
      continue;
    }
    const std::string& s = b->stage == 0 ? b->prefix : b->stage == 1 ? b->middle : b->suffix;
    if (b->pos < s.size()) {
      size_t k = std::min(cap, s.size() - b->pos);
      memcpy(out, s.data() + b->pos, k);
      b->pos += k;
      return k;
    }
    b->stage++;
    b->pos = 0;
  }
  return 0;
}

}  // namespace

std::string Md5Hex(const std::string& data) { return DigestHex(EVP_md5(), data); }
std::string Sha1Hex(const std::string& data) { return DigestHex(EVP_sha1(), data); }

std::string HmacSha1Hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return HexOf(out, n);
}

std::string Base64(const std::string& data) { return util::Base64Encode(data); }

// Malformed input gives an empty string.
std::string Unbase64(const std::string& data) { return util::Base64Decode(data).value_or(""); }

std::string Escape(const std::string& s) { return util::QueryEscape(s); }

// Keeps the order of the pairs. Send puts this same text into the URL and headersFor signs it, so
// both see identical bytes.
std::string EncodeQuery(const Pairs& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += "&";
    q += Escape(k) + "=" + Escape(v);
  }
  return q;
}

std::string HttpDate(int64_t t) { return util::FormatHttpDate(t); }

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Reads the file once for both digests, in pieces of 1 MiB. A file that cannot be opened gives a
// default FileDigest, while an empty file gives size 0 and the digests of no bytes.
FileDigest DigestFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
  std::vector<char> buf(1 << 20);
  FileDigest d;
  d.size = 0;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
    EVP_DigestUpdate(md5, buf.data(), n);
    EVP_DigestUpdate(sha1, buf.data(), n);
    d.size += static_cast<int64_t>(n);
  }
  fclose(f);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md5, out, &len);
  d.md5 = HexOf(out, len);
  EVP_DigestFinal_ex(sha1, out, &len);
  d.sha1 = HexOf(out, len);
  EVP_MD_CTX_free(md5);
  EVP_MD_CTX_free(sha1);
  return d;
}

// The new id names this client in the S-Cid header, in the Login verification and in the download
// policy, so it stays the same for the client's whole life.
DriveClient::DriveClient(std::string base, std::string clientId, std::string clientSecret)
    : base_(std::move(base)),
      clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      uuid_(util::NewUuid()),
      curl_(curl_easy_init()) {}

DriveClient::~DriveClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// The order of the steps matters: the request's own headers first replace defaults of the same
// name, then the body digest is added, then everything that begins with "S-" is signed. A test can
// thus put its own date or digest under a matching signature.
Pairs DriveClient::headersFor(const DriveRequest& r) const {
  Pairs headers = {{"S-Cid", uuid_},
                   {"S-Aid", clientId_},
                   {"S-Date", r.date.value_or(HttpDate(Now()))},
                   {"S-Ver", "6.0.0:999-emutest"},
                   {"Accept-Language", "zh-CN"}};
  for (const auto& h : r.headers) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& x) { return x.first == h.first; });
    if (it != headers.end()) {
      it->second = h.second;
    } else {
      headers.push_back(h);
    }
  }
  if (r.contentType.find("application/json") != std::string::npos && r.bodyFile.empty()) {
    // A digest given by the request is kept, even one that does not match the body.
    bool has = std::any_of(headers.begin(), headers.end(),
                           [](const auto& h) { return h.first == "S-Content-Md5"; });
    if (!has) headers.emplace_back("S-Content-Md5", Md5Hex(r.body));
  }
  if (r.sign) {
    Pairs s;
    for (const auto& h : headers) {
      if (h.first.rfind("S-", 0) == 0) s.push_back(h);
    }
    std::stable_sort(s.begin(), s.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The signed text is the method, the header values in byte order of their names, and the path
    // with its query, joined by "$": a plain GET gives
    // GET$<S-Aid>$<S-Cid>$<S-Date>$<S-Ver>$<path>?<query>. Header names are not part of it.
    std::string text = r.method;
    for (const auto& h : s) text += "$" + h.second;
    text += "$" + r.path + (r.query.empty() ? "" : "?" + r.query);
    headers.emplace_back("Authorization",
                         accessKey_ + ":" + HmacSha1Hex(secretKey_ + clientSecret_, text));
  }
  // Comes after the signing, so the header sent no longer agrees with the signature.
  if (!r.tamperHeader.first.empty()) {
    for (auto& h : headers) {
      if (h.first == r.tamperHeader.first) h.second = r.tamperHeader.second;
    }
  }
  return headers;
}

namespace {

curl_slist* headerList(const Pairs& headers, const std::string& contentType) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) {
    // "Name;" is how curl sends a header with an empty value.
    list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  if (!contentType.empty()) {
    list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
  }
  // A name with nothing after the colon removes a header libcurl would add by itself, here the
  // "Expect: 100-continue" that makes an upload wait for the server. The caller frees the list.
  return curl_slist_append(list, "Expect:");
}

}  // namespace

// The reset drops the options of the previous request but keeps open connections for reuse. As the
// handle belongs to the client, two threads must not call this on one client at the same time.
Response DriveClient::Send(const DriveRequest& r) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  curl_slist* list = headerList(headersFor(r), r.contentType);
  // headersFor does not see unsignedQuerySuffix, so the signature does not cover that part of the
  // URL.
  std::string url = base_ + r.path + (r.query.empty() ? "" : "?" + r.query) + r.unsignedQuerySuffix;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // Without this libcurl would resolve "/../" in the path, and the path sent would differ from the
  // one signed.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  Response resp;
  BodySource source;
  FILE* in = nullptr;
  if (!r.bodyFile.empty()) {
    in = fopen(r.bodyFile.c_str(), "rb");
    source.file = in;
  }
  if (r.method != "GET") {
    source.prefix = r.bodyPrefix;
    source.middle = r.body;
    source.suffix = r.bodySuffix;
    // The upload option makes libcurl take the body from ReadBody and would use PUT; the custom
    // request set above keeps the wanted method name.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
    // Must equal what ReadBody hands over. As a file replaces the middle text there, a request
    // sets body or bodyFile, not both.
    int64_t size = static_cast<int64_t>(r.bodyPrefix.size() + r.body.size() + r.bodySuffix.size());
    if (in != nullptr) size += static_cast<int64_t>(std::filesystem::file_size(r.bodyFile));
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  }
  FILE* out = nullptr;
  // With saveTo the reply goes to the file whatever its status, and resp.body stays empty, even
  // for an error message.
  if (!r.saveTo.empty()) {
    out = fopen(r.saveTo.c_str(), "wb");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteToString);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) resp.error = curl_easy_strerror(rc);
  // Tells only that the transfer completed; a reply with an HTTP error status still counts as ok.
  resp.ok = rc == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  // The list may be freed only now, because libcurl uses it during the transfer. Closing the
  // output file flushes it, so the caller can read it on return.
  curl_slist_free_all(list);
  if (in != nullptr) fclose(in);
  if (out != nullptr) fclose(out);
  return resp;
}

// Fetches the server's public key, encrypts a fresh session key and IV with it, and encrypts the
// login data with that session key. The reply's tokens come back under the same key and IV. Both
// requests go unsigned, since the tokens for signing arrive only with the reply.
Response DriveClient::Login(const std::string& user, const std::string& password) {
  DriveRequest keyReq;
  keyReq.path = "/open-info/server-key";
  keyReq.sign = false;
  Response keyResp = Send(keyReq);
  std::string pem = keyResp.Content().value("Key", "");
  std::string k = RandomHex(8), iv = RandomHex(8);
  Json ki = {{"K", k}, {"I", iv}};
  Json info = {{"U", user},
               {"P", password},
               {"DevInfo",
                {{"Info",
                  {{"OSType", "not-set"},
                   {"OSPlatform", "not-set"},
                   {"OSArch", "not-set"},
                   {"OSRelease", "not-set"}}},
                 {"Name", "sdk"},
                 {"Type", 1},
                 {"AppId", clientId_},
                 {"Verification", HmacSha1Hex(clientSecret_, uuid_)}}}};
  // Escaped here and once more by EncodeQuery, so the value is still escaped after the form is
  // decoded: a "+" from Base64 becomes "%2B" and travels as "%252B".
  std::string data = Escape(Base64(RsaEncrypt(pem, ki.dump())));
  std::string sealed = Escape(Base64(AesEncrypt(k, iv, info.dump())));
  DriveRequest r;
  r.method = "POST";
  r.path = "/account/login";
  r.sign = false;
  r.contentType = "application/x-www-form-urlencoded";
  r.body = EncodeQuery({{"Data", data}, {"Info", sealed}});
  Response resp = Send(r);
  // Any other code leaves the tokens as they were. The parser is told not to throw, so a reply
  // that does not decrypt yields no object and changes nothing either.
  if (resp.Code() == 200000) {
    std::string plain = AesDecrypt(k, iv, Unbase64(resp.Content().value("Data", "")));
    Json token = Json::parse(plain, nullptr, false);
    if (token.is_object()) SetToken(token.value("AccessKey", ""), token.value("SecretKey", ""));
  }
  return resp;
}

Response DriveClient::Get(const std::string& path, const Pairs& params) {
  DriveRequest r;
  r.path = path;
  r.query = EncodeQuery(params);
  return Send(r);
}

Response DriveClient::PostForm(const std::string& path, const Pairs& params) {
  DriveRequest r;
  r.method = "POST";
  r.path = path;
  r.contentType = "application/x-www-form-urlencoded";
  r.body = EncodeQuery(params);
  return Send(r);
}

// This content type makes headersFor add the MD5 of the body, which then becomes part of the
// signature.
Response DriveClient::PostJson(const std::string& path, const Json& body) {
  DriveRequest r;
  r.method = "POST";
  r.path = path;
  r.contentType = "application/json";
  r.body = body.dump();
  return Send(r);
}

namespace {
// Size and hash are sent as given and not checked against the content, so a test can declare wrong
// ones.
DriveRequest UploadRequest(int64_t parent, const std::string& name, int64_t size,
                           const std::string& hash, bool overwrite, std::string& prefix,
                           std::string& suffix) {
  // d is a whole delimiter line, including the two dashes that multipart puts before the boundary.
  // The Content-Type header therefore names d without its first two characters, and the closing
  // line adds two dashes at the end.
  std::string d = "----------" + RandomHex(30);
  prefix = d +
           "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"filename\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n";
  suffix = "\r\n" + d + "--\r\n";
  DriveRequest r;
  r.method = "POST";
  r.path = "/upload/file";
  r.contentType = "multipart/form-data; boundary=" + d.substr(2);
  r.headers = {{"S-FileName", Escape(name)},
               {"S-Hash", hash},
               {"S-Pid", std::to_string(parent)},
               {"S-FileSize", std::to_string(size)},
               {"S-Overwrite", overwrite ? "1" : "0"}};
  return r;
}
}  // namespace

Response DriveClient::Upload(int64_t parent, const std::string& name, const std::string& content,
                             const std::string& hash, bool overwrite) {
  std::string prefix, suffix;
  DriveRequest r = UploadRequest(parent, name, static_cast<int64_t>(content.size()), hash,
                                 overwrite, prefix, suffix);
  r.body = prefix + content + suffix;
  return Send(r);
}

// Streams the file instead of holding it in memory, and asks to overwrite. size goes only into the
// S-FileSize header; Send takes the length of the body from the file itself.
Response DriveClient::UploadFile(int64_t parent, const std::string& name,
                                 const std::string& filePath, int64_t size,
                                 const std::string& hash) {
  std::string prefix, suffix;
  DriveRequest r = UploadRequest(parent, name, size, hash, true, prefix, suffix);
  r.bodyFile = filePath;
  r.bodyPrefix = prefix;
  r.bodySuffix = suffix;
  return Send(r);
}

// The signature travels in the query, so header signing is off. policyDateOffset shifts the
// policy's date in seconds from now, and a negative value puts it in the past.
Response DriveClient::Download(int64_t fileId, int64_t version, const std::string& range,
                               const std::string& saveTo, int64_t policyDateOffset) {
  Json policy = {{"AK", accessKey_}, {"Aat", -1},  {"Aid", clientId_},
                 {"Cid", uuid_},     {"Ep", 3600}, {"Date", HttpDate(Now() + policyDateOffset)}};
  Pairs params = {{"FileId", std::to_string(fileId)},
                  {"Version", std::to_string(version)},
                  {"Policy", Escape(Base64(policy.dump()))}};
  // The signature covers the values once unescaped, keys in byte order, after the path.
  Pairs sorted = params;
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  // The order is FileId, Policy, Version, so the signed text is
  // "/download/file$<id>$<policy>$<version>".
  for (size_t i = 0; i < sorted.size(); ++i) joined += (i ? "$" : "") + sorted[i].second;
  std::string sig = HmacSha1Hex(secretKey_ + clientSecret_, "/download/file$" + joined);
  // Added only after the signature is computed, since it cannot cover itself; the second sort puts
  // it between Policy and Version.
  params.emplace_back("Signature", sig);
  std::sort(params.begin(), params.end());
  DriveRequest r;
  r.path = "/download/file";
  r.query = EncodeQuery(params);
  r.sign = false;
  r.saveTo = saveTo;
  // An empty range sends no Range header and so asks for the whole file.
  if (!range.empty()) r.headers = {{"Range", range}};
  return Send(r);
}

}  // namespace syncagent::testsupport
