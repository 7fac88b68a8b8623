#include "api/conflicts.h"

#include <gtest/gtest.h>

namespace syncagent::api {
namespace {

// "꞉" is U+A789, as the two-way engine writes the time.
const std::string kTag =
    "( 文件冲突 2027-01-02 10\xEA\x9E\x89"
    "00\xEA\x9E\x89"
    "00 )";

TEST(ConflictsTest, OriginalNameOfACopy) {
  struct Case {
    std::string name;
    std::optional<std::string> original;
  } cases[] = {
      {"report" + kTag + ".txt", "report.txt"},
      {"report" + kTag + " (2).txt", "report.txt"},
      {"archive.tar" + kTag + ".gz", "archive.tar.gz"},
      {"Makefile" + kTag, "Makefile"},
      {".bashrc" + kTag, ".bashrc"},
      // Not where the engine puts the tag, or not the engine's tag.
      {"report.txt" + kTag, std::nullopt},
      {kTag + ".txt", std::nullopt},
      {"report( 文件冲突 2027-01-02 10:00:00 ).txt", std::nullopt},
      {"report( 文件冲突 ).txt", std::nullopt},
      {"report.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ConflictOriginal(c.name), c.original) << c.name;
}

}  // namespace
}  // namespace syncagent::api
