/*
 * Checks file digests against the system's md5sum and sha1sum, and the rules around them: progress
 * per chunk, cancellation, refused input and hashing from an open file's offset. The fixture
 * writes files of pseudo-random bytes into a temporary directory, and the tests hash them by path
 * or through an already open file. Expected digests come from outside the tool, from the system
 * programs or from a Digester fed directly, so an error in the chunked reading can't hide on both
 * sides.
 */
#include "fs/hash_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/read_file.h"

namespace syncagent::fs {
namespace {

namespace sfs = std::filesystem;

// The first word `tool` prints about `path`.
std::string runTool(const std::string& tool, const std::string& path) {
  testsupport::RunResult r = testsupport::RunProgram({.program = tool, .args = {path}});
  EXPECT_TRUE(r.error.ok()) << r.error.String();
  // The tools print the digest, a space and then the file name. Without a space, find gives npos
  // and substr returns the whole output, which then fails the comparison.
  return r.out.substr(0, r.out.find(' '));
}

// Declaration order matters here: temp_ must come before dir_, which is initialised from it.
class HashToolTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, size_t size) {
    // The size is the seed, so a given size yields the same bytes in every run and a failure can
    // be repeated.
    std::mt19937 gen(static_cast<unsigned>(size));
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone reads the file.
    std::ofstream((dir_ / name), std::ios::binary) << data;
    return (dir_ / name).string();
  }

  testsupport::TempDir temp_{"hash"};
  const sfs::path dir_ = temp_.Path();
  std::unique_ptr<HashTool> tool_ = NewHashTool(NewLocalFs());
};

TEST_F(HashToolTest, DigestsEqualTheSystemTools) {
  // Sizes around the 4 KiB chunk, and an empty file.
  for (size_t size :
       {size_t{0}, size_t{1}, kHashChunk - 1, kHashChunk, kHashChunk + 1, size_t{300000}}) {
    // The size in the name keeps the files apart, and it is also the message that tells which size
    // failed.
    std::string path = Make("f" + std::to_string(size), size);
    auto md5 = tool_->ComputeHash(util::Context::Background(), "md5", model::NewPath(path));
    auto sha1 = tool_->ComputeHash(util::Context::Background(), "sha1", model::NewPath(path));
    ASSERT_TRUE(md5.ok() && sha1.ok()) << size;
    EXPECT_EQ(md5->Method(), "md5");
    EXPECT_EQ(md5->Digest(), runTool("md5sum", path)) << size;
    EXPECT_EQ(sha1->Method(), "sha1");
    EXPECT_EQ(sha1->Digest(), runTool("sha1sum", path)) << size;
  }
}

TEST_F(HashToolTest, ProgressCountsEveryChunk) {
  // 3 * 4096 + 100 = 12388 bytes, which makes three full chunks and a last one of 100, hence four
  // calls.
  const size_t size = 3 * kHashChunk + 100;
  std::string path = Make("p", size);
  std::vector<std::array<int64_t, 3>> calls;
  auto h = tool_->ComputeHash(util::Context::Background(), "md5", model::NewPath(path),
                              [&](int64_t t, int64_t d, int64_t c) {
                                calls.push_back({t, d, c});
                              });
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(calls.size(), 4u);
  // The values are the total, the bytes done so far including this chunk, and the chunk's own
  // length.
  EXPECT_EQ(calls[0], (std::array<int64_t, 3>{int64_t(size), 4096, 4096}));
  EXPECT_EQ(calls[3], (std::array<int64_t, 3>{int64_t(size), int64_t(size), 100}));

  // An empty file reports no progress.
  calls.clear();
  ASSERT_TRUE(tool_
                  ->ComputeHash(util::Context::Background(), "md5", model::NewPath(Make("e", 0)),
                                [&](int64_t t, int64_t d, int64_t c) {
                                  calls.push_back({t, d, c});
                                })
                  .ok());
  EXPECT_TRUE(calls.empty());
}

TEST_F(HashToolTest, CancellationStopsBetweenChunks) {
  std::string path = Make("big", 10 * kHashChunk);
  util::Context ctx = util::Context::Background().WithCancel();
  int64_t done = 0;
  auto h = tool_->ComputeHash(ctx, "sha1", model::NewPath(path), [&](int64_t, int64_t d, int64_t) {
    done = d;
    // The callback itself cancels, after 8192 of 40960 bytes, which makes the moment exact without
    // a second thread.
    if (d == int64_t(2 * kHashChunk)) ctx.Cancel();
  });
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(util::ErrCanceled));
  // Still 8192: no third chunk was reported after the cancellation.
  EXPECT_EQ(done, int64_t(2 * kHashChunk));
}

TEST_F(HashToolTest, RefusedInputs) {
  std::string file = Make("f", 10);
  auto dir = tool_->ComputeHash(util::Context::Background(), "md5", model::NewPath(dir_.string()));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().String(),
            "需要计算Hash的文件是目录: " + model::NewPath(dir_.string()).String());

  // The file exists and is readable, so only the method can be the reason for the refusal.
  auto method = tool_->ComputeHash(util::Context::Background(), "sha256", model::NewPath(file));
  ASSERT_FALSE(method.ok());
  EXPECT_EQ(method.error().String(), "不支持的Hash方法: sha256");

  auto missing = tool_->ComputeHash(util::Context::Background(), "md5",
                                    model::NewPath((dir_ / "missing").string()));
  ASSERT_FALSE(missing.ok());
  // The error must keep its cause through the tool, so that a file system object can still
  // recognise a missing file.
  EXPECT_TRUE(NewLocalFs()->IsNoSuchFileError(missing.error()));
}

TEST_F(HashToolTest, AnOpenFileIsDigestedFromItsOffset) {
  // 300000 is no multiple of 4096: after 73 full chunks 992 bytes remain, so the final progress
  // value also covers a partial chunk.
  std::string file = Make("f", 300000);
  const std::string text = util::ReadFile(file).value();
  auto open = NewLocalFs()->OpenRegularFile(model::NewPath(file));
  ASSERT_TRUE(open.ok());
  int64_t last = 0;
  auto md5 = tool_->ComputeHashOf(util::Context::Background(), "md5", open->file,
                                  static_cast<int64_t>(text.size()),
                                  [&](int64_t total, int64_t done, int64_t) {
                                    EXPECT_EQ(total, static_cast<int64_t>(text.size()));
                                    last = done;
                                  });
  ASSERT_TRUE(md5.ok()) << md5.error().String();
  EXPECT_EQ(md5->Digest(), runTool("md5sum", file));
  EXPECT_EQ(last, static_cast<int64_t>(text.size()));

  // From the current offset: the rest of the file only.
  ASSERT_TRUE(open->file.Seek(100000, platform::Whence::kStart).ok());
  // The size passed is 0 although 200000 bytes follow the offset. The digest must still cover all
  // of them, so this argument is no limit on what is read.
  auto rest = tool_->ComputeHashOf(util::Context::Background(), "sha1", open->file, 0);
  ASSERT_TRUE(rest.ok());
  auto d = Digester::For("sha1");
  ASSERT_TRUE(d.ok());
  // The reference digest takes the same 200000 bytes in a single update, which shows that cutting
  // them into chunks doesn't change the result.
  d->Update(text.data() + 100000, text.size() - 100000);
  EXPECT_EQ(rest->Digest(), *d->Hex());

  EXPECT_FALSE(tool_->ComputeHashOf(util::Context::Background(), "crc", open->file, 0).ok());
  auto ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  // Cancelled before the call, the context must yield the cancellation error rather than a digest.
  EXPECT_TRUE(tool_->ComputeHashOf(ctx, "md5", open->file, 0).error().Is(util::ErrCanceled));
}

}  // namespace
}  // namespace syncagent::fs
