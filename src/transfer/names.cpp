#include "transfer/names.h"

#include <ctime>

#include "fs/move_aside.h"
#include "transfer/task.h"
#include "util/format.h"

namespace syncagent::transfer {

namespace {

// Candidates tried before giving up: far more than two tasks ever race for.
constexpr int kMaxCandidates = 100;

}  // namespace

std::string conflictNameAt(std::string_view name, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  std::string suffix =
      util::Format("(conflict_%04d-%02d-%02d %02d_%02d_%02d)", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return fs::InsertSuffix(name, suffix);
}

std::string createConflictName(std::string_view name) {
  return conflictNameAt(name, std::chrono::system_clock::now());
}

std::string conflictCandidate(std::string_view name, int attempt) {
  std::string c = createConflictName(name);
  if (attempt == 0) return c;
  return fs::InsertSuffix(c, util::Format("(%d)", attempt + 1));
}

std::string numberedName(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  return fs::InsertSuffix(name, util::Format(" (%d)", n));
}

util::Result<model::Path> moveAsideLocal(fs::LocalFs& localFs, const model::Path& path) {
  const std::string name = path.GetFileName().String();
  const model::Path dir = path.Parent();
  return fs::MoveAside(
      localFs, path, [&](int attempt) { return dir.NewChild(conflictCandidate(name, attempt)); },
      kMaxCandidates);
}

util::Result<model::Path> freeLocalName(fs::LocalFs& localFs, const model::Path& path) {
  const std::string name = path.GetFileName().String();
  const model::Path dir = path.Parent();
  for (int n = 0; n < kMaxCandidates; ++n) {
    model::Path candidate = dir.NewChild(numberedName(name, n));
    auto info = localFs.GetFileInfo(candidate);
    if (!info.ok() && localFs.IsNoSuchFileError(info.error())) return candidate;
    if (!info.ok()) return info.error();
  }
  return util::Error(util::Format("没有可用的文件名: %v", path));
}

util::Result<model::RemoteFileInfo> moveAsideRemote(fs::RemoteFs& remoteFs,
                                                    const model::RemoteFileInfo& entry) {
  model::RemotePath source(entry.Path, entry.FileID, entry.VersionID);
  model::RemotePath parent(entry.Path.Parent(), entry.ParentFileID);
  util::Error last;
  for (int attempt = 0; attempt < kMaxCandidates; ++attempt) {
    auto moved = remoteFs.Move(source, parent, conflictCandidate(entry.Filename, attempt));
    // Success and errors other than "exists" both end the search; if every candidate is taken, the
    // last "exists" error is returned.
    if (moved.ok() || !fs::IsExistError(moved.error())) return moved;
    last = moved.error();
  }
  return last;
}

}  // namespace syncagent::transfer
