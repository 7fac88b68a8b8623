#include "core/case_twins.h"

#include <algorithm>
#include <map>

#include "util/text_case.h"

namespace syncagent::core {

const char kCaseTwinNote[] = "存在只有大小写不同的同名文件,不同步";

namespace {

using Sides = std::vector<std::vector<std::string>>;

// One group of names equal but for letter case: per side, the indexes of its members.
struct Group {
  std::vector<std::vector<int>> members;
  std::vector<std::string> order;  // spellings in the order they were seen, sides in order

  bool hasTwins() const {
    return std::any_of(members.begin(), members.end(), [](const auto& m) { return m.size() > 1; });
  }
};

std::map<std::string, Group> groupSides(const Sides& sides) {
  std::map<std::string, Group> groups;
  for (size_t s = 0; s < sides.size(); ++s) {
    for (size_t i = 0; i < sides[s].size(); ++i) {
      const std::string& name = sides[s][i];
      Group& g = groups[util::ToLowerUtf8(name)];
      g.members.resize(sides.size());
      g.members[s].push_back(static_cast<int>(i));
      if (std::find(g.order.begin(), g.order.end(), name) == g.order.end()) g.order.push_back(name);
    }
  }
  return groups;
}

void nameFromFirstSide(NamePick& p, const Sides& sides) {
  for (size_t s = 0; s < sides.size(); ++s) {
    if (p.members[s] >= 0) {
      p.name = sides[s][p.members[s]];
      return;
    }
  }
}

void exactSpelling(const Sides& sides, Group& g, const TwinPolicy& policy,
                   std::vector<NamePick>& out) {
  if (!g.hasTwins()) {
    NamePick p{g.order.front(), std::vector<int>(sides.size(), -1), ""};
    for (size_t s = 0; s < sides.size(); ++s) {
      if (!g.members[s].empty()) p.members[s] = g.members[s].front();
    }
    out.push_back(std::move(p));
    return;
  }
  for (const std::string& name : g.order) {
    NamePick p{name, std::vector<int>(sides.size(), -1), ""};
    for (size_t s = 0; s < sides.size(); ++s) {
      for (int i : g.members[s]) {
        if (sides[s][i] == name) p.members[s] = i;
      }
    }
    for (size_t s : policy.required) {
      if (p.members[s] < 0) p.note = kCaseTwinNote;
    }
    out.push_back(std::move(p));
  }
}

void keepOne(const Sides& sides, Group& g, const TwinPolicy& policy, std::vector<NamePick>& out) {
  NamePick kept{"", std::vector<int>(sides.size(), -1), ""};
  const size_t ref = policy.reference;
  auto byName = [&](size_t s) {
    std::vector<int> m = g.members[s];
    std::sort(m.begin(), m.end(), [&](int a, int b) { return sides[s][a] < sides[s][b]; });
    return m;
  };
  if (ref < sides.size() && !g.members[ref].empty()) kept.members[ref] = byName(ref).front();
  const std::string preferred = kept.members[ref] >= 0 ? sides[ref][kept.members[ref]] : "";
  for (size_t s = 0; s < sides.size(); ++s) {
    if (s == ref || g.members[s].empty()) continue;
    std::vector<int> m = byName(s);
    int keep = m.front();
    for (int i : m) {
      if (sides[s][i] == preferred) keep = i;
    }
    kept.members[s] = keep;
    for (int i : m) {
      if (i == keep) continue;
      NamePick twin{sides[s][i], std::vector<int>(sides.size(), -1), kCaseTwinNote};
      twin.members[s] = i;
      out.push_back(std::move(twin));
    }
  }
  nameFromFirstSide(kept, sides);
  out.push_back(std::move(kept));
}

}  // namespace

std::vector<NamePick> GroupCaseTwins(const Sides& sides, const TwinPolicy& policy) {
  std::map<std::string, Group> groups = groupSides(sides);
  std::vector<NamePick> out;
  out.reserve(groups.size());
  for (auto& [fold, g] : groups) {
    if (policy.rule == TwinRule::kExactSpelling) {
      exactSpelling(sides, g, policy, out);
    } else {
      keepOne(sides, g, policy, out);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NamePick& a, const NamePick& b) { return a.name < b.name; });
  return out;
}

}  // namespace syncagent::core
