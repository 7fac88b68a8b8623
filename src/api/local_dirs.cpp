/*
 * Resolves a home directory and an asked path to their real locations, refuses the asked path when
 * it lies outside the home, and returns its sub-directories as JSON. ListLocalDirs reads the
 * directory through the resolved path, so the place that is listed is the one that was compared.
 * Bad input is reported with the path as it was asked, not in its resolved form. The functions
 * share no state of their own, and UserHome only finds a home for callers to pass in.
 */
#include "api/local_dirs.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/executor.h"
#include "i18n/i18n.h"
#include "util/format.h"

namespace syncagent::api {

using util::Error;
using util::Format;
using Json = nlohmann::ordered_json;

namespace {

Error badPath(std::string_view key, const std::string& path) {
  return NewCodedError(Error(Format(i18n::Tr(key), path)), codeBadParameter);
}

// The path with every symbolic link and "."/".." resolved; nothing when it does not exist.
std::optional<std::string> resolved(const std::string& path) {
  // With a null buffer realpath allocates its result with malloc, so the pointer must be released
  // with free and not with delete.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Expects resolved paths. The "/" after the prefix keeps siblings apart: with root /home/al,
// /home/al/docs passes and /home/alice does not. Root "/" needs its own case, because the
// character after it is already the first letter of a name.
bool atOrBelow(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::string UserHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

util::Result<Json> ListLocalDirs(const std::string& home, const std::string& path, bool hidden) {
  auto realHome = resolved(home);
  if (!realHome) return badPath("不是目录: %v", home);
  std::string asked = path.empty() ? home : path;
  // A relative path would be resolved against the process's working directory, so it is refused
  // first. The string is not empty here: an empty path became the home, which has just been
  // resolved.
  if (asked.front() != '/') return badPath("路径不在用户主目录下: %v", asked);
  auto real = resolved(asked);
  if (real && !atOrBelow(*real, *realHome)) return badPath("路径不在用户主目录下: %v", asked);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return badPath("不是目录: %v", asked);
  }
  struct dirCloser {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, dirCloser> dir(opendir(real->c_str()));
  if (!dir) return Error(Format(i18n::Tr("读取目录失败: %v"), asked));
  std::vector<std::string> names;
  bool truncated = false;
  while (const dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!hidden && name.front() == '.') continue;
    // lstat, not the entry's type alone: some file systems leave d_type unknown, and a link to
    // a directory must not be listed.
    struct stat es {};
    if (::lstat(join(*real, name).c_str(), &es) != 0 || !S_ISDIR(es.st_mode)) continue;
    // Tested only for an entry that passed the filters, so exactly 5000 directories are not marked
    // as truncated; the next one is.
    if (names.size() == kMaxLocalDirEntries) {
      truncated = true;
      break;
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  Json items = Json::array();
  for (const auto& name : names) items.push_back(Json{{"Name", name}, {"Path", join(*real, name)}});
  std::string parent;
  // The length of at least 1 keeps the root: /home/al/docs gives /home/al, while /docs, with its
  // only slash at 0, gives "/".
  if (*real != *realHome) parent = real->substr(0, std::max<size_t>(real->rfind('/'), 1));
  return Json{{"Path", *real},
              {"Parent", parent},
              {"Home", *realHome},
              {"Items", std::move(items)},
              {"Truncated", truncated}};
}

}  // namespace syncagent::api
