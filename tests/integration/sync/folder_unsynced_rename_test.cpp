// A synced entry renamed on one side to a name that is not synced (an ignored pattern, a hidden
// dot-name, a folder the user excluded), through the folder as the agent runs it: the rename is
// reported under the new name, and the other side keeps the entry under its old name. Neither
// side loses the content.
#include <filesystem>
#include <string>
#include <vector>

#include "integration/sync/folder_rig.h"

namespace syncagent::sync {
namespace {

using testsupport::Eventually;

struct UnsyncedRenameCase {
  const char* name;
  bool onService;  // else on the disk
  const char* from;
  const char* to;
  const char* excluded;  // a folder the user excludes first, or ""
  friend void PrintTo(const UnsyncedRenameCase& c, std::ostream* os) { *os << c.name; }
};

class UnsyncedRenameTest : public FolderTwoWayTest,
                           public ::testing::WithParamInterface<UnsyncedRenameCase> {
 protected:
  bool reported(const std::string& path) {
    auto page = folder->ListBlacklist(0, 100);
    if (!page.ok()) return false;
    for (const auto& row : page->Rows) {
      if (row.Path == path) return true;
    }
    return false;
  }
};

TEST_P(UnsyncedRenameTest, IsReportedAndTheOtherSideKeepsTheOldName) {
  const UnsyncedRenameCase& c = GetParam();
  WriteLocal("doc.txt", "the document");
  WriteLocal("proj/in.txt", "inside the project");
  WriteLocal("keep.txt", "untouched");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return RemoteInfo("proj/in.txt").ok() && sidesEqual(); }));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  if (*c.excluded != '\0') {
    ASSERT_TRUE(folder->AddExcludePath({model::NewPath(c.excluded)}).ok());
  }

  const std::string file = std::string(c.from) == "proj" ? "/in.txt" : "";
  const std::string content = file.empty() ? "the document" : "inside the project";
  if (c.onService) {
    RMove(c.from, "", c.to);
  } else {
    std::filesystem::rename(localPath(c.from), localPath(c.to));
  }
  ASSERT_TRUE(Eventually([&] { return reported(c.to); }))
      << "the rename into a name that is not synced is reported";
  // The row is written while the pass that found the rename runs: once the folder listens again,
  // that pass has carried out everything it decided.
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));

  if (c.onService) {
    EXPECT_EQ(LocalContent(c.from + file), content) << "the disk keeps the old name";
    EXPECT_EQ(RemoteContent(c.to + file), content);
    EXPECT_FALSE(std::filesystem::exists(localPath(c.to)));
  } else {
    EXPECT_EQ(RemoteContent(c.from + file), content) << "the service keeps the old name";
    EXPECT_EQ(LocalContent(c.to + file), content);
    EXPECT_FALSE(RemoteInfo(c.to).ok()) << "a name that is not synced is not uploaded";
  }
  EXPECT_EQ(LocalContent("keep.txt"), "untouched");
  EXPECT_EQ(RemoteContent("keep.txt"), "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnsyncedRenameTest,
    ::testing::Values(
        UnsyncedRenameCase{"LocalToPartialDownload", false, "doc.txt", "doc.txt.part", ""},
        UnsyncedRenameCase{"LocalToHidden", false, "doc.txt", ".doc.txt", ""},
        UnsyncedRenameCase{"LocalFolderToHidden", false, "proj", ".proj", ""},
        UnsyncedRenameCase{"LocalFolderToExcluded", false, "proj", "private", "private"},
        UnsyncedRenameCase{"ServiceToPartialDownload", true, "doc.txt", "doc.txt.part", ""},
        UnsyncedRenameCase{"ServiceFolderToHidden", true, "proj", ".proj", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace syncagent::sync
