// The routes the web page reads after a reload and its pickers and conflict view use, through the
// real binary against drive-emulator: speed limits, the transfer queue, local directories,
// conflict copies, sync-log rows and activity per folder, with their refusals.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/agent.h"
#include "support/emulator.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace syncagent::testsupport {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A conflict copy's name as the two-way engine makes it ("꞉" is U+A789).
std::string copyName(const std::string& stem, const std::string& ext, int n = 0) {
  // The literal is split after each "꞉" because a hex escape takes in as many hex digits as
  // follow; joined, "\x89" would swallow the "00".
  std::string tag =
      "( 文件冲突 2027-01-02 10\xEA\x9E\x89"
      "00\xEA\x9E\x89"
      "00 )";
  // 0 and 1 add nothing. With n = 2, " (2)" goes between the tag and the extension.
  if (n > 1) tag += " (" + std::to_string(n) + ")";
  return stem + tag + ext;
}

// Returns an empty string for a file that cannot be opened, the same as for an empty one; the
// checks below therefore compare with non-empty text.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own emulator, agent process and directories. Logging in is left to the test,
// because some routes are checked before a log-in or without one.
class WebRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatorOptions eo;
    eo.users = {"demo:demo123"};
    eo.testIdentity = false;
    emulator_ = std::make_unique<Emulator>(eo);
    // The agent gets this "home" as HOME, so the directory listing does not depend on the
    // machine's real home directory.
    for (const char* d : {"data", "run", "home"}) stdfs::create_directories(dir_ / d);
    stdfs::permissions(dir_ / "run", stdfs::perms::owner_all);
    ASSERT_TRUE(
        agent_.Start({}, {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + home().string()}))
        << agent_.Proc().Stderr();
  }
  void TearDown() override {
    agent_.Proc().Signal(SIGTERM);
    EXPECT_EQ(agent_.Proc().Wait(), 0);
  }
  stdfs::path home() const { return dir_ / "home"; }

  void logIn() {
    Json in{{"Endpoint", emulator_->Base()},
            {"Username", "demo"},
            {"Password", "demo123"},
            {"ClientUUID", "c0ffee00-0000-4000-8000-000000000002"},
            {"Lang", "zh-CN"},
            {"AppVersion", "1.0.0"},
            {"ProjectName", "syncagent"}};
    ASSERT_EQ(post("/api/init", in)["Code"], 0);
  }
  // Refused requests must pass the r.ok check too; a refusal is read from the envelope's Code.
  Json post(const std::string& route, const Json& body) {
    Response r = agent_.Post(route, body.dump());
    EXPECT_TRUE(r.ok) << route << ": " << r.error;
    return r.Envelope();
  }
  // The target includes the query string, so values with spaces or non-ASCII characters must go
  // through q() first.
  Json get(const std::string& target) { return agent_.Get(target).Envelope(); }
  // A two-way folder of `local` with the remote folder `remote` (made when missing).
  void twoWay(const stdfs::path& local, const std::string& remote) {
    stdfs::create_directories(local);
    Json body{
        {"SyncMode", 0},          {"LocalRootPath", local.string()}, {"RemoteRootPath", remote},
        {"RemoteRootPathID", -1}, {"ExcludePaths", Json::array()},   {"AutoCreatePath", true}};
    Json r = post("/api/folder/create", body);
    ASSERT_EQ(r["Code"], 0) << r;
  }
  bool remoteHas(const std::string& name) {
    // Asks the emulator directly and not through the agent, so the answer shows what really
    // reached the drive.
    Json state =
        SendRequest(emulator_->Port(), "GET", "/_emulator/state?Limit=100000", "").Content();
    // A reply that is not an object counts as "not there", which lets a poll try again.
    if (!state.is_object()) return false;
    // Names are compared without their folder, so a test needs names that are unique on the whole
    // drive.
    for (const auto& e : state["Entries"])
      if (e["Name"] == name) return true;
    return false;
  }
  // Percent-encodes byte by byte, leaving "/" readable: a space becomes %20 and "꞉" becomes
  // %EA%9E%89. The unsigned char matters, as a negative value is invalid for isalnum and would
  // print more than two digits.
  std::string q(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
        out += char(c);
      } else {
        // Room for "%", two hex digits and the terminating zero.
        char buf[4];
        snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  // Declared first so that it is destroyed last, after the agent and the emulator are gone.
  TempDir dir_{"web-routes"};
  std::unique_ptr<Emulator> emulator_;
  Agent agent_;
};

TEST_F(WebRoutesTest, SpeedLimitsReadBackAsSetBeforeAndAfterLogIn) {
  Json none = get("/api/speedLimit");
  ASSERT_EQ(none["Code"], 0) << none;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(none["Data"], (Json{{"UploadLimit", 0}, {"DownloadLimit", 0}}));
  // Set before the log-in and read after it, so the log-in must not put the limits back to zero.
  ASSERT_EQ(post("/api/speedLimit", {{"UploadLimit", 65536}, {"DownloadLimit", 1024}})["Code"], 0);
  logIn();
  EXPECT_EQ(get("/api/speedLimit")["Data"],
            (Json{{"UploadLimit", 65536}, {"DownloadLimit", 1024}}));
}

TEST_F(WebRoutesTest, TransferQueueListsStageProgressAndPages) {
  EXPECT_EQ(get("/api/transfer/list")["Code"], 10000);  // before a log-in
  logIn();
  // With one transfer at a time, the held upload keeps the other two waiting, which makes the
  // states below predictable.
  ASSERT_EQ(post("/api/transfer/resetConcurrent", {{"Concurrent", 1}})["Code"], 0);
  // Delays a single upload request by 8 seconds. The rule must be in place before the upload is
  // posted, and the checks on the running queue have to finish within that time.
  FaultRule hold;
  hold.method = "POST";
  hold.path = "/upload/file";
  hold.delayMs = 8000;
  hold.count = 1;
  ASSERT_TRUE(emulator_->AddFault(hold).ok());
  stdfs::create_directories(dir_ / "up");
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    std::ofstream(dir_ / "up" / name) << std::string(50000, name[0]);
  // The item is a directory, but the queue is expected to count its three files and not the
  // directory itself.
  ASSERT_EQ(post("/api/transfer/upload", {{"Items", {{{"Path", (dir_ / "up").string()}}}},
                                          {"Dest", {{"FileId", 0}}}})["Code"],
            0);
  Json page;
  // The held upload reports its stage and progress; a task that has not reported yet is at its
  // first stage.
  ASSERT_TRUE(Eventually([&] {
    // The page is kept outside the lambda, so the checks below see the snapshot that met the
    // condition. The count is tested before the first item is looked at.
    page = get("/api/transfer/list?Offset=0&Limit=10");
    return page["Code"] == 0 && page["Data"]["TotalCount"] == 3 &&
           page["Data"]["Items"][0]["Stage"] == "transferring";
  })) << page;
  // A reference into page, so page must not be assigned again while it is in use; the paging below
  // reads into its own variable.
  const Json& running = page["Data"]["Items"][0];
  EXPECT_EQ(running["TaskStatus"], "running");
  EXPECT_EQ(running["Direction"], "up");
  EXPECT_EQ(running["Size"], 50000);
  EXPECT_EQ(page["Data"]["Status"], "working");
  // The third task stands behind the held one, so it cannot have started: it waits at its first
  // stage with no progress.
  const Json& last = page["Data"]["Items"][2];
  EXPECT_EQ(last["TaskStatus"], "wait") << page;
  EXPECT_EQ(last["Stage"], "create") << page;
  EXPECT_EQ(last["TaskProgress"], 0) << page;
  for (const char* key : {"TaskId", "Src", "TaskProgress", "Speed", "Name", "Msg"})
    EXPECT_TRUE(running.contains(key)) << key;
  // Pages of one: three different tasks, and nothing past the end.
  std::set<int64_t> ids;
  // The set drops repeated ids, so three ids prove that the pages do not overlap. This relies on
  // the first upload still being held, since a finished task would shift the offsets.
  for (int offset = 0; offset < 3; ++offset) {
    Json one = get("/api/transfer/list?Offset=" + std::to_string(offset) + "&Limit=1");
    ASSERT_EQ(one["Data"]["Items"].size(), 1u) << one;
    ids.insert(one["Data"]["Items"][0]["TaskId"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), 3u);
  // An offset equal to the total gives an empty page, not an error, while a limit that is no
  // number is refused.
  EXPECT_TRUE(get("/api/transfer/list?Offset=3&Limit=1")["Data"]["Items"].empty());
  EXPECT_EQ(get("/api/transfer/list?Limit=x")["Code"], 400);
  // Done, the queue is empty again.
  EXPECT_TRUE(
      Eventually([&] { return get("/api/transfer/list")["Data"]["TotalCount"] == 0; }, 60s));
  // An empty queue alone does not show success, so one of the files is looked up on the drive.
  EXPECT_TRUE(remoteHas("c.bin"));
}

TEST_F(WebRoutesTest, LocalDirectoriesOnlyUnderTheHome) {
  for (const char* d : {"Documents/Work", "Music", ".config"})
    stdfs::create_directories(home() / d);
  std::ofstream(home() / "notes.txt") << "a file, never listed";
  // One link leads out of the home and the other stays inside. Neither may be listed, but asking
  // for them by path must give different results.
  stdfs::create_directory_symlink("/etc", home() / "etc-link");
  stdfs::create_directory_symlink(home() / "Music", home() / "music-link");
  // The route reports resolved paths. Without canonical() the comparisons would fail wherever the
  // temporary directory is itself reached through a link.
  std::string h = stdfs::canonical(home()).string();

  // No log-in needed; the home by default; directories only, links left out, hidden on request.
  Json top = get("/api/local/list");
  ASSERT_EQ(top["Code"], 0) << top;
  EXPECT_EQ(top["Data"]["Path"], h);
  // The home has no parent to offer, so a picker cannot climb above it; one level down, the parent
  // is the home again.
  EXPECT_EQ(top["Data"]["Parent"], "");
  // Array comparison includes the order, so Documents must come before Music.
  EXPECT_EQ(top["Data"]["Items"], (Json{{{"Name", "Documents"}, {"Path", h + "/Documents"}},
                                        {{"Name", "Music"}, {"Path", h + "/Music"}}}));
  Json hidden = get("/api/local/list?Hidden=true");
  // The three are Documents, Music and .config. The file and both links stay out even when hidden
  // entries are asked for.
  EXPECT_EQ(hidden["Data"]["Items"].size(), 3u) << hidden;
  Json docs = get("/api/local/list?Path=" + q(h + "/Documents"));
  EXPECT_EQ(docs["Data"]["Parent"], h);
  EXPECT_EQ(docs["Data"]["Items"][0]["Name"], "Work");

  // The first four paths are outside the home or not absolute; the last two are inside it but are
  // no directories. The message repeats the path as it was asked for, so etc-link is named and not
  // its target.
  struct Case {
    std::string path;
    std::string message;
  } refused[] = {
      {"/etc", "路径不在用户主目录下: /etc"},
      {h + "/etc-link", "路径不在用户主目录下: " + h + "/etc-link"},
      {h + "/..", "路径不在用户主目录下: " + h + "/.."},
      {"Documents", "路径不在用户主目录下: Documents"},
      {h + "/notes.txt", "不是目录: " + h + "/notes.txt"},
      {h + "/missing", "不是目录: " + h + "/missing"},
  };
  for (const auto& c : refused) {
    Json r = get("/api/local/list?Path=" + q(c.path));
    EXPECT_EQ(r["Code"], 10002) << c.path << r;
    EXPECT_EQ(r["Message"], c.message) << c.path;
    // A refusal must leave out the Data key entirely, not send an empty list.
    EXPECT_FALSE(r.contains("Data")) << c.path;
  }
  // A link that stays inside the home resolves to its target.
  EXPECT_EQ(get("/api/local/list?Path=" + q(h + "/music-link"))["Data"]["Path"], h + "/Music");
  // Another web page cannot list anything.
  EXPECT_EQ(agent_.Get("/api/local/list", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST_F(WebRoutesTest, ConflictCopiesListedAndResolvedEachWayAndSynced) {
  logIn();
  stdfs::path root = dir_ / "Sync";
  twoWay(root, "/Sync");
  // Pairs each file with one choice, so the three outcomes are tested side by side in one folder.
  const struct {
    std::string stem, choice;
  } files[] = {{"current", "keep-current"}, {"copy", "keep-copy"}, {"both", "keep-both"}};
  for (const auto& f : files) {
    // The two sides differ in length, so mixed-up sizes are noticed: "mine current" has 12 bytes,
    // "theirs, longer current" has 22.
    std::ofstream(root / (f.stem + ".txt")) << "mine " << f.stem;
    // The copies are written by hand under the name the engine would give them; no real conflict
    // has to be provoked.
    std::ofstream(root / copyName(f.stem, ".txt")) << "theirs, longer " << f.stem;
  }
  std::ofstream(root / "both (2).txt") << "taken";  // the first plain name is taken
  // Waits until the copy is on the drive; otherwise its absence after the choice would prove
  // nothing.
  ASSERT_TRUE(Eventually([&] { return remoteHas(copyName("both", ".txt")); }, 60s));

  Json listed = get("/api/conflict/list?LocalRootPath=" + q(root.string()));
  ASSERT_EQ(listed["Code"], 0) << listed;
  // Three and not four: "both (2).txt" has a number but no conflict tag, so it is not a copy.
  ASSERT_EQ(listed["Data"]["Items"].size(), 3u) << listed;
  for (const auto& item : listed["Data"]["Items"]) {
    std::string original = item["OriginalPath"];
    // Cuts the four characters of ".txt", so "both.txt" gives "both", from which the copy's
    // expected name is rebuilt.
    EXPECT_EQ(item["Path"], copyName(original.substr(0, original.size() - 4), ".txt"));
    EXPECT_EQ(item["Copy"]["Size"].get<int64_t>(),
              int64_t(stdfs::file_size(root / item["Path"].get<std::string>())));
    EXPECT_EQ(item["Current"]["Size"].get<int64_t>(), int64_t(stdfs::file_size(root / original)));
    EXPECT_GT(item["Copy"]["ModTime"].get<int64_t>(), 0);
  }

  std::map<std::string, std::string> kept;
  for (const auto& f : files) {
    Json r = post("/api/conflict/resolve", {{"LocalRootPath", root.string()},
                                            {"Path", copyName(f.stem, ".txt")},
                                            {"Choice", f.choice}});
    ASSERT_EQ(r["Code"], 0) << f.choice << r;
    // Keyed by choice; the answer names the file that holds the kept content, relative to the
    // folder.
    kept[f.choice] = r["Data"]["Path"];
  }
  EXPECT_EQ(kept["keep-current"], "current.txt");
  EXPECT_EQ(read(root / "current.txt"), "mine current");
  EXPECT_EQ(kept["keep-copy"], "copy.txt");
  EXPECT_EQ(read(root / "copy.txt"), "theirs, longer copy");
  // The copy takes the first free number: "both.txt" is the current file and (2) is taken, so it
  // becomes (3). Both existing files keep their content.
  EXPECT_EQ(kept["keep-both"], "both (3).txt");
  EXPECT_EQ(read(root / "both.txt"), "mine both");
  EXPECT_EQ(read(root / "both (3).txt"), "theirs, longer both");
  EXPECT_EQ(read(root / "both (2).txt"), "taken");
  EXPECT_TRUE(get("/api/conflict/list?LocalRootPath=" + q(root.string()))["Data"]["Items"].empty());
  // What a choice removed or replaced is in the trash: the copy given up, the file replaced.
  std::map<std::string, std::string> trashed;  // original path → content in the trash
  Json trash = get("/api/trash");
  for (const auto& t : trash["Data"]["Items"]) {
    // Reads the trashed file itself, so the checks show that the right content was saved and not
    // just that an entry exists.
    trashed[t["Path"].get<std::string>()] = read(t["TrashPath"].get<std::string>());
  }
  EXPECT_EQ(trashed[(root / copyName("current", ".txt")).string()], "theirs, longer current");
  EXPECT_EQ(trashed[(root / "copy.txt").string()], "mine copy");
  // The folder's next pass carries each choice to the drive.
  EXPECT_TRUE(Eventually(
      [&] {
        // The new name must appear and the three old copy names must be gone, so removals and the
        // rename reach the drive as well.
        return remoteHas("both (3).txt") && !remoteHas(copyName("current", ".txt")) &&
               !remoteHas(copyName("copy", ".txt")) && !remoteHas(copyName("both", ".txt"));
      },
      60s));

  // Refusals: a copy that no longer exists, paths that are no copy inside the folder, a choice
  // nobody offers, a folder that is not one of the log-in's, another web page.
  struct Case {
    // The cases also fix the order of the checks: "both" was resolved above, yet "keep-all" is
    // refused for the choice and not for the missing copy. An empty path gives 400, a path leading
    // out of the folder 10002.
    std::string root, path, choice;
    int code;
    std::string message;
  } refused[] = {
      {root.string(), copyName("current", ".txt"), "keep-current", 10002,
       "冲突副本不存在: " + copyName("current", ".txt")},
      {root.string(), "current.txt", "keep-current", 10002, "冲突副本不存在: current.txt"},
      {root.string(), "../" + copyName("x", ".txt"), "keep-copy", 10002,
       "参数错误: Path ../" + copyName("x", ".txt")},
      {root.string(), "/etc/passwd", "keep-copy", 10002, "参数错误: Path /etc/passwd"},
      {root.string(), copyName("both", ".txt"), "keep-all", 10002, "参数错误: Choice keep-all"},
      {(dir_ / "elsewhere").string(), copyName("a", ".txt"), "keep-both", 10002,
       "同步不存在: " + (dir_ / "elsewhere").string()},
      {root.string(), "", "keep-both", 400, "参数错误"},
  };
  for (const auto& c : refused) {
    Json r = post("/api/conflict/resolve",
                  {{"LocalRootPath", c.root}, {"Path", c.path}, {"Choice", c.choice}});
    EXPECT_EQ(r["Code"], c.code) << c.path << r;
    EXPECT_EQ(r["Message"], c.message) << c.path;
  }
  EXPECT_EQ(get("/api/conflict/list?LocalRootPath=" + q((dir_ / "elsewhere").string()))["Code"],
            10002);
  EXPECT_EQ(get("/api/conflict/list")["Code"], 400);
  // Posted without the helper, which has no way to add an Origin header. The refusal is an HTTP
  // status here, not a Code in the envelope.
  Response foreign = agent_.Post(
      "/api/conflict/resolve",
      Json{{"LocalRootPath", root.string()}, {"Path", "both.txt"}, {"Choice", "keep-current"}}
          .dump(),
      {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(read(root / "both.txt"), "mine both");
}

// Two folders of one mode: each sync-log row and each folder's activity names its own folder.
TEST_F(WebRoutesTest, SyncLogRowsAndActivityCreditTheirFolder) {
  logIn();
  stdfs::path a = dir_ / "A", b = dir_ / "B";
  twoWay(a, "/A");
  twoWay(b, "/B");
  // Different sizes, so bytes credited to the wrong folder cannot go unnoticed.
  std::ofstream(a / "in-a.txt") << std::string(1000, 'a');
  std::ofstream(b / "in-b.txt") << std::string(3000, 'b');
  Json rows;
  ASSERT_TRUE(Eventually(
      [&] {
        rows = get("/api/sync-log/list?Offset=0&Limit=100&SyncMode=0")["Data"];
        int seen = 0;
        // Each comparison adds 0 or 1. Waiting for exactly 2 also means that a second row for
        // either file would fail the test.
        for (const auto& r : rows) seen += r["Path"] == "in-a.txt" || r["Path"] == "in-b.txt";
        return seen == 2;
      },
      60s))
      << rows;
  // Rows for other paths are skipped, since the log may hold more than the two files.
  for (const auto& r : rows) {
    if (r["Path"] == "in-a.txt") {
      EXPECT_EQ(r["LocalRootPath"], a.string()) << r;
    } else if (r["Path"] == "in-b.txt") {
      EXPECT_EQ(r["LocalRootPath"], b.string()) << r;
    }
  }
  Json activity;
  ASSERT_TRUE(Eventually(
      [&] {
        activity = get("/api/folder/activity")["Data"];
        // Checked first, because the loop below would accept an empty list. A LastPassEnd of 0
        // means that no finished pass has been reported yet.
        if (activity.size() != 2) return false;
        for (const auto& f : activity)
          if (f["Files"] != 1 || f["LastPassEnd"] == 0) return false;
        return true;
      },
      60s))
      << activity;
  // The folders are expected in the order they were created, A before B.
  EXPECT_EQ(activity[0]["LocalRootPath"], a.string());
  EXPECT_EQ(activity[0]["Bytes"], 1000);
  EXPECT_EQ(activity[1]["LocalRootPath"], b.string());
  EXPECT_EQ(activity[1]["Bytes"], 3000);
  for (const auto& f : activity) {
    EXPECT_EQ(f["Files"], 1) << f;
    EXPECT_EQ(f["Errors"], 0) << f;
  }
}

}  // namespace
}  // namespace syncagent::testsupport
