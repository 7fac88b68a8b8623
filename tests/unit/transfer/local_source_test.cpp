/*
 * Checks the local half of an upload: opening the source, hashing it through the open handle, and
 * making the encrypted temporary copy. Files are written into the fixture's temporary directory
 * and opened with openRegularFile, and the handle is passed on to digestOf or EncryptedCopy::Make,
 * so the later steps work on a handle and not on a path. The last tests cover the directory that
 * holds the copies.
 */
#include "transfer/local_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "fs/cipher.h"
#include "sdk/crypto.h"
#include "support/temp_dir.h"
#include "transfer/task.h"
#include "util/read_file.h"

namespace syncagent::transfer {
namespace {

namespace stdfs = std::filesystem;

class LocalSourceTest : public ::testing::Test {
 protected:
  model::Path at(const std::string& name) { return model::NewPath((dir_ / name).string()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test opens it.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Lists in no fixed order, and throws when the directory is missing, so an empty result also
  // proves that the directory exists.
  std::vector<std::string> names(const stdfs::path& d) {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename().string());
    return out;
  }

  testsupport::TempDir dir_{"transfer-source"};
};

TEST_F(LocalSourceTest, OnlyARegularFileIsOpened) {
  write("plain", "data");
  write("secret", "private key");
  stdfs::create_symlink(dir_ / "secret", dir_ / "link");
  stdfs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  auto ok = openRegularFile(at("plain"));
  ASSERT_TRUE(ok.ok()) << ok.error().String();
  EXPECT_EQ(ok->stat.size, 4);

  // The link points at a regular file, so its refusal is about the link itself and not about the
  // target.
  for (const char* name : {"link", "dir", "fifo"}) {
    // A pipe without a writer must not hold the caller: the open returns at once.
    auto opened = std::async(std::launch::async, [&] { return openRegularFile(at(name)); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    auto r = opened.get();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(IsPermanentError(r.error())) << name << ": " << r.error().String();
  }
  // A missing file is an ordinary error, not a permanent one, unlike an entry of the wrong kind.
  EXPECT_FALSE(IsPermanentError(openRegularFile(at("missing")).error()));
}

TEST_F(LocalSourceTest, DigestOfTheRestOfAnOpenFile) {
  std::string text(300000, 'x');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, zero bytes
  // included.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  write("f", text);
  auto src = openRegularFile(at("f"));
  ASSERT_TRUE(src.ok());
  int64_t last = 0;
  auto md5 = digestOf(util::Context::Background(), model::HashMethodMd5, src->file,
                      static_cast<int64_t>(text.size()),
                      [&](int64_t total, int64_t done, int64_t) {
                        EXPECT_EQ(total, static_cast<int64_t>(text.size()));
                        last = done;
                      });
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(*md5, sdk::Md5Hex(text));
  EXPECT_EQ(last, static_cast<int64_t>(text.size()));
  // The MD5 pass has read to the end; without the rewind the next digest would have no bytes left
  // to cover. The size of 0 passed there does not limit the reading: the SHA-1 still matches all
  // 300000 bytes.
  ASSERT_TRUE(src->file.Seek(0, platform::Whence::kStart).ok());
  EXPECT_EQ(*digestOf(util::Context::Background(), model::HashMethodSha1, src->file, 0, nullptr),
            sdk::Sha1Hex(text));
  EXPECT_FALSE(
      digestOf(util::Context::Background(), "crc", src->file, 0, nullptr).ok());
  auto ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(digestOf(ctx, model::HashMethodMd5, src->file, 0, nullptr).error().Is(
      util::ErrCanceled));
}

TEST_F(LocalSourceTest, EncryptedCopiesArePrivateUniqueAndRemoved) {
  // Both copies use the same key and iv, so their bytes are equal and the SHA-1 of the second can
  // be checked against the cipher text read from the first.
  const std::string key(16, 'k'), iv(16, 'i');
  std::string text = "content that must not leak";
  write("src", text);
  const std::string tmp = (dir_ / "deep" / "tmp").string();
  auto a = openRegularFile(at("src"));
  auto b = openRegularFile(at("src"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto one = EncryptedCopy::Make(util::Context::Background(), a->file, tmp, key, iv,
                                 model::HashMethodMd5);
  auto two = EncryptedCopy::Make(util::Context::Background(), b->file, tmp, key, iv,
                                 model::HashMethodSha1);
  ASSERT_TRUE(one.ok()) << one.error().String();
  ASSERT_TRUE(two.ok()) << two.error().String();
  EXPECT_NE((*one)->Path(), (*two)->Path());
  EXPECT_EQ(stdfs::status(tmp).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status((*one)->Path()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  std::string cipher = util::ReadFile((*one)->Path()).value();
  EXPECT_EQ((*one)->Size(), 32);  // 26 bytes padded to two blocks
  EXPECT_EQ((*one)->Hash(), sdk::Md5Hex(cipher));
  EXPECT_EQ((*two)->Hash(), sdk::Sha1Hex(cipher));
  auto dec = fs::NewAESDecryptor(key, iv);
  util::StringReader in(cipher);
  util::StringWriter out;
  ASSERT_TRUE((*dec)->Decrypt(in, out).ok());
  EXPECT_EQ(out.data(), text);

  // Resets the owning pointers inside the results: destroying a copy deletes its file, while the
  // directory stays.
  one->reset();
  two->reset();
  EXPECT_TRUE(names(tmp).empty());
}

TEST_F(LocalSourceTest, AFailedEncryptionLeavesNoCopy) {
  write("src", std::string(100000, 'a'));
  auto src = openRegularFile(at("src"));
  auto ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  const std::string tmp = (dir_ / "tmp").string();
  auto copy = EncryptedCopy::Make(ctx, src->file, tmp, std::string(16, 'k'), std::string(16, 'i'),
                                  model::HashMethodMd5);
  EXPECT_FALSE(copy.ok());
  EXPECT_TRUE(names(tmp).empty());
  // An unknown digest method fails too, this time with a live context, and must leave nothing
  // behind either.
  EXPECT_FALSE(EncryptedCopy::Make(util::Context::Background(), src->file, tmp,
                                   std::string(16, 'k'), std::string(16, 'i'), "crc")
                   .ok());
  EXPECT_TRUE(names(tmp).empty());
}

TEST_F(LocalSourceTest, StaleCopiesAreRemovedAndOthersKept) {
  stdfs::create_directory(dir_ / "tmp");
  write("tmp/old" + std::string(kEncryptSuffix), "x");
  write("tmp/other.txt", "y");
  removeStaleCopies((dir_ / "tmp").string());
  EXPECT_EQ(names(dir_ / "tmp"), std::vector<std::string>{"other.txt"});
}

TEST_F(LocalSourceTest, APrivateDirectoryIsNeverALink) {
  stdfs::create_directory(dir_ / "elsewhere");
  // Following the link would put private copies into elsewhere, so it is refused even though its
  // target is a real directory.
  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "tmp");
  EXPECT_FALSE(ensurePrivateDir((dir_ / "tmp").string()).ok());
}

}  // namespace
}  // namespace syncagent::transfer
