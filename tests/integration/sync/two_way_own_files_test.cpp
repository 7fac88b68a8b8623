// The agent's own files in a two-way folder: names as long as the file system takes go both
// ways (their temporary download names stay inside the limit), and what a killed run left of the
// agent's own files is removed before the next run's first pass by the journal's records, while
// a user's files of the same names stay.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fs/own_files.h"
#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

namespace fsys = std::filesystem;

std::string cjkName() {
  std::string s;
  for (int i = 0; i < 85; ++i) s += "\xe5\x90\x8d";  // 85 three-byte characters: 255 bytes
  return s;
}

class TwoWayOwnFilesTest : public TwoWayRig {
 protected:
  uint64_t inodeOf(const fsys::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  void write(const fsys::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
};

TEST_F(TwoWayOwnFilesTest, NamesUpToTheLimitGoBothWays) {
  const std::vector<std::string> names = {std::string(229, 'a'), std::string(243, 'b'),
                                          std::string(255, 'c'), cjkName()};
  for (const auto& n : names) {
    WriteLocal("up/" + n, "up " + std::to_string(n.size()));
    RPut("down/" + n, "down " + std::to_string(n.size()));
  }
  Converge({});
  ExpectInSync();
  for (const auto& n : names) {
    EXPECT_EQ(RemoteContent("up/" + n), "up " + std::to_string(n.size())) << n.size();
    EXPECT_EQ(LocalContent("down/" + n), "down " + std::to_string(n.size())) << n.size();
  }
  EXPECT_EQ(Blacklisted(), std::vector<std::string>{});
  for (const auto& e : fsys::recursive_directory_iterator(localRoot())) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("__download__"), std::string::npos) << "left behind: " << name;
  }
  ExpectQuiet();
}

TEST_F(TwoWayOwnFilesTest, WhatAKilledRunLeftIsRemovedByItsRecordsOnly) {
  BothDir("a");
  BothDir("b");
  Converge({});
  // Markers: one recorded with its inode, a user's file where a marker was recorded with
  // another inode, and a user's file that was never recorded.
  const fsys::path ours = localPath("a/.__lock__"), users = localPath("b/.__lock__");
  write(ours, "");
  write(users, "");
  ASSERT_TRUE(journal->SetOwnMark({ours.string(), inodeOf(ours)}).ok());
  ASSERT_TRUE(journal->SetOwnMark({users.string(), inodeOf(users) + 1}).ok());
  const fsys::path unrecorded = localPath(".__lock__");
  write(unrecorded, "");
  // Downloads: one cut short before any progress was saved (its finished file and its partial
  // one), one with progress to resume from, and a user's file with a temporary-looking name.
  const std::string gone = localPath("a/gone.bin").string();
  const std::string goneDone = fs::DownloadTempPath(gone);
  const std::string gonePartial = fs::DownloadTempPath(goneDone);
  write(goneDone, "finished, not put in place");
  write(gonePartial, "partial");
  ASSERT_TRUE(journal->SetDownload({"a/gone.bin", gone, model::Download{"h", 100, 0, 1, 1}}).ok());
  const std::string resume = localPath("b/resume.bin").string();
  const std::string resumePartial = fs::DownloadTempPath(fs::DownloadTempPath(resume));
  write(resumePartial, std::string(10, 'r'));
  ASSERT_TRUE(
      journal->SetDownload({"b/resume.bin", resume, model::Download{"h", 100, 8, 1, 1}}).ok());
  const fsys::path usersTemp = localPath("a/mine.txt.__download__");
  write(usersTemp, "a user's file");

  Restart();
  Pass();
  EXPECT_FALSE(fsys::exists(ours));
  EXPECT_TRUE(fsys::exists(users));
  EXPECT_TRUE(fsys::exists(unrecorded));
  EXPECT_FALSE(fsys::exists(goneDone));
  EXPECT_FALSE(fsys::exists(gonePartial));
  EXPECT_TRUE(fsys::exists(resumePartial)) << "kept for its resume";
  EXPECT_TRUE(fsys::exists(usersTemp));
  EXPECT_EQ(journal->GetOwnMarks()->size(), 0u) << "the records go with what they described";
  auto downloads = journal->GetAllDownloads();
  ASSERT_TRUE(downloads.ok());
  ASSERT_EQ(downloads->size(), 1u);
  EXPECT_EQ((*downloads)[0].DestPath, resume);
}

}  // namespace
}  // namespace syncagent::sync
