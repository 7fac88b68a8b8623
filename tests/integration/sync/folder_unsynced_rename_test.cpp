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

// The side that kept the old name changed meanwhile: the change is carried over under the old
// name on both sides, and the renamed copy stays where it is.
class UnsyncedRenameWithEditTest : public UnsyncedRenameTest {};

TEST_P(UnsyncedRenameWithEditTest, TheEditOfTheOtherSideIsCarriedOver) {
  const bool onService = GetParam().onService;
  WriteLocal("doc.txt", "the document");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return RemoteInfo("doc.txt").ok() && sidesEqual(); }));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  folder->Stop("手动停止", false);
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  if (onService) {
    RMove("doc.txt", "", "doc.txt.part");
    EditLocal("doc.txt", "edited on the disk");
  } else {
    std::filesystem::rename(localPath("doc.txt"), localPath("doc.txt.part"));
    RPut("doc.txt", "edited on the service");
  }
  folder->Start(false);
  const std::string edited = onService ? "edited on the disk" : "edited on the service";
  ASSERT_TRUE(Eventually([&] {
    return RemoteInfo("doc.txt").ok() && RemoteContent("doc.txt") == edited &&
           std::filesystem::exists(localPath("doc.txt")) && LocalContent("doc.txt") == edited;
  }));
  if (onService) {
    EXPECT_EQ(RemoteContent("doc.txt.part"), "the document");
  } else {
    EXPECT_EQ(LocalContent("doc.txt.part"), "the document");
  }
  EXPECT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnsyncedRenameWithEditTest,
    ::testing::Values(UnsyncedRenameCase{"LocalRenameServiceEdit", false, "", "", ""},
                      UnsyncedRenameCase{"ServiceRenameLocalEdit", true, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace syncagent::sync
