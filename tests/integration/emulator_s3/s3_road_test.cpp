// The multipart road with the blocks stored in s3rver: the emulator creates the upload there,
// hands out pre-signed part uploads (Signature V4) that the client sends straight to s3rver,
// completes it there, and the file can then be downloaded from the emulator.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "integration/emulator/emulator_client.h"

namespace emutest {
namespace {

std::string S3rverPath() {
  if (const char* p = std::getenv("SYNCAGENT_S3RVER"); p != nullptr && *p != '\0') return p;
  std::string tools;
  if (const char* t = std::getenv("SYNCAGENT_TOOLS_DIR"); t != nullptr && *t != '\0') {
    tools = t;
  } else {
    const char* home = std::getenv("HOME");
    tools = std::string(home ? home : "") + "/.cache/syncagent";
  }
  return tools + "/s3rver/node_modules/.bin/s3rver";
}

// s3rver on an ephemeral loopback port with a temporary data folder.
class S3rver {
 public:
  S3rver() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "s3rver-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string bin = S3rverPath();
      execl(bin.c_str(), bin.c_str(), "-d", dir_.c_str(), "-a", "127.0.0.1", "-p", "0", "--silent",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    const std::string marker = "listening on ";
    while (out.find('\n', out.find(marker) == std::string::npos ? out.size() : out.find(marker)) ==
           std::string::npos) {
      if (poll(&p, 1, 30000) <= 0) break;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    auto at = out.find(marker);
    if (at != std::string::npos) {
      std::string addr = out.substr(at + marker.size());
      url_ = "http://" + addr.substr(0, addr.find('\n'));
    }
  }
  ~S3rver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Url() const { return url_; }

 private:
  std::string dir_, url_;
  pid_t pid_ = -1;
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
  ASSERT_FALSE(s3.Url().empty()) << "s3rver did not start";
  Emulator emu({"-storage", "oss", "-object-store", s3.Url(), "-s3-access-key", "S3RVER",
                "-s3-secret-key", "S3RVER"});
  Client c(emu.Base());
  ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);

  std::vector<std::string> blocks = {std::string(6 << 20, 'a'), std::string(6 << 20, 'b'), "end"};
  std::string all = blocks[0] + blocks[1] + blocks[2];
  Response created = c.PostForm("/oss/create-multipart-upload", {{"Hash", Md5Hex(all)}});
  ASSERT_EQ(created.Code(), 200000) << created.body;
  Json up = created.Content();
  EXPECT_EQ(up["Endpoint"], s3.Url());
  Client store(s3.Url());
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
    Request r;
    r.method = p["Method"];
    r.path = uri.substr(0, uri.find('?'));
    r.query = uri.substr(uri.find('?') + 1);
    r.sign = false;
    for (const auto& h : p["Headers"]) r.headers.emplace_back(h["K"], h["V"]);
    r.body = blocks[n - 1];
    Response put = store.Send(r);
    ASSERT_EQ(put.status, 200) << put.body;
    std::string etag = put.headers["etag"];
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
}  // namespace emutest
