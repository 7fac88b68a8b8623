// A randomized model test of the two-way engine against drive-emulator with real propagation.
//
// Each seed starts from a small random tree (6–15 files in up to three levels of folders, a few
// empty ones) that the engine itself synchronises, so the journal is real. Each round then makes
// 1–4 random changes, each on a random side (the local disk directly; the remote side through the
// drive pair's R* helpers, as another device would), runs passes until one decides nothing (the
// first with the paths a directory watcher would report for the local changes) and checks:
//   1. converged: a pass decided nothing within the pass limit;
//   2. both trees equal byte for byte, conflict copies included, and the journal describing them
//      (paths the engine reports in its blacklist are left out of the comparison);
//   3. nothing lost: every content present on either side right after the changes, and not
//      removed by them or by an earlier round's (deleted or overwritten on the side that changed
//      it: a name reported in an earlier round may have kept a copy the other side then
//      removed), is still somewhere;
//   4. nothing invented: every file holds a content that was written at some point;
//   5. identity: an entry only moved or renamed on one side, with nothing done on the other side
//      to it, its folders, what it holds or where it went, keeps its remote file id and its local
//      inode (moves are carried out as moves);
//   6. quiet: a pass by times and a full walk decide nothing.
// The mass-deletion guard is off: the random deletions are what the user meant.
// Every content written is unique ("c<seed>-<n>." padded), so the checks can name it. A failure
// names the seed, the storage road, the round and that round's operations; each seed prints
// "[model] seed=… rounds=…". The rows of kKnownSeeds run first.
//
// An in-place edit that keeps size, modification time and inode cannot be seen by change
// detection by size, time and inode; that class ("stealth") is off unless named in
// SYNCAGENT_MODEL_OPS ("all" leaves it out). Same size and time are made only with a rename of the
// file (edit_move) or as a replace through a temporary file (replace, a new inode).
//
// Environment (all optional):
//   SYNCAGENT_MODEL_SEED     seeds of the random test, comma-separated (default: four new ones)
//   SYNCAGENT_MODEL_ROUNDS   rounds per seed (default 15)
//   SYNCAGENT_MODEL_SECONDS  the random test keeps taking new seeds until this many seconds passed
//   SYNCAGENT_MODEL_STORAGE  the emulator's upload road: local (default) or oss
//   SYNCAGENT_MODEL_OPS      operation classes, comma-separated, or "all" (default: kDefaultOps):
//                            create mkdir edit edit_move replace delete rmtree rename move onto
//                            case type stealth
//   SYNCAGENT_MODEL_MAXOPS   at most this many operations per round (default 4)
//   SYNCAGENT_MODEL_TRACE    when set, each round's start and operations are printed
#include "integration/sync/two_way_model.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "support/two_way_rig.h"

namespace syncagent::sync {
namespace {

using modeltest::Generator;
using modeltest::OpClass;
using modeltest::Side;
using modeltest::SideTree;

// The classes run by default (and so in CI): every class but "stealth", which change detection
// cannot see. Soaks of all of them (half an hour, two upload roads, some 3,000 seeds) find no
// failing seed any more; the faults found and mended are rows of kKnownSeeds and of the moves
// table.
constexpr const char* kDefaultOps = "all";

struct KnownSeed {
  uint64_t seed;
  int rounds;
  int maxOps;
  const char* ops;  // the classes the row was found with
  const char* note;
};
constexpr const char* kAll =
    "create,mkdir,edit,edit_move,replace,delete,rmtree,rename,move,onto,case,type";
// Seeds that showed a fault, with the round and operations that show it; they run before the
// random ones, each with its own classes, whatever SYNCAGENT_MODEL_OPS says. Only rows that replay
// exactly stay here (a few rounds: later rounds depend on conflict-copy times and on which inode
// the file system hands out); a fault found in a later round becomes a row of the moves table.
const KnownSeed kKnownSeeds[] = {
    {1, 15, 4, "create,mkdir,edit,replace", "a start of every shape, the default classes"},
    {11, 1, 1, "onto", "round 1: local rename onto an existing file uploads it anew"},
    {13, 1, 1, "onto", "round 1: remote rename onto an existing file is downloaded anew"},
    {11, 1, 1, "edit_move", "round 1: same size and time + rename: the edit never goes up"},
    {13, 15, 1, "case", "round 7: local case-only folder rename leaves its children unjournalled"},
    {11, 15, 1, "type", "round 6: remote file becomes folder: its child only comes on a full walk"},
    {206, 1, 4, "edit,replace,delete,rmtree,rename,move",
     "round 1: a file deleted in a folder renamed locally comes back"},
    {708, 2, 4, "delete,rmtree,rename,move",
     "round 2: local renames onto a name another rename just freed"},
    {28, 2, 2, "rmtree,mkdir",
     "round 2: a new local folder that gets a deleted tree's inode is taken for its move"},
    {153823359, 1, 4, kAll,
     "round 1: remote create in a folder renamed locally: downloaded to the old name"},
    {259296087, 5, 4, kAll, "round 5: remote case-only renames of a folder and a child in it"},
    {259714349, 4, 4, kAll,
     "round 4: local file moved into a folder of its old name while the service renamed the "
     "parent: the file lands at the top"},
    {212541844, 4, 4, kAll, "round 4: local renames onto names and a folder become a file"},
    {749402375, 2, 4, "create,mkdir,edit,edit_move,replace,delete,rmtree,rename,move,onto",
     "round 2: a folder moved into its cousin's place: the cousin's journal rows are lost"},
    {24572642, 1, 4, kAll,
     "round 1: local move onto a name while the service respelt the source: the source stays"},
    {964516701, 14, 4, kAll,
     "round 12: a file respelt and made a folder locally: the service's file stays beside it"},
    {196764240, 11, 4, kAll,
     "round 9: a folder moved locally while the service made it a file: its rows stay below "
     "the file's name, and a later local rename there is sent as new"},
    {138179882, 10, 4, kAll,
     "round 10: the service renames a folder holding reported case twins: the reports stay at "
     "the old path, the twins are synced at the new one"},
    {482228982, 9, 4, kAll,
     "round 9: the service deletes a folder holding a reported case twin: the twin, never "
     "synchronised as it is, is removed locally"},
    {592951265, 5, 4, kAll,
     "round 5: remote file made a folder, respelt locally, its folder respelt remotely: the "
     "spelling is only seen by a full walk"},
    {104858579, 7, 4, kAll,
     "round 5: a folder replaced by a file of another letter case locally: the type change "
     "looks for the folder's rows under the new spelling and fails until blacklisted; round 7: "
     "the file renamed away, the folder's content is deleted on the service"},
    {314196816, 14, 4, kAll,
     "round 8: a folder replaced by a file of another letter case locally, blacklisted as in "
     "the row above; round 14: the file deleted, the folder's content is deleted on the service"},
    {845677919, 9, 4, kAll,
     "round 9: the service renames a file away and makes a folder of its name: the file is "
     "moved aside locally and sent up as new"},
    {686127814, 13, 4, kAll,
     "round 9: the service edits and renames a file whose local name is reported: it comes down "
     "as new while the old row keeps its id; round 13: the service's entry is deleted and the "
     "reported local file, renamed meanwhile, is deleted with it"},
    {138058087, 10, 6, kAll,
     "round 10: a local rename onto a name, while a reported name's stale row holds the moved "
     "file's inode: the move is sent as an edit and a delete"},
    {733411161, 1, 4, kAll,
     "round 1: a folder leaves its name locally and another is renamed onto it: the delete of a "
     "file moved out of the renamed one is withdrawn with the leaving folder's"},
    {237634094, 13, 4, kAll,
     "round 13: the service renames a file onto another name and makes a folder of its old "
     "name: the new folder takes the moved file's journal row for its own and drops it"},
};

constexpr int kMaxPasses = 8;

std::string Env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::string(v) : fallback;
}

struct Settings {
  std::string storage = Env("SYNCAGENT_MODEL_STORAGE", "local");
  std::set<OpClass> ops;
  int rounds = std::stoi(Env("SYNCAGENT_MODEL_ROUNDS", "15"));
  int maxOps = std::stoi(Env("SYNCAGENT_MODEL_MAXOPS", "4"));
  double seconds = std::stod(Env("SYNCAGENT_MODEL_SECONDS", "0"));
  // Prints each round's start and operations (while debugging a seed).
  bool trace = !Env("SYNCAGENT_MODEL_TRACE").empty();
};

struct Stats {
  int64_t seeds = 0, rounds = 0, ops = 0, failed = 0;
};

int FailureCount() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    n += result->GetTestPartResult(i).failed() ? 1 : 0;
  }
  return n;
}

// One side as read back: the tree, and per path the local inode or the remote file id.
struct Snapshot {
  SideTree tree;
  std::map<std::string, int64_t> ids;
};

Snapshot ReadLocal(testsupport::DrivePair& drive) {
  Snapshot s;
  for (const auto& [p, e] : drive.LocalTree()) {
    s.tree[p] = modeltest::Node{0, e.dir, e.content};
    struct stat st {};
    if (::lstat(drive.LocalPath(p).c_str(), &st) == 0) s.ids[p] = static_cast<int64_t>(st.st_ino);
  }
  return s;
}

void WalkRemote(testsupport::DrivePair& drive, int64_t id, const std::string& prefix,
                Snapshot& out) {
  auto list = drive.remoteFs->List(util::Context::Background(), id, nullptr);
  ASSERT_TRUE(list.ok()) << prefix << ": " << list.error().String();
  for (const auto& e : *list) {
    if (!fs::UnsyncableName(e.Filename).empty() ||
        fs::DefaultIgnoreFileJudge().IsIgnored(e.Filename)) {
      continue;
    }
    std::string rel = modeltest::Join(prefix, e.Filename);
    out.ids[rel] = e.FileID;
    out.tree[rel] = modeltest::Node{0, e.IsDir(), e.IsDir() ? "" : drive.Download(e)};
    if (e.IsDir()) WalkRemote(drive, e.FileID, rel, out);
  }
}
Snapshot ReadRemote(testsupport::DrivePair& drive) {
  Snapshot s;
  WalkRemote(drive, drive.remoteRoot.FileID, "", s);
  return s;
}

testsupport::Tree AsTree(const SideTree& t) {
  testsupport::Tree out;
  for (const auto& [p, n] : t) out[p] = testsupport::TreeEntry{n.dir, n.content};
  return out;
}
testsupport::Tree Without(const SideTree& t, const std::vector<std::string>& paths) {
  testsupport::Tree out = AsTree(t);
  std::erase_if(out, [&](const auto& kv) {
    for (const auto& b : paths) {
      if (modeltest::Related(b, kv.first) && kv.first.size() >= b.size()) return true;
    }
    return false;
  });
  return out;
}
void AddContents(const SideTree& t, std::set<std::string>& out) {
  for (const auto& [p, n] : t) {
    if (!n.dir) out.insert(n.content);
  }
}

class TwoWayModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::DrivePair::UseStorage(Env("SYNCAGENT_MODEL_STORAGE", "local"));
  }
  static void TearDownTestSuite() { testsupport::DrivePair::StopSharedEmulator(); }

  void SetUp() override {
    // SYNCAGENT_TEST_LOG_V=N shows the engine's debug lines (its decisions at 3) while debugging.
    if (const char* v = std::getenv("SYNCAGENT_TEST_LOG_V")) (void)util::logging::SetOption("v", v);
    std::string unknown;
    settings_.ops = modeltest::ParseOps(Env("SYNCAGENT_MODEL_OPS", kDefaultOps), &unknown);
    ASSERT_EQ(unknown, "") << "unknown operation classes in SYNCAGENT_MODEL_OPS";
    ASSERT_FALSE(settings_.ops.empty());
  }
  void TearDown() override {
    std::cout << "[model] total storage=" << settings_.storage << " seeds=" << stats_.seeds
              << " rounds=" << stats_.rounds << " ops=" << stats_.ops << " failed=" << stats_.failed
              << "\n";
  }

  // Runs one seed on a fresh pair; false when a round failed.
  bool RunSeed(uint64_t seed, int rounds, const std::set<OpClass>& ops) {
    static int pairs = 0;
    testsupport::TwoWayRig rig;
    bool oss = testsupport::DrivePair::Oss();
    rig.account = std::make_shared<testsupport::TestAccount>(
        oss ? model::HashMethodMd5 : model::HashMethodSha1,
        std::string(oss ? core::StorageTypeOss : core::StorageTypeLocal));
    int before = FailureCount();
    rig.drive.Open("model-" + std::to_string(seed) + "-" + std::to_string(++pairs));
    if (FailureCount() != before) return false;
    rig.realPropagator = PropagatorSettings{};
    rig.Restart();  // with the common database
    // Random deletions of whole trees stand for what the user meant; the mass-deletion guard has
    // tests of its own.
    TwoWayEngineSettings engine;
    engine.deletionGuard.maxDeleteShare = 0;
    rig.OpenEngine(engine);
    rig.helper->SetCommonDb(rig.commonDb);
    Generator gen(seed, ops, rig.drive);
    std::cout << "[model] seed=" << seed << " storage=" << settings_.storage << " rounds=" << rounds
              << " ops=" << modeltest::OpsText(ops) << std::endl;
    ++stats_.seeds;
    {
      SCOPED_TRACE("[model] seed=" + std::to_string(seed) + " storage=" + settings_.storage +
                   " round=0 (the start)");
      rig.drive.Build(gen.StartTree(), testsupport::DrivePair::Side::Local);
      rig.Converge(testsupport::TwoWayRig::Everything(), kMaxPasses);
      rig.ExpectInSync();
    }
    int round = 1;
    for (; round <= rounds && FailureCount() == before; ++round) {
      if (!RunRound(rig, gen, seed, round)) break;
    }
    bool ok = FailureCount() == before;
    if (!ok) {
      ++stats_.failed;
      std::cout << "[model] FAIL seed=" << seed << " storage=" << settings_.storage
                << " round=" << round - 1 << "\n"
                << gen.OpList() << std::flush;
    }
    rig.Close();
    return ok;
  }

  // One round: operations, passes, checks. False when no operation applied.
  bool RunRound(testsupport::TwoWayRig& rig, Generator& gen, uint64_t seed, int round) {
    Snapshot local0 = ReadLocal(rig.drive), remote0 = ReadRemote(rig.drive);
    // Names reported before the changes: their two sides are not one synced entry.
    const std::vector<std::string> black0 = rig.Blacklisted();
    gen.BeginRound(local0.tree, remote0.tree);
    if (!gen.RunOps(settings_.maxOps)) return false;
    ++stats_.rounds;
    stats_.ops += static_cast<int64_t>(gen.Records().size());
    SCOPED_TRACE("[model] seed=" + std::to_string(seed) + " storage=" + settings_.storage +
                 " round=" + std::to_string(round) + " ops:\n" + gen.OpList());
    if (settings_.trace) {
      std::cout << "[model] round " << round << " from local "
                << ::testing::PrintToString(AsTree(local0.tree)) << "\n  ops:\n"
                << gen.OpList() << std::flush;
    }
    // The generator's own model of both sides must match them.
    int failures = FailureCount();
    Snapshot local1 = ReadLocal(rig.drive), remote1 = ReadRemote(rig.drive);
    EXPECT_EQ(testsupport::TreeDiff(AsTree(gen.Model(Side::Local)), AsTree(local1.tree), "model",
                                    "local disk"),
              "")
        << "the test's model of the local side is wrong";
    EXPECT_EQ(testsupport::TreeDiff(AsTree(gen.Model(Side::Remote)), AsTree(remote1.tree), "model",
                                    "remote"),
              "")
        << "the test's model of the remote side is wrong";
    if (FailureCount() != failures) return true;
    std::set<std::string> present;
    AddContents(local1.tree, present);
    AddContents(remote1.tree, present);

    int busy = rig.Converge(gen.Watched(), kMaxPasses);
    EXPECT_LT(busy, kMaxPasses) << "1. no pass decided nothing; passes: " << rig.History();
    checkTrees(rig);
    Snapshot local2 = ReadLocal(rig.drive), remote2 = ReadRemote(rig.drive);
    std::set<std::string> after;
    AddContents(local2.tree, after);
    AddContents(remote2.tree, after);
    for (const auto& c : present) {
      if (!gen.EverRemoved().count(c)) {
        EXPECT_TRUE(after.count(c))
            << "3. lost: " << c << "\npasses: " << rig.History()
            << "\nblacklisted: " << ::testing::PrintToString(rig.Blacklisted());
      }
    }
    for (const auto& c : after) {
      EXPECT_TRUE(gen.Written().count(c)) << "4. invented: " << ::testing::PrintToString(c);
    }
    checkIdentity(rig, gen, black0, local0, remote0, local2, remote2);
    rig.ExpectQuiet();
    return true;
  }

  // 2: both trees equal; with blacklisted paths, equal without them.
  void checkTrees(testsupport::TwoWayRig& rig) {
    std::vector<std::string> black = rig.Blacklisted();
    if (black.empty()) {
      rig.ExpectInSync();
      return;
    }
    Snapshot local = ReadLocal(rig.drive), remote = ReadRemote(rig.drive);
    EXPECT_EQ(testsupport::TreeDiff(Without(local.tree, black), Without(remote.tree, black),
                                    "local", "remote"),
              "")
        << "2. the trees differ outside the blacklist " << ::testing::PrintToString(black);
  }

  // 5: entries only moved keep their remote file id and local inode.
  void checkIdentity(testsupport::TwoWayRig& rig, const Generator& gen,
                     const std::vector<std::string>& black0, const Snapshot& local0,
                     const Snapshot& remote0, const Snapshot& local2, const Snapshot& remote2) {
    std::vector<std::string> black = rig.Blacklisted();
    for (const auto& m : gen.OnlyMoved()) {
      std::string to = Generator::pathOf(gen.Model(m.side), m.id);
      bool blacklisted = false;
      for (const auto& b : black) blacklisted = blacklisted || modeltest::Related(b, to);
      for (const auto& b : black0) blacklisted = blacklisted || modeltest::Related(b, m.from);
      if (blacklisted || !local0.ids.count(m.from) || !remote0.ids.count(m.from)) continue;
      auto l = local2.ids.find(to);
      auto r = remote2.ids.find(to);
      std::string what = std::string("5. ") + SideName(m.side) + " moved " + m.from + " -> " + to;
      if (l == local2.ids.end() || r == remote2.ids.end()) {
        ADD_FAILURE() << what << ": not on both sides; local "
                      << ::testing::PrintToString(AsTree(local2.tree)) << ", blacklisted "
                      << ::testing::PrintToString(black);
        continue;
      }
      EXPECT_EQ(l->second, local0.ids.at(m.from))
          << what << ": the local inode changed; passes: " << rig.History();
      EXPECT_EQ(r->second, remote0.ids.at(m.from))
          << what << ": the remote file id changed; passes: " << rig.History();
    }
  }

  Settings settings_;
  Stats stats_;
};

TEST_F(TwoWayModel, KnownSeeds) {
  for (const auto& row : kKnownSeeds) {
    std::set<OpClass> ops = modeltest::ParseOps(row.ops, nullptr);
    SCOPED_TRACE(std::string("known seed: ") + row.note);
    int maxOps = settings_.maxOps;
    settings_.maxOps = row.maxOps;
    RunSeed(row.seed, row.rounds, ops);
    settings_.maxOps = maxOps;
  }
}

TEST_F(TwoWayModel, RandomSeeds) {
  std::vector<uint64_t> seeds;
  std::string list = Env("SYNCAGENT_MODEL_SEED");
  for (size_t at = 0; at < list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    seeds.push_back(std::stoull(list.substr(at, comma - at)));
    at = comma + 1;
  }
  std::random_device device;
  auto fresh = [&] { return (uint64_t{device()} << 20 ^ device()) % 1000000000; };
  if (seeds.empty() && settings_.seconds <= 0) seeds = {fresh(), fresh(), fresh(), fresh()};
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (size_t i = 0; i < seeds.size() || elapsed() < settings_.seconds; ++i) {
    uint64_t seed = i < seeds.size() ? seeds[i] : fresh();
    RunSeed(seed, settings_.rounds, settings_.ops);
  }
}

}  // namespace
}  // namespace syncagent::sync
