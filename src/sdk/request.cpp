/*
 * Carries one service operation from its description to a decoded answer, each step reading and
 * writing the same Request. The builder state is filled first, then signed, then frozen into an
 * HTTP request, sent, checked by status and decoded. A step reports failure by setting Error, and
 * the default steps after it then return at once. The signature covers the builder's method, path
 * and query or "S-" headers, so these must be final before signing.
 */
#include "sdk/request.h"

#include <charconv>
#include <ctime>

#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "util/format.h"
#include "util/http_date.h"
#include "util/log.h"
#include "util/text_case.h"

namespace syncagent::sdk {

namespace {

const util::Logger log("request");

// An endpoint that cannot be parsed gives "", and SignPath then keeps the whole path.
std::string endpointPath(const Session& s) {
  auto u = util::ParseUrl(s.Endpoint);
  return u.ok() ? u->Path : "";
}

// `q` must already be encoded. A query that came with the operation's path is kept: "a=1" and
// "b=2" give "a=1&b=2".
void appendQuery(util::Url& u, const std::string& q) {
  if (q.empty()) return;
  u.RawQuery = u.RawQuery.empty() ? q : u.RawQuery + "&" + q;
}

// Replaces the header whatever its letter case, so the value set last wins and no name is sent
// twice.
void setHeader(HeaderList& h, const std::string& name, const std::string& value) {
  std::erase_if(h, [&](const auto& kv) { return util::AsciiEqualFold(kv.first, name); });
  h.emplace_back(name, value);
}

// Turns the builder state into the HTTP request; false (with Error set) on a bad length.
void buildHttpRequest(Request& r) {
  auto& b = r.reqBuilder;
  HttpRequest h;
  h.Method = b.method;
  h.Url = b.url.String();
  h.Body = b.body;
  // -1 stands for a length not known, as for a caller's raw stream; a Content-Length header can
  // still supply it below.
  h.ContentLength = b.body ? b.bodyLength : -1;
  h.Ctx = r.ctx;
  if (!b.contentType.empty()) setHeader(h.Headers, "Content-Type", b.contentType);
  if (auto it = b.headers.find("Content-Length"); it != b.headers.end()) {
    int64_t n = 0;
    const std::string& v = it->second;
    auto res = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a non-negative int64: "12a" stops before its end, "-1" is negative
    // and a too large number sets ec.
    if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size() || n < 0) {
      r.Error = MakeNetworkError(util::Format("Content-Length 设置错误: %v", v), util::Error(v));
      return;
    }
    h.ContentLength = n;
  }
  // Set after the builder's content type, so a caller's own Content-Type header, in any case,
  // replaces it.
  for (const auto& [k, v] : b.headers) setHeader(h.Headers, k, v);
  r.httpRequest = std::move(h);
}

}  // namespace

// The body type is printed as its number: a GET of /a with Query gives "{GET /a 0}".
std::string HttpOperation::String() const {
  return util::Format("{%v %v %v}", Method, Path, static_cast<int>(BodyType));
}
std::string HttpOperation::PlusString() const {
  return util::Format("{Method:%v Path:%v BodyType:%v}", Method, Path, static_cast<int>(BodyType));
}

util::Error Request::Send() {
  BuildRequest(*this);
  if (!Error.ok()) return Error;
  if (SignHandle) SignHandle(*this);
  if (Error.ok()) buildHttpRequest(*this);
  if (!Error.ok()) return Error;
  // From here the steps run without checks in between; the default ones test Error themselves.
  SendHandle(*this);
  UnmarshalMeta(*this);
  UnmarshalResponse(*this);
  // Releases the connection's body when a failure left it unread, such as a non-2xx answer that is
  // not JSON. With meetServiceErr set, the body was already read and closed.
  if (httpResponse && httpResponse->Body && !meetServiceErr && !Error.ok())
    httpResponse->Body->Close();
  return Error;
}

void DefaultRestBuildRequestHandle(Request& r) {
  auto& b = r.reqBuilder;
  b.body = nullptr;
  b.bodyLength = -1;
  b.method = r.Operation.Method;
  const std::string& path = r.Operation.Path;
  std::string full = path.size() > 3 && path.starts_with("http") ? path : r.session.Endpoint + path;
  auto u = util::ParseUrl(full);
  if (!u.ok()) {
    r.Error = MakeNetworkError("url错误: " + u.error().String(), u.error());
    return;
  }
  b.url = *u;
  if (r.Parameter) {
    const auto& fields = r.Parameter->Fields;
    // A GET carries its fields in the query whatever its BodyType says.
    if (b.method == "GET") {
      appendQuery(b.url, QueryEncode(fields));
    } else {
      switch (r.Operation.BodyType) {
        case Query: {
          std::string form = QueryEncode(fields);
          b.bodyLength = static_cast<int64_t>(form.size());
          b.body = std::make_shared<StringReader>(std::move(form));
          b.contentType = "application/x-www-form-urlencoded";
          break;
        }
        case Json: {
          std::string text;
          try {
            // dump() throws on strings that are not valid UTF-8.
            text = fields.dump();
          } catch (const nlohmann::json::exception& e) {
            util::Error cause(e.what());
            r.Error = MakeNetworkError("json序列化错误: " + cause.String(), cause);
            return;
          }
          // Goes into r.Headers because b.headers is overwritten from it at the end; its "S-"
          // prefix brings the body's hash under the header signature.
          r.Headers["S-Content-Md5"] = Md5Hex(text);
          b.bodyLength = static_cast<int64_t>(text.size());
          b.body = std::make_shared<StringReader>(std::move(text));
          b.contentType = "application/json";
          break;
        }
        case Raw: {
          // The body is the byte stream itself, so the fields can only travel in the query.
          appendQuery(b.url, QueryEncode(fields));
          std::shared_ptr<Reader> body = r.Parameter->Body;
          if (!body) {
            body = std::make_shared<StringReader>("");
            b.bodyLength = 0;
          }
          if (r.session.SpeedLimiter) body = r.session.SpeedLimiter->WrapUploadReader(body);
          b.body = body;
          b.contentType = "application/octet-stream";
          break;
        }
        default:
          SYNCAGENT_ASSERT(false, util::Format("Unsupported operation: %+v", r.Operation));
      }
    }
  }
  b.headers = r.Headers;
}

// With endpoint path "/api", "/api/file" and query "a=1" give "/file?a=1". A path outside the
// endpoint stays whole.
std::string SignPath(const std::string& path, const std::string& endpointPath,
                     const std::string& rawQuery) {
  std::string p = path.starts_with(endpointPath) ? path.substr(endpointPath.size()) : path;
  if (!rawQuery.empty()) p += "?" + rawQuery;
  return p;
}

std::string HeaderSignText(const std::string& method,
                           const std::map<std::string, std::string>& headers,
                           const std::string& signPath) {
  std::string text = method;
  // Values are joined in the map's key order and the names are left out: GET with S-A=1 and S-B=2
  // on /x gives "GET$1$2$/x".
  for (const auto& [k, v] : headers) {
    if (k.starts_with("S-")) text += "$" + v;
  }
  return text + "$" + signPath;
}

std::string QuerySignText(const std::string& cutPath, const util::QueryValues& query) {
  std::map<std::string, std::string> first;
  // emplace keeps the first value of a repeated key, and the map sorts by key: "b=2&a=1&a=9" on /d
  // gives "/d$1$2".
  for (const auto& [k, v] : query) first.emplace(k, v);
  std::string joined;
  // A flag rather than a test for empty `joined`, since an empty first value must still be
  // followed by its "$".
  bool firstValue = true;
  for (const auto& [k, v] : first) {
    if (!firstValue) joined += "$";
    firstValue = false;
    joined += v;
  }
  return cutPath + "$" + joined;
}

std::string Sign(const std::string& secretKey, const std::string& clientSecret,
                 const std::string& text) {
  return HmacSha1Hex(secretKey + clientSecret, text);
}

void DefaultSignHandle(Request& r) {
  auto& b = r.reqBuilder;
  std::string path = SignPath(b.url.Path, endpointPath(r.session), b.url.RawQuery);
  std::string text = HeaderSignText(b.method, b.headers, path);
  std::string sig = Sign(r.accessToken.SecretKey, r.session.ClientIdentity.ClientSecret, text);
  // Added to the builder's copy only, so r.Headers carries no old signature into a rebuild.
  b.headers["Authorization"] = r.accessToken.AccessKey + ":" + sig;
}

void DownloadSignHandle(Request& r) {
  auto& b = r.reqBuilder;
  auto query = util::ParseQuery(b.url.RawQuery);
  if (!query.ok()) {
    r.Error = MakeNetworkError("url错误: " + query.error().String(), query.error());
    return;
  }
  // The query is left out here because QuerySignText signs its values separately.
  std::string cut = SignPath(b.url.Path, endpointPath(r.session), "");
  std::string text = QuerySignText(cut, *query);
  std::string sig = Sign(r.accessToken.SecretKey, r.session.ClientIdentity.ClientSecret, text);
  // Appended after the text is computed, so the signature does not cover itself.
  query->emplace_back("Signature", sig);
  b.url.RawQuery = util::EncodeSortedQuery(*query);
}

void DefaultSendHandle(Request& r) {
  if (!r.Error.ok()) return;
  if (!r.client) r.client = NewHttpClient();
  auto resp = r.client->Do(r.httpRequest);
  if (resp.ok()) {
    r.httpResponse = std::move(*resp);
    return;
  }
  const util::Error& err = resp.error();
  auto* te = err.As<TransportError>();
  int osErrno = te != nullptr ? te->OsErrno() : 0;
  std::string text = err.String();
  // Timeouts are tested before cancellation, so an error that matches both is reported as a
  // timeout.
  if ((te != nullptr && te->Timeout()) || err.Is(util::ErrDeadlineExceeded)) {
    // osErrno is 0 when the failure is not a TransportError.
    r.Error = MakeNetworkError("请求超时: " + text, err, osErrno);
  } else if (text.find(util::ErrCanceled.String()) != std::string::npos) {
    // Matched by text, which also finds a cancellation merely quoted in another error's message.
    r.Error = MakeCanceledError(err);
  } else {
    r.Error = MakeNetworkError("请求出错: " + text, err, osErrno);
  }
}

void DefaultUnmarshalMetaHandle(Request& r) {
  if (!r.Error.ok()) return;
  if (!r.httpResponse) {
    r.Error = MakeNetworkError("Http 返回为空", util::Error("Http 返回为空"));
    return;
  }
  auto& resp = *r.httpResponse;
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) return;
  // Stays as the result unless a JSON answer can be read and decoded below.
  r.Error = MakeHttpError(resp.StatusCode, resp.Status);
  if (resp.HeaderValue("Content-Type").find("application/json") == std::string::npos) return;
  if (r.Response == nullptr || !resp.Body) return;
  auto body = ReadAll(*resp.Body);
  resp.Body->Close();
  if (!body.ok()) return;
  try {
    r.Response->DecodeText(*body);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // The service explained the failure itself: Send returns no error, and the caller finds the code
  // and message in Response.
  r.Error = {};
  r.meetServiceErr = true;
}

void DefaultUnmarshalResponseHandle(Request& r) {
  if (!r.Error.ok() || r.meetServiceErr) return;
  // Relies on the status step, which sets Error when there is no response.
  auto& resp = *r.httpResponse;
  if (r.Response == nullptr) {
    if (resp.Body) resp.Body->Close();
    return;
  }
  auto body = ReadAll(*resp.Body);
  resp.Body->Close();
  if (!body.ok()) {
    r.Error = MakeNetworkError("读取Http返回数据出错: " + body.error().String(), body.error());
    return;
  }
  try {
    r.Response->DecodeText(*body);
  } catch (const nlohmann::json::exception& e) {
    log.Errorf("json反序列化出错: err: %v, json: %v", e.what(), *body);
    util::Error cause(e.what());
    r.Error = MakeNetworkError("json反序列化出错: " + cause.String(), cause);
  }
}

std::string TimeNow() { return util::FormatHttpDate(std::time(nullptr)); }

}  // namespace syncagent::sdk
