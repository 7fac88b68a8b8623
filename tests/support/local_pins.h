// Pins every entry of a local tree (files and folders) by an open descriptor, so that a later look
// tells which of them were deleted: an entry is lost when its inode has no name left (the
// descriptor sees no links) or its name is no longer anywhere in the tree (moved out of it).
// Renames inside the tree keep an entry; a replacement by a new file (a download written aside
// and renamed over it, a delete and re-create) loses it. The open descriptors keep the inodes from
// being reused meanwhile. Names the walk ignores (the journal's files) are left out.
// Threads: a pin set belongs to the test's thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/ignore.h"

namespace syncagent::testsupport {

class LocalPins {
 public:
  explicit LocalPins(const std::filesystem::path& root) : root_(root) {
    walk([this](const std::filesystem::path& p, bool dir) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
      if (fd < 0) {
        ADD_FAILURE() << "cannot open " << p << ": " << std::strerror(errno);
        return;
      }
      pins_.push_back({p.lexically_relative(root_).string(), fd});
    });
  }
  ~LocalPins() {
    for (const auto& [rel, fd] : pins_) ::close(fd);
  }
  LocalPins(const LocalPins&) = delete;
  LocalPins& operator=(const LocalPins&) = delete;

  // The paths (as they were when pinned) of the entries deleted since, sorted.
  std::vector<std::string> Lost() const {
    std::set<std::pair<dev_t, ino_t>> present;
    walk([&](const std::filesystem::path& p, bool) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) present.insert({st.st_dev, st.st_ino});
    });
    std::vector<std::string> out;
    for (const auto& [rel, fd] : pins_) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_nlink == 0 || !present.count({st.st_dev, st.st_ino})) {
        out.push_back(rel);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  template <class F>
  void walk(F&& visit) const {
    const auto& judge = fs::DefaultIgnoreFileJudge();
    for (auto it = std::filesystem::recursive_directory_iterator(root_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      bool dir = it->is_directory() && !it->is_symlink();
      if (judge.IsIgnored(it->path().filename().string()) || it->is_symlink()) {
        if (dir) it.disable_recursion_pending();
        continue;
      }
      visit(it->path(), dir);
    }
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, int>> pins_;
};

}  // namespace syncagent::testsupport
