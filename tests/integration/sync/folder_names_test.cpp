// Names through a two-way folder as the agent runs it (the real engine against drive-emulator):
// a name written decomposed (NFD) on the disk and composed (NFC) on the service is one file;
// local names the service cannot hold as they are (not UTF-8, a control character) and remote
// names the disk must not take stay where they are and are reported, never renamed or mangled;
// of new case twins the first in byte order syncs, and removing either twin later never deletes
// the other's content.
#include <filesystem>
#include <set>

#include "core/case_twins.h"
#include "integration/sync/folder_rig.h"

namespace syncagent::sync {
namespace {

using testsupport::Eventually;
using Names = std::set<std::string>;

const std::string kNfd = "Cafe\xcc\x81.txt";  // "e" + U+0301
const std::string kNfc = "Caf\xc3\xa9.txt";   // U+00E9

class FolderNamesTest : public FolderTwoWayTest {
 protected:
  Names localNames(const std::string& dir = "") {
    Names out;
    for (const auto& e : std::filesystem::directory_iterator(localPath(dir))) {
      std::string name = e.path().filename().string();
      if (!fs::DefaultIgnoreFileJudge().IsIgnored(name)) out.insert(name);
    }
    return out;
  }
  // The names at the top of the remote folder, as the service spells them.
  Names remoteNames() {
    Names out;
    auto list = remoteFs->List(util::Context::Background(), remoteRoot.FileID, nullptr);
    if (list.ok()) {
      for (const auto& e : *list) out.insert(e.Filename);
    }
    return out;
  }
  std::string remoteContentNamed(const std::string& name) {
    auto list = remoteFs->List(util::Context::Background(), remoteRoot.FileID, nullptr);
    if (!list.ok()) return "";
    for (const auto& e : *list) {
      if (e.Filename == name) return rig.drive.Download(e);
    }
    return "";
  }
  // The folder's blacklist, as the control API and the web page show it: path -> note.
  std::map<std::string, std::string> reported() {
    std::map<std::string, std::string> out;
    auto page = folder->ListBlacklist(0, 100);
    if (page.ok()) {
      for (const auto& r : page->Rows) out[r.Path] = r.Note;
    }
    return out;
  }
  bool listening() { return folder->Status() == core::FolderStatus::Listening; }
};

TEST_F(FolderNamesTest, ComposedAndDecomposedSpellingsAreOneFile) {
  RPut(kNfc, "same");
  WriteLocal(kNfd, "same");
  // And the other way round: decomposed on the service, composed on the disk.
  RPut("Zoe\xcc\x88.txt", "also the same");
  WriteLocal("Zo\xc3\xab.txt", "also the same");
  WriteLocal("d\xcc\x8c\xc3\xa1ta.txt", "new here, decomposed");  // "ď" decomposed, "á" composed
  startFolder();
  ASSERT_TRUE(Eventually([&] { return remoteNames().size() == 3 && listening(); }));
  // Neither spelling is brought to the other side as a second file, and neither is rewritten.
  EXPECT_EQ(localNames(), (Names{kNfd, "Zo\xc3\xab.txt", "d\xcc\x8c\xc3\xa1ta.txt"}));
  EXPECT_EQ(remoteNames(), (Names{kNfc, "Zoe\xcc\x88.txt", "d\xcc\x8c\xc3\xa1ta.txt"}));

  EditLocal(kNfd, "edited on the disk");
  EXPECT_TRUE(Eventually([&] { return remoteContentNamed(kNfc) == "edited on the disk"; }));
  RPut(kNfc, "edited on the service");
  EXPECT_TRUE(Eventually([&] { return LocalContent(kNfd) == "edited on the service"; }));
  EditLocal("Zo\xc3\xab.txt", "composed, edited on the disk");
  EXPECT_TRUE(Eventually(
      [&] { return remoteContentNamed("Zoe\xcc\x88.txt") == "composed, edited on the disk"; }));
  ASSERT_TRUE(Eventually([&] { return listening(); }));
  EXPECT_EQ(localNames(), (Names{kNfd, "Zo\xc3\xab.txt", "d\xcc\x8c\xc3\xa1ta.txt"}));
  EXPECT_EQ(remoteNames(), (Names{kNfc, "Zoe\xcc\x88.txt", "d\xcc\x8c\xc3\xa1ta.txt"}));
  EXPECT_TRUE(reported().empty());

  // Deleted on the disk: deleted on the service, not brought back under the other spelling.
  RemoveLocal(kNfd);
  EXPECT_TRUE(Eventually([&] {
    return remoteNames() == Names{"Zoe\xcc\x88.txt", "d\xcc\x8c\xc3\xa1ta.txt"};
  }));
  EXPECT_EQ(localNames(), (Names{"Zo\xc3\xab.txt", "d\xcc\x8c\xc3\xa1ta.txt"}));
}

TEST_F(FolderNamesTest, NamesOneSideCannotTakeStayWhereTheyAreAndAreReported) {
  const std::string latin1 = "caf\xe9.txt";  // not UTF-8
  const std::string longName = std::string(fs::kMaxLocalNameBytes + 1, 'n');
  WriteLocal(latin1, "latin-1");
  WriteLocal("line\nbreak.txt", "newline");
  WriteLocal(
      "bad\x80"
      "dir/inner.txt",
      "below a name that is not UTF-8");
  WriteLocal("ok.txt", "fine");
  AdminEntry("", "remote\nline.txt");
  bool remoteLong = AdminEntry("", longName) > 0;
  startFolder();
  ASSERT_TRUE(Eventually([&] { return reported().size() == (remoteLong ? 5u : 4u); }))
      << ::testing::PrintToString(reported());
  ASSERT_TRUE(Eventually([&] { return remoteNames().count("ok.txt") == 1 && listening(); }));

  auto rows = reported();
  EXPECT_EQ(rows[latin1], "本地文件名不是有效的UTF-8编码,不同步");
  EXPECT_EQ(rows["bad\x80"
                 "dir"],
            "本地文件名不是有效的UTF-8编码,不同步");
  EXPECT_EQ(rows["line\nbreak.txt"], "本地文件名含有控制字符,不同步");
  EXPECT_EQ(rows["remote\nline.txt"], "云端文件名含有控制字符");
  if (remoteLong) {
    EXPECT_EQ(rows[longName], "云端文件名过长,本地文件系统不能保存");
  }
  // Nothing was renamed, mangled, uploaded or downloaded for them.
  Names remote = remoteNames();
  Names wantRemote{"ok.txt", "remote\nline.txt"};
  if (remoteLong) wantRemote.insert(longName);
  EXPECT_EQ(remote, wantRemote);
  EXPECT_EQ(localNames(), (Names{latin1, "line\nbreak.txt",
                                 "bad\x80"
                                 "dir",
                                 "ok.txt"}));
  EXPECT_EQ(LocalContent(latin1), "latin-1");
  EXPECT_EQ(LocalContent("bad\x80"
                         "dir/inner.txt"),
            "below a name that is not UTF-8");

  // Later passes neither report them again nor change anything.
  auto before = folder->ListBlacklist(0, 100);
  ASSERT_TRUE(before.ok());
  EditLocal("ok.txt", "a change that brings a pass");
  ASSERT_TRUE(
      Eventually([&] { return remoteContentNamed("ok.txt") == "a change that brings a pass"; }));
  ASSERT_TRUE(Eventually([&] { return listening(); }));
  auto after = folder->ListBlacklist(0, 100);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Rows, before->Rows);
  EXPECT_EQ(remoteNames(), wantRemote);
}

// New local twins: the first in byte order ("K.txt") goes up, the other is reported. Removing the
// synced twin then brings the other one up in its place; nothing the disk holds is lost.
TEST_F(FolderNamesTest, LocalCaseTwinsTheFirstSyncsAndTheOtherFollowsWhenItIsAlone) {
  WriteLocal("K.txt", "upper");
  WriteLocal("k.txt", "lower");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return reported().size() == 1 && listening(); }));
  EXPECT_EQ(reported()["k.txt"], core::kCaseTwinNote);
  ASSERT_TRUE(Eventually([&] { return remoteNames() == Names{"K.txt"}; }));
  EXPECT_EQ(remoteContentNamed("K.txt"), "upper");

  RemoveLocal("K.txt");
  EXPECT_TRUE(Eventually([&] {
    return remoteNames() == Names{"k.txt"} && remoteContentNamed("k.txt") == "lower";
  })) << ::testing::PrintToString(remoteNames());
  EXPECT_TRUE(Eventually([&] { return reported().empty() && listening(); }));
  EXPECT_EQ(localNames(), Names{"k.txt"});
  EXPECT_EQ(LocalContent("k.txt"), "lower");
}

// Removing the reported twin leaves the synced one as it is on both sides, and drops the report.
TEST_F(FolderNamesTest, RemovingTheReportedTwinLeavesTheSyncedOneAlone) {
  WriteLocal("K.txt", "upper");
  WriteLocal("k.txt", "lower");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return remoteNames() == Names{"K.txt"} && listening(); }));
  RemoveLocal("k.txt");
  EditLocal("K.txt", "upper, edited");
  EXPECT_TRUE(Eventually([&] { return remoteContentNamed("K.txt") == "upper, edited"; }));
  // Its report goes with it.
  EXPECT_TRUE(Eventually([&] { return reported().empty() && listening(); }))
      << ::testing::PrintToString(reported());
  EXPECT_EQ(remoteNames(), Names{"K.txt"});
  EXPECT_EQ(localNames(), Names{"K.txt"});
}

// Twins on the service: the first in byte order comes down, the other is reported; once the
// service holds only the other, it replaces the first on the disk.
TEST_F(FolderNamesTest, RemoteCaseTwinsTheFirstSyncsAndTheOtherFollowsWhenItIsAlone) {
  AdminEntry("", "M.txt", 0, "upper");
  if (AdminEntry("", "m.txt", 0, "lower") <= 0) GTEST_SKIP() << "the service refuses case twins";
  startFolder();
  ASSERT_TRUE(Eventually([&] { return reported().size() == 1 && listening(); }));
  EXPECT_EQ(reported()["m.txt"], core::kCaseTwinNote);
  EXPECT_EQ(localNames(), Names{"M.txt"});
  EXPECT_EQ(LocalContent("M.txt"), "upper");

  RRemove("M.txt");
  EXPECT_TRUE(Eventually([&] {
    return localNames() == Names{"m.txt"} && LocalContent("m.txt") == "lower";
  })) << ::testing::PrintToString(localNames());
  EXPECT_TRUE(Eventually([&] { return reported().empty() && listening(); }));
  EXPECT_EQ(remoteNames(), Names{"m.txt"});
}

}  // namespace
}  // namespace syncagent::sync
