// A scripted HttpClient for the sdk's unit tests: records every request (with its body read
// whole) and answers through a handler.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/http_client.h"

namespace syncagent::sdk::testing {

// Lets a test run SDK code without a network. Do copies the request into a Captured, reads its
// body to the end, passes it to the test's handler and returns the handler's answer. The record is
// stored after the handler returns, so a handler that looks at Requests doesn't find the current
// request there, and a request whose body fails to read is not recorded. MakeResponse and Ok build
// the answers that handlers return.
struct Captured {
  std::string Method;
  std::string Url;
  HeaderList Headers;
  int64_t ContentLength = -1;
  std::string Body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (k == name) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& kv : Headers) {
      if (kv.first == name) return true;
    }
    return false;
  }
  // The URL's path and query without scheme and host.
  std::string Target() const {
    size_t p = Url.find('/', Url.find("://") + 3);
    return p == std::string::npos ? "" : Url.substr(p);
  }
};

inline HttpResponse MakeResponse(int status, std::string body,
                                 std::string contentType = "application/json",
                                 HeaderList extra = {}) {
  HttpResponse r;
  r.StatusCode = status;
  r.Status = std::to_string(status) + (status == 200 ? " OK" : status == 404 ? " Not Found" : "");
  if (!contentType.empty()) r.Header.emplace_back("Content-Type", contentType);
  for (auto& h : extra) r.Header.push_back(h);
  // The length must be taken before the next line moves the body away.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_unique<StringReader>(std::move(body));
  return r;
}

inline HttpResponse Ok(nlohmann::json content) {
  return MakeResponse(200, nlohmann::json{{"Code", 200000}, {"Content", content}}.dump());
}

class FakeHttpClient : public HttpClient {
 public:
  static constexpr size_t kKeptBody = 1 << 20;  // larger recorded bodies keep only their size
  using Handler = std::function<util::Result<HttpResponse>(const Captured&)>;
  explicit FakeHttpClient(Handler h) : handler_(std::move(h)) {}

  util::Result<HttpResponse> Do(HttpRequest req) override {
    Captured c{req.Method, req.Url, req.Headers, req.ContentLength, ""};
    if (req.Body) {
      auto body = ReadAll(*req.Body);
      if (!body.ok()) return body.error();
      c.Body = *body;
    }
    auto resp = handler_(c);
    // Shortened only after the handler has seen the full text, so a check on the content of a
    // large body belongs in the handler.
    if (c.Body.size() > kKeptBody) c.Body = "<" + std::to_string(c.Body.size()) + " bytes>";
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(c);
    return resp;
  }

  std::vector<Captured> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  std::mutex mu_;
  std::vector<Captured> requests_;
};

}  // namespace syncagent::sdk::testing
