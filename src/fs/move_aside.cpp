/*
 * Builds the names for copies kept aside and renames an entry to the first free candidate.
 */
#include "fs/move_aside.h"

#include "util/format.h"

namespace syncagent::fs {

std::string InsertSuffix(std::string_view name, std::string_view suffix, bool isDir) {
  // With suffix "-1", "a.tar.gz" becomes "a.tar-1.gz" and ".profile" becomes ".profile-1".
  size_t dot = name.rfind('.');
  if (isDir || dot == std::string_view::npos || dot == 0) {
    return std::string(name) + std::string(suffix);
  }
  return std::string(name.substr(0, dot)) + std::string(suffix) + std::string(name.substr(dot));
}

util::Result<model::Path> MoveAside(LocalFs& localFs, const model::Path& from,
                                    const std::function<model::Path(int attempt)>& candidate,
                                    int tries) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    model::Path target = candidate(attempt);
    // The rename itself tests whether the name is free, leaving no gap between a check and the
    // move.
    util::Error err = localFs.MoveNoReplace(from, target);
    if (err.ok()) return target;
    if (!platform::IsExist(err)) return err;
  }
  return util::Error(util::Format("没有可用的冲突文件名: %v", from));
}

}  // namespace syncagent::fs
