// Manual transfers of names as long as the file system takes (ASCII and CJK, up to 255 bytes):
// uploaded and downloaded whole, with no partial or temporary file left beside them.
#include "transfer_fixture.h"

namespace syncagent::transfer {
namespace {

Tree longTree() {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe8\xaf\x8d";  // 85 three-byte characters: 255 bytes
  Tree t{{"long", "<dir>"}};
  for (const std::string& n :
       {std::string(229, 'a'), std::string(243, 'b'), std::string(255, 'c'), cjk}) {
    t["long/" + n] = "content " + std::to_string(n.size());
  }
  return t;
}

bool noLeftovers(const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    if (rel.find("__download__") != std::string::npos ||
        rel.find(".syncagent-") != std::string::npos) {
      return false;
    }
  }
  return true;
}

class TransferLongNamesIT : public TransferIT {};

TEST_P(TransferLongNamesIT, LongNamesGoUpAndComeBackWhole) {
  const Tree tree = longTree();
  writeTree(local_.Path() / "up", tree);
  start();
  ASSERT_TRUE(upload({(local_.Path() / "up" / "long").string()}).ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(remoteTree(folder_.FileID), asRemote(tree));

  auto uploaded = remoteChild(folder_.FileID, "long");
  ASSERT_TRUE(uploaded.ok());
  stdfs::create_directories(local_.Path() / "down");
  ASSERT_TRUE(download({uploaded->FileID}, (local_.Path() / "down").string()).ok());
  ASSERT_TRUE(waitIdle());
  const Tree back = readTree(local_.Path() / "down");
  EXPECT_EQ(back, tree);
  EXPECT_TRUE(noLeftovers(back));
  for (const auto& l : logs()) EXPECT_TRUE(l.EventState) << l.Path << ": " << l.Msg;
}

INSTANTIATE_TEST_SUITE_P(Storage, TransferLongNamesIT, ::testing::Values("local", "oss"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace syncagent::transfer
