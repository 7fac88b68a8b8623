// The process entry: parses the command line, chooses what to run (control API, command-line
// log-in, one command-line folder), keeps the process alive while it runs and returns the exit
// status once a stop is asked for (a signal, "/api/stop", or the control API server ending).
// Failures are exit statuses, with the reason written to `out` or `err`: 0 after a stop or
// "-version"; 1 for invalid credentials, "-local-path" without "-remote-path" or nothing to run;
// 2 for a bad option, "-h"/"-help" or a failing log-in/folder.
// Thread-safety: called once per process, from the main thread. It runs the control API server and
// the signal handler on threads of its own and joins both before it returns.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace syncagent::app {

// `args` excludes the program name. Standard output and error are given for the messages.
int RunAgent(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace syncagent::app
