// Making way for an entry without losing another one: the name of a copy kept aside (a suffix
// inserted before the extension, as every device shows it), and moving a local entry to the first
// free of a series of such names, never replacing what is already there.
// Failures: the adapter's error; running out of candidates is an error.
// Thread-safety: stateless functions. Two callers moving entries into one directory at once may
// pick the same candidate; the loser sees "exists" and tries the next one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fs/local_fs.h"
#include "model/path.h"
#include "util/error.h"

namespace syncagent::fs {

// `name` with `suffix` inserted before its extension: before the last "." when that dot is not
// the first byte, else at the end. A directory (`isDir`) always gets the suffix at the end.
std::string InsertSuffix(std::string_view name, std::string_view suffix, bool isDir = false);

// Renames the entry at `from` (never following a link) to the first of `candidate(0)`,
// `candidate(1)`, ... (absolute paths, up to `tries` of them) that names nothing; the new path.
// Nothing at a candidate is ever replaced; an error other than "exists" ends the search.
util::Result<model::Path> MoveAside(LocalFs& localFs, const model::Path& from,
                                    const std::function<model::Path(int attempt)>& candidate,
                                    int tries = 100);

}  // namespace syncagent::fs
