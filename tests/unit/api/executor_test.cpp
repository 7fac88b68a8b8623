/*
 * Checks the rules that stand between a client's request and the executor: how a service address
 * is normalised, which hosts and origins are accepted, which log-in details are complete, and how
 * errors become numbered responses. Most tests run a table of inputs against exact results, and
 * the texts are compared word for word because clients see them. The executor itself is only
 * exercised before a log-in, so no service is contacted.
 */
#include "api/executor.h"

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/origin_policy.h"
#include "api/response.h"

namespace syncagent::api {
namespace {

TEST(ScrutinizeEndpointTest, CleansTheAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:8080//tarn-v3//v3.php/", "http://127.0.0.1:8080/tarn-v3/v3.php"},
      {"https://h/a/./b/../c?x=1", "https://h/a/c?x=1"},
      {"http://h", "http://h/."},
      {"http://h/", "http://h/"},
      {"http://h/../..", "http://h/"},
  };
  for (const auto& c : cases) {
    auto r = ScrutinizeEndpoint(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().String();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // One example for each part that can fail to parse: a port that is not a number, a space in the
  // host, a broken percent escape and a control character in the path.
  for (const char* bad : {"http://h:port/x", "http://a b/", "http://h/%zz", "http://h/\x01"}) {
    auto r = ScrutinizeEndpoint(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().String().find("服务地址格式错误: "), std::string::npos);
  }
}

// The answers a client sees (code and text in the default language, zh-CN) before a log-in.
TEST(ExecutorTest, CommandsBeforeLogInAnswerNotInitialised) {
  auto ex = NewExecutor(util::Logger("executor"));
  auto ping = ex->Ping();
  ASSERT_FALSE(ping.ok());
  const BaseResponse answers[] = {
      CreateErrResponse(ping.error()),
      CreateErrResponse(ex->ClearSyncLog(6)),
      CreateErrResponse(ex->ProcessTransferRequest({})),
      CreateErrResponse(ex->ResetConcurrent(3)),
  };
  // Every command must give the same code and text, whatever its arguments, so a client can
  // recognise this state by code 10000 alone.
  for (const BaseResponse& r : answers) {
    EXPECT_EQ(r.Code, 10000);
    EXPECT_EQ(r.Message, "未初始化");
  }
  EXPECT_TRUE(ex->SetSpeedLimit(1, 2).ok());  // kept for the next log-in

  // The port "bad" is not a number, so Init fails while checking the address. The code is the
  // bad-parameter one, 10002, and the message repeats the address as it was given.
  InitInput in{"http://h:bad/", "", "", "c", "", "", "", "", ""};
  auto resp = CreateErrResponse(ex->Init(in));
  EXPECT_EQ(resp.Code, 10002);
  EXPECT_EQ(resp.Message, "endpoint格式错误: http://h:bad/");
}

// Dumps are compared as whole strings, which also fixes the key order. Data is left out when none
// was given, but an explicit null or an empty array is written.
TEST(ResponseTest, EnvelopeAndErrorMapping) {
  EXPECT_EQ(OkResponse().Dump(), R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(OkResponse(nlohmann::ordered_json::array()).Dump(),
            R"({"Code":0,"Message":"OK","Data":[]})");
  EXPECT_EQ(OkResponse(nullptr).Dump(), R"({"Code":0,"Message":"OK","Data":null})");
  auto coded = CreateErrResponse(NewCodedError(util::Error("inner text"), codeBadParameter));
  EXPECT_EQ(coded.Code, 10002);
  EXPECT_EQ(coded.Message, "inner text");
  EXPECT_FALSE(coded.Data);
  // The code prefix appears only in the error's own String(); the response above carries the inner
  // text alone.
  EXPECT_EQ(NewCodedError(util::Error("inner"), 10002).String(), "err-code: 10002, err: inner");
  auto other = CreateErrResponse(util::Error("plain"));
  // An error without a code of its own falls back to 10100.
  EXPECT_EQ(other.Code, 10100);
  EXPECT_EQ(other.Message, "plain");
  // A default-constructed error means success, so a command's result can be passed on without
  // checking it first.
  EXPECT_EQ(CreateErrResponse(util::Error()).Code, 0);
  // Invalid UTF-8 in a message is replaced, not a failure.
  EXPECT_NO_THROW(CreateErrResponse(util::Error("bad \xff byte")).Dump());
}

TEST(OriginPolicyTest, HostsAndOrigins) {
  OriginPolicy p(4000, ParseOriginList(" http://app.example:3000/ , ,HTTP://Other:1"));
  for (const char* h : {"127.0.0.1:4000", "localhost:4000", "LOCALHOST", "127.0.0.1"})
    EXPECT_TRUE(p.HostAllowed(h)) << h;
  // Names are compared whole, so a host that merely starts with an allowed one is refused, as is
  // the right name with port 4001.
  for (const char* h : {"", "127.0.0.1:4001", "evil.com", "evil.com:4000", "127.0.0.1.evil.com",
                        "localhost:4000@evil"})
    EXPECT_FALSE(p.HostAllowed(h)) << h;
  for (const char* o : {"", "http://127.0.0.1:4000", "http://localhost:4000",
                        "http://app.example:3000", "http://other:1"})
    EXPECT_TRUE(p.OriginAllowed(o)) << o;
  // Scheme, host and port must all match: https on port 4000 is refused although http is allowed.
  // Browsers send "null" for an origin they will not name.
  for (const char* o : {"null", "http://127.0.0.1:4001", "https://127.0.0.1:4000",
                        "http://evil.com", "http://app.example:3000.evil.com"})
    EXPECT_FALSE(p.OriginAllowed(o)) << o;
}

// A user name decides first: once given, it needs a password, even if a complete access key is
// there too. Without a user name, an access key needs both the secret key and the client UUID.
TEST(AuthenticationTest, IsValid) {
  struct Case {
    Authentication a;
    bool valid;
    const char* why;
  } cases[] = {
      {{"u", "p", "", "", ""}, true, ""},
      {{"u", "", "ak", "sk", "c"}, false, "提供用户名的情况下,密码不能为空"},
      {{"", "", "", "", ""}, false, "未提供认证信息"},
      {{"", "p", "", "sk", "c"}, false, "未提供认证信息"},
      {{"", "", "ak", "", "c"}, false, "提供AccessKey时,需要同时提供 SecretKey和ClientUUID"},
      {{"", "", "ak", "sk", ""}, false, "提供AccessKey时,需要同时提供 SecretKey和ClientUUID"},
      {{"", "", "ak", "sk", "c"}, true, ""},
  };
  for (const auto& c : cases) {
    auto [valid, why] = c.a.IsValid();
    EXPECT_EQ(valid, c.valid) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
}  // namespace syncagent::api
