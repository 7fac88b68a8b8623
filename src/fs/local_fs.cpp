/*
 * Turns model::Path calls into calls of the platform layer and translates its stat results into
 * model::LocalFileInfo. GetFileInfo is the one place where an entry is described; List runs it on
 * each addressable name, and IsOpenInExcludeMode uses it to rule out directories first. A failed
 * lookup is an error for a direct caller of GetFileInfo, but only a skip entry in a listing, so
 * one bad entry does not end the whole listing.
 */
#include "fs/local_fs.h"

#include "i18n/i18n.h"
#include "platform/file_in_use.h"
#include "platform/file_stat.h"
#include "util/format.h"

namespace syncagent::fs {

namespace {

// Stored instead of a modification time at or before the epoch.
constexpr int64_t kEpochModTime = 1024;

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added; until it is handled, such a kind falls through to Skip.
model::FileType fileTypeOf(platform::EntryKind kind) {
  switch (kind) {
    case platform::EntryKind::kRegular:
      return model::FileTypeFile;
    case platform::EntryKind::kDirectory:
      return model::FileTypeDirectory;
    case platform::EntryKind::kOther:
      break;
  }
  return model::FileTypeSkip;
}

}  // namespace

// Follows links, unlike GetFileInfo: for a link whose target is gone this gives false while
// GetFileInfo still describes the link itself.
util::Result<bool> localFsImpl::FileExist(const model::Path& path) {
  return platform::Exists(path.String());
}

util::Result<model::LocalFileInfo> localFsImpl::GetFileInfo(const model::Path& path) {
  auto st = platform::Lstat(path.String());
  if (!st.ok()) return st.error();
  model::LocalFileInfo info;
  info.Path = path;
  info.Filename = path.GetFileName().String();
  info.Inode = st->inode;
  // Only zero and negative times are replaced: 0 becomes 1024, while 1 stays 1.
  info.ModTime = st->modTime <= 0 ? kEpochModTime : st->modTime;
  info.FileType = fileTypeOf(st->kind);
  // Only regular files take the size from the stat result; for directories and other kinds the
  // field keeps its default.
  if (info.FileType == model::FileTypeFile) info.Size = st->size;
  return info;
}

bool localFsImpl::IsNoSuchFileError(const util::Error& err) { return platform::IsNotExist(err); }

// A failed lookup also answers false, so callers must not read false as proof that the file can be
// opened.
bool localFsImpl::IsOpenInExcludeMode(const model::Path& path) {
  auto info = GetFileInfo(path);
  if (!info.ok() || info->IsDir()) return false;
  return platform::IsOpenInExcludeMode(path.String());
}

util::Result<std::vector<model::LocalFileInfo>> localFsImpl::List(const util::Context& ctx,
                                                                  const model::Path& dir,
                                                                  const ProgressFunc& progress) {
  platform::DirReader reader;
  if (util::Error err = reader.Open(dir.String()); !err.ok()) return err;
  std::vector<model::LocalFileInfo> out;
  size_t count = 0;
  for (;;) {
    auto names = reader.Read(kListBatch);
    if (!names.ok()) return names.error();
    // An empty batch marks the end of the directory, so an empty directory gives an empty list and
    // no progress call.
    if (names->empty()) return out;
    // Counts names before they are looked up, skip entries included. With full batches, 2500 names
    // report 1000, 2000 and 2500.
    count += names->size();
    if (progress) progress(util::Format(i18n::Tr("获取本地文件列表: 已读取 %v"), count));
    for (const auto& name : *names) {
      // Checked per name because each one may cost a stat call; returning here drops the entries
      // gathered so far.
      if (util::Error err = ctx.Err(); !err.ok()) return err;
      if (name.find('\\') != std::string::npos) {
        // The path type reads "\\" as a separator: such a name cannot be addressed as itself, so
        // it is listed with its own spelling as an entry that the walks skip.
        model::LocalFileInfo odd;
        odd.Filename = name;
        odd.FileType = model::FileTypeSkip;
        out.push_back(std::move(odd));
        continue;
      }
      model::Path child = dir.NewChild(name);
      auto info = GetFileInfo(child);
      if (info.ok()) {
        out.push_back(std::move(*info));
        continue;
      }
      // Vanished or unreadable: listed so that the walk knows the name, and skipped later.
      model::LocalFileInfo skipped;
      skipped.Filename = child.GetFileName().String();
      skipped.FileType = model::FileTypeSkip;
      out.push_back(std::move(skipped));
    }
  }
}

util::Error localFsImpl::Mkdir(const model::Path& path) {
  return platform::MakeDir(path.String(), 0755);
}

util::Error localFsImpl::Move(const model::Path& from, const model::Path& to) {
  return platform::Rename(from.String(), to.String());
}

util::Result<platform::File> localFsImpl::OpenFile(const model::Path& path, int flags,
                                                   uint32_t perm) {
  return platform::OpenFile(path.String(), flags, perm);
}

util::Error localFsImpl::Remove(const model::Path& path) {
  return platform::RemoveAll(path.String());
}

std::shared_ptr<LocalFs> NewLocalFs() { return std::make_shared<localFsImpl>(); }

}  // namespace syncagent::fs
