#include "fs/safe_names.h"

#include "fs/own_files.h"

namespace syncagent::fs {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::string UnsyncableName(std::string_view name) {
  if (!model::IsSafeName(name)) return "云端文件名不是合法的文件名";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "云端文件名含有控制字符";
  }
  if (IsOwnFile(name)) return "云端文件名与同步程序自用的文件重名";
  return {};
}

bool ClimbsOut(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool IsSafeLocalTarget(std::string_view localPath) {
  size_t slash = localPath.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? localPath : localPath.substr(slash + 1);
  return model::IsSafeName(name) && !hasNul(localPath) && !ClimbsOut(localPath);
}

bool IsAcceptableAbsolutePath(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  if (text.find('\\') != std::string_view::npos || hasNul(text)) return false;
  return !ClimbsOut(text);
}

bool IsSafeAbsoluteTarget(const model::Path& abs) {
  const std::string& text = abs.String();
  bool absolute = !text.empty() && text[0] == '/';
  return absolute && model::NewPath(text) == abs && IsSafeLocalTarget(text);
}

}  // namespace syncagent::fs
