// Content keys and file exchange, fault rules, and bad input at the protocol edge.
#include <chrono>
#include <set>

#include "support/drive_fixture.h"

namespace syncagent::testsupport {
namespace {

// Drives a running emulator over HTTP and checks the code in the answer's envelope, often reading
// the result back through a second route such as file metadata, a listing, a download or the admin
// state dump. Requests as a user go through the fixture's client, while emu.Admin adds users,
// fault rules and raw entries. The counts of exchanges, faults and files are exact, so these tests
// need a drive that starts empty. Within a test the steps build on each other, so their order
// matters.
TEST_F(DriveTest, KeyIssueBindAndUnwrap) {
  int64_t file = PutId(0, "secret.bin", "ciphertext-bytes");
  Response k = client.Get("/sse/file-exchange/get-kms-key");
  ASSERT_EQ(k.Code(), 200000) << k.body;
  Json key = k.Content();
  EXPECT_EQ(key["PlainText"].get<std::string>().size(), 32u);
  EXPECT_NE(key["CipherText"], key["PlainText"]);
  EXPECT_NE(client.Get("/sse/file-exchange/get-kms-key").Content()["KeyId"], key["KeyId"]);

  Json bind = {{"FileId", file}, {"CipherText", key["CipherText"]}, {"KeyId", key["KeyId"]}};
  ASSERT_EQ(client.PostJson("/sse/file-exchange/bind-kms-key", bind).Code(), 200000);
  Json meta = Meta(file);
  EXPECT_EQ(meta["KeyId"], key["KeyId"]);
  EXPECT_EQ(meta["EncryptionKey"], key["CipherText"]);
  Response plain = client.PostJson("/sse/file-exchange/file-kms-decrypt", bind);
  ASSERT_EQ(plain.Code(), 200000);
  EXPECT_EQ(plain.Content()["PlainText"], key["PlainText"]);
  EXPECT_EQ(plain.Content()["KeyId"], key["KeyId"]);
  // A cipher text that is not the key's own is refused.
  Json forged = bind;
  // Well-formed Base64 of 48 bytes with the real KeyId kept, so the refusal is about the cipher
  // text itself.
  forged["CipherText"] = Base64(std::string(48, 'x'));
  EXPECT_EQ(client.PostJson("/sse/file-exchange/file-kms-decrypt", forged).Code(), 404005);
  EXPECT_EQ(client.PostJson("/sse/file-exchange/bind-kms-key", forged).Code(), 404005);
  // Another user cannot unwrap a key for a file they cannot see.
  ASSERT_EQ(emu.Admin("/_emulator/user", {{"Name", "mallory"}, {"Password", "pw"}}).Code(), 200000);
  DriveClient other(emu.Base());
  ASSERT_EQ(other.Login("mallory", "pw").Code(), 200000);
  // bind still holds the true cipher text, so the refusal concerns the file: 404001 is also the
  // answer for an unknown file id in the exchange test below.
  EXPECT_EQ(other.PostJson("/sse/file-exchange/file-kms-decrypt", bind).Code(), 404001);
}

TEST_F(DriveTest, FileExchangeIsRecorded) {
  int64_t a = PutId(0, "a", "1"), b = PutId(0, "b", "2");
  ASSERT_EQ(emu.Admin("/_emulator/user", {{"Name", "rival"}, {"Password", "pw"}}).Code(), 200000);
  // Takes the second user in the state dump, which is rival as long as the fixture's user is the
  // one listed before it.
  int64_t rival = emu.Admin("/_emulator/state").Content()["Users"][1]["Id"];
  // The two id lists travel as strings that hold JSON, for example "[1,2]", and are recorded as
  // real arrays, as the checks on Exchanges show.
  Json req = {{"FileId", 0},
              {"TagId", 0},
              {"TargetUserId", 0},
              {"TagName", "t"},
              {"Auto", 1},
              {"FileIds", Json::array({a, b}).dump()},
              {"TargetUserIdList", Json::array({rival}).dump()}};
  ASSERT_EQ(client.PostJson("/sse/file-exchange/send", req).Code(), 200000);
  Json ex = emu.Admin("/_emulator/state").Content()["Exchanges"];
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["Request"]["FileIds"], Json::array({a, b}));
  EXPECT_EQ(ex[0]["Request"]["TargetUserIdList"], Json::array({rival}));
  EXPECT_EQ(ex[0]["Request"]["TagName"], "t");
  Json missing = req;
  missing["FileIds"] = "[999]";
  EXPECT_EQ(client.PostJson("/sse/file-exchange/send", missing).Code(), 404001);
  Json garbage = req;
  // Text that does not parse is a bad parameter (400000), while a well-formed list naming an
  // unknown file is a missing one (404001).
  garbage["FileIds"] = "not json";
  EXPECT_EQ(client.PostJson("/sse/file-exchange/send", garbage).Code(), 400000);
}

TEST_F(DriveTest, FaultRulesAnswerDelayAndCut) {
  // ASSERT_EQ returns from the lambda alone, so a rule that is refused marks the test as failed
  // but the test body runs on.
  auto fault = [&](Json rule) { ASSERT_EQ(emu.Admin("/_emulator/fault", rule).Code(), 200000); };
  // A forced status with an envelope, for the next two matching requests only.
  fault({{"Method", "GET"},
         {"Path", "/account/info"},
         {"Count", 2},
         {"Status", 403},
         {"Code", 403102},
         {"Message", "expired"}});
  for (int i = 0; i < 2; ++i) {
    Response r = client.Get("/account/info");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Code(), 403102);
  }
  // The rule is spent after two answers, so the third request reaches the real route.
  EXPECT_EQ(client.Get("/account/info").Code(), 200000);
  // Without an envelope: an HTML body.
  fault({{"Path", "/file/*"}, {"Status", 502}, {"Envelope", false}});
  Response html = client.Get("/file/list", {{"FileId", "0"}});
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.headers["content-type"], "text/html");
  // A delay.
  fault({{"Path", "/account/ping"}, {"DelayMs", 300}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Get("/account/ping", {{"T", "0.1"}}).Code(), 200000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // A download cut after 100 bytes.
  int64_t id = PutId(0, "cut", std::string(10000, 'z'));
  fault({{"Path", "/download/file"}, {"CutResponseAfter", 100}});
  Response cut = client.Download(id, 0);
  EXPECT_FALSE(cut.error.empty());
  EXPECT_LE(cut.body.size(), 100u);
  // A rule with no Count serves one request, so the same download now returns the full 10000
  // bytes.
  EXPECT_EQ(client.Download(id, 0).body.size(), 10000u);
  // An upload cut in the middle of its body leaves nothing behind.
  fault({{"Path", "/upload/file"}, {"CutRequestAfter", 1000}});
  std::string data(50000, 'q');
  Response up = client.Upload(0, "partial", data, Sha1Hex(data));
  EXPECT_FALSE(up.error.empty());
  // The one entry is "cut" from the step before; "partial" would make it 2.
  EXPECT_EQ(List(0, 0, 100)["TotalCount"], 1);
  EXPECT_EQ(client.Upload(0, "partial", data, Sha1Hex(data)).Code(), 200000);
  // Listing and clearing.
  fault({{"Path", "/nothing"}, {"Count", 5}, {"Status", 500}});
  // Nothing requests /nothing, so this rule stays listed. A size of 1 also shows that the spent
  // rules above have left the list.
  EXPECT_EQ(emu.Admin("/_emulator/state").Content()["Faults"].size(), 1u);
  fault({{"Clear", true}});
  EXPECT_EQ(emu.Admin("/_emulator/state").Content()["Faults"].size(), 0u);
  // Bad rules are refused.
  EXPECT_EQ(emu.Admin("/_emulator/fault", {{"Path", ""}}).Code(), 400000);
  EXPECT_EQ(emu.Admin("/_emulator/fault", {{"Path", "/x"}, {"Status", 99}}).Code(), 400000);
}

TEST_F(DriveTest, BadInputGetsCleanAnswers) {
  // Invalid JSON on a signed JSON route.
  DriveRequest j;
  j.method = "POST";
  j.path = "/file/create-folder";
  j.contentType = "application/json";
  // "[1,2]" and "null" are valid JSON but not objects, and they get the same code as broken or
  // empty text.
  for (std::string body : {"{not json", "[1,2]", "", "null"}) {
    j.body = body;
    EXPECT_EQ(client.Send(j).Code(), 400002) << body;
  }
  // Missing or mistyped parameters.
  EXPECT_EQ(client.PostJson("/file/create-folder", {{"FileName", "x"}}).Code(), 400000);
  EXPECT_EQ(client.Get("/file/list", {{"FileId", "abc"}}).Code(), 400000);
  // A "%" without two hex digits, in the query or in a form body, is refused, not taken as text.
  DriveRequest badQuery;
  badQuery.path = "/open-info/app";
  badQuery.sign = false;
  badQuery.query = "a=%zz";
  EXPECT_EQ(client.Send(badQuery).Code(), 400000);
  EXPECT_EQ(client.Send(DriveRequest{.method = "POST",
                                .path = "/file/delete",
                                .body = "FileId=1%2",
                                .contentType = "application/x-www-form-urlencoded"})
                .Code(),
            400000);
  // Paths outside the routes, and a wrong method.
  for (const char* path : {"/", "/file", "/file/list/..", "/../etc/passwd", "/_oss/"}) {
    DriveRequest r;
    r.path = path;
    r.sign = false;
    Response resp = client.Send(r);
    // The exact code is left open; the range just demands a client error, as a 5xx would mean the
    // server itself failed on the path.
    EXPECT_GE(resp.status, 400) << path;
    EXPECT_LT(resp.status, 500) << path;
  }
  DriveRequest wrongMethod;
  wrongMethod.method = "POST";
  wrongMethod.path = "/file/list";
  EXPECT_EQ(client.Send(wrongMethod).Code(), 405000);
  // Oversized headers, a broken request line, a huge JSON body.
  std::string huge =
      "GET /open-info/app HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_NE(RawExchange(emu.Port(), huge).find("431"), std::string::npos);
  EXPECT_NE(RawExchange(emu.Port(), "NOT HTTP AT ALL\r\n\r\n").find("400"), std::string::npos);
  // j keeps its route and content type from above. The body is valid JSON of 2097160 bytes, so its
  // size is what gets it refused.
  j.body = "{\"a\":\"" + std::string(2 << 20, 'a') + "\"}";
  EXPECT_EQ(client.Send(j).Code(), 413000);
  // The server is still there and the state is intact.
  EXPECT_EQ(Mkdir(0, "still-works").Code(), 200000);
  // The new folder is the sole entry, so none of the refused requests above created anything.
  EXPECT_EQ(List(0, 0, 10)["TotalCount"], 1);
}

TEST_F(DriveTest, RawEntriesWithHostileNamesCanBeCreatedForTests) {
  for (std::string name : {"..", "a/b", "bad\\name"}) {
    Response r = emu.Admin("/_emulator/entry", {{"UserName", "demo"},
                                                {"ParentId", 0},
                                                {"FileName", name},
                                                {"FileType", 0},
                                                {"Content", "x"}});
    ASSERT_EQ(r.Code(), 200000) << r.body;
  }
  Json list = List(0, 0, 10);
  EXPECT_EQ(list["TotalCount"], 3);
  std::set<std::string> names;
  for (const auto& e : list["List"]) names.insert(e["FileName"]);
  EXPECT_TRUE(names.count(".."));
  // Each entry was given the same content, so whichever comes first will do.
  EXPECT_EQ(client.Download(list["List"][0]["Id"], 0).body, "x");
}

TEST(AdminOffTest, TestRoutesNeedTheAdminFlag) {
  Emulator plain({.admin = false});
  // With the flag off, an admin route answers like an unknown one: the same 404000 as
  // /_emulator/nothing below.
  EXPECT_EQ(plain.Admin("/_emulator/state").Code(), 404000);
  EXPECT_EQ(plain.Admin("/_emulator/reset", Json::object()).Code(), 404000);
  Emulator admin;
  EXPECT_EQ(admin.Admin("/_emulator/state").Code(), 200000);
  EXPECT_EQ(admin.Admin("/_emulator/nothing", Json::object()).Code(), 404000);
}

}  // namespace
}  // namespace syncagent::testsupport
