// The real agent killed with SIGKILL at random moments of a first sync of many files in nested
// folders, in each direction, with edits on both sides while it is down, and started again each
// time: in the end both sides are equal, no content is lost or cut short, none of the agent's own
// temporary files or directory markers is left, and a further start finds nothing to do.
//
// SYNCAGENT_KILL_FILES (default 240), SYNCAGENT_KILL_COUNT (default 5) and SYNCAGENT_KILL_SEED
// steer it; the long run is e.g. SYNCAGENT_KILL_FILES=2000 SYNCAGENT_KILL_COUNT=20.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "support/agent.h"
#include "support/drive_client.h"
#include "support/emulator.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tree.h"
#include "util/client_identity.h"

namespace syncagent::testsupport {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

int64_t envInt(const char* name, int64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : otherwise;
}

std::string readFile(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The agent's databases in the folder (journal, task database) and their side files: the own
// files that stay.
bool isDatabase(const std::string& name) {
  return (name.rfind(".sync-", 0) == 0 || name.rfind(".task-", 0) == 0) &&
         name.find(".db") != std::string::npos;
}

// Names the agent makes for itself and must never leave behind (nor upload).
bool isLeftover(const std::string& name) {
  return name == ".__lock__" || name.find("__download__") != std::string::npos ||
         (name.rfind(".syncagent-", 0) == 0 && name != ".syncagent-trash");
}

class KillSyncTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    EmulatorOptions eo;
    eo.users = {"demo:demo123"};
    eo.testIdentity = false;  // the agent's own client identity
    emu_ = std::make_unique<Emulator>(eo);
    fsys::create_directories(dir_ / "data");
    fsys::create_directories(dir_ / "run");
    fsys::permissions(dir_ / "run", fsys::perms::owner_all);
    fsys::create_directories(local_);
    drive_ = std::make_unique<DriveClient>(emu_->Base(), std::string(util::kDefaultClientId),
                                           std::string(util::kDefaultClientSecret));
    ASSERT_EQ(drive_->Login("demo", "demo123").Code(), 200000);
    Json state = emu_->Admin("/_emulator/state").Content();
    for (const auto& s : state["Spaces"]) spaceRoot_ = s.value("RootId", int64_t{0});
    Response made = drive_->PostJson("/file/create-folder",
                                     Json{{"ParentFileId", spaceRoot_}, {"FileName", "Kill"}});
    ASSERT_EQ(made.Code(), 200000) << made.body;
    rootId_ = made.Content()["Metadata"].value("Id", int64_t{0});
    ASSERT_GT(rootId_, 0);
    const char* seed = std::getenv("SYNCAGENT_KILL_SEED");
    seed_ = seed != nullptr ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
    rng_.seed(seed_);
  }

  void TearDown() override {
    if (agent_.Running()) agent_.Kill();
    // The folder, the emulator's state is gone with it, but the agent's logs and the journal stay
    // for a look at what went wrong.
    if (HasFailure()) {
      dir_.Keep();
      std::cerr << "kept for diagnosis: " << dir_.String() << "\n";
    }
  }

  // Up to ten paths written by the test that the target side does not have.
  std::string missingOnTarget(bool up) {
    std::set<std::string> have;
    if (up) {
      for (const auto& [rel, e] : remoteEntries()) have.insert(rel);
    } else {
      for (const auto& [rel, e] : localTree()) have.insert(rel);
    }
    std::string out;
    int n = 0;
    for (const auto& [rel, c] : expected_) {
      if (!have.count(rel) && n++ < 10) out += " " + rel;
    }
    return out;
  }

  int64_t adminEntry(int64_t parent, const std::string& name, int type, const std::string& text) {
    Json r =
        emu_->Admin(
                "/_emulator/entry",
                {{"ParentId", parent}, {"FileName", name}, {"FileType", type}, {"Content", text}})
            .Envelope();
    if (!r.is_object() || !r.contains("Content") || !r["Content"].is_object()) {
      ADD_FAILURE() << "admin entry " << name << ": " << r.dump();
      return 0;
    }
    return r["Content"].value("Id", int64_t{0});
  }

  // The agent in its command-line mode, syncing the folder, logging into `logDir`.
  void startAgent(const fsys::path& logDir) {
    fsys::create_directories(logDir);
    ProcessOptions po;
    po.program = AgentBinary();
    po.args = {"-log_dir",     logDir.string(), "-endpoint",       emu_->Base(),
               "-username",    "demo",          "-local-path",     local_.string(),
               "-remote-path", "/Kill",         "-remote-path-id", std::to_string(rootId_)};
    po.env = {"XDG_DATA_HOME=" + (dir_ / "data").string(),
              "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "SYNCAGENT_PASSWORD=demo123"};
    ASSERT_TRUE(agent_.Start(po).ok());
  }

  struct RemoteEntry {
    int64_t id = 0, version = 0;
    bool dir = false;
  };
  // Every remote entry below the folder, by relative path.
  std::map<std::string, RemoteEntry> remoteEntries() {
    Json state = emu_->Admin("/_emulator/state?Limit=1000000").Content();
    std::map<int64_t, std::vector<Json>> children;
    for (const auto& e : state["Entries"]) children[e.value("ParentId", int64_t{0})].push_back(e);
    std::map<std::string, RemoteEntry> out;
    std::vector<std::pair<int64_t, std::string>> todo{{rootId_, ""}};
    while (!todo.empty()) {
      auto [id, prefix] = todo.back();
      todo.pop_back();
      for (const auto& e : children[id]) {
        std::string rel = prefix + e.value("Name", "");
        bool dir = e.value("FileType", 0) == 1;
        out[rel] = {e.value("Id", int64_t{0}), e.value("VersionId", int64_t{0}), dir};
        if (dir) todo.push_back({e.value("Id", int64_t{0}), rel + "/"});
      }
    }
    return out;
  }
  Tree remoteTree() {
    Tree t;
    for (const auto& [rel, e] : remoteEntries()) {
      if (e.dir) {
        t[rel] = {true, ""};
        continue;
      }
      Response r = drive_->Download(e.id, e.version);
      t[rel] = {false, r.status == 200 ? r.body : "<download failed: " + r.error + ">"};
    }
    return t;
  }
  // The local folder without the databases; `leftovers` gets the agent's own names found.
  Tree localTree(std::vector<std::string>* leftovers = nullptr) {
    // Read while the agent may be working: an entry that vanishes under the walk is left out.
    Tree t;
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(local_, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string rel = it->path().lexically_relative(local_).string();
      if (isDatabase(name) && it.depth() == 0) continue;
      if (name == ".syncagent-trash" && it.depth() == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (isLeftover(name) && leftovers != nullptr) leftovers->push_back(rel);
      std::error_code kind;
      t[rel] =
          it->is_directory(kind) ? TreeEntry{true, ""} : TreeEntry{false, readFile(it->path())};
    }
    return t;
  }
  size_t localFiles() {
    size_t n = 0;
    for (const auto& [rel, e] : localTree()) n += e.dir ? 0 : 1;
    return n;
  }
  size_t remoteFiles() {
    size_t n = 0;
    for (const auto& [rel, e] : remoteEntries()) n += e.dir ? 0 : 1;
    return n;
  }

  std::string content(const std::string& rel, int round) {
    std::string c =
        "seed " + std::to_string(seed_) + " round " + std::to_string(round) + " " + rel + "\n";
    // Sizes from a few bytes to some tens of KiB, so that kills land inside transfers too.
    std::uniform_int_distribution<int> size(0, 40000);
    c.append(static_cast<size_t>(size(rng_)), static_cast<char>('a' + round % 26));
    known_.insert(c);
    expected_[rel] = c;
    return c;
  }
  void writeLocal(const std::string& rel, int round) {
    fsys::create_directories((local_ / rel).parent_path());
    std::ofstream(local_ / rel, std::ios::binary) << content(rel, round);
  }
  void writeRemote(int64_t parent, const std::string& rel, int round) {
    std::string c = content(rel, round);
    Response r = drive_->Upload(parent, fsys::path(rel).filename().string(), c, Sha1Hex(c), true);
    ASSERT_EQ(r.Code(), 200000) << r.body;
  }

  // The first tree: `files` files in three levels of folders, on the side the sync starts from.
  void makeTree(bool up, int files) {
    std::map<std::string, int64_t> remoteDirs{{"", rootId_}};
    for (int i = 0; i < files; ++i) {
      std::string dir =
          "d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i % 5);
      std::string rel = dir + "/file" + std::to_string(i) + ".txt";
      if (up) {
        writeLocal(rel, 0);
        continue;
      }
      int64_t parent = rootId_;
      std::string at;
      for (const auto& part : fsys::path(dir)) {
        at += (at.empty() ? "" : "/") + part.string();
        auto& id = remoteDirs[at];
        if (id == 0) id = adminEntry(parent, part.string(), 1, "");
        parent = id;
      }
      std::string name = fsys::path(rel).filename().string();
      ASSERT_GT(adminEntry(parent, name, 0, content(rel, 0)), 0);
    }
  }

  // While the agent is down: new files on both sides, and files changed on the side they came
  // from where the other side has no copy yet (so that no edit meets an unrecorded copy).
  void editBothSides(bool up, int round) {
    auto remote = remoteEntries();
    Tree local = localTree();
    std::vector<std::string> localDirs, remoteDirs;
    for (const auto& [rel, e] : local) {
      if (e.dir) localDirs.push_back(rel);
    }
    for (const auto& [rel, e] : remote) {
      if (e.dir) remoteDirs.push_back(rel);
    }
    auto pick = [&](const std::vector<std::string>& v) {
      return v.empty() ? std::string() : v[rng_() % v.size()];
    };
    for (int i = 0; i < 2; ++i) {
      std::string dir = pick(localDirs);
      writeLocal((dir.empty() ? "" : dir + "/") + "local-r" + std::to_string(round) + "-" +
                     std::to_string(i) + ".txt",
                 round);
      dir = pick(remoteDirs);
      int64_t parent = dir.empty() ? rootId_ : remote[dir].id;
      writeRemote(parent,
                  (dir.empty() ? "" : dir + "/") + "remote-r" + std::to_string(round) + "-" +
                      std::to_string(i) + ".txt",
                  round);
    }
    // One change on the starting side of a file not yet on the other.
    for (const auto& [rel, c] : std::map<std::string, std::string>(expected_)) {
      if (rel.find("/file") == std::string::npos) continue;
      if (up && !remote.count(rel) && local.count(rel)) {
        writeLocal(rel, round);
        break;
      }
      if (!up && !local.count(rel) && remote.count(rel)) {
        std::string dir = fsys::path(rel).parent_path().string();
        if (!remote.count(dir)) continue;
        writeRemote(remote[dir].id, rel, round);
        break;
      }
    }
  }

  // The task counts the passes logged in `logDir`, in order.
  static std::vector<std::string> taskCounts(const fsys::path& logDir) {
    std::istringstream log(readFile(logDir / "syncagent.log"));
    std::vector<std::string> counts;
    const std::string key = "sync task number: ";
    for (std::string line; std::getline(log, line);) {
      if (size_t at = line.find(key); at != std::string::npos) {
        counts.push_back(line.substr(at + key.size()));
      }
    }
    return counts;
  }
  static std::string firstTaskCount(const fsys::path& logDir) {
    auto c = taskCounts(logDir);
    return c.empty() ? "" : c.front();
  }
  static std::string lastTaskCount(const fsys::path& logDir) {
    auto c = taskCounts(logDir);
    return c.empty() ? "" : c.back();
  }

  fsys::path logDir(int run) { return dir_ / ("log-" + std::to_string(run)); }

  TempDir dir_{"kill-e2e"};
  fsys::path local_ = dir_ / "folder";
  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<DriveClient> drive_;
  int64_t spaceRoot_ = 0, rootId_ = 0;
  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  Process agent_;
  std::map<std::string, std::string> expected_;  // the newest content of every path written
  std::set<std::string> known_;                  // every content ever written
};

TEST_P(KillSyncTest, KilledAtRandomMomentsTheFirstSyncStillConverges) {
  const bool up = GetParam();
  const int files = static_cast<int>(envInt("SYNCAGENT_KILL_FILES", 240));
  const int kills = static_cast<int>(envInt("SYNCAGENT_KILL_COUNT", 5));
  SCOPED_TRACE("SYNCAGENT_KILL_SEED=" + std::to_string(seed_));
  makeTree(up, files);
  if (HasFatalFailure()) return;

  int run = 0;
  for (int k = 0; k < kills; ++k, ++run) {
    const size_t before = up ? remoteFiles() : localFiles();
    const size_t total = expected_.size();
    // Killed once the other side has gained a random number of files (at most what is left).
    std::uniform_int_distribution<size_t> gain(0, std::max<size_t>(1, 2 * files / (kills + 1)));
    const size_t target = std::min(total, before + gain(rng_));
    startAgent(logDir(run));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Eventually(
        [&] { return !agent_.Running() || (up ? remoteFiles() : localFiles()) >= target; }, 120s))
        << "no progress towards " << target << " files from " << before
        << "; missing:" << missingOnTarget(up);
    ASSERT_TRUE(agent_.Running()) << agent_.Stderr();
    EXPECT_EQ(agent_.Kill(), 128 + SIGKILL);
    editBothSides(up, k + 1);
    if (HasFatalFailure()) return;
  }

  // Started once more, it converges, and ends with a pass that finds nothing to do.
  const fsys::path lastLog = logDir(run++);
  startAgent(lastLog);
  if (HasFatalFailure()) return;
  std::vector<std::string> leftovers;
  Tree local, remote;
  auto converged = [&] {
    leftovers.clear();
    local = localTree(&leftovers);
    for (const auto& [rel, c] : expected_) {
      auto it = local.find(rel);
      if (it == local.end() || it->second.dir) return false;
    }
    remote = remoteTree();
    return local == remote && leftovers.empty();
  };
  EXPECT_TRUE(Eventually(converged, 180s)) << TreeDiff(local, remote, "local", "remote")
                                           << "leftovers: " << ::testing::PrintToString(leftovers);
  EXPECT_TRUE(Eventually([&] { return lastTaskCount(lastLog) == "0"; }, 120s))
      << lastTaskCount(lastLog);
  EXPECT_EQ(agent_.Terminate(20s), 0) << agent_.Stderr();

  // Nothing lost, nothing cut short: every file holds content written by the test, and the
  // newest content of every path is in the folder (at its path, or in a conflict copy beside it
  // where an edit met an unrecorded copy).
  std::multiset<std::string> contents;
  for (const auto& [rel, e] : local) {
    if (e.dir) continue;
    EXPECT_TRUE(known_.count(e.content)) << "a file with content never written: " << rel;
    contents.insert(e.content);
  }
  for (const auto& [rel, c] : expected_) {
    EXPECT_TRUE(contents.count(c)) << "the newest content of " << rel << " is lost";
  }

  // A further start finds nothing to do in its first pass.
  const fsys::path idleLog = logDir(run);
  startAgent(idleLog);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Eventually([&] { return !firstTaskCount(idleLog).empty(); }, 120s));
  EXPECT_EQ(agent_.Terminate(20s), 0) << agent_.Stderr();
  EXPECT_EQ(firstTaskCount(idleLog), "0");
  Tree after = localTree();
  EXPECT_TRUE(after == local) << TreeDiff(local, after, "before", "after");
}

INSTANTIATE_TEST_SUITE_P(BothDirections, KillSyncTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Up" : "Down"; });

}  // namespace
}  // namespace syncagent::testsupport
