// The control API of the real binary, driven over loopback with a plain HTTP client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "support/agent.h"
#include "support/http_client.h"
#include "support/process.h"

namespace syncagent::testsupport {
namespace {

using Json = nlohmann::json;
// Sends HTTP requests to a running agent and checks status, headers, body and how the process
// ends. `ControlApiTest` gives each of its tests a fresh agent and requires a zero exit after
// SIGTERM; the lifecycle tests start their own processes because the ending is what they check. No
// test here logs in, so a command that passes validation is answered with code 10000, which tells
// it apart from one refused with 400 or 403. `kValidFolder` is such a passing body: its remote id
// is -1, where 0 is refused.
constexpr const char* kValidFolder =
    R"({"LocalRootPath":"/tmp","RemoteRootPath":"/r","RemoteRootPathID":-1,"ExcludePaths":[]})";

// Writes the handshake by hand so that the Origin header can hold any text, or be left out when
// `origin` is empty. The raw reply is returned and callers compare its status line.
std::string wsUpgrade(uint16_t port, const std::string& origin) {
  std::string raw = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
  return RawExchange(port, raw + "\r\n", std::chrono::seconds(5), nullptr, true);
}

class ControlApiTest : public ::testing::Test {
 protected:
  // A failed start skips the test body, but gtest still runs TearDown.
  void SetUp() override { ASSERT_TRUE(agent_.Start()) << agent_.Proc().Stderr(); }
  // Also runs after the websocket test has stopped and awaited the agent itself, so a second
  // `Signal` must do no harm and a second `Wait` must give 0 again.
  void TearDown() override {
    agent_.Proc().Signal(SIGTERM);
    EXPECT_EQ(agent_.Proc().Wait(), 0);
  }
  Agent agent_;
};

TEST_F(ControlApiTest, PingBeforeInitAndAfterLanguageChange) {
  auto r = agent_.Get("/api/ping");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  auto body = Json::parse(r.body);
  // An error of the agent's state travels in the body's `Code` while the HTTP status stays 200;
  // validation errors use 400 in both places.
  EXPECT_EQ(body["Code"], 10000);
  EXPECT_EQ(body["Message"], "未初始化");
  // `Data` is left out altogether, not sent as null.
  EXPECT_FALSE(body.contains("Data"));

  // Comparing the whole text also fixes the order of the members and rules out further ones.
  EXPECT_EQ(agent_.Post("/api/lang", R"({"Lang":"en_us"})").body, R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(agent_.Get("/api/ping").body, R"({"Code":10000,"Message":"not initial"})");
  // Validation messages follow the language too.
  EXPECT_EQ(agent_.Post("/api/lang", "{}").body, R"({"Code":400,"Message":"bad parameter"})");
}

TEST_F(ControlApiTest, ValidationFailures) {
  // Each refused body differs in a small way from an accepted one: `ExcludePaths` may be an empty
  // array but not absent, and `RemoteRootPathID` may be -1 but not 0. Rows with status 200 got
  // past validation.
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"/api/init",
       R"({"Endpoint":"http://h","ClientUUID":"c","Lang":"zh_cn","AppVersion":"1","ProjectName":""})",
       400, "参数错误"},
      {"/api/folder/create",
       R"({"LocalRootPath":"/tmp","RemoteRootPath":"/r","RemoteRootPathID":0,"ExcludePaths":[]})",
       400, "参数错误"},
      {"/api/folder/create",
       R"({"LocalRootPath":"/tmp","RemoteRootPath":"/r","RemoteRootPathID":-1})", 400, "参数错误"},
      {"/api/folder/create", kValidFolder, 200, "未初始化"},  // passes validation
      {"/api/transfer/upload", R"({"Items":[]})", 400, "需要上传的文件未空"},
      {"/api/transfer/download", R"({"Items":null})", 400, "需要下载的文件未空"},
      {"/api/transfer/upload", R"({"Items":[{"Path":"/tmp/a"}]})", 200, "未初始化"},
      {"/api/transfer/cancelTask", "this is not json", 400, "参数错误"},
      {"/api/speedLimit", R"({"UploadLimit":1024,"DownloadLimit":0})", 200, "OK"},
      {"/api/sync-log/clear?SyncMode=x", R"({"SyncMode":1})", 400, "参数错误"},  // query, not body
      {"/api/sync-log/clear?SyncMode=6", "", 200, "未初始化"},
  };
  for (const auto& c : cases) {
    auto r = agent_.Post(c.target, c.body);
    ASSERT_TRUE(r.ok) << c.target;
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    auto body = Json::parse(r.body);
    EXPECT_EQ(body["Message"], c.message) << c.target << " " << c.body;
    // The code follows from the row: 400 for status 400, 0 for "OK", otherwise 10000.
    // `kValidFolder` has status 200 and another message than "OK", so 10000 is expected.
    EXPECT_EQ(body["Code"], c.status == 400 ? 400 : (std::string(c.message) == "OK" ? 0 : 10000));
    EXPECT_FALSE(body.contains("Data"));
  }
  // A repeated query parameter is accepted as a list; the request gets as far as the log-in check.
  EXPECT_EQ(agent_.Get("/api/folder/list?SyncMode=0&SyncMode=1").body,
            R"({"Code":10000,"Message":"未初始化"})");
  EXPECT_EQ(agent_.Get("/api/nothing-here").status, 404);
}

TEST_F(ControlApiTest, CrossOriginAndHostChecks) {
  // Reused below with another origin, so the Origin entry must stay at index 0.
  std::vector<std::pair<std::string, std::string>> preflight{
      {"Origin", agent_.Own()},
      {"Access-Control-Request-Method", "POST"},
      {"Access-Control-Request-Headers", "Content-Type"}};
  auto pre = SendRequest(agent_.Port(), "OPTIONS", "/api/init", "", preflight);
  ASSERT_TRUE(pre.ok);
  EXPECT_EQ(pre.status, 204);
  // The caller's origin is echoed, not "*".
  EXPECT_EQ(pre.Header("access-control-allow-origin"), agent_.Own());
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,HEAD");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Origin,Content-Length,Content-Type");
  EXPECT_EQ(pre.Header("access-control-max-age"), "43200");
  EXPECT_FALSE(pre.HasHeader("access-control-allow-credentials"));

  // The agent's numeric loopback address is accepted as its own origin too and is echoed in the
  // form that was sent.
  auto own =
      agent_.Get("/api/ping", {{"Origin", "http://127.0.0.1:" + std::to_string(agent_.Port())}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.Header("access-control-allow-origin"),
            "http://127.0.0.1:" + std::to_string(agent_.Port()));

  // The other preflight headers stay the same, so the 403 comes from the origin alone.
  preflight[0].second = "http://evil.example";
  EXPECT_EQ(SendRequest(agent_.Port(), "OPTIONS", "/api/init", "", preflight).status, 403);
  // Asks for English, so that a handler that ran in spite of the 403 would show in the message of
  // the ping further down.
  auto foreign =
      agent_.Post("/api/lang", R"({"Lang":"en_us"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.HasHeader("access-control-allow-origin"));
  // Browsers send "null" for pages with an opaque origin, such as sandboxed frames.
  EXPECT_EQ(agent_.Get("/api/ping", {{"Origin", "null"}}).status, 403);
  // Another port of the same host is another origin.
  EXPECT_EQ(agent_.Get("/api/ping", {{"Origin", "http://localhost:1"}}).status, 403);
  // DNS rebinding: a page on a foreign name that resolves to loopback.
  EXPECT_EQ(agent_.Get("/api/ping", {{"Host", "rebound.example:" + std::to_string(agent_.Port())}})
                .status,
            403);
  // The refused language change did not happen.
  EXPECT_EQ(Json::parse(agent_.Get("/api/ping").body)["Message"], "未初始化");

  // `rfind` with position 0 tests for a prefix. The websocket route applies the origin check
  // before it upgrades.
  EXPECT_EQ(wsUpgrade(agent_.Port(), "http://evil.example").rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(ControlApiTest, WebsocketUpgradeIsServed) {
  // A client that sends no Origin header is accepted, as is the agent's own origin in the next
  // check.
  EXPECT_EQ(wsUpgrade(agent_.Port(), "").rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(wsUpgrade(agent_.Port(), agent_.Own()).rfind("HTTP/1.1 101", 0), 0u);
  // A plain GET of the websocket route is refused by the upgrade.
  EXPECT_EQ(agent_.Get("/ws").status, 400);

  // A connected websocket neither blocks other requests nor the stop.
  int fd = ConnectLoopback(agent_.Port(), std::chrono::seconds(5));
  ASSERT_GE(fd, 0);
  std::string upgrade = "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(agent_.Port()) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  // With MSG_NOSIGNAL a closed connection makes `send` fail instead of killing the test process
  // with SIGPIPE.
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), ssize_t(upgrade.size()));
  char buf[512];
  // Waiting for the first bytes of the reply makes sure the upgrade was handled before the ping is
  // sent.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(agent_.Get("/api/ping").status, 200);
  agent_.Proc().Signal(SIGTERM);
  // The socket is closed only after this wait, so the agent has to stop while the client is still
  // connected.
  EXPECT_EQ(agent_.Proc().Wait(), 0);
  ::close(fd);
}

TEST_F(ControlApiTest, MalformedAndOversizedRequestsDoNotWedgeTheServer) {
  const uint16_t port = agent_.Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The fixed seed gives the same junk in each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // Covers broken request lines, lengths that are negative, too large for 64 bits or larger than
  // the data sent, a bad chunk size, and a header and a target of 100000 bytes.
  std::vector<std::string> attacks = {
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "POST /api/init HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
      "POST /api/init HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n",
      "POST /api/init HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /api/ping HTTP/1.1\r\n" + host + "X: " + std::string(100000, 'x') + "\r\n\r\n",
      "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
      "POST /api/init HTTP/1.1\r\n" + host + "Content-Length: 200000000\r\n\r\n" +
          std::string(65536, '{'),
  };
  // JSON that is nested without end, holds bytes that are not UTF-8, a number beyond the range of
  // a double or a lone surrogate, or has an object where a string belongs.
  for (const char* body : {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
                           "{\"Endpoint\":\"\xff\xfe\",\"ClientUUID\":1}", "{\"a\":1e999999}",
                           "\"\\ud800\"", "{\"Items\":[{\"Path\":{\"x\":[null]}}]}"}) {
    std::string b(body);
    // The length is taken from the body, so the request itself is well formed and the body reaches
    // the JSON handling.
    attacks.push_back("POST /api/transfer/upload HTTP/1.1\r\n" + host + "Connection: close\r\n" +
                      "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
  }
  // A parser that recurses once per bracket would need 200000 stack frames here.
  std::string deep(200000, '[');
  attacks.push_back("POST /api/init HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: " +
                    std::to_string(deep.size()) + "\r\n\r\n" + deep);
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 0 to 4095. The junk may hold zero bytes, which is why it is kept in a
    // `std::string` with its length.
    std::string junk(size_t(rng() % 4096), '\0');
    for (auto& ch : junk) ch = char(rng());
    attacks.push_back(junk + "\r\n\r\n");
  }
  // Connections that send half a request and then keep silent.
  std::vector<int> idle;
  // These 30 connections stay open through both rounds, so each reply below is given while they
  // are pending.
  for (int i = 0; i < 30; ++i) {
    int fd = ConnectLoopback(port, std::chrono::seconds(2));
    ASSERT_GE(fd, 0);
    ::send(fd, "POST /api/init HTTP/1.1\r\nContent-Le", 35, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // Several clients at once, then the server must still answer.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> clients;
    std::atomic<int> badReplies{0};
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        // Clients 0 and 2 walk the even entries, 1 and 3 the odd ones. With 55 entries, all but
        // the first two are sent twice per round, by different clients.
        for (size_t i = size_t(t); i < attacks.size(); i += 2) {
          std::string reply = RawExchange(port, attacks[i], std::chrono::seconds(5));
          // Closing without a reply is allowed; bytes that do come back must start like an
          // HTTP/1.1 response.
          if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) ++badReplies;
        }
      });
    }
    // The threads use `attacks` and `badReplies` by reference, so they must end before the count
    // is read and the round's variables go.
    for (auto& c : clients) c.join();
    EXPECT_EQ(badReplies.load(), 0);
    auto ping = agent_.Get("/api/ping");
    ASSERT_TRUE(ping.ok) << "round " << round;
    EXPECT_EQ(ping.status, 200);
  }
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(agent_.Proc().Running());
}

TEST(ControlApiLifecycleTest, SigtermPrintsStoppingAndEndsWithZero) {
  Agent agent;
  ASSERT_TRUE(agent.Start());
  agent.Proc().Signal(SIGTERM);
  // Waiting first means that standard output is complete when it is compared.
  EXPECT_EQ(agent.Proc().Wait(), 0);
  // The page's address first, printed once the port was bound.
  EXPECT_EQ(agent.Proc().Stdout(),
            "http://127.0.0.1:" + std::to_string(agent.Port()) + "/\nStopping...\n");
}

TEST(ControlApiLifecycleTest, StopRouteEndsTheProcessAfterItsReply) {
  Agent agent;
  ASSERT_TRUE(agent.Start());
  // Taken before the request, so the measured time includes the reply; the bound of 900 ms leaves
  // 100 ms of tolerance below the one-second delay.
  auto started = std::chrono::steady_clock::now();
  auto r = agent.Post("/api/stop", "");
  EXPECT_EQ(r.body, R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(agent.Proc().Wait(), 0);
  // The stop comes one second after the reply.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  // Unlike SIGTERM, the stop route prints no "Stopping..." line.
  EXPECT_EQ(agent.Proc().Stdout(), "http://127.0.0.1:" + std::to_string(agent.Port()) + "/\n");
}

TEST(ControlApiLifecycleTest, PortAlreadyTakenEndsWithZeroAndLogs) {
  // Binding to port 0 lets the system choose a free port, which `getsockname` then reports. The
  // socket keeps listening until the agent has exited, so the agent's own bind must fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Process p;
  ASSERT_TRUE(
      p.Start(AgentBinary(), {"-enable-websocket", "-api-port",
                              std::to_string(ntohs(addr.sin_port)), "-log_dir", p.Dir().string()})
          .ok());
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stderr().find("ws server stop: listen tcp 127.0.0.1:"), std::string::npos)
      << p.Stderr();
  // The address is not printed, because the port was never bound.
  EXPECT_EQ(p.Stdout(), "");
  ::close(fd);
}

// The option replaces the environment's list instead of adding to it: the second agent refuses the
// origin that the first accepts. The agent's own origin is accepted whatever the list holds.
TEST(ControlApiLifecycleTest, ExtraOriginsFromOptionAndEnvironment) {
  Agent fromEnv;
  ASSERT_TRUE(fromEnv.Start({}, {"SYNCAGENT_ALLOWED_ORIGINS=http://ui.example:8080"}));
  EXPECT_EQ(fromEnv.Get("/api/ping", {{"Origin", "http://ui.example:8080"}}).status, 200);
  // The port is part of an origin, so 8081 does not match the listed 8080.
  EXPECT_EQ(fromEnv.Get("/api/ping", {{"Origin", "http://ui.example:8081"}}).status, 403);
  Agent fromOption;
  ASSERT_TRUE(fromOption.Start({"-allowed-origins", "http://a.example,http://b.example"},
                               {"SYNCAGENT_ALLOWED_ORIGINS=http://ui.example:8080"}));
  // Asks with the second entry, which shows that the list is split at the comma.
  EXPECT_EQ(fromOption.Get("/api/ping", {{"Origin", "http://b.example"}}).status, 200);
  EXPECT_EQ(fromOption.Get("/api/ping", {{"Origin", "http://ui.example:8080"}}).status, 403);
  EXPECT_EQ(fromOption.Get("/api/ping", {{"Origin", fromOption.Own()}}).status, 200);
  for (Agent* a : {&fromEnv, &fromOption}) {
    // SIGINT must end the agent with 0 just as SIGTERM does.
    a->Proc().Signal(SIGINT);
    EXPECT_EQ(a->Proc().Wait(), 0);
  }
}

// The binary serves its web interface at "/" beside the unchanged routes, to its own origin.
TEST_F(ControlApiTest, WebInterfaceIsServedBesideTheRoutes) {
  auto page = agent_.Get("/");
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/js/main.js"), std::string::npos);
  EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
  EXPECT_NE(page.Header("content-security-policy").find("default-src 'self'"), std::string::npos);
  auto script = agent_.Get("/js/main.js", {{"Origin", agent_.Own()}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(agent_.Get("/style.css").Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(agent_.Get("/js/none.js").status, 404);
  // The page answers GET; a POST to the same path is an unknown route.
  EXPECT_EQ(agent_.Post("/", "{}").status, 404);
  // The page is behind the same origin check as the API.
  EXPECT_EQ(agent_.Get("/", {{"Origin", "http://evil.example"}}).status, 403);
  // The routes answer as before, also to a request from the page's origin.
  EXPECT_EQ(agent_.Get("/api/ping", {{"Origin", agent_.Own()}}).body,
            R"({"Code":10000,"Message":"未初始化"})");
  auto lang = agent_.Post("/api/lang", R"({"Lang":"zh_cn"})", {{"Origin", agent_.Own()}});
  EXPECT_EQ(lang.body, R"({"Code":0,"Message":"OK"})");
  // The content policy belongs to the page's files and is not added to API replies.
  EXPECT_FALSE(lang.HasHeader("content-security-policy"));
}

}  // namespace
}  // namespace syncagent::testsupport
