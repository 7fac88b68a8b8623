/*
 * Three checks run in turn on the bare name, and the first that matches supplies the reason
 * returned, so their order decides which text is reported.
 */
#include "sync/remote_names.h"

#include "model/path.h"

namespace syncagent::sync {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// ".sync-<uid>.db" / ".task-<uid>.db", with their "-wal", "-shm" and "-journal" side files.
bool isDatabaseName(std::string_view name) {
  if (!startsWith(name, ".sync-") && !startsWith(name, ".task-")) return false;
  // Each suffix is cut at most once, so ".sync-7.db-wal" becomes ".sync-7.db" and matches below,
  // while ".sync-7.txt" does not.
  for (std::string_view side : {"-wal", "-shm", "-journal"}) {
    if (endsWith(name, side)) name.remove_suffix(side.size());
  }
  return endsWith(name, ".db");
}

}  // namespace

std::string UnsyncableName(std::string_view name) {
  if (!model::IsSafeName(name)) return "云端文件名不是合法的文件名";
  // Unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative and count as below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "云端文件名含有控制字符";
  }
  if (isDatabaseName(name) || name == ".__lock__" || endsWith(name, ".__download__") ||
      endsWith(name, ".__encrypt__")) {
    return "云端文件名与同步程序自用的文件重名";
  }
  return {};
}

}  // namespace syncagent::sync
