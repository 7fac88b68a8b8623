// A file tree as tests read it from a disk or a drive: relative path → folder or file with its
// content, and a readable difference of two trees for failure messages.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>

namespace syncagent::testsupport {

// One entry of a tree read from either side: a folder, or a file with its content.
struct TreeEntry {
  bool dir = false;
  std::string content;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
  friend void PrintTo(const TreeEntry& e, std::ostream* os) {
    *os << (e.dir ? "dir" : ::testing::PrintToString(e.content));
  }
};
// Relative path → entry.
using Tree = std::map<std::string, TreeEntry>;

// The lines where `have` differs from `want`: missing, extra, a folder against a file, or other
// content. Empty when they are equal.
inline std::string TreeDiff(const Tree& want, const Tree& have,
                            const std::string& wantName = "want",
                            const std::string& haveName = "have") {
  std::ostringstream out;
  auto show = [](const TreeEntry& e) {
    return e.dir ? std::string("a folder")
                 : ::testing::PrintToString(e.content) + " (" + std::to_string(e.content.size()) +
                       " bytes)";
  };
  for (const auto& [path, e] : want) {
    auto it = have.find(path);
    if (it == have.end()) {
      out << "  only in " << wantName << ": " << path << "\n";
    } else if (!(it->second == e)) {
      out << "  differs: " << path << ": " << wantName << " " << show(e) << ", " << haveName << " "
          << show(it->second) << "\n";
    }
  }
  for (const auto& [path, e] : have) {
    if (!want.count(path)) out << "  only in " << haveName << ": " << path << "\n";
  }
  return out.str();
}

}  // namespace syncagent::testsupport
