/*
 * Decides which names and paths may reach the disk or the service, looking only at the text and
 * never at the file system. The two name checks return the first reason found, or an empty string
 * for acceptance, so the order of their tests decides what the user reads. The path checks build
 * on ClimbsOut, and IsSafeAbsoluteTarget adds its own conditions to IsSafeLocalTarget.
 */
#include "fs/safe_names.h"

#include "fs/own_files.h"
#include "util/name_form.h"

namespace syncagent::fs {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::string UnsyncableName(std::string_view name) {
  if (!model::IsSafeName(name)) return "云端文件名不是合法的文件名";
  // Unsigned, so the bytes of multi-byte UTF-8 characters (0x80 and up) do not turn negative and
  // pass for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "云端文件名含有控制字符";
  }
  if (IsOwnFile(name)) return "云端文件名与同步程序自用的文件重名";
  if (name.size() > kMaxLocalNameBytes) return "云端文件名过长,本地文件系统不能保存";
  return {};
}

std::string UnsendableLocalName(std::string_view name) {
  if (!util::IsValidUtf8(name)) return "本地文件名不是有效的UTF-8编码,不同步";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "本地文件名含有控制字符,不同步";
  }
  return {};
}

std::string ReportableName(std::string_view name) {
  if (model::IsSafeName(name)) return std::string(name);
  if (name.empty()) return "%22%22";
  if (name == "." || name == "..") return name.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  for (char c : name) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '/':
        out += "%2F";
        break;
      case '\\':
        out += "%5C";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool ClimbsOut(std::string_view path) {
  size_t start = 0;
  // `<=` also visits the empty piece after a final slash. In "a/..", the first piece ends at 1,
  // the next starts at 2 and is "..".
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
  // Rebuilding the path from its own text must give the same path, which rejects one that is not
  // in normal form.
  return absolute && model::NewPath(text) == abs && IsSafeLocalTarget(text);
}

}  // namespace syncagent::fs
