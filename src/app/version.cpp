/*
 * Exposes the version and revision strings that the build passes in as macros and prints them;
 * compilation stops if either macro is undefined.
 */
#include "app/version.h"

#ifndef SYNCAGENT_VERSION
#error "SYNCAGENT_VERSION must be defined by the build"
#endif
#ifndef SYNCAGENT_GIT_REV
#error "SYNCAGENT_GIT_REV must be defined by the build"
#endif

namespace syncagent::app {

std::string ClientVersion() { return SYNCAGENT_VERSION; }
std::string GitRevision() { return SYNCAGENT_GIT_REV; }

void PrintVersion(std::ostream& out) {
  out << "client-version: " << ClientVersion() << "\n"
      << "git-rev: " << GitRevision() << "\n";
}

}  // namespace syncagent::app
