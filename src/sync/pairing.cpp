#include "sync/pairing.h"

#include "core/case_twins.h"

namespace syncagent::sync {

namespace {

std::string recordName(const model::DbFileInfo& r) {
  return r.Filename.empty() ? r.Path.GetFileName().String() : r.Filename;
}

}  // namespace

std::vector<PairedName> PairNames(std::vector<model::LocalFileInfo> locals,
                                  std::vector<model::DbFileInfo> records,
                                  std::vector<model::RemoteFileInfo> remotes) {
  enum : size_t { kLocal, kJournal, kRemote };
  std::vector<std::vector<std::string>> sides(3);
  for (const auto& l : locals) sides[kLocal].push_back(l.Filename);
  for (const auto& r : records) sides[kJournal].push_back(recordName(r));
  for (const auto& r : remotes) sides[kRemote].push_back(r.Filename);
  // Only a spelling present on the local disk and on the service is synchronised.
  core::TwinPolicy policy{core::TwinRule::kExactSpelling, {kLocal, kRemote}, kJournal};
  std::vector<PairedName> out;
  for (core::NamePick& pick : core::GroupCaseTwins(sides, policy)) {
    PairedName p;
    p.key = std::move(pick.name);
    if (pick.members[kLocal] >= 0) p.entry.local = locals[pick.members[kLocal]];
    if (pick.members[kJournal] >= 0) p.entry.db = records[pick.members[kJournal]];
    if (pick.members[kRemote] >= 0) p.entry.remote = remotes[pick.members[kRemote]];
    p.twinNote = std::move(pick.note);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace syncagent::sync
