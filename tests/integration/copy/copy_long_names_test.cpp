// Copy folders with names as long as the file system takes (ASCII and CJK, up to 255 bytes): both
// an upload folder and a download folder copy them, and no temporary file is left beside them.
#include <filesystem>

#include "integration/copy/copy_rig.h"

namespace syncagent::copytest {
namespace {

using Tree = testsupport::Tree;

std::vector<std::string> longNames() {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe9\x95\xbf";  // 85 three-byte characters: 255 bytes
  return {std::string(229, 'a'), std::string(243, 'b'), std::string(255, 'c'), cjk};
}

class CopyLongNamesTest : public CopyRig, public ::testing::WithParamInterface<model::SyncMode> {};

TEST_P(CopyLongNamesTest, LongNamesAreCopiedWithNothingLeftBeside) {
  const bool up = GetParam() == model::SyncModeUp;
  Tree want;
  want["d"] = {true, ""};
  for (const auto& n : longNames()) {
    const std::string rel = "d/" + n, content = "content " + std::to_string(n.size());
    if (up) {
      WriteLocal(rel, content);
    } else {
      RPut(rel, content);
    }
    want[rel] = {false, content};
  }
  StartFolder(GetParam());
  ASSERT_TRUE(WaitRuns(1));
  Tree target = up ? RemoteTree() : LocalTree();
  // The download folder's own databases are not part of the copy.
  for (auto it = target.begin(); it != target.end();) {
    it = it->first.rfind(".", 0) == 0 ? target.erase(it) : std::next(it);
  }
  EXPECT_EQ(target, want) << testsupport::TreeDiff(want, target);
  for (const auto& e : std::filesystem::recursive_directory_iterator(localRoot())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("__download__"), std::string::npos) << name;
    EXPECT_NE(name.substr(name.size() < 5 ? 0 : name.size() - 5), ".part") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, CopyLongNamesTest,
                         ::testing::Values(model::SyncModeUp, model::SyncModeDown),
                         [](const auto& info) {
                           return info.param == model::SyncModeUp ? "Up" : "Down";
                         });

}  // namespace
}  // namespace syncagent::copytest
