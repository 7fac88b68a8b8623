// Where a path lies after renames of its ancestors: the discovery phase and the propagator map a
// path below a renamed directory to its new place.
// Thread-safety: pure function.
#pragma once

#include <map>

#include "model/path.h"

namespace syncagent::fs {

// `renames` maps old relative paths to new ones. The nearest renamed ancestor of `path` (or
// `path` itself) decides: its new path with the rest of `path` below it appended. Without a renamed
// ancestor `path` is returned unchanged.
model::Path adjustRename(const std::map<model::Path, model::Path>& renames,
                         const model::Path& path);

}  // namespace syncagent::fs
