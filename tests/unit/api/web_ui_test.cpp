// The web interface's files served by a real in-process server: types, security headers, HEAD,
// unknown paths, the origin checks, and that every file the page refers to is compiled in.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "api/http_server.h"
#include "api/web_assets.h"
#include "support/http_client.h"

namespace syncagent::api {
namespace {

using testsupport::Response;

// Serves the embedded files next to one hand-made API route, without an executor or the other
// routes. Each test gets its own server and port.
class WebUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerSettings s;
    s.port = testsupport::FreePort();
    port_ = s.port;
    server_ = NewHttpServer(s, util::Logger("API"));
    // A route of the control API beside the files: it must keep answering as before.
    server_->Handle("GET", "/api/ping", [](const HttpRequest&) {
      HttpResponse r;
      r.body = R"({"Code":0,"Message":"OK"})";
      return r;
    });
    RegisterWebInterface(*server_);
    std::promise<void> ready;
    auto listening = ready.get_future();
    // Serve blocks until Stop, so it runs on its own thread, and the promise reports when it
    // listens. Its result is dropped here; RoutesTest checks it.
    thread_ =
        std::thread([this, &ready] { (void)server_->Serve([&ready] { ready.set_value(); }); });
    ASSERT_EQ(listening.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  Response get(const std::string& target, const testsupport::Pairs& headers = {}) {
    return testsupport::SendRequest(port_, "GET", target, "", headers);
  }
  // Finds an embedded file by its exact path, or gives null. The result points into the storage
  // behind WebAssets() and is no copy.
  const WebAsset* asset(std::string_view path) {
    for (const auto& a : WebAssets())
      if (a.path == path) return &a;
    return nullptr;
  }

  uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(WebUiTest, FilesAreServedWithTheirTypesAndSecurityHeaders) {
  // The file is listed apart from the target because "/" has no asset of its own: it must return
  // the body of "/index.html".
  struct Case {
    const char* target;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/style.css", "/style.css", "text/css; charset=utf-8"},
      {"/js/main.js", "/js/main.js", "text/javascript; charset=utf-8"},
      {"/js/i18n.js", "/js/i18n.js", "text/javascript; charset=utf-8"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
  };
  std::string own = "127.0.0.1:" + std::to_string(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const WebAsset* a = asset(c.file);
    ASSERT_NE(a, nullptr);
    auto r = get(c.target);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), c.type);
    EXPECT_EQ(r.body, a->body);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    std::string csp = r.Header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' ws://" + own + ";"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_FALSE(r.HasHeader("access-control-allow-origin"));
  }
  // The websocket source follows the name the browser used.
  auto byName = get("/", {{"Host", "LocalHost:" + std::to_string(port_)}});
  // The request says "LocalHost" and the policy must say "localhost", so the name is put in lower
  // case before it is used.
  EXPECT_NE(
      byName.Header("content-security-policy").find("ws://localhost:" + std::to_string(port_)),
      std::string::npos);
  // A Host the loopback check lets through with other characters is left out of the policy.
  auto odd = get("/", {{"Host", "localhost:" + std::to_string(port_) + "/"}});
  EXPECT_EQ(odd.status, 200);
  // The trailing slash in the Host costs only the websocket source: the page is still served, and
  // the directive ends right after 'self'.
  EXPECT_NE(odd.Header("content-security-policy").find("connect-src 'self';"), std::string::npos)
      << odd.Header("content-security-policy");
}

TEST_F(WebUiTest, HeadAnswersTheHeadWithoutTheBody) {
  // The raw bytes are needed here, since a body sent by mistake must stay visible after the head.
  std::string raw = testsupport::RawExchange(
      port_, "HEAD /js/main.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The four characters are the blank line "\r\n\r\n" that ends the head; anything longer would be
  // body. Content-Length below still gives the file's full size, as it would for a GET.
  EXPECT_EQ(raw.size(), end + 4) << "a body followed the head";
  std::string head = raw.substr(0, end);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(asset("/js/main.js")->body.size())),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Security-Policy"), std::string::npos);
}

TEST_F(WebUiTest, OnlyKnownFilesAndOnlyGetOrHead) {
  // Paths are matched whole: a directory, a trailing slash, a source folder prefix and dot
  // segments, plain or percent-encoded, all find nothing.
  for (const char* target : {"/nothing.html", "/js/", "/js/missing.js", "/../CMakeLists.txt",
                             "/index.html/", "/%2e%2e/x", "/web/index.html", "/js/main.js?x=1"}) {
    // A query is not part of the path: only that last one is found.
    int want = std::string(target).find('?') != std::string::npos ? 200 : 404;
    EXPECT_EQ(get(target).status, want) << target;
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(testsupport::SendRequest(port_, method, "/", "{}").status, 404) << method;
  }
  auto ping = get("/api/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"Code":0,"Message":"OK"})");
  EXPECT_FALSE(ping.HasHeader("content-security-policy"));
}

TEST_F(WebUiTest, TheOriginChecksCoverTheFiles) {
  std::string port = std::to_string(port_);
  EXPECT_EQ(get("/", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(get("/", {{"Host", "rebound.example:" + port}}).status, 403);
  auto own = get("/js/main.js", {{"Origin", "http://127.0.0.1:" + port}});
  EXPECT_EQ(own.status, 200);
}

// Every file that a page or script names ("/style.css", "./api.js") is compiled in, so that the
// page cannot break on a missing file that only a browser would notice.
TEST(WebAssetsTest, EveryReferencedFileIsEmbedded) {
  std::set<std::string> paths;
  for (const auto& a : WebAssets()) paths.insert(std::string(a.path));
  ASSERT_TRUE(paths.count("/index.html"));
  // The delimiter "re" is needed because the pattern contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  std::regex html(R"re((?:src|href)="(/[^"]*)")re");
  std::regex js(R"re(from '\./([a-z_]+\.js)')re");
  std::regex quoted(R"re('(/[a-z_/-]+\.(?:svg|png|css|js|html))')re");
  size_t references = 0;
  for (const auto& a : WebAssets()) {
    // The regex iterators below point into this string, so it has to live through all three loops.
    std::string body(a.body);
    // Relative imports are resolved against the importing file's directory: for "/js/main.js" the
    // last slash is at 3, so dir is "/js/" and './api.js' becomes "/js/api.js".
    std::string dir = std::string(a.path.substr(0, a.path.rfind('/') + 1));
    for (std::sregex_iterator it(body.begin(), body.end(), html), e; it != e; ++it, ++references)
      EXPECT_TRUE(paths.count((*it)[1].str())) << a.path << " names " << (*it)[1].str();
    for (std::sregex_iterator it(body.begin(), body.end(), js), e; it != e; ++it, ++references)
      EXPECT_TRUE(paths.count(dir + (*it)[1].str())) << a.path << " imports " << (*it)[1].str();
    for (std::sregex_iterator it(body.begin(), body.end(), quoted), e; it != e; ++it, ++references)
      EXPECT_TRUE(paths.count((*it)[1].str())) << a.path << " names " << (*it)[1].str();
  }
  // Guards the test itself: if the patterns stopped matching, the loops would check nothing and
  // pass.
  EXPECT_GT(references, 5u);
}

}  // namespace
}  // namespace syncagent::api
