#include "core/case_twins.h"

#include <algorithm>
#include <map>

#include "util/name_form.h"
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
      Group& g = groups[util::NameKey(name)];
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

// One spelling of a twin group (names equal in NFC are one spelling): per side, its member.
struct Spelling {
  std::vector<int> members;
  bool chosen = false;
  bool empty() const {
    return std::all_of(members.begin(), members.end(), [](int m) { return m < 0; });
  }
};

// The spellings of a group, in the order first seen (sides in order, each side in byte order);
// a second name of one spelling on one side (composed and decomposed twins) is reported at once,
// the name spelt byte for byte as on another side being the one kept.
std::vector<Spelling> spellingsOf(const Sides& sides, const Group& g, std::vector<NamePick>& out) {
  std::vector<Spelling> spellings;
  std::vector<std::string> forms;
  for (size_t s = 0; s < sides.size(); ++s) {
    auto elsewhere = [&](const std::string& name) {
      for (size_t o = 0; o < sides.size(); ++o) {
        for (int i : g.members[o]) {
          if (o != s && sides[o][i] == name) return true;
        }
      }
      return false;
    };
    std::vector<int> m = g.members[s];
    std::sort(m.begin(), m.end(), [&](int a, int b) {
      bool ea = elsewhere(sides[s][a]), eb = elsewhere(sides[s][b]);
      return ea != eb ? ea : sides[s][a] < sides[s][b];
    });
    for (int i : m) {
      const std::string form = util::ToNfc(sides[s][i]);
      size_t k = std::find(forms.begin(), forms.end(), form) - forms.begin();
      if (k == forms.size()) {
        forms.push_back(form);
        spellings.push_back(Spelling{std::vector<int>(sides.size(), -1), false});
      }
      if (spellings[k].members[s] < 0) {
        spellings[k].members[s] = i;
        continue;
      }
      NamePick twin{sides[s][i], std::vector<int>(sides.size(), -1), kCaseTwinNote};
      twin.members[s] = i;
      out.push_back(std::move(twin));
    }
  }
  return spellings;
}

// No spelling is on every required side: when the twins are all on one required side, the one
// the reference side holds (else the first in byte order) is kept, together with the other
// required side's only member if it has one. False when that does not apply.
bool chooseOne(const Sides& sides, std::vector<Spelling>& spellings, const TwinPolicy& policy) {
  if (policy.required.size() != 2) return false;
  auto count = [&](size_t side) {
    return std::count_if(spellings.begin(), spellings.end(),
                         [&](const Spelling& sp) { return sp.members[side] >= 0; });
  };
  size_t many = policy.required[0], other = policy.required[1];
  if (count(many) < count(other)) std::swap(many, other);
  if (count(many) < 2 || count(other) > 1) return false;
  const size_t ref = policy.reference;
  Spelling* chosen = nullptr;
  for (Spelling& sp : spellings) {
    if (sp.members[many] < 0) continue;
    auto name = [&](const Spelling* c) { return sides[many][c->members[many]]; };
    bool recorded = ref < sides.size() && sp.members[ref] >= 0;
    bool chosenRecorded = chosen != nullptr && ref < sides.size() && chosen->members[ref] >= 0;
    if (chosen == nullptr || (recorded && !chosenRecorded) ||
        (recorded == chosenRecorded && name(&sp) < name(chosen))) {
      chosen = &sp;
    }
  }
  for (Spelling& sp : spellings) {
    if (&sp == chosen || sp.members[other] < 0) continue;
    chosen->members[other] = sp.members[other];
    sp.members[other] = -1;
    if (ref < sides.size() && chosen->members[ref] < 0) {
      std::swap(chosen->members[ref], sp.members[ref]);
    }
  }
  chosen->chosen = true;
  std::erase_if(spellings, [](const Spelling& sp) { return sp.empty(); });
  return true;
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
  std::vector<Spelling> spellings = spellingsOf(sides, g, out);
  auto onRequired = [&](const Spelling& sp) {
    return std::all_of(policy.required.begin(), policy.required.end(),
                       [&](size_t s) { return sp.members[s] >= 0; });
  };
  bool chose = !std::any_of(spellings.begin(), spellings.end(), onRequired) &&
               chooseOne(sides, spellings, policy);
  for (size_t k = 0; k < spellings.size(); ++k) {
    NamePick p{"", spellings[k].members, ""};
    nameFromFirstSide(p, sides);
    bool kept = chose ? spellings[k].chosen : onRequired(spellings[k]);
    if (!kept) p.note = kCaseTwinNote;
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
      if (kept.members[ref] >= 0 && util::EqualNfc(sides[s][i], preferred)) keep = i;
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
