// Login with the key exchange, header signatures, token expiry and date checks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/drive_client.h"
#include "support/emulator.h"
#include "support/eventually.h"

namespace syncagent::testsupport {
namespace {

// Starts a drive emulator and sends it log-ins and requests, signed or deliberately unsigned or
// altered, then checks the service code in each answer and in places the HTTP status too. A
// successful log-in leaves its token in the client, and later signed requests use it, so tests
// that expect a signed route to succeed log in first. Each fixture test has its own emulator and
// client, so tokens expired or replaced in one test do not reach another.
class AuthTest : public ::testing::Test {
 protected:
  // A nonzero stop fails the test that has just run, with the emulator's stderr as the message.
  void TearDown() override { EXPECT_EQ(emu.Stop(), 0) << emu.Stderr(); }
  Emulator emu{{.users = {"alice:secret-pw", "bob:pw2"}}};
  // Must stay below emu: members are initialised in declaration order, and the address comes from
  // a constructed emulator.
  DriveClient client{emu.Base()};
};

TEST_F(AuthTest, LoginGivesATokenThatSignsRequests) {
  Response r = client.Login("alice", "secret-pw");
  ASSERT_EQ(r.Code(), 200000) << r.body;
  EXPECT_EQ(client.AccessKey().size(), 24u);
  EXPECT_EQ(client.SecretKey().size(), 40u);
  Response info = client.Get("/account/info");
  ASSERT_EQ(info.Code(), 200000) << info.body;
  EXPECT_EQ(info.Content()["UserName"], "alice");
  EXPECT_GT(info.Content()["SpaceInfo"]["Max"].get<int64_t>(), 0);
  // The user name is matched without regard to case.
  DriveClient other(emu.Base());
  EXPECT_EQ(other.Login("ALICE", "secret-pw").Code(), 200000);
}

TEST_F(AuthTest, WrongPasswordOrUserIsAServiceErrorWithDisplayMsg) {
  for (auto [user, pw] : {std::pair{"alice", "nope"}, std::pair{"nobody", "secret-pw"}}) {
    Response r = client.Login(user, pw);
    EXPECT_EQ(r.Code(), 401001) << user;
    EXPECT_FALSE(r.Envelope()["DisplayMsg"].get<std::string>().empty());
    // No log-in has succeeded on this client, so a key here could only have come from a refused
    // one.
    EXPECT_TRUE(client.AccessKey().empty());
  }
}

TEST_F(AuthTest, LoginWithAnotherClientSecretIsRefused) {
  // Each client changes one half of the identity and keeps the other. The user and password are
  // right, so the refusal is 401003 and not the 401001 of a wrong password.
  DriveClient stranger(emu.Base(), kClientId, "wrongsecret0000000001");
  EXPECT_EQ(stranger.Login("alice", "secret-pw").Code(), 401003);
  DriveClient unknownApp(emu.Base(), "otherclient00000001", kClientSecret);
  EXPECT_EQ(unknownApp.Login("alice", "secret-pw").Code(), 401003);
}

TEST_F(AuthTest, GarbledLoginPayloadIsACleanError) {
  DriveRequest r;
  r.method = "POST";
  r.path = "/account/login";
  r.sign = false;
  r.contentType = "application/x-www-form-urlencoded";
  for (std::string body : {"Data=abc&Info=def", "Data=%25%25&Info=", "", "Data=QUJD&Info=QUJD"}) {
    r.body = body;
    Response resp = client.Send(r);
    // Either code passes for each body, so the test does not fix which one a given body gets.
    EXPECT_TRUE(resp.Code() == 401002 || resp.Code() == 400000) << body << " " << resp.body;
  }
}

TEST_F(AuthTest, UnsignedRoutesAreExactlyTheOpenOnes) {
  DriveRequest r;
  r.sign = false;
  for (const char* open : {"/open-info/server-key", "/open-info/app"}) {
    r.path = open;
    EXPECT_EQ(client.Send(r).Code(), 200000) << open;
  }
  for (const char* closed : {"/account/info", "/file/list", "/account/ping", "/plugin/enabled"}) {
    r.path = closed;
    // The sign flag is still false from above, so these requests go out unsigned too.
    Response resp = client.Send(r);
    EXPECT_EQ(resp.status, 403) << closed;
    EXPECT_EQ(resp.Code(), 403102) << closed;
  }
}

TEST_F(AuthTest, BadSignatureIsRefused) {
  ASSERT_EQ(client.Login("alice", "secret-pw").Code(), 200000);
  std::string ak = client.AccessKey(), sk = client.SecretKey();
  // The access key is still a known one and only the secret differs, hence 403100 and not the
  // 403102 of an expired token.
  client.SetToken(ak, sk + "x");
  EXPECT_EQ(client.Get("/account/info").Code(), 403100);
  client.SetToken(ak, sk);
  // A signed header changed after signing: sign with one S-Ver and send another.
  DriveRequest r;
  r.path = "/file/list";
  r.query = "FileId=0&Offset=0&Limit=10&Sort=0&Order=1";
  // The unaltered request has to pass first, so that a refusal of a copy below can be put down to
  // the one change made in it.
  ASSERT_EQ(client.Send(r).Code(), 200000);
  DriveRequest tampered = r;
  tampered.unsignedQuerySuffix = "&Offset=5";  // sent but not signed
  EXPECT_EQ(client.Send(tampered).Code(), 403100);
  DriveRequest lower = r;
  lower.headers = {{"s-lower", "not signed"}};  // a lower-case name is not part of the signature
  EXPECT_EQ(client.Send(lower).Code(), 200000);
  DriveRequest changed = r;
  changed.headers = {{"S-Extra", "signed"}};  // an extra "S-" header is signed too
  EXPECT_EQ(client.Send(changed).Code(), 200000);
  changed.tamperHeader = {"S-Extra", "changed after signing"};
  EXPECT_EQ(client.Send(changed).Code(), 403100);
  // S-Content-Md5 that does not match the JSON body.
  DriveRequest j;
  j.method = "POST";
  j.path = "/file/create-folder";
  j.contentType = "application/json";
  j.body = R"({"ParentFileId":0,"FileName":"x"})";
  j.headers = {{"S-Content-Md5", Md5Hex("something else")}};
  EXPECT_EQ(client.Send(j).Code(), 403100);
}

TEST_F(AuthTest, ExpiredTokenAnswers403102AndReloginWorks) {
  ASSERT_EQ(client.Login("alice", "secret-pw").Code(), 200000);
  // Shows that the token works before it is expired, which ties the later 403102 to the admin
  // call.
  ASSERT_EQ(client.Get("/account/ping", {{"T", "0.5"}}).Code(), 200000);
  ASSERT_EQ(emu.Admin("/_emulator/expire-tokens", {{"UserName", "alice"}}).Code(), 200000);
  Response r = client.Get("/account/ping", {{"T", "0.5"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Code(), 403102);
  // The new log-in replaces the client's expired token, so the ping after it is signed with the
  // fresh one.
  EXPECT_EQ(client.Login("alice", "secret-pw").Code(), 200000);
  EXPECT_EQ(client.Get("/account/ping", {{"T", "0.5"}}).Code(), 200000);
}

TEST(AuthLifetimeTest, TokenLifetimeIsASetting) {
  // The log-in may still be valid at the first poll below; any other code than 403102 just leads
  // to another try, up to ten seconds.
  Emulator emu({.args = {"-token-lifetime", "1"}});
  DriveClient client(emu.Base());
  ASSERT_EQ(client.Login("demo", "demo123").Code(), 200000);
  // The token ends a second after the log-in, as soon as the next request finds it so.
  EXPECT_TRUE(testsupport::Eventually([&] { return client.Get("/account/info").Code() == 403102; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(100)));
}

TEST_F(AuthTest, SkewedDateIsRefused) {
  ASSERT_EQ(client.Login("alice", "secret-pw").Code(), 200000);
  struct Case {
    int64_t offset;
    int64_t code;
  };
  // Offsets are in seconds: 960 either way is refused, while 840 in the past is accepted, so the
  // limit for past dates lies between 14 and 16 minutes.
  for (Case c : {Case{-16 * 60, 403104}, Case{16 * 60, 403104}, Case{-14 * 60, 200000}}) {
    DriveRequest r;
    r.path = "/account/info";
    r.date = HttpDate(Now() + c.offset);
    EXPECT_EQ(client.Send(r).Code(), c.code) << c.offset;
  }
  DriveRequest garbage;
  garbage.path = "/account/info";
  // A date that cannot be parsed gets the same code as one that is too far off.
  garbage.date = "yesterday";
  EXPECT_EQ(client.Send(garbage).Code(), 403104);
}

}  // namespace
}  // namespace syncagent::testsupport
