/*
 * Checks ReadFile against a real temporary directory named after the process id. Two files are
 * written first and read back, then a missing path and the directory itself must each give the
 * system's own error number.
 */
#include "util/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace syncagent::util {
namespace {

namespace fs = std::filesystem;

TEST(ReadFileTest, WholeContentOrTheSystemError) {
  fs::path dir = fs::temp_directory_path() / ("readfile-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string bytes(200000, '\0');
  // The stride 7 shares no factor with 256, so each byte value turns up, NUL and newline included;
  // handling the content as text would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream((dir / "f").string(), std::ios::binary) << bytes;
  std::ofstream((dir / "empty").string(), std::ios::binary);

  EXPECT_EQ(ReadFile((dir / "f").string()).value_or("?"), bytes);
  EXPECT_EQ(ReadFile((dir / "empty").string()).value_or("?"), "");
  auto missing = ReadFile((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_NE(missing.error().String().find("missing"), std::string::npos);
  auto folder = ReadFile(dir.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(ErrnoOf(folder.error()), EISDIR);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace syncagent::util
