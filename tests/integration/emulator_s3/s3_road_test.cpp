// The multipart road with the blocks stored in s3rver: the emulator creates the upload there,
// hands out pre-signed part uploads (Signature V4) that the client sends straight to s3rver,
// completes it there, and the file can then be downloaded from the emulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "support/drive_client.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace syncagent::testsupport {
namespace {

// Runs a multipart upload with the blocks in a separate S3 server. One client talks to the
// emulator for creating, authorising and completing, and a second one sends the part requests to
// s3rver itself; the finished object then becomes a file that is read back through the emulator.
// The test is skipped when the s3rver program cannot be run, so S3rverPath, which finds it through
// environment variables or a folder under the home directory, decides whether anything is tested.
std::string S3rverPath() {
  // A variable that is set but empty counts as not set, here and for the tools folder.
  if (const char* p = std::getenv("SYNCAGENT_S3RVER"); p != nullptr && *p != '\0') return p;
  std::string tools;
  if (const char* t = std::getenv("SYNCAGENT_TOOLS_DIR"); t != nullptr && *t != '\0') {
    tools = t;
  } else {
    const char* home = std::getenv("HOME");
    // A null HOME becomes "", since building a std::string from a null pointer is undefined. With
    // HOME=/home/u the result is /home/u/.cache/syncagent.
    tools = std::string(home ? home : "") + "/.cache/syncagent";
  }
  return tools + "/s3rver/node_modules/.bin/s3rver";
}

// s3rver on an ephemeral loopback port with a temporary data folder.
class S3rver {
 public:
  // A constructor cannot return an error, so a failed start leaves url_ empty and the test asserts
  // on that.
  S3rver() {
    util::Error err =
        process_.Start({.program = S3rverPath(),
                        .args = {"-d", data_.String(), "-a", "127.0.0.1", "-p", "0", "--silent"}});
    if (!err.ok()) return;
    const std::string marker = "listening on ";
    std::optional<std::string> line = process_.WaitForLine(marker, std::chrono::seconds(30));
    if (line) url_ = "http://" + line->substr(line->find(marker) + marker.size());
  }
  const std::string& Url() const { return url_; }
  std::string Stderr() const { return process_.Stderr(); }

 private:
  // Declared before process_, so it is destroyed after it and the folder outlasts the Process
  // object that uses it.
  TempDir data_{"s3rver"};
  Process process_;
  std::string url_;
};

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(S3RoadTest, MultipartUploadThroughS3rver) {
  if (access(S3rverPath().c_str(), X_OK) != 0) GTEST_SKIP() << "s3rver is not installed";
  S3rver s3;
  ASSERT_FALSE(s3.Url().empty()) << "s3rver did not start: " << s3.Stderr();
  Emulator emu({.storage = "oss",
                .args = {"-object-store", s3.Url(), "-s3-access-key", "S3RVER", "-s3-secret-key",
                         "S3RVER"}});
  DriveClient c(emu.Base());
  ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);

  // S3 demands at least 5 MiB for each part but the last, so the blocks are 6 MiB, 6 MiB and 3
  // bytes.
  std::vector<std::string> blocks = {std::string(6 << 20, 'a'), std::string(6 << 20, 'b'), "end"};
  std::string all = blocks[0] + blocks[1] + blocks[2];
  Response created = c.PostForm("/oss/create-multipart-upload", {{"Hash", Md5Hex(all)}});
  ASSERT_EQ(created.Code(), 200000) << created.body;
  Json up = created.Content();
  EXPECT_EQ(up["Endpoint"], s3.Url());
  // This client never logs in; the requests it sends bring their own signature.
  DriveClient store(s3.Url());
  Json parts = Json::array();
  std::string raw;
  for (int n = 1; n <= 3; ++n) {
    Json p = c.PostForm("/oss/upload-part-param", {{"Bucket", up["Bucket"]},
                                                   {"ObjectKey", up["ObjectKey"]},
                                                   {"UploadId", up["UploadId"]},
                                                   {"UploadNum", std::to_string(n)}})
                 .Content();
    ASSERT_EQ(p["Endpoint"], s3.Url());
    std::string uri = p["Uri"];
    DriveRequest r;
    r.method = p["Method"];
    r.path = uri.substr(0, uri.find('?'));
    r.query = uri.substr(uri.find('?') + 1);
    r.sign = false;
    // Headers that are part of the signature must go out as given, or it no longer matches.
    for (const auto& h : p["Headers"]) r.headers.emplace_back(h["K"], h["V"]);
    r.body = blocks[n - 1];
    Response put = store.Send(r);
    ASSERT_EQ(put.status, 200) << put.body;
    std::string etag = put.headers["etag"];
    // Strips the quotes so the value can be compared with the digest and passed to Unhex, where
    // stoi would throw on a quote.
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    EXPECT_EQ(etag, Md5Hex(blocks[n - 1]));
    parts.push_back({{"ETag", etag}, {"PartNumber", n}});
    raw += Unhex(etag);
  }
  Response done = c.PostForm("/oss/complete-multipart-upload", {{"Bucket", up["Bucket"]},
                                                                {"ObjectKey", up["ObjectKey"]},
                                                                {"UploadId", up["UploadId"]},
                                                                {"Parts", parts.dump()}});
  ASSERT_EQ(done.Code(), 200000) << done.body;
  EXPECT_EQ(done.Content()["ETag"], "\"" + Md5Hex(raw) + "-3\"");
  Response file = c.PostJson("/oss/create-file", {{"Bucket", up["Bucket"]},
                                                  {"ObjectKey", up["ObjectKey"]},
                                                  {"FileName", "via-s3.bin"},
                                                  {"ParentId", 0},
                                                  {"Hash", Md5Hex(all)},
                                                  {"FileSize", all.size()},
                                                  {"ETag", done.Content()["ETag"]},
                                                  {"Overwrite", 1}});
  ASSERT_EQ(file.Code(), 200000) << file.body;
  EXPECT_TRUE(c.Download(file.Content()["Metadata"]["Id"], 0).body == all);
}

}  // namespace
}  // namespace syncagent::testsupport
