// The request pipeline: one service call as a `Request` run through a fixed chain of handles —
// build (URL, parameters, body), sign, send, check the status, decode the answer.
//
// The handles are shared functions; operations pick them when they create the request (the
// object-store block upload and the download replace some). Once `Error` is set every later handle
// does nothing. The wire forms (URL joining, query and body encodings, the S- headers, both
// signature schemes, the envelope) are fixed here.
// Internal to the sdk library (and its tests): the engines reach the service through APIv3.
// Failures: `Send` returns the first error met (an SdkError, see errors.h), also left in `Error`.
// Thread-safety: a Request is used by one thread, once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sdk/http_client.h"
#include "sdk/operation.h"
#include "sdk/records.h"
#include "sdk/session.h"
#include "sdk/url.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::sdk {

struct Request;
using Handle = std::function<void(Request&)>;

// The request builder state.
struct RequestBuilder {
  util::Url url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string contentType;
  std::shared_ptr<Reader> body;
  int64_t bodyLength = -1;  // known for bodies built in memory
};

struct Request {
  Session session;
  AccessToken accessToken;
  std::shared_ptr<HttpClient> client;
  HttpOperation Operation;
  Handle BuildRequest, SignHandle, SendHandle, UnmarshalMeta, UnmarshalResponse;
  std::map<std::string, std::string> Headers;
  std::optional<Params> Parameter;
  JsonRecord* Response = nullptr;  // not owned
  HttpRequest httpRequest;
  std::optional<HttpResponse> httpResponse;
  RequestBuilder reqBuilder;
  util::Error Error;
  bool meetServiceErr = false;
  // Ends the transfer when cancelled (upload and download bodies).
  util::Context ctx = util::Context::Background();

  // Runs the chain; returns the first error met.
  util::Error Send();
};

void DefaultRestBuildRequestHandle(Request& r);
void DefaultSignHandle(Request& r);
void DefaultSendHandle(Request& r);
void DefaultUnmarshalMetaHandle(Request& r);
void DefaultUnmarshalResponseHandle(Request& r);
void DownloadSignHandle(Request& r);

// The S-Date of now: RFC 1123 in GMT ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string TimeNow();

// Pieces of the signatures, exposed for their exact forms.
// The path part: `path` with `endpointPath` cut off its front, then "?" + rawQuery when not empty.
std::string SignPath(const std::string& path, const std::string& endpointPath,
                     const std::string& rawQuery);
// method, the values of the headers beginning with "S-" in name order, and the sign path, joined
// with "$".
std::string HeaderSignText(const std::string& method,
                           const std::map<std::string, std::string>& headers,
                           const std::string& signPath);
// The cut path, "$", and the first value of each query key in key order joined with "$".
std::string QuerySignText(const std::string& cutPath, const util::QueryValues& query);
// Lower-case hex HMAC-SHA1 with the key secretKey + clientSecret.
std::string Sign(const std::string& secretKey, const std::string& clientSecret,
                 const std::string& text);

}  // namespace syncagent::sdk
