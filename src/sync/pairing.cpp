/*
 * Groups the three listings by lower-cased name and turns each group into paired entries.
 * PairNames fills the groups, then sends a group with at most one entry per side to pairSingle and
 * any other to pairTwins, and sorts the result by key.
 */
#include "sync/pairing.h"

#include <algorithm>
#include <map>

#include "util/text_case.h"

namespace syncagent::sync {

namespace {

constexpr const char* kTwinNote = "存在只有大小写不同的同名文件,不同步";

struct Group {
  std::vector<model::LocalFileInfo> locals;
  std::vector<model::DbFileInfo> records;
  std::vector<model::RemoteFileInfo> remotes;
  std::vector<std::string> order;  // spellings in the order they were seen

  // Each spelling is kept once, so pairTwins emits one pair per spelling.
  void saw(const std::string& name) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  // Counts entries within one side: a local "A.txt" and a remote "a.txt" are no twins and become a
  // single pair.
  bool hasTwins() const { return locals.size() > 1 || records.size() > 1 || remotes.size() > 1; }
};

std::string recordName(const model::DbFileInfo& r) {
  return r.Filename.empty() ? r.Path.GetFileName().String() : r.Filename;
}

void pairSingle(Group& g, std::vector<PairedName>& out) {
  PairedName p;
  // order is never empty, because a group gets its first spelling in the same step that creates
  // it.
  p.key = g.order.front();
  if (!g.locals.empty()) p.entry.local = std::move(g.locals.front());
  if (!g.records.empty()) p.entry.db = std::move(g.records.front());
  if (!g.remotes.empty()) p.entry.remote = std::move(g.remotes.front());
  out.push_back(std::move(p));
}

// Exact spellings only; a spelling missing on the local disk or on the service is left alone.
void pairTwins(Group& g, std::vector<PairedName>& out) {
  // With local "a.txt" and "A.txt" and remote "a.txt", the first spelling pairs normally and
  // "A.txt" gets the note, as it has no remote entry. A spelling found only in the journal is
  // noted too.
  for (const std::string& name : g.order) {
    PairedName p;
    p.key = name;
    for (auto& l : g.locals) {
      if (l.Filename == name) p.entry.local = l;
    }
    for (auto& r : g.records) {
      if (recordName(r) == name) p.entry.db = r;
    }
    for (auto& r : g.remotes) {
      if (r.Filename == name) p.entry.remote = r;
    }
    if (!p.entry.local.IsValid() || !p.entry.remote.IsValid()) p.twinNote = kTwinNote;
    out.push_back(std::move(p));
  }
}

}  // namespace

std::vector<PairedName> PairNames(std::vector<model::LocalFileInfo> locals,
                                  std::vector<model::DbFileInfo> records,
                                  std::vector<model::RemoteFileInfo> remotes) {
  std::map<std::string, Group> groups;
  // The order of the three loops sets the key: saw() appends, and pairSingle takes the first
  // spelling.
  for (auto& l : locals) {
    Group& g = groups[util::ToLowerUtf8(l.Filename)];
    g.saw(l.Filename);
    g.locals.push_back(std::move(l));
  }
  for (auto& r : records) {
    std::string name = recordName(r);
    Group& g = groups[util::ToLowerUtf8(name)];
    g.saw(name);
    g.records.push_back(std::move(r));
  }
  for (auto& r : remotes) {
    Group& g = groups[util::ToLowerUtf8(r.Filename)];
    g.saw(r.Filename);
    g.remotes.push_back(std::move(r));
  }
  std::vector<PairedName> out;
  out.reserve(groups.size());
  for (auto& [lower, g] : groups) {
    if (g.hasTwins()) {
      pairTwins(g, out);
    } else {
      pairSingle(g, out);
    }
  }
  // The map yields lower-cased order, but keys keep their case: "B.txt" sorts before "a.txt" here.
  std::sort(out.begin(), out.end(),
            [](const PairedName& a, const PairedName& b) { return a.key < b.key; });
  return out;
}

}  // namespace syncagent::sync
