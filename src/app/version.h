// The version of the agent, fixed when it is built.
// Failures: none; the values are constants of the build.
// Thread-safe: pure functions (PrintVersion writes to the stream it is given).
#pragma once

#include <ostream>
#include <string>

namespace syncagent::app {

// "v" and three dot-separated numbers.
std::string ClientVersion();
// The short revision identifier of the source.
std::string GitRevision();
// "client-version: %v\n" and "git-rev: %v\n".
void PrintVersion(std::ostream& out);

}  // namespace syncagent::app
