/*
 * Climbs from the path towards the root until a renamed entry matches: with a renamed to b, a/x/y
 * misses twice and becomes b/x/y.
 */
#include "fs/adjust_rename.h"

namespace syncagent::fs {

model::Path adjustRename(const std::map<model::Path, model::Path>& renames,
                         const model::Path& path) {
  for (model::Path q = path; !q.IsEmpty();) {
    if (auto it = renames.find(q); it != renames.end()) {
      return it->second.Append(path.StripParentDir(q));
    }
    model::Path parent = q.Parent();
    if (parent == q) return q.Append(path.StripParentDir(q));
    q = std::move(parent);
  }
  return path;
}

}  // namespace syncagent::fs
