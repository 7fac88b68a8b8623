// Uploads and downloads of whole trees, existing local entries at a download's target, new
// names, multi-block files and encrypted round trips.
#include "transfer_fixture.h"

#include <set>

#include "platform/file_stat.h"

namespace syncagent::transfer {
namespace {

// Sends whole trees up and down and compares both sides as maps from relative path to content,
// where "<dir>" and "<link>" stand for entries without content. This tree holds the shapes that
// are easily lost on the way: an empty file, nested directories and directories without any file.
// The tests submit requests, wait with waitIdle() and then look beyond the content, at rows, log
// entries and temporary files that a finished transfer must not leave. Later steps often reuse the
// result of earlier ones, so their order matters.
const Tree kTree = {
    {"top", "<dir>"},
    {"top/a.txt", "alpha"},
    {"top/empty.bin", ""},
    {"top/nested", "<dir>"},
    {"top/nested/deeper", "<dir>"},
    {"top/nested/deeper/b.bin", std::string(70000, 'b')},
    {"top/nested/c.txt", "gamma"},
    {"top/hollow", "<dir>"},
    {"top/hollow/inside", "<dir>"},
};

// Looks for the marks of temporary names anywhere in the relative path, so a file inside a
// leftover directory is found as well. An empty tree passes.
bool noTransferLeftovers(const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    if (rel.find(".__download__") != std::string::npos ||
        rel.find(".syncagent-") != std::string::npos ||
        rel.find(".__encrypt__") != std::string::npos) {
      return false;
    }
  }
  return true;
}

TEST_P(TransferIT, UploadOfATreeIsEqualRemotelyAndLeavesNoRows) {
  writeTree(local_.Path(), kTree);
  start();
  ASSERT_TRUE(upload({(local_ / "top").string()}).ok());
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(remoteTree(folder_.FileID), asRemote(kTree));
  EXPECT_EQ(repo_->GetTaskCount(), 0) << "finished rows are pruned, the root included";
  auto rows = logs();
  ASSERT_EQ(rows.size(), kTree.size()) << "one sync-log row per entry";
  // Keyed by full local path, since the log's order is not part of what is checked here.
  std::map<std::string, model::EventType> kinds;
  for (const auto& l : rows) {
    EXPECT_TRUE(l.EventState) << l.Path << ": " << l.Msg;
    EXPECT_EQ(l.SyncMode, 5);
    kinds[l.Path] = l.EventType;
  }
  // Directories, the empty ones included, must be logged as created, while the empty file counts
  // as an upload like any other.
  for (const auto& [rel, content] : kTree) {
    EXPECT_EQ(kinds[(local_ / rel).string()],
              content == "<dir>" ? model::EventTypeCreateDir : model::EventTypeUpload)
        << rel;
  }
  auto finishes = progress_->Finishes();
  EXPECT_EQ(finishes.size(), kTree.size());
  for (const auto& f : finishes) EXPECT_TRUE(f.success) << f.summary.Path;
  // Uploading must not leave anything beside the source files either.
  EXPECT_TRUE(noTransferLeftovers(readTree(local_.Path())));
}

TEST_P(TransferIT, DownloadOfATreeIsByteIdenticalWithNoTemporaryFiles) {
  int64_t top = mkdirRemote(folder_.FileID, "top");
  Tree inner;
  // "top" is made by hand because the download needs its id. The others lose the four characters
  // of "top/", so "top/nested/c.txt" becomes "nested/c.txt" below it.
  for (const auto& [rel, content] : kTree) {
    if (rel != "top") inner[rel.substr(4)] = content;
  }
  putRemoteTree(top, inner);
  start();
  ASSERT_TRUE(download({top}, local_.String()).ok());
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(readTree(local_.Path()), kTree);
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  auto rows = logs();
  EXPECT_EQ(rows.size(), kTree.size());
  for (const auto& l : rows) {
    EXPECT_TRUE(l.EventState) << l.Path << ": " << l.Msg;
    // Turns the logged path back into a key of kTree. at() throws for an unknown key, so a log row
    // for a path outside the tree fails the test.
    std::string rel = stdfs::path(l.Path).lexically_relative(local_.Path()).string();
    EXPECT_EQ(l.EventType, kTree.at(rel) == "<dir>" ? model::EventTypeCreateDir
                                                    : model::EventTypeDownload)
        << rel;
  }
}

// A download never replaces what is at its target: an equal file is kept as it is, a different
// one (or a link, or a directory) is moved aside under a conflict name, and with AutoRename the
// download takes a free name instead.
TEST_P(TransferIT, DownloadOntoExistingLocalEntriesKeepsThem) {
  // Four downloads, each meeting a different local entry of its name: an equal file, a different
  // file, a directory with content and a symbolic link.
  auto same = putRemote(folder_.FileID, "same.txt", "identical");
  auto differ = putRemote(folder_.FileID, "differ.txt", "from the service");
  auto dir = putRemote(folder_.FileID, "was-dir", "now a file");
  auto link = putRemote(folder_.FileID, "link", "not through the link");
  ASSERT_TRUE(same.ok() && differ.ok() && dir.ok() && link.ok());
  writeFile(local_ / "same.txt", "identical");
  // Equal content alone would not reveal a file replaced by an identical copy; a changed inode
  // does.
  auto sameInode = platform::Inode((local_ / "same.txt").string());
  writeFile(local_ / "differ.txt", "the user's own text");
  writeFile(local_ / "was-dir" / "inner.txt", "inside");
  writeFile(tmp_ / "outside.txt", "outside the target");
  // The link leads outside the target folder. Writing through it would change outside.txt, which
  // is compared further down.
  stdfs::create_symlink(tmp_ / "outside.txt", local_ / "link");
  start();
  ASSERT_TRUE(download({same->FileID, differ->FileID, dir->FileID, link->FileID},
                       local_.String())
                  .ok());
  ASSERT_TRUE(waitIdle());

  Tree got = readTree(local_.Path());
  EXPECT_EQ(got["same.txt"], "identical");
  EXPECT_EQ(*platform::Inode((local_ / "same.txt").string()), *sameInode) << "not rewritten";
  EXPECT_EQ(got["differ.txt"], "from the service");
  EXPECT_EQ(got["was-dir"], "now a file");
  EXPECT_EQ(got["link"], "not through the link");
  EXPECT_EQ(util::ReadFile((tmp_ / "outside.txt").string()).value(), "outside the target");
  std::map<std::string, std::string> kept;  // conflict copies by original name
  // The key is the part before the mark, so the extension is dropped and the copy of differ.txt is
  // found as "differ". Paths with a slash are skipped, because inner.txt moved along with its
  // directory and is no conflict copy of its own.
  for (const auto& [rel, content] : got) {
    auto at = rel.find("(conflict_");
    if (at != std::string::npos && rel.find('/') == std::string::npos) {
      kept[rel.substr(0, at)] = content;
    }
  }
  EXPECT_EQ(kept["differ"], "the user's own text");
  EXPECT_EQ(kept["was-dir"], "<dir>");
  EXPECT_EQ(kept["link"], "<link>");
  EXPECT_EQ(kept.size(), 3u) << "the equal file is not moved";
  EXPECT_TRUE(noTransferLeftovers(got));

  // With AutoRename the user's file stays where it is.
  ASSERT_TRUE(download({differ->FileID}, local_.String(), true).ok());
  ASSERT_TRUE(waitIdle());
  got = readTree(local_.Path());
  EXPECT_EQ(got["differ.txt"], "from the service") << "equal content: nothing to do";
  // Now the contents differ, and the same request has to step aside to "differ (1).txt".
  writeFile(local_ / "differ.txt", "edited again");
  ASSERT_TRUE(download({differ->FileID}, local_.String(), true).ok());
  ASSERT_TRUE(waitIdle());
  got = readTree(local_.Path());
  EXPECT_EQ(got["differ.txt"], "edited again");
  EXPECT_EQ(got["differ (1).txt"], "from the service");
}

TEST_P(TransferIT, NewNameRenamesOnlyTheItemItself) {
  writeTree(local_.Path(), {{"d/x.txt", "x"}, {"f.txt", "f"}});
  start();
  ASSERT_TRUE(upload({(local_ / "d").string()}, 0, false, "D2").ok());
  ASSERT_TRUE(upload({(local_ / "f.txt").string()}, 0, false, "g.txt").ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(remoteTree(folder_.FileID), asRemote({{"D2", "<dir>"}, {"D2/x.txt", "x"},
                                                  {"g.txt", "f"}}));

  auto d2 = remoteChild(folder_.FileID, "D2");
  auto g = remoteChild(folder_.FileID, "g.txt");
  ASSERT_TRUE(d2.ok() && g.ok());
  // A separate folder, so the downloads do not meet the files that were uploaded.
  stdfs::create_directory(tmp_ / "down");
  ASSERT_TRUE(download({d2->FileID}, (tmp_ / "down").string(), false, "D3").ok());
  ASSERT_TRUE(download({g->FileID}, (tmp_ / "down").string(), false, "h.txt").ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(readTree(tmp_ / "down"),
            (Tree{{"D3", "<dir>"}, {"D3/x.txt", "x"}, {"h.txt", "f"}}));
}

TEST_P(TransferIT, MultiBlockFileRoundTrip) {
  // Above the object store's 50 MiB block: two parts there, one direct upload otherwise.
  const std::string big = Pattern(50 * 1024 * 1024 + 4096, 5);
  writeFile(local_ / "big.bin", big);
  start();
  ASSERT_TRUE(upload({(local_ / "big.bin").string()}).ok());
  ASSERT_TRUE(waitIdle());
  auto remote = remoteChild(folder_.FileID, "big.bin");
  ASSERT_TRUE(remote.ok()) << remote.error().String();
  EXPECT_EQ(remote->Size, static_cast<int64_t>(big.size()));
  // The object store gets one full block and a second part of 4096 bytes; the direct upload is no
  // PUT at all.
  EXPECT_EQ(client_->Puts(), oss() ? 2 : 0);
  stdfs::create_directory(tmp_ / "down");
  ASSERT_TRUE(download({remote->FileID}, (tmp_ / "down").string()).ok());
  ASSERT_TRUE(waitIdle());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 50 MiB.
  EXPECT_TRUE(util::ReadFile((tmp_ / "down" / "big.bin").string()).value() == big);
  EXPECT_EQ(readTree(tmp_ / "down").size(), 1u);
}

TEST_P(TransferIT, EncryptedRoundTrip) {
  const std::string text = Pattern(100000, 9);
  writeFile(local_ / "secret.bin", text);
  start();
  // Two requests for one file at once: each encrypted copy is its own, and both decrypt.
  int64_t second = mkdirRemote(folder_.FileID, "second");
  // Both requests are submitted before the wait, so the two encryptions of one source can overlap.
  ASSERT_TRUE(upload({(local_ / "secret.bin").string()}, 0, true).ok());
  ASSERT_TRUE(upload({(local_ / "secret.bin").string()}, second, true).ok());
  ASSERT_TRUE(waitIdle());
  for (int64_t parent : {folder_.FileID, second}) {
    auto remote = remoteChild(parent, "secret.bin");
    ASSERT_TRUE(remote.ok()) << remote.error().String();
    EXPECT_FALSE(remote->KeyId.empty());
    // Padding adds 1 to 16 bytes: 100000 / 16 is 6250, one more block makes 6251, and 6251 * 16 is
    // 100016. A length already divisible by 16 would grow by a whole block.
    EXPECT_EQ(remote->Size, static_cast<int64_t>(text.size() / 16 + 1) * 16);
    std::string stored = rawContent(*remote);
    EXPECT_EQ(stored.size(), static_cast<size_t>(remote->Size));
    EXPECT_EQ(stored.find(text.substr(0, 64)), std::string::npos) << "ciphertext is stored";

    // One folder per parent, as both files are named secret.bin and the second would otherwise
    // find the first in its place.
    stdfs::path down = tmp_ / ("down" + std::to_string(parent));
    stdfs::create_directory(down);
    // The request says nothing about encryption, yet the plain text must come back.
    ASSERT_TRUE(download({remote->FileID}, down.string()).ok());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(util::ReadFile((down / "secret.bin").string()).value() == text);
  }
  EXPECT_TRUE(stdfs::is_empty(tmp_ / "enc")) << "no encrypted copy is left";
  EXPECT_TRUE(noTransferLeftovers(readTree(local_.Path())));
  for (const auto& l : logs()) EXPECT_TRUE(l.EventState) << l.Path << ": " << l.Msg;
}

// The tests here use the shared fixture directly, so it is instantiated under its own name for
// both kinds of storage.
INSTANTIATE_TEST_SUITE_P(Storage, TransferIT, ::testing::Values("local", "oss"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace syncagent::transfer
