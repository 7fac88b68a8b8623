// The table of end-to-end two-way scenarios, shared by the tables that drive it: a row is a synced
// start made by the engine itself, a change on one or both sides, passes until nothing is left to
// do, then both trees equal byte for byte, the journal matching them, and further passes deciding
// nothing. A table is a fixture derived from ScenarioTest whose TEST_P calls Run.
// Threads: as TwoWayRig.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "integration/sync/sync_rig.h"
#include "support/local_pins.h"

namespace syncagent::sync {

class ScenarioTest;

struct Scenario {
  std::string name;
  // Shapes the start; the engine then synchronises it.
  std::function<void(ScenarioTest&)> setup;
  // The change; returns what a directory watcher would report (remote changes report nothing).
  std::function<core::ChangedFiles(ScenarioTest&)> change;
  // Passes that do work until the sides agree (0: don't check).
  int passes = 1;
  // Moves must not transfer any content.
  bool noTransfers = false;
  // Further checks of the end state.
  std::function<void(ScenarioTest&)> check;
  // Nothing but moves after the change: no upload, no download, no remote deletion, and no local
  // entry deleted (every local file and folder keeps its inode somewhere in the tree).
  bool onlyMoves = false;
};

inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ScenarioTest : public TwoWayRig, public ::testing::WithParamInterface<Scenario> {
 public:
  // Test-only access for the rows' lambdas.
  using TwoWayRig::EditLocal;
  using TwoWayRig::LocalContent;
  using TwoWayRig::localPath;
  using TwoWayRig::LocalTree;
  using TwoWayRig::MkdirLocal;
  using TwoWayRig::MoveLocal;
  using TwoWayRig::RemoteContent;
  using TwoWayRig::RemoteInfo;
  using TwoWayRig::RemoteTree;
  using TwoWayRig::RemoveLocal;
  using TwoWayRig::RMkdir;
  using TwoWayRig::RMove;
  using TwoWayRig::RPut;
  using TwoWayRig::RRemove;
  using TwoWayRig::WriteLocal;

 protected:
  // Runs the row: start, change, passes, then the end state and its checks.
  void Run(const Scenario& s) {
    if (s.setup) {
      s.setup(*this);
      Converge(Everything());
      ExpectInSync();
      ASSERT_FALSE(HasFailure()) << "the start did not synchronise";
    }
    core::ChangedFiles changed = s.change(*this);
    if (s.onlyMoves) {
      CountRequests();
    } else if (s.noTransfers) {
      CountTransfers();
    }
    std::optional<testsupport::LocalPins> pins;
    if (s.onlyMoves) pins.emplace(localRoot());
    int busy = Converge(changed);
    if (s.passes > 0) {
      EXPECT_EQ(busy, s.passes) << History();
    }
    if (s.noTransfers) {
      EXPECT_EQ(Transfers(), 0) << "moves transfer no content";
    }
    if (s.onlyMoves) expectOnlyMoves(*pins);
    EXPECT_EQ(Blacklisted(), std::vector<std::string>{});
    ExpectInSync();
    if (s.check) s.check(*this);
    ExpectQuiet();
  }

 private:
  void expectOnlyMoves(const testsupport::LocalPins& pins) {
    EXPECT_EQ(Uploads(), 0) << "moves upload nothing; history: " << History();
    EXPECT_EQ(Downloads(), 0) << "moves download nothing; history: " << History();
    EXPECT_EQ(Deletes(), 0) << "moves delete nothing remotely; history: " << History();
    EXPECT_EQ(pins.Lost(), std::vector<std::string>{})
        << "moves delete nothing locally; history: " << History();
  }
};

inline core::ChangedFiles paths(std::initializer_list<const char*> ps) {
  core::ChangedFiles out;
  for (const char* p : ps) out.insert(model::NewPath(p));
  return out;
}

// The contents of every file in the tree whose path begins with `prefix` (a name and its
// conflict copies).
inline std::vector<std::string> contentsNamed(const TwoWayRig::Tree& tree,
                                              const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& [p, e] : tree) {
    if (!e.dir && p.rfind(prefix, 0) == 0) out.push_back(e.content);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool hasConflictCopy(const TwoWayRig::Tree& tree) {
  for (const auto& [p, e] : tree) {
    if (p.find("文件冲突") != std::string::npos) return true;
  }
  return false;
}

}  // namespace syncagent::sync
