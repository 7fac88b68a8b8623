/*
 * Signs requests with AWS Signature Version 4 and sends them to an S3-compatible store over plain
 * HTTP. Init must succeed first, because the host and port it extracts go into each signature and
 * connection. The bucket, multipart, fetch and delete calls all go through send, which signs,
 * connects and reads the answer but leaves the HTTP status to its caller. PresignPart sends
 * nothing: it signs a URL that someone else will use. Both roads build the same canonical text
 * from shared helpers, so a change in encoding or date format affects both.
 */
#include "s3_client.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "crypto.h"
#include "util/encoding.h"
#include "util/url.h"

namespace syncagent::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using util::Error;
using util::Result;

namespace {

// RFC 3986 encoding as Signature V4 wants it; "/" kept when `path`.
std::string UriEncode(std::string_view s, bool path) { return util::UriEscape(s, path ? "/" : ""); }

// Formats in UTC, as the signature requires. Time 0 gives "19700101" for the day and
// "19700101T000000Z" for the full stamp.
std::string AmzDate(time_t t, bool dayOnly) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, dayOnly ? "%Y%m%d" : "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Encodes before sorting, because Signature V4 orders parameters by their encoded form. A
// parameter without a value keeps its equals sign, so "uploads" becomes "uploads=".
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> q) {
  for (auto& [k, v] : q) {
    k = UriEncode(k, false);
    v = UriEncode(v, false);
  }
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// The text of the first <tag>...</tag>, with quotes (plain or as entities) removed.
std::string XmlValue(const std::string& xml, const std::string& tag) {
  // A plain text search, not an XML parser: the opening tag must have no attributes. A missing tag
  // gives an empty string, which CreateMultipart and Complete treat as failure.
  auto a = xml.find("<" + tag + ">");
  if (a == std::string::npos) return "";
  a += tag.size() + 2;
  auto b = xml.find("</" + tag + ">", a);
  if (b == std::string::npos) return "";
  std::string v = xml.substr(a, b - a);
  for (std::string q : {"&quot;", "&#34;", "\""}) {
    for (auto p = v.find(q); p != std::string::npos; p = v.find(q)) v.erase(p, q.size());
  }
  return v;
}

}  // namespace

S3Client::S3Client(S3Settings s) : s_(std::move(s)) {}

Error S3Client::Init() {
  std::string rest = s_.url.substr(std::string("http://").size());
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return Error("the object store URL needs a port: " + s_.url);
  host_ = rest.substr(0, colon);
  port_ = rest.substr(colon + 1);
  s_.url = "http://" + host_ + ":" + port_;
  if (s_.accessKey.empty() || s_.secretKey.empty()) {
    return Error("an external object store needs -s3-access-key and -s3-secret-key");
  }
  return {};
}

// Each HMAC result is the raw key of the next step, so the order of date, region, service and
// terminator is fixed. The date must be the day used in the credential scope.
std::string S3Client::signingKey(const std::string& date) const {
  std::string k = HmacSha256("AWS4" + s_.secretKey, date);
  k = HmacSha256(k, s_.region);
  k = HmacSha256(k, "s3");
  return HmacSha256(k, "aws4_request");
}

std::string S3Client::PresignPart(const std::string& bucket, const std::string& key,
                                  const std::string& uploadId, int64_t part,
                                  int64_t expires) const {
  // The clock is read once, so the day and the full stamp can't fall on different sides of
  // midnight.
  time_t now = time(nullptr);
  std::string day = AmzDate(now, true), stamp = AmzDate(now, false);
  std::string scope = day + "/" + s_.region + "/s3/aws4_request";
  std::string path = "/" + bucket + "/" + key;
  std::vector<std::pair<std::string, std::string>> q = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", s_.accessKey + "/" + scope},
      {"X-Amz-Date", stamp},
      {"X-Amz-Expires", std::to_string(expires)},
      {"X-Amz-SignedHeaders", "host"},
      {"partNumber", std::to_string(part)},
      {"uploadId", uploadId}};
  std::string query = CanonicalQuery(q);
  // The payload is declared unsigned because the part's content is not known when the URL is made.
  // Only the host header is signed, so the uploader must send exactly this host and port.
  std::string canonical = "PUT\n" + UriEncode(path, true) + "\n" + query +
                          "\nhost:" + hostHeader() + "\n\nhost\nUNSIGNED-PAYLOAD";
  std::string toSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string sig = util::HexEncode(HmacSha256(signingKey(day), toSign));
  // The signature is added last, as it can't be part of the query it signs.
  return UriEncode(path, true) + "?" + query + "&X-Amz-Signature=" + sig;
}

// An error means the exchange itself or the sink failed; an HTTP error status comes back as a
// normal Answer. With a sink, a 200 body goes there and leaves Answer.body empty, while other
// bodies stay in Answer.body.
Result<S3Client::Answer> S3Client::send(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& query, const std::string& body,
    BlobWriter* sink) {
  time_t now = time(nullptr);
  std::string day = AmzDate(now, true), stamp = AmzDate(now, false);
  std::string scope = day + "/" + s_.region + "/s3/aws4_request";
  std::string payload = Sha256Hex(body);
  std::string cq = CanonicalQuery(query);
  std::string encodedPath = UriEncode(path, true);
  // The signed headers stand in alphabetical order here and in the SignedHeaders list, and the
  // values must equal those set on the request below. Content-Type is sent but not signed.
  std::string canonical = method + "\n" + encodedPath + "\n" + cq + "\nhost:" + hostHeader() +
                          "\nx-amz-content-sha256:" + payload + "\nx-amz-date:" + stamp +
                          "\n\nhost;x-amz-content-sha256;x-amz-date\n" + payload;
  std::string toSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string auth = "AWS4-HMAC-SHA256 Credential=" + s_.accessKey + "/" + scope +
                     ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                     util::HexEncode(HmacSha256(signingKey(day), toSign));
  try {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    tcp::socket sock(ioc);
    net::connect(sock, resolver.resolve(host_, port_));
    sock.set_option(tcp::no_delay(true));
    // Reuses the encoded path and query that were signed; encoding them differently here would
    // break the signature.
    std::string target = encodedPath + (cq.empty() ? "" : "?" + cq);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, hostHeader());
    req.set("x-amz-date", stamp);
    req.set("x-amz-content-sha256", payload);
    req.set(http::field::authorization, auth);
    if (!body.empty()) req.set(http::field::content_type, "application/xml");
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    // Lifts the parser's default body limit, which would stop the download of a large object.
    parser.body_limit(boost::none);
    http::read_header(sock, buf, parser);
    Answer a;
    a.status = parser.get().result_int();
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      beast::error_code ec;
      http::read(sock, buf, parser, ec);
      // This code just says that the chunk is full, so the loop empties it and goes on.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Error("object store: " + ec.message());
      // After the read, size holds the space left over: 65536 minus 5536 left gives 60000 bytes
      // received.
      size_t n = chunk.size() - parser.get().body().size;
      if (sink != nullptr && a.status == 200) {
        if (auto e = sink->Write(chunk.data(), n); !e.ok()) return e;
      } else if (a.body.size() < (1 << 20)) {
        // Stops growing once 1 MiB is reached, though the last chunk may carry it past that.
        // Further data is read and dropped.
        a.body.append(chunk.data(), n);
      }
    }
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    return a;
  } catch (const std::exception& e) {
    return Error(std::string("object store: ") + e.what());
  }
}

Error S3Client::EnsureBucket(const std::string& bucket) {
  auto a = send("PUT", "/" + bucket, {}, "", nullptr);
  if (!a.ok()) return a.error();
  // A bucket that already exists counts as success, so the call can be repeated at each start.
  if (a->status == 200 || a->body.find("BucketAlreadyOwnedByYou") != std::string::npos ||
      a->body.find("BucketAlreadyExists") != std::string::npos) {
    return {};
  }
  return Error("creating bucket " + bucket + ": HTTP " + std::to_string(a->status));
}

Result<std::string> S3Client::CreateMultipart(const std::string& bucket, const std::string& key) {
  auto a = send("POST", "/" + bucket + "/" + key, {{"uploads", ""}}, "", nullptr);
  if (!a.ok()) return a.error();
  std::string id = XmlValue(a->body, "UploadId");
  if (a->status != 200 || id.empty()) {
    return Error("creating a multipart upload: HTTP " + std::to_string(a->status));
  }
  return id;
}

Result<std::string> S3Client::Complete(const std::string& bucket, const std::string& key,
                                       const std::string& uploadId,
                                       const std::vector<std::pair<int64_t, std::string>>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& [n, etag] : parts) {
    // Puts back the quotes around the ETag, since the caller passes the bare hexadecimal digest.
    xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + etag +
           "\"</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  auto a = send("POST", "/" + bucket + "/" + key, {{"uploadId", uploadId}}, xml, nullptr);
  if (!a.ok()) return a.error();
  std::string etag = XmlValue(a->body, "ETag");
  // S3 can answer a completion with status 200 and an error document in the body, so the status
  // alone is not enough and an ETag must be present.
  if (a->status != 200 || etag.empty()) {
    return Error("completing a multipart upload: HTTP " + std::to_string(a->status) + " " +
                 XmlValue(a->body, "Code"));
  }
  return etag;
}

Error S3Client::Abort(const std::string& bucket, const std::string& key,
                      const std::string& uploadId) {
  auto a = send("DELETE", "/" + bucket + "/" + key, {{"uploadId", uploadId}}, "", nullptr);
  // Any HTTP answer counts as done, including one for an upload the store no longer knows; only a
  // failed exchange is reported.
  return a.ok() ? Error() : a.error();
}

Error S3Client::Fetch(const std::string& bucket, const std::string& key, BlobWriter& w) {
  // An error page never reaches the writer, as send fills it for status 200 only. A transfer that
  // breaks off may leave part of the object in it, so the caller must not commit after an error.
  auto a = send("GET", "/" + bucket + "/" + key, {}, "", &w);
  if (!a.ok()) return a.error();
  if (a->status != 200) return Error("fetching an object: HTTP " + std::to_string(a->status));
  return {};
}

Error S3Client::Delete(const std::string& bucket, const std::string& key) {
  auto a = send("DELETE", "/" + bucket + "/" + key, {}, "", nullptr);
  return a.ok() ? Error() : a.error();
}

}  // namespace syncagent::emulator
