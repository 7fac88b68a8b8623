// Hide / UnHide: set or clear a file's hidden attribute.
//
// On Linux a file is hidden by its name (a leading dot), and every file the agent hides already
// has one, so both succeed without touching the file.
// Thread-safe.
#pragma once

#include <string>

#include "util/error.h"

namespace syncagent::platform {

util::Error Hide(const std::string& path);
util::Error UnHide(const std::string& path);

}  // namespace syncagent::platform
