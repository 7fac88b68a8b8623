#include "fs/db_files.h"

#include <string_view>

#include "platform/file.h"
#include "platform/file_stat.h"
#include "util/format.h"

namespace syncagent::fs {

namespace {

constexpr std::string_view kSideFiles[] = {"-wal", "-shm", "-journal"};
constexpr int kAsideTries = 100;

// `path` with ".damaged-<stamp>[-n]" before its ".db".
std::string asideName(const std::string& path, int64_t stamp, int attempt) {
  std::string stem = path;
  if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".db") == 0) stem.resize(stem.size() - 3);
  std::string tag = attempt == 0 ? "" : util::Format("-%d", attempt);
  return util::Format("%s.damaged-%d%s.db", stem, stamp, tag);
}

}  // namespace

util::Error RemoveDatabaseFiles(const std::string& path) {
  util::Error first = platform::RemoveAll(path);
  for (std::string_view side : kSideFiles) {
    util::Error err = platform::RemoveAll(path + std::string(side));
    if (first.ok()) first = err;
  }
  return first;
}

util::Result<std::string> MoveDatabaseAside(const std::string& path, int64_t stamp) {
  std::string aside;
  util::Error err;
  for (int attempt = 0; attempt < kAsideTries; ++attempt) {
    aside = asideName(path, stamp, attempt);
    err = platform::RenameNoReplace(path, aside);
    if (!platform::IsExist(err)) break;
  }
  if (!err.ok()) return err;
  for (std::string_view side : kSideFiles) {
    const std::string from = path + std::string(side);
    util::Error moved = platform::Rename(from, aside + std::string(side));
    if (!moved.ok() && !platform::IsNotExist(moved)) return moved;
  }
  return aside;
}

}  // namespace syncagent::fs
