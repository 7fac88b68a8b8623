/*
 * Turns a time into a bracketed suffix and places that suffix, with a number for repeats, into an
 * entry's name through fs::InsertSuffix.
 */
#include "sync/conflict_name.h"

#include <ctime>

#include "fs/move_aside.h"
#include "util/format.h"

namespace syncagent::sync {

namespace {

// U+A789 MODIFIER LETTER COLON.
constexpr const char* kColon = "\xEA\x9E\x89";

}  // namespace

std::string ConflictSuffix(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills this call's own tm, so concurrent calls share no static buffer. May 2020
  // arrives as tm_year 120 and tm_mon 4, hence the +1900 and +1.
  localtime_r(&t, &tm);
  return util::Format("( 文件冲突 %04d-%02d-%02d %02d%s%02d%s%02d )", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, kColon, tm.tm_min, kColon, tm.tm_sec);
}

std::string ConflictName(std::string_view name, bool isDir, const std::string& suffix,
                         int counter) {
  std::string tag = suffix;
  if (counter > 1) tag += util::Format(" (%d)", counter);
  return fs::InsertSuffix(name, tag, isDir);
}

}  // namespace syncagent::sync
