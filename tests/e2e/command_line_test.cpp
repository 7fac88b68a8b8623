// The command line of the real binary: exit statuses and the lines it prints.
#include <gtest/gtest.h>

#include <regex>

#include "support/agent.h"
#include "support/process.h"

namespace syncagent::testsupport {
namespace {

// What one finished run left behind: its exit status and both output streams.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the binary to its end. The streams are read only after `Wait`, when nothing more can be
// written to them.
Outcome run(std::vector<std::string> args) {
  Process p;
  // Put in front, so the log directory is already given before an option that stops the parsing;
  // even the "(none)" case therefore passes these two arguments.
  args.insert(args.begin(), {"-log_dir", p.Dir().string()});
  // `ASSERT_TRUE` works only in functions returning void, hence the non-fatal check here.
  EXPECT_TRUE(p.Start(AgentBinary(), args).ok());
  int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

TEST(CommandLineTest, VersionPrintsTwoLinesWhateverElseIsGiven) {
  // An endpoint without credentials ends with status 1 in the table below; status 0 here shows
  // that "-version" wins, although it comes last.
  auto r = run({"-enable-websocket", "-endpoint", "http://127.0.0.1:1", "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("client-version: v[0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                 "git-rev: [0-9a-zA-Z]+\n")))
      << r.out;
}

// Help and options that do not parse end with 2, missing or incomplete options with 1, and a
// failed initialisation or folder creation with 2 again.
TEST(CommandLineTest, ExitStatusesAndLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;     // exact standard output
    std::string errHas;  // part of standard error
  } cases[] = {
      {{}, 1, "", "Usage of syncagent:"},
      {{"-config-db-path", "/anything"}, 1, "", "-config-db-path string"},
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
    // Cases that begin with the same option share this label; the compared output tells them
    // apart.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << name << ": " << r.err;
  }
}

}  // namespace
}  // namespace syncagent::testsupport
