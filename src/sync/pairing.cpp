#include "sync/pairing.h"

#include <algorithm>
#include <array>

#include "core/case_twins.h"
#include "util/name_form.h"

namespace syncagent::sync {

namespace {

enum : size_t { kLocal, kJournal, kRemote, kSides };

std::string recordName(const model::DbFileInfo& r) {
  return r.Filename.empty() ? r.Path.GetFileName().String() : r.Filename;
}

// One name of one side with its pairing key.
struct keyed {
  std::string key;
  uint32_t side;
  uint32_t index;
};

// The pairing of a directory in which no side holds two names with one key (the usual case): every
// key is then one name with at most one entry per side, spelt as on its first side, which is what
// core::GroupCaseTwins gives for such a directory; false (and nothing paired) when some side
// holds twins, which only GroupCaseTwins sorts out.
bool pairWithoutTwins(const std::array<std::vector<std::string>, kSides>& names,
                      std::vector<std::array<int, kSides>>& groups) {
  std::vector<keyed> all;
  all.reserve(names[kLocal].size() + names[kJournal].size() + names[kRemote].size());
  for (uint32_t s = 0; s < kSides; ++s) {
    for (uint32_t i = 0; i < names[s].size(); ++i) {
      all.push_back({util::NameKey(names[s][i]), s, i});
    }
  }
  std::sort(all.begin(), all.end(), [](const keyed& a, const keyed& b) {
    return a.key != b.key ? a.key < b.key : a.side < b.side;
  });
  for (size_t k = 0; k < all.size();) {
    std::array<int, kSides> members{-1, -1, -1};
    size_t end = k;
    for (; end < all.size() && all[end].key == all[k].key; ++end) {
      if (members[all[end].side] >= 0) return false;  // twins on one side
      members[all[end].side] = static_cast<int>(all[end].index);
    }
    groups.push_back(members);
    k = end;
  }
  return true;
}

// The spelling a group is known by: that of its first side.
const std::string& firstSpelling(const std::array<std::vector<std::string>, kSides>& names,
                                 const std::array<int, kSides>& members) {
  for (size_t s = 0; s < kSides; ++s) {
    if (members[s] >= 0) return names[s][static_cast<size_t>(members[s])];
  }
  return names[kLocal].front();  // not reached: a group has a member
}

}  // namespace

std::vector<PairedName> PairNames(std::vector<model::LocalFileInfo> locals,
                                  std::vector<model::DbFileInfo> records,
                                  std::vector<model::RemoteFileInfo> remotes) {
  std::array<std::vector<std::string>, kSides> names;
  names[kLocal].reserve(locals.size());
  names[kJournal].reserve(records.size());
  names[kRemote].reserve(remotes.size());
  for (const auto& l : locals) names[kLocal].push_back(l.Filename);
  for (const auto& r : records) names[kJournal].push_back(recordName(r));
  for (const auto& r : remotes) names[kRemote].push_back(r.Filename);

  std::vector<PairedName> out;
  auto add = [&](std::string key, const auto& members, std::string note) {
    PairedName& p = out.emplace_back();
    p.key = std::move(key);
    if (members[kLocal] >= 0) p.entry.local = std::move(locals[members[kLocal]]);
    if (members[kJournal] >= 0) p.entry.db = std::move(records[members[kJournal]]);
    if (members[kRemote] >= 0) p.entry.remote = std::move(remotes[members[kRemote]]);
    p.twinNote = std::move(note);
  };
  std::vector<std::array<int, kSides>> groups;
  if (pairWithoutTwins(names, groups)) {
    // In byte order of the names (names of different keys are never equal).
    std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
      return firstSpelling(names, a) < firstSpelling(names, b);
    });
    out.reserve(groups.size());
    for (const auto& members : groups) add(firstSpelling(names, members), members, "");
    return out;
  }
  // Only a spelling present on the local disk and on the service is synchronised.
  core::TwinPolicy policy{core::TwinRule::kExactSpelling, {kLocal, kRemote}, kJournal};
  std::vector<std::vector<std::string>> sides(names.begin(), names.end());
  for (core::NamePick& pick : core::GroupCaseTwins(sides, policy)) {
    add(std::move(pick.name), pick.members, std::move(pick.note));
  }
  return out;
}

}  // namespace syncagent::sync
