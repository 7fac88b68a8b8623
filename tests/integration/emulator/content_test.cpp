// Content: direct upload checks, malformed bodies, flash upload, ranged download, quota,
// permissions and state kept across a restart.
#include <fstream>

#include "support/drive_fixture.h"

namespace syncagent::testsupport {
namespace {

// Byte i is 'a' plus (i * 7 + i / 251) % 26, so the text is the same on every run. The i / 251
// term shifts the letters by one every 251 bytes; without it the text would repeat every 26 bytes,
// and a long piece displaced by a multiple of 26 would go unnoticed. Byte 251, for example, gives
// 1757 + 1 = 1758, and 1758 % 26 = 16, so 'q' instead of 'p'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// One good upload comes first, so that the refused ones after it can be checked against a known
// state: one entry and 300000 bytes used.
TEST_F(DriveTest, DirectUploadChecksHashAndSize) {
  std::string data = Pattern(300000);
  Response ok = Put(0, "data.bin", data);
  // A refusal ends the test here, because the lines below read the id and version out of the
  // answer.
  ASSERT_EQ(ok.Code(), 200000) << ok.body;
  int64_t id = ok.Content()["Metadata"]["Id"];
  EXPECT_EQ(ok.Content()["Metadata"]["FileSize"], 300000);
  EXPECT_EQ(ok.Content()["Metadata"]["FileSignature"]["Hash"], Sha1Hex(data));
  Response got = client.Download(id, ok.Content()["Metadata"]["VersionId"]);
  EXPECT_EQ(got.status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 300000 bytes, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(got.body == data);

  // This is a well-formed SHA-1 of other data, so the refusal has to come from comparing it with
  // the bytes received. The MD5 on the next line has 32 hex digits where a SHA-1 has 40, and is
  // refused with a code of its own.
  EXPECT_EQ(client.Upload(0, "bad", data, Sha1Hex(data + "x")).Code(), 400010);
  EXPECT_EQ(client.Upload(0, "md5", data, Md5Hex(data)).Code(), 400014);  // wrong algorithm
  // The announced size differs from what arrives.
  DriveRequest r;
  r.method = "POST";
  r.path = "/upload/file";
  // The boundary itself starts with two dashes. A delimiter is two dashes plus the boundary, which
  // is why the body below has four: "----XYZ".
  r.contentType = "multipart/form-data; boundary=--XYZ";
  // The hash is the right one for "abc"; the announced 4 bytes against the 3 in the body are what
  // must be refused.
  r.headers = {{"S-FileName", "short"},
               {"S-Hash", Sha1Hex("abc")},
               {"S-Pid", "0"},
               {"S-FileSize", "4"},
               {"S-Overwrite", "0"}};
  r.body =
      "----XYZ\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nabc\r\n----XYZ--\r\n";
  EXPECT_EQ(client.Send(r).Code(), 400011);
  // Nothing of the refused uploads was kept.
  EXPECT_EQ(List(0, 0, 100)["TotalCount"], 1);
  EXPECT_EQ(client.Get("/account/info").Content()["SpaceInfo"]["Used"], 300000);
}

// Hash and size in the headers match "abc" in every case, so a refusal with 400012 points at the
// shape of the body or its content type, not at the content checks.
TEST_F(DriveTest, MalformedMultipartBodiesAreRefusedCleanly) {
  std::string h = Sha1Hex("abc");
  struct Case {
    const char* what;
    std::string contentType, body;
  };
  // The cases break the format at successive points: the content type, the opening delimiter, the
  // blank line that ends the part headers, the closing delimiter, the number of parts and the
  // disposition header. The last body has a closing delimiter but no part before it.
  std::vector<Case> cases = {
      {"no boundary", "multipart/form-data", "abc"},
      {"not multipart", "application/octet-stream", "abc"},
      {"no delimiter", "multipart/form-data; boundary=B", "abc"},
      {"no closing", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data\r\n\r\nabc"},
      {"no part headers end", "multipart/form-data; boundary=B", "--B\r\nContent-Disposition: x"},
      {"two parts", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data\r\n\r\nabc\r\n--B\r\nContent-Disposition: "
       "form-data\r\n\r\nabc\r\n--B--\r\n"},
      {"no disposition", "multipart/form-data; boundary=B", "--B\r\nX: y\r\n\r\nabc\r\n--B--\r\n"},
      {"empty", "multipart/form-data; boundary=B", "--B--\r\n"},
  };
  for (const auto& c : cases) {
    DriveRequest r;
    r.method = "POST";
    r.path = "/upload/file";
    r.contentType = c.contentType;
    r.headers = {{"S-FileName", "x"},
                 {"S-Hash", h},
                 {"S-Pid", "0"},
                 {"S-FileSize", "3"},
                 {"S-Overwrite", "0"}};
    r.body = c.body;
    Response resp = client.Send(r);
    EXPECT_EQ(resp.Code(), 400012) << c.what << ": " << resp.body;
  }
  // The well-formed body, with and without the final CR LF, is accepted.
  DriveRequest good;
  good.method = "POST";
  good.path = "/upload/file";
  good.contentType = "multipart/form-data; boundary=B";
  good.headers = {{"S-FileName", "x"},
                  {"S-Hash", h},
                  {"S-Pid", "0"},
                  {"S-FileSize", "3"},
                  {"S-Overwrite", "1"}};
  good.body = "--B\r\nContent-Disposition: form-data\r\n\r\nabc\r\n--B--";
  EXPECT_EQ(client.Send(good).Code(), 200000);
  EXPECT_EQ(List(0, 0, 100)["TotalCount"], 1);
}

// A flash upload sends a hash instead of bytes and gets a file when the caller's space already
// holds that content. The first upload supplies that content; the copy then has to download with
// the same bytes.
TEST_F(DriveTest, FlashUploadNeedsContentTheSpaceHolds) {
  std::string data = Pattern(5000);
  PutId(0, "orig", data);
  Response r = client.PostJson(
      "/upload/flash",
      {{"Hash", Sha1Hex(data)}, {"FileName", "copy"}, {"ParentId", 0}, {"Overwrite", 1}});
  ASSERT_EQ(r.Code(), 200000) << r.body;
  EXPECT_EQ(r.Content()["Metadata"]["FileSignature"]["Hash"], Sha1Hex(data));
  EXPECT_EQ(client.Download(r.Content()["Metadata"]["Id"], 0).body, data);
  // No upload ever had this hash, so there is nothing to link the new name to.
  Response miss = client.PostJson(
      "/upload/flash",
      {{"Hash", Sha1Hex("unknown")}, {"FileName", "n"}, {"ParentId", 0}, {"Overwrite", 1}});
  EXPECT_EQ(miss.Code(), 403510);
  // Another user's content cannot be flashed.
  ASSERT_EQ(emu.Admin("/_emulator/user", {{"Name", "eve"}, {"Password", "pw"}}).Code(), 200000);
  DriveClient eve(emu.Base());
  ASSERT_EQ(eve.Login("eve", "pw").Code(), 200000);
  // The same hash worked for the first user a moment ago. That it fails here with the code of an
  // unknown hash shows that the lookup is bound to the user's own space, so knowing a hash does
  // not give access to the content.
  EXPECT_EQ(
      eve.PostJson(
             "/upload/flash",
             {{"Hash", Sha1Hex(data)}, {"FileName", "steal"}, {"ParentId", 0}, {"Overwrite", 1}})
          .Code(),
      403510);
  // Nor can another user's file be read.
  EXPECT_EQ(eve.Download(r.Content()["Metadata"]["Id"], 0).Code() / 1000, 404);
}

TEST_F(DriveTest, RangedDownload) {
  std::string data = Pattern(1000);
  Response up = Put(0, "r", data);
  int64_t id = up.Content()["Metadata"]["Id"];
  int64_t version = up.Content()["Metadata"]["VersionId"];
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string contentRange;
  };
  // Both ends of a range are inclusive: 100-199 is 100 bytes, hence substr(100, 100). An end past
  // the last byte is cut to 999, and a suffix of 10 starts at 1000 - 10 = 990. An empty
  // contentRange stands for an answer without that header.
  std::vector<Case> cases = {
      {"bytes=100-199", 206, data.substr(100, 100), "bytes 100-199/1000"},
      {"bytes=100-", 206, data.substr(100), "bytes 100-999/1000"},
      {"bytes=990-5000", 206, data.substr(990), "bytes 990-999/1000"},
      {"bytes=-10", 206, data.substr(990), "bytes 990-999/1000"},
      {"bytes=0-", 206, data, "bytes 0-999/1000"},
      {"", 200, data, ""},
      // An end beyond 2^63-1 (or 2^64-1) is clamped to the content.
      {"bytes=0-9223372036854775808", 206, data, "bytes 0-999/1000"},
      {"bytes=10-99999999999999999999999", 206, data.substr(10), "bytes 10-999/1000"},
      {"bytes=-99999999999999999999999", 206, data, "bytes 0-999/1000"},
      // A range that does not parse is ignored: the whole content, never its last bytes.
      {"bytes=abc-2", 200, data, ""},
      {"bytes= 1-2", 200, data, ""},
      {"bytes=1-x", 200, data, ""},
      {"bytes=--5", 200, data, ""},
      {"bytes=-", 200, data, ""},
      {"bytes=5-3", 200, data, ""},
      {"bytes=1-2,4-5", 200, data, ""},
      {"items=1-2", 200, data, ""},
  };
  for (const auto& c : cases) {
    Response r = client.Download(id, version, c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_TRUE(r.body == c.body) << c.range;
    // Looking up a missing header in the map yields an empty string, which is what the cases with
    // status 200 expect.
    EXPECT_EQ(r.headers["content-range"], c.contentRange) << c.range;
  }
  // These ranges parse but select no byte: the content ends at 999, and a suffix of zero bytes is
  // empty. A start too large for 64 bits belongs here too; it must not wrap round to a valid
  // offset or be ignored as unparsable.
  for (std::string range :
       {"bytes=1000-", "bytes=5000-6000", "bytes=-0", "bytes=99999999999999999999999-"}) {
    Response r = client.Download(id, version, range);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.headers["content-range"], "bytes */1000");
  }
  // An older version stays downloadable by its id.
  Put(0, "r", "new content", true);
  EXPECT_TRUE(client.Download(id, version).body == data);
  // Version 0 asks for the current content, while the line above names the replaced version and
  // still gets the old bytes.
  EXPECT_EQ(client.Download(id, 0).body, "new content");
  EXPECT_EQ(client.Download(id, 77).Code(), 404002);
  // An empty file.
  Response empty = Put(0, "empty", "");
  ASSERT_EQ(empty.Code(), 200000);
  Response e = client.Download(empty.Content()["Metadata"]["Id"], 0);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");
  // Content above the size sent with its head in one write goes out in chunks; a short range of
  // it goes out in one.
  std::string big = Pattern(700000);
  Response bigUp = Put(0, "big", big);
  int64_t bigId = bigUp.Content()["Metadata"]["Id"];
  // The short range is 100 bytes from the middle; the long one is 600000 bytes starting at 1, so
  // an offset lost on the way would shift the whole body.
  for (const auto& [range, body] : std::vector<std::pair<std::string, std::string>>{
           {"", big},
           {"bytes=300000-300099", big.substr(300000, 100)},
           {"bytes=1-600000", big.substr(1, 600000)}}) {
    Response r = client.Download(bigId, 0, range);
    EXPECT_EQ(r.status, range.empty() ? 200 : 206) << range;
    EXPECT_TRUE(r.body == body) << range << ": " << r.body.size() << " bytes";
  }
}

// The last argument of Download moves the policy's date by that many seconds. A policy dated 3601
// seconds back has expired and one dated 3500 back has not, which leaves 100 seconds of slack for
// a slow run.
TEST_F(DriveTest, DownloadPolicyAndSignatureAreChecked) {
  Response up = Put(0, "p", "content");
  int64_t id = up.Content()["Metadata"]["Id"];
  EXPECT_EQ(client.Download(id, 0, "", "", -3601).Code(), 403106);  // Date + Ep passed
  EXPECT_EQ(client.Download(id, 0, "", "", -3500).body, "content");
  // The real secret is saved before SetToken replaces it. Then one half of the pair is spoiled at
  // a time: a known key with a wrong secret fails on the signature, an unknown key with the right
  // secret fails on the key.
  std::string sk = client.SecretKey();
  client.SetToken(client.AccessKey(), sk + "x");
  EXPECT_EQ(client.Download(id, 0).Code(), 403100);
  client.SetToken("unknown", sk);
  EXPECT_EQ(client.Download(id, 0).Code(), 403102);
}

// Used bytes go 60, then 60 + 41 = 101 is refused, then 60 + 40 = 100 fits exactly, so the limit
// is inclusive. Replacing 60 bytes by 50 leaves 90.
TEST_F(DriveTest, QuotaRefusesWritesBeyondIt) {
  ASSERT_EQ(emu.Admin("/_emulator/quota", {{"UserName", "demo"}, {"MaxBytes", 100}}).Code(),
            200000);
  EXPECT_EQ(Put(0, "fits", std::string(60, 'a')).Code(), 200000);
  EXPECT_EQ(Put(0, "too-big", std::string(41, 'b')).Code(), 403905);
  EXPECT_EQ(Put(0, "fits2", std::string(40, 'b')).Code(), 200000);
  // Overwriting counts only the difference.
  EXPECT_EQ(Put(0, "fits", std::string(50, 'c'), true).Code(), 200000);
  // Flashed content counts at full size although the space already holds the bytes: 90 + 40 = 130
  // is above 100.
  EXPECT_EQ(client
                .PostJson("/upload/flash", {{"Hash", Sha1Hex(std::string(40, 'b'))},
                                            {"FileName", "dup"},
                                            {"ParentId", 0},
                                            {"Overwrite", 1}})
                .Code(),
            403905);
  Json info = client.Get("/account/info").Content()["SpaceInfo"];
  EXPECT_EQ(info["Max"], 100);
  EXPECT_EQ(info["Used"], 90);
}

TEST_F(DriveTest, ReadOnlyFolderRefusesWrites) {
  int64_t ro = MkdirId(0, "readonly");
  int64_t inside = MkdirId(ro, "sub");
  int64_t file = PutId(inside, "f", "x");
  int64_t rw = MkdirId(0, "rw");
  ASSERT_EQ(emu.Admin("/_emulator/permission", {{"FileId", ro}, {"Perm", "LR"}}).Code(), 200000);
  // The answer is true when all the listed flags are held; a folder limited to "LR" therefore
  // gives false although L and R are granted.
  auto perm = [&](int64_t id) {
    return client
        .Get("/inspector/file-permission", {{"Flags", "L,R,W,M,D"}, {"FileId", std::to_string(id)}})
        .Content()["EffectiveAccess"];
  };
  EXPECT_EQ(perm(ro), false);
  EXPECT_EQ(perm(inside), false);  // inherited
  EXPECT_EQ(perm(rw), true);
  EXPECT_EQ(Mkdir(inside, "x").Code(), 403401);
  EXPECT_EQ(Put(inside, "g", "y").Code(), 403401);
  EXPECT_EQ(Remove(file).Code(), 403401);
  // The target folder is writable, so this refusal comes from the source side: moving a file out
  // changes a read-only folder.
  EXPECT_EQ(Move(file, rw, "").Code(), 403401);
  EXPECT_EQ(client.Download(file, 0).body, "x");  // reading stays allowed
  // A null Perm takes the limit away again, for the subfolder that inherited it as well, and the
  // move refused above now succeeds.
  ASSERT_EQ(emu.Admin("/_emulator/permission", {{"FileId", ro}, {"Perm", nullptr}}).Code(), 200000);
  EXPECT_EQ(perm(inside), true);
  EXPECT_EQ(Move(file, rw, "").Code(), 200000);
}

TEST(RestartTest, StateSurvivesARestart) {
  // The folder, the id and the data live outside the block because the first emulator is gone when
  // they are needed again.
  std::string stateDir;
  int64_t id = 0;
  std::string data = Pattern(70000);
  {
    Emulator emu;
    // Without this the state folder would not outlive the first emulator object, and the second
    // would have nothing to restart on.
    emu.KeepState();
    stateDir = emu.StateDir();
    DriveClient c(emu.Base());
    ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);
    Response r = c.Upload(0, "keep.bin", data, Sha1Hex(data));
    ASSERT_EQ(r.Code(), 200000);
    id = r.Content()["Metadata"]["Id"];
    EXPECT_EQ(emu.Stop(), 0);
  }
  Emulator again({.stateDir = stateDir});
  DriveClient c(again.Base());
  ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);
  EXPECT_TRUE(c.Download(id, 0).body == data);
  Response list = c.Get("/file/list", {{"FileId", "0"}, {"Offset", "0"}, {"Limit", "10"}});
  EXPECT_EQ(list.Content()["List"][0]["FileName"], "keep.bin");
}

}  // namespace
}  // namespace syncagent::testsupport
