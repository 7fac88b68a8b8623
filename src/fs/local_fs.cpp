/*
 * Turns the engines' path-based requests into calls on the platform layer and reshapes the
 * answers: raw entry status becomes a LocalFileInfo, and platform errors are passed up as they
 * came, except where an entry of the wrong kind gets a translated text. Single lookups and
 * directory listings build their records through the same helper, so an entry looks alike
 * whichever way it was found. No state is kept between calls; open files are handed over to the
 * caller.
 */
#include "fs/local_fs.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "i18n/i18n.h"
#include "platform/file_in_use.h"
#include "platform/file_stat.h"
#include "util/format.h"

namespace syncagent::fs {

namespace {

// Leaving the switch without a match gives the skip type, so whatever is neither a regular file
// nor a directory is never taken for content.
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

// The record of the entry `path` named `name`, of status `st`.
model::LocalFileInfo infoOf(model::Path path, std::string name, const platform::FileStat& st) {
  model::LocalFileInfo info;
  info.Path = std::move(path);
  info.Filename = std::move(name);
  info.Inode = st.inode;
  info.Device = st.device;
  // A time of 0 or -5 becomes 1024, while 1700000000 stays as it is; LocalSource::ModTime applies
  // the same rule, and the two must agree for times to compare equal.
  info.ModTime = st.modTime <= 0 ? kEpochModTime : st.modTime;
  info.ModTimeNs = st.modTimeNs;
  info.ChangeTimeNs = st.changeTimeNs;
  info.FileType = fileTypeOf(st.kind);
  // Only a regular file takes its size from the status; the size a file system reports for a
  // directory or link says nothing about content.
  if (info.FileType == model::FileTypeFile) info.Size = st.size;
  return info;
}

}  // namespace

const util::Error ErrNotRegularFile = util::Error::Sentinel("not a regular file");

util::Result<bool> localFsImpl::FileExist(const model::Path& path) {
  return platform::Exists(path.String());
}

// Uses lstat, so a link is described as itself: a dangling link has an entry here although
// FileExist, which follows links, answers false.
util::Result<model::LocalFileInfo> localFsImpl::GetFileInfo(const model::Path& path) {
  auto st = platform::Lstat(path.String());
  if (!st.ok()) return st.error();
  return infoOf(path, path.GetFileName().String(), *st);
}

bool localFsImpl::IsNoSuchFileError(const util::Error& err) { return platform::IsNotExist(err); }

bool localFsImpl::IsOpenInExcludeMode(const model::Path& path) {
  auto info = GetFileInfo(path);
  // A failed lookup counts as not held, so the caller meets the real error when it opens the file.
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
    // An empty batch marks the end of the directory; an empty directory therefore gives an empty
    // list and no progress call.
    if (names->empty()) return out;
    count += names->size();
    if (progress) progress(util::Format(i18n::Tr("获取本地文件列表: 已读取 %v"), count));
    out.reserve(out.size() + names->size());
    for (auto& name : *names) {
      if (util::Error err = ctx.Err(); !err.ok()) return err;
      if (name.find('\\') != std::string::npos) {
        // The path type reads "\\" as a separator: such a name cannot be addressed as itself, so
        // it is listed with its own spelling as an entry that the walks skip.
        model::LocalFileInfo odd;
        odd.Filename = std::move(name);
        odd.FileType = model::FileTypeSkip;
        out.push_back(std::move(odd));
        continue;
      }
      // Looked up from the open directory: the same entry as lstat of its path, without walking
      // the path's components again for every name.
      auto st = reader.Stat(name);
      if (st.ok()) {
        // The child path is built before the name is moved into the record; the other order would
        // read a moved-from string.
        model::Path child = dir.NewChild(name);
        out.push_back(infoOf(std::move(child), std::move(name), *st));
        continue;
      }
      // Vanished or unreadable: listed so that the walk knows the name, and skipped later.
      model::LocalFileInfo skipped;
      skipped.Filename = std::move(name);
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

util::Error localFsImpl::MoveNoReplace(const model::Path& from, const model::Path& to) {
  return platform::RenameNoReplace(from.String(), to.String());
}

util::Result<platform::File> localFsImpl::OpenFile(const model::Path& path, int flags,
                                                   uint32_t perm) {
  return platform::OpenFile(path.String(), flags, perm);
}

util::Result<LocalSource> localFsImpl::OpenRegularFile(const model::Path& path) {
  // With the no-follow flag a final link fails to open with ELOOP, and the non-blocking flag keeps
  // a pipe without a writer from stalling the open before its kind can be checked.
  auto file = platform::OpenFile(
      path.String(), platform::kOpenReadOnly | platform::kOpenNoFollow | platform::kOpenNonBlock,
      0);
  if (!file.ok()) {
    if (util::ErrnoOf(file.error()) == ELOOP) {
      return util::Error::WithCause(util::Format("不是普通文件(符号链接): %v", path),
                                    ErrNotRegularFile);
    }
    return file.error();
  }
  // Examined through the descriptor, so a rename at the path after the open cannot make the status
  // describe another file.
  auto st = file->Stat();
  if (!st.ok()) return st.error();
  if (st->kind != platform::EntryKind::kRegular) {
    return util::Error::WithCause(util::Format("不是普通文件: %v", path), ErrNotRegularFile);
  }
  return LocalSource{std::move(*file), *st};
}

util::Error localFsImpl::MakePrivateDir(const model::Path& dir) {
  const std::string text = dir.String();
  std::error_code ec;
  std::filesystem::path p(text);
  // A failure here is not reported at once: if a parent is still missing, MakeDir below fails and
  // gives the error.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  util::Error made = platform::MakeDir(text, 0700);
  if (!made.ok() && !platform::IsExist(made)) return made;
  // An existing entry passes the step above whatever its kind. Lstat rejects a link before the
  // permission change, which would follow it to its target.
  auto st = platform::Lstat(text);
  if (!st.ok()) return st.error();
  if (st->kind != platform::EntryKind::kDirectory) {
    return util::Error(util::Format("不是目录: %v", dir));
  }
  // A directory that already existed keeps its old bits through MakeDir, so owner-only access is
  // set explicitly in both cases.
  std::filesystem::permissions(text, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return util::ErrnoError("chmod " + text, ec.value());
  return {};
}

util::Error localFsImpl::Remove(const model::Path& path) {
  return platform::RemoveAll(path.String());
}

std::shared_ptr<LocalFs> NewLocalFs() { return std::make_shared<localFsImpl>(); }

}  // namespace syncagent::fs
