/*
 * Feeds argument lists to a FlagSet filled by RegisterOptions and checks the options, leftover
 * arguments and errors that come out. The parsing cases share one helper that builds a new FlagSet
 * and Options for each call, so no case sees values set by another. The usage case registers the
 * options itself, because it needs the FlagSet and no parse. AllowedOrigins gets the environment's
 * text as an argument, so these tests set no environment variable.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include "util/flags.h"

namespace syncagent::app {
namespace {

using util::FlagSet;

struct Parsed {
  util::Error err;
  Options opts;
  std::vector<std::string> rest;
};

// The list holds no program name: its first element is already parsed. Parse fills p.opts through
// the pointer given to RegisterOptions, so both must happen before p is returned. A failure is
// handed back in err and not asserted here, so that refusals can be checked too.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("syncagent");
  RegisterOptions(flags, &p.opts);
  p.err = flags.Parse(args);
  p.rest = flags.Args();
  return p;
}

TEST(OptionsTest, Defaults) {
  auto p = parse({});
  ASSERT_TRUE(p.err.ok());
  EXPECT_FALSE(p.opts.enableWebsocket);
  EXPECT_EQ(p.opts.remotePathId, -1);
  EXPECT_EQ(p.opts.apiPort, 63998);
  EXPECT_TRUE(p.opts.endpoint.empty());
}

TEST(OptionsTest, SyntaxForms) {
  auto p = parse({"-endpoint", "http://h", "--username=u", "-enable-websocket", "-remote-path-id",
                  "0x10", "-auto-create-path=true", "-api-port=4000", "-config-db-path", "x",
                  "rest", "-version"});
  ASSERT_TRUE(p.err.ok()) << p.err.String();
  EXPECT_EQ(p.opts.endpoint, "http://h");
  EXPECT_EQ(p.opts.username, "u");
  EXPECT_TRUE(p.opts.enableWebsocket);
  // The 0x prefix selects base 16, so 0x10 is 1 * 16 + 0 = 16.
  EXPECT_EQ(p.opts.remotePathId, 16);
  EXPECT_TRUE(p.opts.autoCreatePath);
  EXPECT_EQ(p.opts.apiPort, 4000);
  EXPECT_FALSE(p.opts.version);  // parsing stopped at "rest"
  // Not given, so the default stays; the next line shows that an explicit 0 is kept and not taken
  // for a missing value.
  EXPECT_EQ(p.opts.maxDeleteShare, 0.5);
  EXPECT_EQ(parse({"-max-delete-share", "0"}).opts.maxDeleteShare, 0.0);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-version"}));

  // A bare boolean does not take the next argument: "false" ends the options.
  auto b = parse({"-version", "false", "-endpoint", "e"});
  ASSERT_TRUE(b.err.ok());
  EXPECT_TRUE(b.opts.version);
  EXPECT_TRUE(b.opts.endpoint.empty());
  // The last of a repeated option wins; "--" ends the options; "-" is not an option.
  auto r = parse({"-username", "a", "-username=b", "--", "-password", "p"});
  EXPECT_EQ(r.opts.username, "b");
  EXPECT_TRUE(r.opts.password.empty());
  EXPECT_EQ(parse({"-", "-version"}).opts.version, false);
  EXPECT_EQ(parse({"-version=0"}).opts.version, false);
}

// Ports 0 and 65536 lie just outside 1 to 65535, and 99999999999999999999 does not fit in 64 bits.
TEST(OptionsTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-endpoint"}, "flag needs an argument: -endpoint"},
      {{"-remote-path-id", "abc"}, "invalid value \"abc\" for flag -remote-path-id"},
      {{"-remote-path-id", "99999999999999999999"}, "-remote-path-id"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax"},
      {{"-api-port", "0"}, "-api-port"},
      {{"-api-port", "65536"}, "-api-port"},
      {{"-max-delete-share", "1.5"}, "-max-delete-share"},
      {{"-max-delete-share", "half"}, "-max-delete-share"},
      {{"-vmodule", "nonsense"}, "invalid value \"nonsense\" for flag -vmodule"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.err.ok()) << c.args[0];
    // The wanted text may occur anywhere in the message, so a row such as "-api-port" pins the
    // option named but not the wording.
    EXPECT_NE(p.err.String().find(c.want), std::string::npos) << p.err.String();
  }
  EXPECT_TRUE(parse({"-h"}).err.Is(FlagSet::ErrHelp));
  EXPECT_TRUE(parse({"-help"}).err.Is(FlagSet::ErrHelp));
}

TEST(OptionsTest, UsageListsEveryOptionWithHelpAndDefault) {
  Options o;
  FlagSet flags("syncagent");
  RegisterOptions(flags, &o);
  std::string usage = flags.Usage();
  // A bare "-v" would also be found inside "-version", so that row includes the word after it.
  for (const char* want :
       {"Usage of syncagent:", "  -enable-websocket\n    \t启动控制API及其websocket",
        "  -endpoint string\n    \t服务地址,例如 http://127.0.0.1:8080/tarn-v3/v3.php",
        "  -remote-path-id int\n    \t云端同步目录的id (default -1)",
        "如果目录不存在,是否自动创建,默认为否", "查询版本信息", "共用数据库的目录", "-logtostderr",
        "-alsologtostderr", "-v value", "-stderrthreshold", "-vmodule", "-log_backtrace_at",
        "-log_dir", "-api-port int", "(default 63998)", "-allowed-origins string"})
    EXPECT_NE(usage.find(want), std::string::npos) << want;
}

TEST(OptionsTest, AllowedOriginsFromOptionOrEnvironment) {
  auto fromEnv = parse({});
  EXPECT_EQ(AllowedOrigins(fromEnv.opts, "http://a:1, http://b:2"),
            (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_TRUE(AllowedOrigins(fromEnv.opts, nullptr).empty());
  auto given = parse({"-allowed-origins", "http://c:3"});
  EXPECT_EQ(AllowedOrigins(given.opts, "http://a:1"), (std::vector<std::string>{"http://c:3"}));
  auto emptied = parse({"-allowed-origins="});
  // An option given as empty still counts as given: it yields no origins and does not fall back to
  // the second argument.
  EXPECT_TRUE(AllowedOrigins(emptied.opts, "http://a:1").empty());
}

}  // namespace
}  // namespace syncagent::app
