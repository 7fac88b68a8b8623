#include "api/conflicts.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <system_error>

#include "api/executor.h"
#include "fs/move_aside.h"
#include "fs/own_files.h"
#include "fs/trash.h"
#include "i18n/i18n.h"
#include "model/path.h"
#include "util/format.h"

namespace syncagent::api {

using util::Error;
using util::Format;
using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

namespace {

// How many plain names "keep-both" tries.
constexpr int kPlainNameTries = 100;

Error bad(std::string_view key, const std::string& arg) {
  return NewCodedError(Error(Format(i18n::Tr(key), arg)), codeBadParameter);
}

std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Json versionOf(const struct stat& st) {
  return Json{{"Size", int64_t(st.st_size)}, {"ModTime", int64_t(st.st_mtim.tv_sec)}};
}

// The relative path's components when each is a plain name; nothing otherwise.
std::optional<std::vector<std::string>> safeComponents(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string name = rel.substr(start, end - start);
    if (!model::IsSafeName(name) || fs::IsOwnFile(name)) return std::nullopt;
    parts.push_back(std::move(name));
    start = end + 1;
  }
  return parts;
}

// The resolved folder root, and whether `dir` resolves to it or below it.
bool insideRoot(const std::string& root, const std::string& dir) {
  std::error_code ec;
  stdfs::path r = stdfs::canonical(root, ec);
  if (ec) return false;
  stdfs::path d = stdfs::canonical(dir, ec);
  if (ec) return false;
  auto [re, de] = std::mismatch(r.begin(), r.end(), d.begin(), d.end());
  return re == r.end();
}

}  // namespace

std::optional<std::string> ConflictOriginal(std::string_view name) {
  static const std::regex tag(
      "\\( 文件冲突 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\xEA\x9E\x89[0-9]{2}\xEA\x9E\x89[0-9]{2} "
      "\\)( \\([0-9]+\\))?");
  std::string text(name);
  std::smatch m;
  if (!std::regex_search(text, m, tag)) return std::nullopt;
  std::string original = m.prefix().str() + m.suffix().str();
  // Only where the copy's name puts the tag: the original's name with the tag inserted gives back
  // exactly the copy's name.
  if (original.empty() || fs::InsertSuffix(original, m.str()) != text) return std::nullopt;
  return original;
}

util::Result<Json> ListConflicts(const std::string& localRoot) {
  Json items = Json::array();
  bool truncated = false;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(localRoot,
                                         stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return Error(Format(i18n::Tr("读取目录失败: %v"), localRoot));
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (fs::IsOwnFile(name)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto original = ConflictOriginal(name);
    if (!original) continue;
    if (items.size() == kMaxConflictCopies) {
      truncated = true;
      break;
    }
    stdfs::path rel = it->path().lexically_relative(localRoot);
    stdfs::path originalRel = rel.parent_path() / *original;
    auto copy = lstatOf(it->path().string());
    auto current = lstatOf((stdfs::path(localRoot) / originalRel).string());
    if (!copy) continue;
    items.push_back(
        Json{{"Path", rel.string()},
             {"OriginalPath", originalRel.string()},
             {"Copy", versionOf(*copy)},
             {"Current", current && S_ISREG(current->st_mode) ? versionOf(*current) : Json()}});
  }
  return Json{{"Items", std::move(items)}, {"Truncated", truncated}};
}

util::Result<Json> ResolveConflict(fs::LocalFs& localFs, fs::Trash* trash,
                                   const std::string& localRoot, const std::string& copyPath,
                                   const std::string& choice) {
  if (choice != "keep-current" && choice != "keep-copy" && choice != "keep-both") {
    return bad("参数错误: %v", "Choice " + choice);
  }
  auto parts = safeComponents(copyPath);
  if (!parts) return bad("参数错误: %v", "Path " + copyPath);
  auto original = ConflictOriginal(parts->back());
  if (!original) return bad("冲突副本不存在: %v", copyPath);
  model::Path root = model::NewPath(localRoot);
  model::Path rel;
  for (const auto& p : *parts) rel = rel.NewChild(p);
  model::Path copy = root.Append(rel);
  model::Path dir = copy.Parent();
  // A directory on the way that is a link must not carry the change out of the folder.
  if (!insideRoot(root.String(), dir.String())) return bad("冲突副本不存在: %v", copyPath);
  auto st = lstatOf(copy.String());
  if (!st || !S_ISREG(st->st_mode)) return bad("冲突副本不存在: %v", copyPath);
  model::Path target = dir.NewChild(*original);
  model::Path relParent = rel.Parent();

  if (choice == "keep-current") {
    // The copy goes to the trash (when there is one), like anything else the agent removes.
    if (Error err = fs::DiscardLocalEntry(trash, copy.String(), root.String()); !err.ok()) {
      return err;
    }
    return Json{{"Path", relParent.NewChild(*original).String()}};
  }
  if (choice == "keep-copy") {
    auto there = lstatOf(target.String());
    if (there && !S_ISREG(there->st_mode)) return bad("参数错误: %v", "Path " + copyPath);
    // The file the copy replaces goes to the trash first (without a trash the rename replaces
    // it in one step), and comes back when the copy cannot take its place.
    fs::TrashedEntry old;
    if (there && trash != nullptr && trash->Enabled()) {
      if (Error err = fs::DiscardLocalEntry(trash, target.String(), root.String(), &old);
          !err.ok()) {
        return err;
      }
    }
    if (Error err = localFs.Move(copy, target); !err.ok()) {
      if (!old.TrashPath.empty()) (void)fs::RestoreTrashed(old);
      return err;
    }
    return Json{{"Path", relParent.NewChild(*original).String()}};
  }
  auto moved = fs::MoveAside(
      localFs, copy,
      [&](int attempt) {
        return dir.NewChild(fs::InsertSuffix(*original, Format(" (%d)", attempt + 2)));
      },
      kPlainNameTries);
  if (!moved.ok()) return moved.error();
  return Json{{"Path", relParent.NewChild(moved->GetFileName().String()).String()}};
}

}  // namespace syncagent::api
