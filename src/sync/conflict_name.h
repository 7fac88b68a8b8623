// Names of conflict copies: when both sides changed an entry, one copy is renamed aside as
// "<stem>( 文件冲突 <local date and time> )<extension>", with the time's colons written as the
// modifier letter colon U+A789 (":" is not allowed in file names everywhere).
// Failures: none. Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace syncagent::sync {

// "( 文件冲突 2020-05-01 09꞉30꞉00 )" for `when` in the local time zone.
std::string ConflictSuffix(std::chrono::system_clock::time_point when);

// The conflict copy's name of `name`: a directory gets the suffix at the end; a file whose name
// has a "." after its first character gets it before the last "."; any other file at the end.
// `counter` above 1 makes another name for when the first is taken ("… ) (2).ext").
std::string ConflictName(std::string_view name, bool isDir, const std::string& suffix,
                         int counter = 1);

}  // namespace syncagent::sync
