// Which names from the service the two-way sync refuses to bring to the local disk: names that
// are not one safe path component, names with control characters, and the agent's own file names
// (journal and task databases with their side files, directory marker locks, partial downloads,
// encrypted upload copies), which the agent would otherwise overwrite or delete.
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace syncagent::sync {

// The reason `name` must not be synchronised, or empty when it may.
std::string UnsyncableName(std::string_view name);

}  // namespace syncagent::sync
