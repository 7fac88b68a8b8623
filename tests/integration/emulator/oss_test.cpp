// The object-store road with the built-in object store: create, pre-authorised part uploads,
// completion with the standard multipart ETag, file creation, and expiry of abandoned uploads.
#include <chrono>
#include <thread>

#include "support/drive_fixture.h"

namespace syncagent::testsupport {
namespace {

// Walks a multipart upload through the emulator: create an upload, ask for a ready-made request
// for a part, send that request as given, complete with the list of parts, then turn the finished
// object into a file. The fixture's Create, PutPart and Complete wrap the first steps, and the
// Json from Create carries the bucket, key and upload id that the later calls must repeat. Unhex
// turns hex digests into raw bytes, which the tests join and hash to work out the ETag they
// expect.
std::string Unhex(const std::string& h) {
  std::string out;
  // Two digits make one byte, so "0aff" gives 0x0a and 0xff; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

class OssTest : public DriveTest {
 protected:
  OssTest() : DriveTest({.storage = "oss"}) {}

  // Checks with EXPECT_EQ and not ASSERT_EQ, as a fatal gtest assertion cannot be used in a
  // function that returns a value.
  Json Create(const std::string& hash) {
    Response r = client.PostForm("/oss/create-multipart-upload", {{"Hash", hash}});
    EXPECT_EQ(r.Code(), 200000) << r.body;
    return r.Content();
  }
  // Asks for a part's request and sends the part as the object store expects it.
  Response PutPart(const Json& up, int n, const std::string& data) {
    Response p = client.PostForm("/oss/upload-part-param", {{"Bucket", up["Bucket"]},
                                                            {"ObjectKey", up["ObjectKey"]},
                                                            {"UploadId", up["UploadId"]},
                                                            {"UploadNum", std::to_string(n)}});
    EXPECT_EQ(p.Code(), 200000) << p.body;
    Json param = p.Content();
    // The built-in store shares the emulator's address, which is why the part can go out through
    // the same client below.
    EXPECT_EQ(param["Endpoint"], emu.Base());
    std::string uri = param["Uri"];
    DriveRequest r;
    r.method = param["Method"];
    // Uri is a path and a query in one, so "/a/b?partNumber=1" is split into "/a/b" and
    // "partNumber=1".
    r.path = uri.substr(0, uri.find('?'));
    r.query = uri.substr(uri.find('?') + 1);
    // The authorisation comes with the handed-out request, so the client's own signature is left
    // off.
    r.sign = false;
    for (const auto& h : param["Headers"]) r.headers.emplace_back(h["K"], h["V"]);
    r.body = data;
    return client.Send(r);
  }
  Response Complete(const Json& up, const Json& parts) {
    return client.PostForm("/oss/complete-multipart-upload", {{"Bucket", up["Bucket"]},
                                                              {"ObjectKey", up["ObjectKey"]},
                                                              {"UploadId", up["UploadId"]},
                                                              {"Parts", parts.dump()}});
  }
};

TEST_F(OssTest, MultipartUploadEndsWithTheStandardETag) {
  EXPECT_EQ(client.Get("/open-info/app").Content()["DataSourceName"], "OSS");
  std::vector<std::string> blocks = {std::string(300000, 'a'), std::string(300000, 'b'), "tail"};
  std::string all = blocks[0] + blocks[1] + blocks[2];
  Json up = Create(Md5Hex(all));
  Json parts = Json::array();
  std::string raw;
  for (int n = 1; n <= 3; ++n) {
    Response r = PutPart(up, n, blocks[n - 1]);
    ASSERT_EQ(r.status, 200) << r.body;
    // The header has quotes around the digest, while the part list below uses the bare digest.
    EXPECT_EQ(r.headers["etag"], "\"" + Md5Hex(blocks[n - 1]) + "\"");
    parts.push_back({{"ETag", Md5Hex(blocks[n - 1])}, {"PartNumber", n}});
    raw += Unhex(Md5Hex(blocks[n - 1]));
  }
  // A part list that does not match what was stored is refused.
  Json wrong = parts;
  wrong[1]["ETag"] = Md5Hex("x");
  EXPECT_EQ(Complete(up, wrong).Code(), 400013);
  // The ETags are right for their numbers but come in the order 2, 1, 3. Neither refusal closes
  // the upload, as Complete succeeds afterwards.
  Json unordered = Json::array({parts[1], parts[0], parts[2]});
  EXPECT_EQ(Complete(up, unordered).Code(), 400013);

  Response done = Complete(up, parts);
  ASSERT_EQ(done.Code(), 200000) << done.body;
  // raw is three digests of 16 bytes, 48 in all; the ETag is the MD5 of those bytes plus "-3" for
  // the number of parts.
  EXPECT_EQ(done.Content()["ETag"], "\"" + Md5Hex(raw) + "-3\"");
  Json file = {{"Bucket", done.Content()["Bucket"]},
               {"ObjectKey", done.Content()["ObjectKey"]},
               {"FileName", "big.bin"},
               {"ParentId", 0},
               {"Hash", Md5Hex(all)},
               {"FileSize", all.size()},
               {"ETag", done.Content()["ETag"]},
               {"Overwrite", 1}};
  // Both bad requests come before the good one because a successful create-file uses the object
  // up, and they must leave it in place.
  Json badHash = file;
  badHash["Hash"] = Md5Hex("other");
  EXPECT_EQ(client.PostJson("/oss/create-file", badHash).Code(), 400010);
  Json badSize = file;
  badSize["FileSize"] = 5;
  EXPECT_EQ(client.PostJson("/oss/create-file", badSize).Code(), 400011);
  Response created = client.PostJson("/oss/create-file", file);
  ASSERT_EQ(created.Code(), 200000) << created.body;
  EXPECT_EQ(created.Content()["Metadata"]["FileSize"], all.size());
  EXPECT_EQ(created.Content()["Metadata"]["FileSignature"]["Algorithm"], "md5");
  EXPECT_EQ(created.Content()["Metadata"]["FileSignature"]["Hash"], Md5Hex(all));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 600004 bytes.
  EXPECT_TRUE(client.Download(created.Content()["Metadata"]["Id"], 0).body == all);
  // The object was consumed by the file.
  EXPECT_EQ(client.PostJson("/oss/create-file", file).Code(), 404004);
}

TEST_F(OssTest, EmptyFileIsOnePartOfZeroBytes) {
  Json up = Create(Md5Hex(""));
  Response r = PutPart(up, 1, "");
  ASSERT_EQ(r.status, 200);
  // Here the ETag goes in with its quotes, as the header gave it, and is accepted like the bare
  // digests above.
  Response done = Complete(up, Json::array({{{"ETag", r.headers["etag"]}, {"PartNumber", 1}}}));
  ASSERT_EQ(done.Code(), 200000) << done.body;
  EXPECT_EQ(done.Content()["ETag"], "\"" + Md5Hex(Unhex(Md5Hex(""))) + "-1\"");
}

TEST_F(OssTest, PartRequestsAreAuthorisedByTheService) {
  Json up = Create(Md5Hex("x"));
  Response p = client.PostForm("/oss/upload-part-param", {{"Bucket", up["Bucket"]},
                                                          {"ObjectKey", up["ObjectKey"]},
                                                          {"UploadId", up["UploadId"]},
                                                          {"UploadNum", "1"}});
  std::string uri = p.Content()["Uri"];
  DriveRequest r;
  r.method = "PUT";
  r.path = uri.substr(0, uri.find('?'));
  r.sign = false;
  r.body = "x";
  // Another part number than the one authorised.
  std::string q = uri.substr(uri.find('?') + 1);
  r.query = q;
  // Replaces 12 characters, the length of "partNumber=1". The rest of the query stays as issued,
  // so the part number is the sole change.
  r.query.replace(r.query.find("partNumber=1"), 12, "partNumber=2");
  EXPECT_EQ(client.Send(r).Code(), 403100);
  // An unknown upload, or another user's, gets no part request.
  EXPECT_EQ(
      client
          .PostForm("/oss/upload-part-param", {{"Bucket", up["Bucket"]},
                                               {"ObjectKey", up["ObjectKey"]},
                                               {"UploadId", "0123456789abcdef0123456789abcdef"},
                                               {"UploadNum", "1"}})
          .Code(),
      404003);
}

TEST(OssExpiryTest, AbandonedUploadsExpire) {
  Emulator emu({.storage = "oss", .args = {"-upload-expiry", "1"}});
  DriveClient c(emu.Base());
  ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);
  Json up = c.PostForm("/oss/create-multipart-upload", {{"Hash", Md5Hex("x")}}).Content();
  ASSERT_FALSE(up["UploadId"].get<std::string>().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Creating another upload sweeps the expired ones.
  ASSERT_EQ(c.PostForm("/oss/create-multipart-upload", {{"Hash", Md5Hex("y")}}).Code(), 200000);
  EXPECT_EQ(c.PostForm("/oss/upload-part-param", {{"Bucket", up["Bucket"]},
                                                  {"ObjectKey", up["ObjectKey"]},
                                                  {"UploadId", up["UploadId"]},
                                                  {"UploadNum", "1"}})
                .Code(),
            404003);
  // The count is 1 because the first upload was removed and the second is still open.
  EXPECT_EQ(emu.Admin("/_emulator/state").Content()["Uploads"], 1);
}

}  // namespace
}  // namespace syncagent::testsupport
