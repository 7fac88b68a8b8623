// Resume across a killed process: a helper runs a slowed transfer and is killed (SIGKILL) in the
// middle; a new controller on the same databases takes the task up again and sends only what is
// missing — the remaining parts of a multipart upload, the rest of a download.
#include <csignal>

#include "support/process.h"
#include "transfer_fixture.h"

namespace syncagent::transfer {
namespace {

class TransferResumeIT : public TransferIT {
 protected:
  // Starts the helper on this test's databases.
  void startHelper(const std::string& direction, const std::string& source,
                   const std::string& dest, uint64_t limit) {
    ASSERT_TRUE(helper_
                    .Start({.program = TRANSFER_CRASH_HELPER,
                            .args = {emu_->Base(), "alice", "pw-alice", data_.String(),
                                     direction, source, dest, std::to_string(limit)}})
                    .ok());
    ASSERT_TRUE(helper_.WaitForLine("started").has_value()) << helper_.Stderr();
  }
  // The row of `path` once the helper has stored it.
  int64_t rowOf(const std::string& path) {
    int64_t id = 0;
    EXPECT_TRUE(waitFor([&] {
      auto row = repo_->GetTask(path);
      id = row.ok() && row->IsValid() ? row->Id : 0;
      return id != 0;
    }));
    return id;
  }
  void kill() {
    ASSERT_TRUE(helper_.Running()) << "the transfer ended before it could be interrupted";
    EXPECT_EQ(helper_.Kill(), 128 + SIGKILL);
  }

  testsupport::Process helper_;
};

TEST_P(TransferResumeIT, AMultipartUploadGoesOnWithTheMissingParts) {
  if (!oss()) GTEST_SKIP() << "the direct upload of local storage has no parts to resume";
  // Two parts: the object store's 50 MiB block and 20 MiB more, so that the second part takes a
  // while at the helper's speed limit.
  const std::string content = Pattern(70 * 1024 * 1024, 11);
  const std::string path = (local_ / "parts.bin").string();
  writeFile(path, content);
  startHelper("up", path, std::to_string(folder_.FileID), 30 * 1024 * 1024);
  int64_t id = rowOf(path);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitFor([&] { return !repo_->GetEtags(id).value_or({}).empty(); }));
  kill();
  ASSERT_TRUE(repo_->GetUpload(id)->IsValid()) << "the resume record outlives the process";

  client_->Reset();
  start();
  controller_->Start();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(client_->Count("POST /oss/create-multipart-upload"), 0);
  EXPECT_EQ(client_->Puts(), 1) << "only the second part is sent";
  EXPECT_EQ(remoteTree(folder_.FileID), asRemote({{"parts.bin", content}}));
  EXPECT_FALSE(repo_->GetUpload(id)->IsValid());
  EXPECT_TRUE(repo_->GetEtags(id)->empty());
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

TEST_P(TransferResumeIT, ADownloadGoesOnFromWhereItStopped) {
  const std::string content = Pattern(40 * 1024 * 1024, 12);
  auto remote = putRemote(folder_.FileID, "long.bin", content);
  ASSERT_TRUE(remote.ok()) << remote.error().String();
  const std::string target = (local_ / "long.bin").string();
  startHelper("down", std::to_string(remote->FileID), local_.String(), 8 * 1024 * 1024);
  int64_t id = rowOf(target);
  ASSERT_GT(id, 0);
  int64_t saved = 0;
  ASSERT_TRUE(waitFor([&] {
    saved = repo_->GetDownload(id).value_or({}).FinishSize;
    return saved > 0;
  }));
  kill();

  client_->Reset();
  start();
  controller_->Start();
  ASSERT_TRUE(waitIdle());
  auto ranges = client_->Ranges();
  ASSERT_EQ(ranges.size(), 1u);
  int64_t from = std::stoll(ranges[0].substr(ranges[0].find('=') + 1));
  EXPECT_GE(from, saved) << ranges[0];
  EXPECT_LT(from, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(util::ReadFile(target).value() == content);
  EXPECT_EQ(readTree(local_.Path()).size(), 1u) << "no partial file is left";
  EXPECT_FALSE(repo_->GetDownload(id)->IsValid());
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

// The answer stream breaks off in the middle: the next run asks only for the rest, and nothing
// but the finished file is left.
TEST_P(TransferResumeIT, ADownloadCutOffGoesOnFromWhatArrived) {
  const std::string content = Pattern(12 * 1024 * 1024, 13);
  auto remote = putRemote(folder_.FileID, "cut.bin", content);
  ASSERT_TRUE(remote.ok()) << remote.error().String();
  const int64_t cutAt = 9 * 1024 * 1024;
  ASSERT_TRUE(emu_->AddFault({.method = "GET", .path = "/download/file", .cutResponseAfter = cutAt})
                  .ok());
  client_->Reset();
  start();
  ASSERT_TRUE(download({remote->FileID}, local_.String()).ok());
  ASSERT_TRUE(waitIdle());
  const std::string target = (local_ / "cut.bin").string();
  EXPECT_TRUE(util::ReadFile(target).value() == content);
  auto ranges = client_->Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes=0-" + std::to_string(content.size() - 1));
  int64_t from = std::stoll(ranges[1].substr(ranges[1].find('=') + 1));
  EXPECT_GT(from, 0) << ranges[1];
  EXPECT_LE(from, cutAt) << ranges[1];
  EXPECT_EQ(readTree(local_.Path()).size(), 1u) << "no partial file is left";
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, TransferResumeIT, ::testing::Values("local", "oss"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace syncagent::transfer
