// The command line of the real binary: exit statuses and the lines it prints.
#include <gtest/gtest.h>

#include <regex>

#include "support/agent.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/ws_client.h"

namespace syncagent::testsupport {
namespace {

// Starts the agent binary with chosen options and environment and checks the exit status and both
// output streams. `run` covers command lines that end by themselves: it waits for the exit and
// hands back an `Outcome`, which the table-driven tests compare row by row. The last test's agent
// keeps serving, so it holds its `Process` directly, talks to it over HTTP and a websocket, and
// ends it through the stop route before it waits.
struct Outcome {
  int status;
  std::string out, err;
};

// Blocks until the process exits, so `args` must make the agent end by itself. A given `env`
// replaces the default `LANG=C.UTF-8` entry as a whole.
Outcome run(std::vector<std::string> args, std::vector<std::string> env = {"LANG=C.UTF-8"}) {
  Process p;
  // The log folder goes in front of the tested options and must be added before `args` is moved
  // into the process options.
  args.insert(args.begin(), {"-log_dir", p.Dir().string()});
  ProcessOptions o;
  o.program = AgentBinary();
  o.args = std::move(args);
  o.env = std::move(env);
  EXPECT_TRUE(p.Start(o).ok());
  int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

TEST(CommandLineTest, VersionPrintsTwoLinesWhateverElseIsGiven) {
  // The endpoint has no credentials, which by itself ends with status 1 (see the next test), so
  // status 0 shows that `-version` is handled first.
  auto r = run({"-enable-websocket", "-endpoint", "http://127.0.0.1:1", "-version"});
  EXPECT_EQ(r.status, 0);
  // `regex_match` must cover the whole output, so an extra line before, between or after the two
  // fails too.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("client-version: v[0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                 "git-rev: [0-9a-zA-Z]+\n")))
      << r.out;
}

TEST(CommandLineTest, ExitStatusesAndLines) {
  // Status 2 with text on standard error is the answer to help and to options that cannot be
  // parsed. Status 1 means a needed companion option is missing, and status 2 with an err-code on
  // standard output means the start itself failed.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;     // exact standard output
    // An empty text is found at position 0, so "" accepts any standard error.
    std::string errHas;  // part of standard error
  } cases[] = {
      {{"-h"}, 2, "", "Usage of syncagent:"},
      {{"-help"}, 2, "", "-enable-websocket"},
      {{"-no-such-option"}, 2, "", "flag provided but not defined: -no-such-option"},
      {{"-remote-path-id", "x"}, 2, "", "invalid value \"x\" for flag -remote-path-id"},
      {{"-endpoint", "http://127.0.0.1:1/api", "-username", "u"},
       1,
       "由于endpoint不为空,  提供用户名的情况下,密码不能为空\n",
       ""},
      {{"-endpoint", "http://127.0.0.1:1/api"}, 1, "由于endpoint不为空,  未提供认证信息\n", ""},
      {{"-endpoint", "http://127.0.0.1:1/api", "-access-key", "ak"},
       1,
       "由于endpoint不为空,  提供AccessKey时,需要同时提供 SecretKey和ClientUUID\n",
       ""},
      {{"-endpoint", "http://127.0.0.1:1/api", "-access-key", "ak", "-secret-key", "sk"},
       1,
       "由于endpoint不为空,  提供AccessKey时,需要同时提供 SecretKey和ClientUUID\n",
       ""},
      {{"-endpoint", "http://h:port/x", "-username", "u", "-password", "p"},
       2,
       "初始化出错: err-code: 10002, err: endpoint格式错误: http://h:port/x\n",
       ""},
      {{"-local-path", "/tmp"}, 1, "-remote-path 不能为空\n", ""},
      {{"-local-path", "/tmp", "-remote-path", "/r"},
       2,
       "添加同步目录失败: err-code: 10000, err: 未初始化\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << name << ": " << r.err;
  }
}

// The help is in one language, chosen from LANG: Chinese for zh_CN, English for anything else.
TEST(CommandLineTest, HelpInTheLanguageOfLang) {
  struct Case {
    std::string lang;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"LANG=zh_CN.UTF-8",
       {"syncagent 的用法:", "本地同步目录", "日志写到标准错误而不是文件", "(默认 63998)"},
       {"Usage of", "log to standard error", "(default", "port of the control API"}},
      {"LANG=en_US.UTF-8",
       {"Usage of syncagent:", "local folder to keep in step",
        "log to standard error instead of files", "(default 63998)"},
       {"用法", "本地同步目录", "默认", "日志"}},
      {"LANG=fr_FR.UTF-8", {"Usage of syncagent:", "user name"}, {"用户名"}},
      {"LANG", {"Usage of syncagent:"}, {"用法"}},
  };
  for (const auto& c : cases) {
    // The one entry replaces the default LANG; the last row passes the bare word without "=" and
    // expects English.
    auto r = run({"-h"}, {c.lang});
    EXPECT_EQ(r.status, 2) << c.lang;
    for (const auto& want : c.has) EXPECT_NE(r.err.find(want), std::string::npos) << c.lang << want;
    for (const auto& not_ : c.hasNot)
      EXPECT_EQ(r.err.find(not_), std::string::npos) << c.lang << ": " << not_ << "\n" << r.err;
    // Every option is there, whatever the language.
    for (const char* opt : {"-enable-websocket", "-api-port int", "-log_dir", "-max-delete-share"})
      EXPECT_NE(r.err.find(opt), std::string::npos) << c.lang << opt;
  }
}

// With no options the agent serves the control API, its websocket and the page, and prints the
// page's address.
TEST(CommandLineTest, PlainStartServesThePageAndPrintsItsAddress) {
  Process p;
  // The port is chosen before the start because the expected address is built from it.
  uint16_t port = FreePort();
  ASSERT_TRUE(
      p.Start(AgentBinary(), {"-log_dir", p.Dir().string(), "-api-port", std::to_string(port)})
          .ok());
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The address is printed once the port is bound, so waiting for it makes the requests below
  // possible.
  auto line = p.WaitForLine(address);
  ASSERT_TRUE(line.has_value()) << p.Stdout() << p.Stderr();
  // The line must be the address and nothing more.
  EXPECT_EQ(*line, address);
  auto page = SendRequest(port, "GET", "/", "", {});
  ASSERT_TRUE(page.ok);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  auto ping = SendRequest(port, "GET", "/api/ping", "", {});
  ASSERT_TRUE(ping.ok);
  EXPECT_NE(ping.body.find("10000"), std::string::npos) << ping.body;  // not logged in yet
  WsClient ws;
  EXPECT_EQ(ws.Connect(port), 101) << "the websocket is served without -enable-websocket";
  ws.CloseGracefully();
  auto stop = SendRequest(port, "POST", "/api/stop", "{}", {{"Content-Type", "application/json"}});
  EXPECT_TRUE(stop.ok);
  // The stop route must lead to a normal exit, with no signal sent.
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace syncagent::testsupport
