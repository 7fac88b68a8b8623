// Which names and local paths the engines accept before they touch the disk: a name from the
// service never becomes a local path unless it is one safe component, and a local path from a
// request or a stored row never climbs out of the directory it names.
// Failures: none. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "model/path.h"

namespace syncagent::fs {

// The longest name, in bytes, a local file system takes (Linux: NAME_MAX).
inline constexpr size_t kMaxLocalNameBytes = 255;

// The reason the remote name `name` must not be brought to the local disk (not one safe path
// component, a control character, one of the agent's own file names, or too long for the local
// file system), or empty when it may.
std::string UnsyncableName(std::string_view name);

// The reason the local name `name` must not be sent to the service (not valid UTF-8, which the
// service cannot hold as it is, or a control character such as a newline), or empty when it may.
// Such a file stays where it is, under its name, and is reported.
std::string UnsendableLocalName(std::string_view name);

// `name` as one path component that shows it, for reporting a name that is not one: "%", "/",
// "\\" and NUL written as "%25", "%2F", "%5C" and "%00", and the dots of "." and ".." as "%2E";
// "" is "%22%22". A safe name is returned as it is.
std::string ReportableName(std::string_view name);

// True when one "/"-separated component of `path` is "..".
bool ClimbsOut(std::string_view path);

// A local target file: its last component is a safe name, no component is "..", no NUL.
bool IsSafeLocalTarget(std::string_view localPath);

// An absolute local directory as a request gives it: starts with "/", no backslash (the path
// type would read it as a separator), no NUL, no "..".
bool IsAcceptableAbsolutePath(std::string_view text);

// An absolute, normalised local path whose last component is a safe name and which never climbs.
bool IsSafeAbsoluteTarget(const model::Path& abs);

}  // namespace syncagent::fs
