// The multipart object-store upload against a scripted service and store: block requests, resume,
// retries, callbacks, the final ETag check and cancellation.
#include <gtest/gtest.h>

#include "sdk/api.h"
#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/url.h"
#include "unit/sdk/fake_http.h"
#include "util/encoding.h"

namespace syncagent::sdk {
namespace {

using testing::Captured;
using testing::FakeHttpClient;
using testing::MakeResponse;
using testing::Ok;
using util::HexDecode;
using util::ParseQuery;
using util::ParseUrl;

// Runs the multipart uploader against one fake client that plays both the service and the object
// store, told apart by path. An upload goes through create, then a parameter request and a PUT for
// each block, then complete and create-file. The handler notes what it receives in the fixture's
// members, the callbacks add to events_, and the tests compare both with the blocks they expect.
// noEtag_ and finalEtag_ make the store misbehave. File content is computed from its offset, so a
// 60 MiB file needs no stored data and the MD5 of each block can be worked out separately.
constexpr int64_t kMiB = 1024 * 1024;

// Bytes generated from their offset, without holding them.
class PatternReader : public SeekableReader {
 public:
  explicit PatternReader(int64_t size) : size_(size) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    // The count is cut to what is left, so a read at the end returns 0, which marks the end of the
    // data.
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
    for (size_t i = 0; i < k; ++i) buf[i] = At(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  util::Error Seek(int64_t offset) override {
    pos_ = offset;
    return {};
  }
  // off * 131 alone repeats every 256 bytes, and since 50 MiB is a multiple of 256 the second
  // block would look like the start of the first. The off / 7 term breaks that, so a block read
  // from the wrong offset gets a different MD5.
  static char At(int64_t off) { return static_cast<char>((off * 131 + off / 7) & 0xff); }
  static std::string Range(int64_t start, int64_t len) {
    std::string s(static_cast<size_t>(len), '\0');
    for (int64_t i = 0; i < len; ++i) s[static_cast<size_t>(i)] = At(start + i);
    return s;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

std::map<std::string, std::string> form(const std::string& body) {
  std::map<std::string, std::string> out;
  auto parsed = ParseQuery(body);
  // A key that occurs twice keeps its last value.
  for (auto& [k, v] : *parsed) out[k] = v;
  return out;
}

class S3Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeHttpClient>([this](const Captured& c) { return answer(c); });
    auto api = Builder()
                   .WithEndPointer("http://svc.test")
                   .WithHttpClient(fake_)
                   .WithAccessToken({"ak", "sk"})
                   .Build();
    ASSERT_TRUE(api.ok());
    api_ = *api;
  }

  util::Result<HttpResponse> answer(const Captured& c) {
    std::string path = ParseUrl(c.Url)->Path;
    if (path == "/oss/create-multipart-upload") {
      ++creates_;
      return Ok({{"UploadId", "u" + std::to_string(creates_)},
                 {"ObjectKey", "k"},
                 {"Bucket", "b"},
                 {"Endpoint", "http://store.test"}});
    }
    if (path == "/oss/upload-part-param") {
      auto f = form(c.Body);
      // The part number and upload ID go into the URI, and the PUT brings the number back to the
      // /b/k branch, which has no other way to tell the blocks apart.
      return Ok({{"Method", "PUT"},
                 {"Endpoint", "http://store.test"},
                 {"Uri", "/b/k?partNumber=" + f["UploadNum"] + "&uploadId=" + f["UploadId"]},
                 {"Headers", {{{"K", "X-Auth"}, {"V", "sig"}}}}});
    }
    if (path == "/b/k") {
      auto q = form(ParseUrl(c.Url)->RawQuery);
      int part = std::stoi(q["partNumber"]);
      // Noted before the ETag is withheld, so failed attempts are counted too.
      putParts_.push_back(part);
      // The value is the number of answers still to be sent without an ETag; a part that no test
      // has set reads as 0 and is answered normally.
      if (noEtag_[part] > 0) {
        --noEtag_[part];
        return MakeResponse(200, "", "");
      }
      bodyMd5_[part] = Md5Hex(c.Body);
      return MakeResponse(200, "", "", {{"ETag", "\"" + Md5Hex(c.Body) + "\""}});
    }
    if (path == "/oss/complete-multipart-upload") {
      auto f = form(c.Body);
      auto parts = nlohmann::json::parse(f["Parts"]);
      completedParts_ = parts;
      std::string digests;
      // The final ETag is the MD5 of the blocks' binary digests joined together, followed by '-'
      // and the number of blocks. Joining the hex texts would give another value, and a block ETag
      // passed on with its quotes would not decode here.
      for (auto& p : parts) digests += *HexDecode(p["ETag"].get<std::string>());
      std::string etag =
          finalEtag_.empty() ? Md5Hex(digests) + "-" + std::to_string(parts.size()) : finalEtag_;
      return Ok({{"ObjectKey", "k"}, {"Bucket", "b"}, {"ETag", "\"" + etag + "\""}});
    }
    if (path == "/oss/create-file") {
      createFile_ = nlohmann::json::parse(c.Body);
      return Ok({{"Metadata", {{"Id", 99}, {"FileName", createFile_["FileName"]}}}});
    }
    return MakeResponse(404, "", "text/plain");
  }

  S3UploaderBuilder builder(int64_t size, util::Context ctx = util::Context::Background()) {
    S3UploaderBuilder b = api_->NewS3UploaderBuilder(ctx);
    // Each callback returns an empty Error, which lets the upload go on, and leaves one line in
    // events_ so that a test can check their order and arguments.
    b.SetFileInfo(std::make_shared<PatternReader>(size), "f.bin", size, "hash", 5)
        .SetCallbackCreate([this](const std::string& id, const std::string& key,
                                  const std::string& bucket, const std::string& ep) {
          events_.push_back("create " + id + " " + key + " " + bucket + " " + ep);
          return util::Error();
        })
        .SetCallbackBlockFinish([this](const std::string& id, int64_t n, const std::string& etag) {
          events_.push_back("block " + id + " " + std::to_string(n) + " " + etag);
          return util::Error();
        })
        .SetCallbackComplete([this](const std::string& id) {
          events_.push_back("complete " + id);
          return util::Error();
        });
    return b;
  }

  std::shared_ptr<FakeHttpClient> fake_;
  std::shared_ptr<APIv3> api_;
  int creates_ = 0;
  std::vector<int> putParts_;
  std::map<int, int> noEtag_;
  std::map<int, std::string> bodyMd5_;
  std::string finalEtag_;
  nlohmann::json completedParts_;
  nlohmann::json createFile_;
  std::vector<std::string> events_;
};

TEST_F(S3Upload, TwoBlocksWithCallbacksAndFileCreation) {
  const int64_t size = 60 * kMiB;
  auto up = builder(size).Create();
  ASSERT_TRUE(up.ok());
  auto meta = (*up)->Upload();
  ASSERT_TRUE(meta.ok()) << meta.error().String();
  EXPECT_EQ(meta->Metadata.Id, 99);
  // 60 MiB is cut into a first block of 50 MiB and a last one with the remaining 10 MiB.
  EXPECT_EQ(putParts_, (std::vector<int>{1, 2}));
  std::string md1 = Md5Hex(PatternReader::Range(0, 50 * kMiB));
  std::string md2 = Md5Hex(PatternReader::Range(50 * kMiB, 10 * kMiB));
  // The digest is taken in the handler because the recorded Body of a request this large holds
  // only its size.
  EXPECT_EQ(bodyMd5_[1], md1);
  EXPECT_EQ(bodyMd5_[2], md2);
  EXPECT_EQ(events_,
            (std::vector<std::string>{"create u1 k b http://store.test", "block u1 1 " + md1,
                                      "block u1 2 " + md2, "complete u1"}));
  // Block requests carry the service's headers, the length and the body type, nothing signed.
  for (const auto& c : fake_->Requests()) {
    // Requests to the service itself go to svc.test and are skipped.
    if (c.Url.find("store.test") == std::string::npos) continue;
    EXPECT_EQ(c.Method, "PUT");
    ASSERT_EQ(c.Headers.size(), 3u) << c.Url;
    EXPECT_EQ(c.Header("X-Auth"), "sig");
    EXPECT_EQ(c.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(c.Header("Content-Length"), std::to_string(c.ContentLength));
    EXPECT_TRUE(c.ContentLength == 50 * kMiB || c.ContentLength == 10 * kMiB);
  }
  EXPECT_EQ(completedParts_,
            nlohmann::json::parse(R"([{"ETag":")" + md1 + R"(","PartNumber":1},{"ETag":")" + md2 +
                                  R"(","PartNumber":2}])"));
  EXPECT_EQ(createFile_["Overwrite"], 1);
  EXPECT_EQ(createFile_["FileSize"], size);
  EXPECT_EQ(createFile_["ParentId"], 5);
  EXPECT_EQ(createFile_["Bucket"], "b");
  // The ETag is handed on with the quotes it had in the complete answer, so the text ends in -2
  // and a quote, 2 being the number of blocks.
  EXPECT_TRUE(createFile_["ETag"].get<std::string>().ends_with("-2\""));
}

TEST_F(S3Upload, ResumeAfterStoredBlocks) {
  const int64_t size = 60 * kMiB;
  std::string md1 = Md5Hex(PatternReader::Range(0, 50 * kMiB));
  // The upload u7 is already open and block 1 is stored, so only block 2 is sent.
  auto up = builder(size)
                .SetS3MultipartUpload({"u7", "k", "", "b", "http://store.test"})
                .SetUploadedBlocks({{1, {md1, "", 1}}})
                .Create();
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE((*up)->Upload().ok());
  EXPECT_EQ(creates_, 0);
  EXPECT_EQ(putParts_, (std::vector<int>{2}));
  // The complete request still has to list both blocks, the given one included.
  EXPECT_EQ(completedParts_.size(), 2u);
  // The first event is a finished block, so the create callback wasn't called for an upload that
  // already existed.
  EXPECT_EQ(events_.front().substr(0, 10), "block u7 2");
}

TEST_F(S3Upload, GivenBlocksWithAGapStartAfresh) {
  // Blocks 1 and 3 are given without 2. Stored blocks are only usable as an unbroken run from 1,
  // so u7 is dropped, a new upload is created and both blocks are sent.
  auto up = builder(60 * kMiB)
                .SetS3MultipartUpload({"u7", "k", "", "b", "http://store.test"})
                .SetUploadedBlocks({{1, {"aa", "", 1}}, {3, {"bb", "", 3}}})
                .Create();
  ASSERT_TRUE((*up)->Upload().ok());
  EXPECT_EQ(creates_, 1);
  EXPECT_EQ(putParts_, (std::vector<int>{1, 2}));
}

TEST_F(S3Upload, GivenBlockWithWrongIndexStartsAfresh) {
  // The block filed under key 1 says it is number 2, and this contradiction is enough to discard
  // the given state.
  auto up = builder(10)
                .SetS3MultipartUpload({"u7", "k", "", "b", "x"})
                .SetUploadedBlocks({{1, {"aa", "", 2}}})
                .Create();
  ASSERT_TRUE((*up)->Upload().ok());
  EXPECT_EQ(creates_, 1);
  EXPECT_EQ(putParts_, (std::vector<int>{1}));
}

TEST_F(S3Upload, MissingEtagIsRetriedThenFails) {
  // Two answers lack the ETag and the third has it, so the block succeeds on its third and last
  // attempt.
  noEtag_[1] = 2;
  auto up = builder(10).Create();
  ASSERT_TRUE((*up)->Upload().ok());
  EXPECT_EQ(putParts_, (std::vector<int>{1, 1, 1}));

  putParts_.clear();
  // With three such answers the attempts are used up: the upload fails and no fourth PUT is made.
  noEtag_[1] = 3;
  up = builder(10).Create();
  auto r = (*up)->Upload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "上传失败: no etag found after uploading a block");
  EXPECT_EQ(putParts_, (std::vector<int>{1, 1, 1}));
}

TEST_F(S3Upload, EmptyFileIsOneEmptyBlock) {
  auto up = builder(0).Create();
  ASSERT_TRUE((*up)->Upload().ok());
  EXPECT_EQ(putParts_, (std::vector<int>{1}));
  // An upload can't be completed without a block, so an empty file sends block 1 with an empty
  // body and its MD5 is that of the empty string.
  EXPECT_EQ(bodyMd5_[1], Md5Hex(""));
  EXPECT_EQ(completedParts_.size(), 1u);
}

TEST_F(S3Upload, FinalEtagMismatchFails) {
  // The block count of 1 is right but the digest isn't, so a check of the count alone would not
  // notice.
  finalEtag_ = "0123-1";
  auto up = builder(10).Create();
  auto r = (*up)->Upload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "合并分块失败: etag验证失败");
  EXPECT_EQ(events_.back().substr(0, 5), "block");  // complete callback not called
}

TEST_F(S3Upload, CancellationStopsWithoutRetry) {
  auto ctx = util::Context::Background().WithCancel();
  // Cancelled before the upload starts. The fake client doesn't look at the context, so the
  // service requests are still answered, but no PUT reaches the handler.
  ctx.Cancel();
  auto up = builder(10, ctx).Create();
  auto r = (*up)->Upload();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().String();
  EXPECT_TRUE(putParts_.empty());
  int partParams = 0;
  for (const auto& c : fake_->Requests())
    partParams += c.Url.find("upload-part-param") != std::string::npos;
  // A retry would ask for the block's parameters again, so a single request shows that
  // cancellation ends the attempts.
  EXPECT_EQ(partParams, 1);
}

TEST_F(S3Upload, CreateChecksItsInputs) {
  auto ctx = util::Context::Background();
  auto data = std::make_shared<PatternReader>(1);
  // With nothing set at all, the file size is the first thing reported; each later call leaves out
  // or spoils one input to reach its own message.
  EXPECT_EQ(api_->NewS3UploaderBuilder(ctx).Create().error().String(), "文件大小未设置");
  EXPECT_EQ(
      api_->NewS3UploaderBuilder(ctx).SetFileInfo(data, "", 1, "h", 1).Create().error().String(),
      "文件名未设置");
  EXPECT_EQ(
      api_->NewS3UploaderBuilder(ctx).SetFileInfo(data, "n", 1, "", 1).Create().error().String(),
      "文件Hash未设置");
  EXPECT_EQ(api_->NewS3UploaderBuilder(ctx)
                .SetFileInfo(nullptr, "n", 1, "h", 1)
                .Create()
                .error()
                .String(),
            "文件数据未设置");
  // The parent ID -1 counts as not set.
  EXPECT_EQ(
      api_->NewS3UploaderBuilder(ctx).SetFileInfo(data, "n", 1, "h", -1).Create().error().String(),
      "文件上传的父目录未设置");
}

}  // namespace
}  // namespace syncagent::sdk
