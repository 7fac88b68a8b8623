/*
 * Moves deleted files into a trash directory by renaming, never by copying, so a trash must be on
 * the file's own file system. DiscardLocalEntry is the entry point: it hands files and links to
 * Put, which goes through the candidate directories until putInto succeeds in one. Each success is
 * added to a bounded in-memory list, and its TrashedEntry is what RestoreTrashed needs to undo the
 * move. The mutex guards only the on/off flag and that list; disk work runs without it, and name
 * clashes are settled by exclusive creation and non-replacing renames.
 */
#include "fs/trash.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/file.h"
#include "platform/file_stat.h"
#include "util/format.h"

namespace syncagent::fs {

namespace {

// Names tried in one trash before giving up ("name", "name.2", ... ).
constexpr int kNameTries = 1000;
constexpr uint32_t kStickyBit = 01000;

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string baseOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Makes `dir` (and its missing parents) private to the user; an existing one must be a real
// directory owned by the user.
util::Error ensurePrivateDir(const std::string& dir) {
  // Only `dir` itself must belong to the user. Ancestors that already exist are not held to that,
  // since directories such as /home normally belong to root.
  auto st = platform::Lstat(dir);
  if (st.ok()) {
    if (st->kind != platform::EntryKind::kDirectory || st->owner != ::getuid()) {
      return util::Error(util::Format("trash directory is not a private directory: %v", dir));
    }
    return {};
  }
  if (!platform::IsNotExist(st.error())) return st.error();
  std::string parent = parentOf(dir);
  if (!parent.empty() && parent != dir) {
    if (auto p = platform::Lstat(parent); !p.ok()) {
      if (!platform::IsNotExist(p.error())) return p.error();
      // Climbs to the nearest existing ancestor, then creates downwards: with ~/.local missing,
      // .local is made first, then share, then Trash, each with mode 0700.
      if (util::Error err = ensurePrivateDir(parent); !err.ok()) return err;
    }
  }
  util::Error err = platform::MakeDir(dir, 0700);
  if (!err.ok() && !platform::IsExist(err)) return err;
  return {};
}

// The top directory of the mount that holds `path` (a directory on the same device as every
// directory between it and `path`).
std::string mountTop(const std::string& path, uint64_t device) {
  // Climbs while the parent is on the same device. For /mnt/usb/docs on device 7, with /mnt/usb
  // also on 7 and /mnt on 1, the result is /mnt/usb. A parent that cannot be examined ends the
  // climb too, as does the root, which is its own parent.
  std::string top = path;
  for (;;) {
    std::string up = parentOf(top);
    if (up.empty() || up == top) return top;
    auto st = platform::Lstat(up);
    if (!st.ok() || st->device != device) return top;
    top = up;
  }
}

std::string twoDigits(int v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

class trashImpl final : public Trash {
 public:
  explicit trashImpl(TrashSettings s) : settings_(std::move(s)) {
    if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
  }

  void SetEnabled(bool on) override {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  bool Enabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }

  util::Result<TrashedEntry> Put(const std::string& abs, const std::string& folderRoot) override {
    // Lstat looks at a link itself, so a link to a directory counts as a link here and can be
    // trashed.
    auto st = platform::Lstat(abs);
    if (!st.ok()) return st.error();
    if (st->kind == platform::EntryKind::kDirectory) {
      return util::Error(util::Format("not trashing a directory: %v", abs));
    }
    // Keeps the error of the last candidate tried; the text below is used only when there was no
    // candidate at all.
    util::Error last;
    for (const std::string& dir : candidates(abs, st->device, folderRoot)) {
      auto put = putInto(dir, abs, st->device);
      if (put.ok()) {
        remember(*put);
        return put;
      }
      last = put.error();
    }
    if (last.ok()) last = util::Error(util::Format("no trash for %v", abs));
    return last;
  }

  std::vector<TrashedEntry> Recent() const override {
    std::lock_guard lock(mu_);
    return {recent_.begin(), recent_.end()};
  }

 private:
  // The trash directories to try for a file on `device`, best first.
  std::vector<std::string> candidates(const std::string& abs, uint64_t device,
                                      const std::string& folderRoot) {
    std::vector<std::string> out;
    if (!settings_.homeTrash.empty()) out.push_back(settings_.homeTrash);
    if (settings_.mountTrash) {
      std::string top = mountTop(parentOf(abs), device);
      std::string shared = top + "/.Trash";
      auto sh = platform::Lstat(shared);
      std::string uid = std::to_string(::getuid());
      if (sh.ok() && sh->kind == platform::EntryKind::kDirectory && (sh->mode & kStickyBit)) {
        out.push_back(shared + "/" + uid);
      }
      // Added even when the shared trash qualifies, so it is the next choice if that one fails.
      out.push_back(top + "/.Trash-" + uid);
    }
    if (!folderRoot.empty()) out.push_back(folderRoot + "/" + std::string(kTrashDirName));
    return out;
  }

  // Trashes into `dir` when it is (or can be made) on the file's own file system.
  util::Result<TrashedEntry> putInto(const std::string& dir, const std::string& abs,
                                     uint64_t device) {
    // The home trash is made where missing; a mount's or the folder's trash only when the
    // directory that holds it is on the file's file system.
    if (dir != settings_.homeTrash) {
      auto holder = platform::Lstat(parentOf(dir));
      if (!holder.ok()) return holder.error();
      if (holder->device != device) {
        return util::Error(util::Format("trash on another file system: %v", dir));
      }
    }
    // The empty entry checks `dir` itself before its two subdirectories.
    for (const char* sub : {"", "/files", "/info"}) {
      if (util::Error err = ensurePrivateDir(dir + sub); !err.ok()) return err;
    }
    auto here = platform::Lstat(dir + "/files");
    if (!here.ok()) return here.error();
    if (here->device != device)
      return util::Error(util::Format("trash on another file system: %v", dir));

    auto when = settings_.now();
    std::string text = TrashInfoText(abs, when);
    std::string name = baseOf(abs);
    // The first try uses the plain name and later ones add a number: a.txt, then a.txt.2, up to
    // a.txt.1000.
    for (int n = 1; n <= kNameTries; ++n) {
      std::string candidate = n == 1 ? name : util::Format("%v.%d", name, n);
      std::string info = dir + "/info/" + candidate + ".trashinfo";
      std::string target = dir + "/files/" + candidate;
      // Exclusive creation is what claims the name: of two trashings that want a.txt, one gets the
      // info file and the other moves on.
      auto f = platform::OpenFile(
          info, platform::kOpenWriteOnly | platform::kOpenCreate | platform::kOpenExclusive, 0600);
      if (!f.ok()) {
        if (platform::IsExist(f.error())) continue;
        return f.error();
      }
      util::Error err = f->Write(text);
      // The info is flushed before the file moves, so the record of where it came from is written
      // out first.
      if (err.ok()) err = f->Sync();
      // Close runs in any case, but its error counts only when writing and syncing went well.
      if (util::Error c = f->Close(); err.ok()) err = c;
      // A leftover file without its info keeps its name taken: the next name is tried.
      if (err.ok()) err = platform::RenameNoReplace(abs, target);
      if (!err.ok()) {
        // Gives the claimed name back. A failure to do so is ignored, because the error of the
        // move matters more.
        std::error_code ec;
        std::filesystem::remove(info, ec);
        if (platform::IsExist(err)) continue;
        return err;
      }
      return TrashedEntry{abs, target, info, std::chrono::system_clock::to_time_t(when)};
    }
    return util::Error(util::Format("no free name in the trash %v for %v", dir, name));
  }

  // Newest at the front, oldest dropped from the back; a limit of 0 leaves the list empty.
  void remember(const TrashedEntry& e) {
    std::lock_guard lock(mu_);
    recent_.push_front(e);
    while (recent_.size() > settings_.recentLimit) recent_.pop_back();
  }

  TrashSettings settings_;
  mutable std::mutex mu_;
  bool enabled_ = true;
  std::deque<TrashedEntry> recent_;
};

}  // namespace

std::shared_ptr<Trash> NewTrash(TrashSettings settings) {
  return std::make_shared<trashImpl>(std::move(settings));
}

util::Error DiscardLocalEntry(Trash* trash, const std::string& abs, const std::string& folderRoot,
                              TrashedEntry* trashed) {
  auto st = platform::Lstat(abs);
  if (!st.ok()) return st.error();
  if (st->kind != platform::EntryKind::kDirectory && trash && trash->Enabled()) {
    auto put = trash->Put(abs, folderRoot);
    // Returns instead of falling through to the plain removal below, which would destroy the file
    // that could not be trashed.
    if (!put.ok()) return put.error();
    if (trashed) *trashed = *put;
    return {};
  }
  // A directory only when empty: never a tree.
  std::error_code ec;
  // Refuses a directory that still has entries, which is what protects a tree. An entry that
  // vanished after the Lstat is no error.
  std::filesystem::remove(abs, ec);
  if (ec) return util::ErrnoError("remove " + abs, ec.value());
  return {};
}

util::Error RestoreTrashed(const TrashedEntry& entry) {
  // The file goes back before its info is dropped, so a failed restore leaves the trash entry
  // whole. An info file that cannot be removed does not undo a successful restore.
  if (util::Error err = platform::RenameNoReplace(entry.TrashPath, entry.OriginalPath); !err.ok()) {
    return err;
  }
  std::error_code ec;
  std::filesystem::remove(entry.InfoPath, ec);
  return {};
}

std::string EscapeTrashPath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned keeps both table indexes between 0 and 15: byte 0xC3 gives 12 and 3, written "%C3". A
  // newline becomes "%0A", so the path stays on one line of the info file.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string TrashInfoText(std::string_view originalPath, std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions: tm_mon 2 is written "03".
  std::string date = util::Format("%d-%v-%vT%v:%v:%v", tm.tm_year + 1900, twoDigits(tm.tm_mon + 1),
                                  twoDigits(tm.tm_mday), twoDigits(tm.tm_hour),
                                  twoDigits(tm.tm_min), twoDigits(tm.tm_sec));
  return "[Trash Info]\nPath=" + EscapeTrashPath(originalPath) + "\nDeletionDate=" + date + "\n";
}

}  // namespace syncagent::fs
