/*
 * Checks the temporary encrypted copies made of local files: their place, permissions, size and
 * hash, and that none stays behind after release, after a failure or after a sweep for stale ones.
 * Each test works in its own temporary directory, and the copies read their source through a file
 * opened by fs_. Listing the directory afterwards proves the clean-up.
 */
#include "transfer/local_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // The iterator throws when the directory is missing, so an empty list means that it exists and
  // holds nothing. The order of the names is unspecified.
  std::vector<std::string> names(const stdfs::path& d) {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename().string());
    return out;
  }

  testsupport::TempDir dir_{"transfer-source"};
  std::shared_ptr<fs::LocalFs> fs_ = fs::NewLocalFs();
};

TEST_F(LocalSourceTest, EncryptedCopiesArePrivateUniqueAndRemoved) {
  const std::string key(16, 'k'), iv(16, 'i');
  std::string text = "content that must not leak";
  write("src", text);
  // Neither level exists yet, so Make has to create both.
  const std::string tmp = (dir_ / "deep" / "tmp").string();
  auto a = fs_->OpenRegularFile(at("src"));
  auto b = fs_->OpenRegularFile(at("src"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto one = EncryptedCopy::Make(util::Context::Background(), fs_, a->file, tmp, key, iv,
                                 model::HashMethodMd5);
  // Same source, directory, key and IV as the first copy: only the hash method differs, so the
  // name has to be made unique by other means.
  auto two = EncryptedCopy::Make(util::Context::Background(), fs_, b->file, tmp, key, iv,
                                 model::HashMethodSha1);
  ASSERT_TRUE(one.ok()) << one.error().String();
  ASSERT_TRUE(two.ok()) << two.error().String();
  EXPECT_NE((*one)->Path(), (*two)->Path());
  EXPECT_EQ(stdfs::status(tmp).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status((*one)->Path()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  std::string cipher = util::ReadFile((*one)->Path()).value();
  EXPECT_EQ((*one)->Size(), 32);  // 26 bytes padded to two blocks
  // The hash covers the encrypted bytes, not the source text. The second copy can be checked
  // against the first one's bytes because equal text, key and IV encrypt to the same result.
  EXPECT_EQ((*one)->Hash(), sdk::Md5Hex(cipher));
  EXPECT_EQ((*two)->Hash(), sdk::Sha1Hex(cipher));
  auto dec = fs::NewAESDecryptor(key, iv);
  util::StringReader in(cipher);
  util::StringWriter out;
  ASSERT_TRUE((*dec)->Decrypt(in, out).ok());
  EXPECT_EQ(out.data(), text);

  // Dropping the owning pointer is what removes the file.
  one->reset();
  two->reset();
  EXPECT_TRUE(names(tmp).empty());
}

TEST_F(LocalSourceTest, AFailedEncryptionLeavesNoCopy) {
  write("src", std::string(100000, 'a'));
  auto src = fs_->OpenRegularFile(at("src"));
  auto ctx = util::Context::Background().WithCancel();
  // Cancelled before Make starts, so the outcome does not depend on timing.
  ctx.Cancel();
  const std::string tmp = (dir_ / "tmp").string();
  auto copy = EncryptedCopy::Make(ctx, fs_, src->file, tmp, std::string(16, 'k'),
                                  std::string(16, 'i'), model::HashMethodMd5);
  EXPECT_FALSE(copy.ok());
  EXPECT_TRUE(names(tmp).empty());
  // Here the context is live and the hash method is unknown, so this failure has another cause,
  // yet must leave the directory just as empty.
  EXPECT_FALSE(EncryptedCopy::Make(util::Context::Background(), fs_, src->file, tmp,
                                   std::string(16, 'k'), std::string(16, 'i'), "crc")
                   .ok());
  EXPECT_TRUE(names(tmp).empty());
}

TEST_F(LocalSourceTest, StaleCopiesAreRemovedAndOthersKept) {
  stdfs::create_directory(dir_ / "tmp");
  write("tmp/old" + std::string(fs::kEncryptSuffix), "x");
  write("tmp/other.txt", "y");
  // The suffix alone marks a file as a stale copy; the content plays no part.
  removeStaleCopies(*fs_, (dir_ / "tmp").string());
  EXPECT_EQ(names(dir_ / "tmp"), std::vector<std::string>{"other.txt"});
}

}  // namespace
}  // namespace syncagent::transfer
