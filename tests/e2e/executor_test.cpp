// The executor through the real binary: log-in, folder commands and the remote folder lookup,
// against drive-emulator, as the desktop interface drives them.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/agent.h"
#include "support/drive_client.h"
#include "support/emulator.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "util/client_identity.h"

namespace syncagent::testsupport {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the agent against an emulated drive and checks that log-in, folder commands, two-way sync
// and transfers have the right effect on both sides. The fixture starts the emulator, then an
// agent with private data and runtime folders, and logs `drive_` in as an independent second
// client of the same drive. A test logs the agent in through `/api/init`, which folder commands
// need first, then changes the local disk or the drive and looks for the result in API replies,
// the emulator's state or websocket events. The last test uses the command line alone.
class ExecutorE2eTest : public ::testing::Test {
 protected:
  // The emulator comes first because its address is needed by `drive_` and by every log-in body.
  // The agent starts logged out, so each test decides when to log in.
  void SetUp() override {
    EmulatorOptions eo;
    eo.users = {"demo:demo123", "other:other123"};
    eo.testIdentity = false;  // the agent's own client identity
    emulator_ = std::make_unique<Emulator>(eo);
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "run");
    // `permissions` replaces the mode by default, so the folder ends up as 0700, the mode expected
    // of an XDG runtime folder.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    // Private folders keep the databases of one test away from the next and from the user's own.
    ASSERT_TRUE(agent_.Start({}, {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}))
        << agent_.Proc().Stderr();
    // Logged in as demo, so that what it creates is seen by an agent logged in as demo.
    drive_ = std::make_unique<DriveClient>(emulator_->Base(), std::string(util::kDefaultClientId),
                                           std::string(util::kDefaultClientSecret));
    // The drive reports success as 200000, the control API as 0; the two kinds of reply are easy
    // to mix up in these tests.
    ASSERT_EQ(drive_->Login("demo", "demo123").Code(), 200000);
  }
  void TearDown() override {
    agent_.Proc().Signal(SIGTERM);
    EXPECT_EQ(agent_.Proc().Wait(), 0);
  }

  // Tests change single members of the result for their special cases; empty `user` and `password`
  // leave the log-in to the token members added later.
  Json initBody(const std::string& user, const std::string& password) {
    return Json{{"Endpoint", emulator_->Base()}, {"Username", user},     {"Password", password},
                {"ClientUUID", "c0ffee00-0000-4000-8000-000000000001"},   {"Lang", "zh-CN"},
                {"AppVersion", "1.0.0"},          {"ProjectName", "syncagent"}};
  }
  // A request that fails in transport is recorded without ending the test. Commands without
  // parameters are given `Json::object()`, which is sent as "{}".
  Json post(const std::string& route, const Json& body) {
    Response r = agent_.Post(route, body.dump());
    EXPECT_TRUE(r.ok) << route << ": " << r.error;
    return r.Envelope();
  }
  Json get(const std::string& target) { return agent_.Get(target).Envelope(); }
  // With `id` -1 the remote folder is looked up by its path; with a real id the path is ignored.
  // Mode 0 is two-way sync, and `autoCreate` covers the local folder as well as the remote one.
  Json folderBody(const std::string& local, const std::string& remote, int64_t id,
                  int64_t mode = 0, bool autoCreate = false) {
    return Json{{"SyncMode", mode},         {"LocalRootPath", local}, {"RemoteRootPath", remote},
                {"RemoteRootPathID", id},   {"ExcludePaths", Json::array()},
                {"AutoCreatePath", autoCreate}};
  }
  // Parent 0 is the root of the drive. The folder is made through the test's own session, so the
  // agent has to find it on the drive.
  int64_t mkdirRemote(int64_t parent, const std::string& name) {
    Response r = drive_->PostJson("/file/create-folder",
                                  Json{{"ParentFileId", parent}, {"FileName", name}});
    EXPECT_EQ(r.Code(), 200000) << r.body;
    return r.Content()["Metadata"]["Id"].get<int64_t>();
  }

  // Members are destroyed in reverse order: the agent first and the folder last, after everything
  // that uses it.
  TempDir dir_{"executor-e2e"};
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<DriveClient> drive_;
  Agent agent_;
};

TEST_F(ExecutorE2eTest, LogInRepeatsAndRefusals) {
  EXPECT_EQ(get("/api/ping")["Code"], 10000);
  Json ok = post("/api/init", initBody("demo", "demo123"));
  ASSERT_EQ(ok["Code"], 0) << ok;
  EXPECT_EQ(get("/api/ping")["Data"], "running");
  // The per-user databases live under the data folder.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "syncagent" / "windows_hollin" / "db"));

  // An identical repeat changes nothing.
  EXPECT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);

  Json wrong = post("/api/init", initBody("demo", "not-the-password"));
  EXPECT_EQ(wrong["Code"], 10002) << wrong;
  Json badEndpoint = initBody("demo", "demo123");
  // The space makes the host invalid.
  badEndpoint["Endpoint"] = "http://bad host/";
  Json bad = post("/api/init", badEndpoint);
  EXPECT_EQ(bad["Code"], 10002) << bad;
  // The code is the same as for a wrong password, so the message has to show that the format was
  // the reason.
  EXPECT_NE(bad["Message"].get<std::string>().find("endpoint格式错误"), std::string::npos) << bad;
  Json unsafe = initBody("demo", "demo123");
  // A project name that would climb out of its folder if used in a path is refused.
  unsafe["ProjectName"] = "../elsewhere";
  EXPECT_EQ(post("/api/init", unsafe)["Code"], 10002);

  // Another user on the same endpoint takes effect.
  ASSERT_EQ(post("/api/init", initBody("other", "other123"))["Code"], 0);
  EXPECT_EQ(get("/api/ping")["Data"], "running");
}

TEST_F(ExecutorE2eTest, CreateFolderFindsOrMakesTheRemoteFolder) {
  ASSERT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);
  // Called while the table is built, so the folders exist before the first request. The row for a
  // missing local folder builds its path without it.
  auto local = [&](const std::string& name) {
    std::filesystem::create_directories(dir_ / name);
    return (dir_ / name).string();
  };

  // `remote` stays empty for refused rows, where it is not compared.
  struct Case {
    std::string name;
    Json body;
    int64_t code;
    std::string remote;  // the stored remote root path, when created
  };
  // `existing` is paired with its true path, while `unrelated` is sent with a wrong one: the reply
  // must give "/ById", the path that belongs to the id.
  int64_t existing = mkdirRemote(0, "Existing");
  int64_t unrelated = mkdirRemote(0, "ById");
  std::vector<Case> cases = {
      {"missing remote, no auto-create", folderBody(local("a"), "/Missing/x", -1), 10002, ""},
      {"missing remote, auto-create below an existing level",
       folderBody(local("b"), "/Existing/new/deeper", -1, 0, true), 0, "/Existing/new/deeper"},
      {"by id with an unrelated path", folderBody(local("c"), "/whatever", unrelated), 0, "/ById"},
      {"missing local folder", folderBody((dir_ / "nope").string(), "/Existing", existing), 10002,
       ""},
      {"sync mode 7", folderBody(local("d"), "/Existing", existing, 7), 10002, ""},
  };
  for (const auto& c : cases) {
    Json reply = post("/api/folder/create", c.body);
    EXPECT_EQ(reply["Code"], c.code) << c.name << ": " << reply;
    if (c.code == 0) {
      EXPECT_EQ(reply["Data"]["RemoteRootPath"], c.remote) << c.name;
    }
  }
  // The refused rows share code 10002, so the reason for this one is checked by its text, which
  // names the path.
  Json missing = post("/api/folder/create", folderBody(local("e"), "/Missing/x", -1));
  EXPECT_NE(missing["Message"].get<std::string>().find("云端目录不存在: /Missing/x"),
            std::string::npos)
      << missing;

  // A missing local folder is made when asked to.
  int64_t other = mkdirRemote(0, "Other");
  // Neither "made" nor "here" exists, so both levels have to be created.
  Json made = post("/api/folder/create",
                   folderBody((dir_ / "made" / "here").string(), "/Other", other, 0, true));
  EXPECT_EQ(made["Code"], 0) << made;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "made" / "here"));

  // Every two-way folder twice for modes [0, 0].
  Json list = get("/api/folder/list?SyncMode=0&SyncMode=0");
  ASSERT_EQ(list["Code"], 0) << list;
  // Three folders were created: "b", "c" and "made/here". Each is listed once per requested mode,
  // and mode 0 is requested twice, which gives 6.
  EXPECT_EQ(list["Data"].size(), 2 * 3u) << list;
}

TEST_F(ExecutorE2eTest, TheDriveRootOnlyWhenAskedForByName) {
  ASSERT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);
  std::filesystem::create_directories(dir_ / "all");
  // "." names no folder and must not be taken for the root. The same local folder is used again
  // below, so the refusal must leave nothing behind that blocks it.
  Json empty = post("/api/folder/create", folderBody((dir_ / "all").string(), ".", -1));
  EXPECT_EQ(empty["Code"], 10002) << empty;
  Json root = post("/api/folder/create", folderBody((dir_ / "all").string(), "/", -1));
  EXPECT_EQ(root["Code"], 0) << root;
  // The root was asked for with id -1 and is stored with its real id, 0.
  EXPECT_EQ(root["Data"]["RemoteRootPathID"], 0);
  EXPECT_EQ(root["Data"]["RemoteRootPath"], "/");
}

// The read-only listing behind the web interface's remote folder picker.
TEST_F(ExecutorE2eTest, RemoteFolderListing) {
  EXPECT_EQ(get("/api/remote/list")["Code"], 10000);
  ASSERT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);
  int64_t docs = mkdirRemote(0, "Docs");
  int64_t inner = mkdirRemote(docs, "Inner");
  // Puts the file straight into the emulator with its content, without an upload; its 5 bytes are
  // the size expected below.
  Response made =
      SendRequest(emulator_->Port(), "POST", "/_emulator/entry",
                  Json{{"ParentId", docs}, {"FileName", "a.txt"}, {"Content", "12345"}}.dump());
  ASSERT_EQ(made.Code(), 200000) << made.body;

  Json root = get("/api/remote/list");
  ASSERT_EQ(root["Code"], 0) << root;
  EXPECT_EQ(root["Data"]["Path"], "/");
  // Searches for the entry instead of counting, so other entries in the root do no harm. Type 1 is
  // a folder and 0 a file.
  bool sawDocs = false;
  for (const auto& e : root["Data"]["Items"])
    sawDocs = sawDocs || (e["Name"] == "Docs" && e["FileId"] == docs && e["FileType"] == 1);
  EXPECT_TRUE(sawDocs) << root;

  Json page = get("/api/remote/list?FileId=" + std::to_string(docs));
  ASSERT_EQ(page["Code"], 0) << page;
  EXPECT_EQ(page["Data"]["Path"], "/Docs");
  EXPECT_EQ(page["Data"]["ParentId"], 0);
  // Indexed by name, so the test does not depend on the order of the listing.
  std::map<std::string, Json> byName;
  for (const auto& e : page["Data"]["Items"]) byName[e["Name"]] = e;
  // Must come before the look-ups: `operator[]` would add a null entry for a name that is missing.
  ASSERT_EQ(byName.size(), 2u) << page;
  EXPECT_EQ(byName["Inner"]["FileId"], inner);
  EXPECT_EQ(byName["a.txt"]["FileType"], 0);
  EXPECT_EQ(byName["a.txt"]["Size"], 5);

  EXPECT_EQ(get("/api/remote/list?FileId=-1")["Code"], 10002);
  int64_t file = byName["a.txt"]["FileId"].get<int64_t>();
  // The id exists but is a file, so it is refused with the same code as a negative id; an id the
  // drive does not know gives 10100.
  EXPECT_EQ(get("/api/remote/list?FileId=" + std::to_string(file))["Code"], 10002);
  EXPECT_EQ(get("/api/remote/list?FileId=987654")["Code"], 10100);
  // Like the transfers, it keeps working after a log-out.
  ASSERT_EQ(post("/api/logout", Json::object())["Code"], 0);
  EXPECT_EQ(get("/api/remote/list")["Code"], 0);
}

TEST_F(ExecutorE2eTest, FolderCommandsAnswerTheFolderAndStopAfterLogOut) {
  ASSERT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);
  std::filesystem::create_directories(dir_ / "f");
  std::string local = (dir_ / "f").string();
  int64_t remote = mkdirRemote(0, "F");
  ASSERT_EQ(post("/api/folder/create", folderBody(local, "/F", remote))["Code"], 0);

  Json stopped = post("/api/folder/stop", Json{{"LocalRootPath", local}});
  ASSERT_EQ(stopped["Code"], 0) << stopped;
  EXPECT_EQ(stopped["Data"]["FolderStatus"], "stopped");
  Json excluded = post("/api/folder/add/excludePath",
                       Json{{"LocalRootPath", local}, {"ExcludePaths", {"private"}}});
  ASSERT_EQ(excluded["Code"], 0) << excluded;
  // The reply carries the folder's new list, so the caller needs no second request.
  EXPECT_EQ(excluded["Data"]["ExcludePaths"], Json::array({"private"}));
  Json started = post("/api/folder/start", Json{{"LocalRootPath", local}});
  ASSERT_EQ(started["Code"], 0) << started;
  // Rules out only "stopped" and leaves open which other state the folder has reached by now.
  EXPECT_NE(started["Data"]["FolderStatus"], "stopped");
  // The path goes into the query unescaped, so the temporary folder's name must hold no character
  // that is special there.
  Json blacklist = get("/api/blacklist/list?LocalRootPath=" + local + "&Offset=0&Limit=10");
  EXPECT_EQ(blacklist["Code"], 0) << blacklist;
  EXPECT_EQ(blacklist["Data"]["TotalCount"], 0);
  EXPECT_EQ(get("/api/sync-log/list?Offset=0&Limit=10&SyncMode=0")["Code"], 0);

  ASSERT_EQ(post("/api/logout", Json::object())["Code"], 0);
  // After the log-out, folder commands are answered as they were before the first log-in.
  EXPECT_EQ(post("/api/folder/start", Json{{"LocalRootPath", local}})["Code"], 10000);
  EXPECT_EQ(get("/api/folder/list?SyncMode=0")["Code"], 10000);
  // Sync-log and transfer commands keep working after the log-out.
  EXPECT_EQ(get("/api/sync-log/list?Offset=0&Limit=10&SyncMode=0")["Code"], 0);
  EXPECT_EQ(post("/api/transfer/stop", Json::object())["Code"], 0);

  // Logged in again, the stored folder is back, still there after a delete and re-create.
  ASSERT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);
  Json list = get("/api/folder/list?SyncMode=0");
  // The folder was not created again: its settings outlived the log-out, and logging in as the
  // same user loads them.
  ASSERT_EQ(list["Data"].size(), 1u) << list;
  ASSERT_EQ(post("/api/folder/delete", Json{{"LocalRootPath", local}})["Code"], 0);
  EXPECT_EQ(get("/api/folder/list?SyncMode=0")["Data"].size(), 0u);
  // The folder's databases went with it.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "f")) {
    EXPECT_NE(e.path().filename().string().rfind(".sync-", 0), 0u) << e.path();
  }
}

}  // namespace
}  // namespace syncagent::testsupport

namespace syncagent::testsupport {
namespace {

// Waits until `pred` holds.
template <class P>
bool Within(std::chrono::seconds limit, P pred) {
  return Eventually(pred, limit);
}

// The id of the emulator's entry named `name` (the first one), 0 when there is none.
int64_t remoteIdOf(Emulator& emulator, const std::string& name) {
  // A reply that is not an object counts as "not found". The result 0 is also the id of the
  // drive's root, so wait until the entry exists before using it as a target.
  Json state = SendRequest(emulator.Port(), "GET", "/_emulator/state?Limit=100000", "").Content();
  if (!state.is_object()) return 0;
  for (const auto& e : state["Entries"]) {
    if (e["Name"] == name) return e["Id"].get<int64_t>();
  }
  return 0;
}

// Every entry below `root`: relative path → content ("<dir>" for a directory).
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  // Keys are relative, so trees under different roots can be compared: a file
  // "nested/deep/big.bin" gives the keys "nested", "nested/deep" and "nested/deep/big.bin".
  std::map<std::string, std::string> out;
  // With the error code a root that does not exist yet gives an empty map instead of an exception,
  // as needed when polling for a download that has not begun.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      // Binary mode, because the contents are compared byte for byte.
      std::ifstream in(it->path(), std::ios::binary);
      out[rel].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// Every event a websocket client receives (heartbeats left out) until none came for `quiet`.
std::vector<std::string> drain(WsClient& client, std::chrono::milliseconds quiet) {
  // The wait starts anew with each event, so the call lasts at least `quiet` and goes on for as
  // long as events keep coming.
  std::vector<std::string> out;
  while (auto m = client.ReadEvent(quiet)) out.push_back(*m);
  return out;
}

// Whether the emulator holds an entry named `name` (anywhere).
bool remoteHas(Emulator& emulator, const std::string& name) {
  // A reply without a usable state counts as "no such entry", so a polling caller simply tries
  // again.
  Response r = SendRequest(emulator.Port(), "GET", "/_emulator/state?Limit=100000", "");
  Json state = r.Content();
  if (!state.is_object()) return false;
  for (const auto& e : state["Entries"]) {
    if (e["Name"] == name) return true;
  }
  return false;
}

TEST_F(ExecutorE2eTest, TokenLogInAndTwoWaySyncThroughTheApi) {
  // User name and password stay empty, and the keys come from the session that `drive_` opened.
  // The client id has to be replaced as well, so that it belongs to the same session as the keys.
  Json token = initBody("", "");
  token["AccessKey"] = drive_->AccessKey();
  token["SecretKey"] = drive_->SecretKey();
  token["ClientUUID"] = drive_->ClientUuid();
  ASSERT_EQ(post("/api/init", token)["Code"], 0);

  std::filesystem::create_directories(dir_ / "sync");
  int64_t remote = mkdirRemote(0, "Sync");
  ASSERT_EQ(post("/api/folder/create", folderBody((dir_ / "sync").string(), "/Sync", remote))["Code"],
            0);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // wait begins.
  std::ofstream(dir_ / "sync" / "local-note.txt") << "from this computer";
  EXPECT_TRUE(Within(30s, [&] { return remoteHas(*emulator_, "local-note.txt"); }));

  // The other direction: the entry appears on the drive without the agent's doing and must come
  // down.
  Response made = SendRequest(
      emulator_->Port(), "POST", "/_emulator/entry",
      Json{{"ParentId", remote}, {"FileName", "cloud-note.txt"}, {"Content", "from the cloud"}}.dump());
  ASSERT_EQ(made.Code(), 200000) << made.body;
  // Compares the content, since a file may exist before it is filled; a missing file reads as
  // empty text and the wait goes on.
  EXPECT_TRUE(Within(30s, [&] {
    std::ifstream in(dir_ / "sync" / "cloud-note.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == "from the cloud";
  }));
}

TEST_F(ExecutorE2eTest, LogInElsewhereStopsTheOldFoldersFirst) {
  ASSERT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);
  std::filesystem::create_directories(dir_ / "old");
  int64_t remote = mkdirRemote(0, "Old");
  ASSERT_EQ(post("/api/folder/create", folderBody((dir_ / "old").string(), "/Old", remote))["Code"],
            0);

  EmulatorOptions eo;
  eo.users = {"demo:demo123"};
  eo.testIdentity = false;
  // A local object, destroyed before TearDown stops the agent, which must still end with 0
  // although the service it is logged in to is gone.
  Emulator second(eo);
  Json elsewhere = initBody("demo", "demo123");
  elsewhere["Endpoint"] = second.Base();
  // Two log-ins at once: both answer, one folder manager remains.
  std::thread racer([&] { post("/api/init", elsewhere); });
  Json reply = post("/api/init", elsewhere);
  // Joined before the next ASSERT: returning early with a joinable thread would end the whole test
  // process.
  racer.join();
  EXPECT_EQ(reply["Code"], 0) << reply;
  EXPECT_EQ(get("/api/ping")["Data"], "running");
  // The folders of the first log-in are gone from this one; the first service hears no more.
  Json list = get("/api/folder/list?SyncMode=0");
  ASSERT_EQ(list["Code"], 0) << list;
  // The endpoint is part of what a folder belongs to: the same user name on another service starts
  // with an empty list.
  EXPECT_EQ(list["Data"].size(), 0u) << list;
  std::ofstream(dir_ / "old" / "after.txt") << "not synced any more";
  // Absence can only be shown by waiting; a sync that was still running gets 3 seconds to upload
  // the file.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(remoteHas(*emulator_, "after.txt"));
}

// User-requested transfers through the control API, followed on two websockets: a tree with
// nested and empty folders and an empty file goes up and comes back byte for byte; a running
// upload cancelled by its task id (taken from its events) leaves nothing on the drive; both
// clients see the same events in the same order.
TEST_F(ExecutorE2eTest, TransfersThroughTheApiAreSeenAlikeOnEveryWebsocket) {
  // Both clients connect before the log-in, so that they receive the same events from the very
  // first.
  WsClient first, second;
  ASSERT_EQ(first.Connect(agent_.Port(), agent_.Own()), 101);
  ASSERT_EQ(second.Connect(agent_.Port(), agent_.Own()), 101);
  ASSERT_EQ(post("/api/init", initBody("demo", "demo123"))["Code"], 0);

  // The tree counts 7 entries: "tree" itself, "nested", "nested/deep", "empty", "a.txt",
  // "zero.bin" and "big.bin". The sync-log check at the end relies on this number.
  const auto src = dir_ / "tree";
  std::filesystem::create_directories(src / "nested" / "deep");
  std::filesystem::create_directories(src / "empty");
  std::ofstream(src / "a.txt") << "a small file";
  std::ofstream(src / "zero.bin").flush();
  {
    std::mt19937 rng(7);
    // 3145745 bytes, not a whole number of MiB, with varied content from a fixed seed, so that
    // lost or misplaced pieces change the comparison.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    std::ofstream(src / "nested" / "deep" / "big.bin", std::ios::binary) << big;
  }
  const int64_t dest = mkdirRemote(0, "Uploads");
  Json up = post("/api/transfer/upload", Json{{"Direction", "up"},
                                              {"Items", Json::array({{{"Path", src.string()}}})},
                                              {"Dest", {{"FileId", dest}}}});
  ASSERT_EQ(up["Code"], 0) << up;
  // Waits for the innermost entries, whose presence implies their parent folders. The download
  // must not begin earlier, or it would fetch an incomplete tree.
  ASSERT_TRUE(Within(60s, [&] {
    return remoteHas(*emulator_, "big.bin") && remoteHas(*emulator_, "zero.bin") &&
           remoteHas(*emulator_, "empty") && remoteHas(*emulator_, "a.txt");
  }));

  const auto downloads = dir_ / "downloads";
  std::filesystem::create_directories(downloads);
  // The mirror image of the upload: items are named by drive id and the destination by local path.
  Json down = post("/api/transfer/download",
                   Json{{"Direction", "down"},
                        {"Items", Json::array({{{"FileId", remoteIdOf(*emulator_, "tree")}}})},
                        {"Dest", {{"DirPath", downloads.string()}}}});
  ASSERT_EQ(down["Code"], 0) << down;
  // Equal listings also mean that no temporary file is left beside the downloads.
  EXPECT_TRUE(Within(60s, [&] { return treeOf(downloads / "tree") == treeOf(src); }))
      << treeOf(downloads / "tree").size();

  // Set only after the tree has gone up, so that its uploads neither wait nor use up the count.
  FaultRule slow;
  slow.method = "POST";
  slow.path = "/upload/file";
  // Keeps the upload running long enough for its id to be read from the events and the cancel to
  // be sent.
  slow.delayMs = 4000;
  slow.count = 5;  // what is left of it tells how many uploads were sent
  ASSERT_TRUE(emulator_->AddFault(slow).ok());
  std::ofstream(dir_ / "slow.bin") << std::string(200000, 's');
  ASSERT_EQ(post("/api/transfer/upload",
                 Json{{"Direction", "up"},
                      {"Items", Json::array({{{"Path", (dir_ / "slow.bin").string()}}})},
                      {"Dest", {{"FileId", dest}}}})["Code"],
            0);
  // The slow upload's task id, from the events the first client receives.
  std::vector<std::string> seen;
  int64_t slowTask = 0;
  // Gives up after about 20 seconds, reading in steps of at most one second so that the time limit
  // is checked between events.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       slowTask == 0 && std::chrono::steady_clock::now() < until;) {
    auto m = first.ReadEvent(1s);
    if (!m) continue;
    // Every event is kept, also those of other tasks, because the full sequence is compared with
    // the second client's at the end.
    seen.push_back(*m);
    Json e = Json::parse(*m);
    // Events of the earlier transfers arrive first on this connection; the source path picks out
    // the slow one.
    if (e["EventType"] == "file-transfer" && e["Detail"]["Src"] == (dir_ / "slow.bin").string()) {
      slowTask = e["Detail"]["TaskId"].get<int64_t>();
    }
  }
  // 0 means that no event of the slow upload came in time, and there would be nothing to cancel.
  ASSERT_GT(slowTask, 0);
  Json cancel = post("/api/transfer/cancelTask", Json{{"TaskId", slowTask}});
  EXPECT_EQ(cancel["Code"], 0) << cancel;
  std::this_thread::sleep_for(5s);  // past the emulator's delay
  // At most the one upload that was under way when the cancel came (the service may still finish
  // a request it had received in full): a cancelled task is not tried again.
  const Json state = SendRequest(emulator_->Port(), "GET", "/_emulator/state", "").Content();
  // Stays -1 when the rule is not listed, which fails the check below instead of passing
  // unnoticed.
  int64_t left = -1;
  for (const auto& f : state["Faults"]) {
    if (f.value("Path", "") == "/upload/file") left = f.value("Count", int64_t{-1});
  }
  // The rule began with 5 uses and at most one request may have matched it, so at least 4 remain;
  // a retry after the cancel would leave 3.
  EXPECT_GE(left, 4) << state["Faults"].dump();

  auto rest = drain(first, 1500ms);
  // Appended after the events read during the search, which restores the full order of the first
  // client.
  seen.insert(seen.end(), rest.begin(), rest.end());
  // The second client has not been read until now, so this returns its whole sequence since it
  // connected.
  auto others = drain(second, 1500ms);
  EXPECT_EQ(seen, others) << seen.size() << " and " << others.size() << " events";
  // The outcome of each entry is in the sync log of manual transfers (mode 5).
  Json logs = get("/api/sync-log/list?Offset=0&Limit=100&SyncMode=5");
  ASSERT_EQ(logs["Code"], 0) << logs;
  // A comparison adds 1 or 0 to its counter. The 14 successes and the one cancelled row fit well
  // within the requested limit of 100.
  size_t succeeded = 0, cancelled = 0;
  for (const auto& row : logs["Data"]) {
    succeeded += row["EventState"] == true;
    // Path, failed state and message must all match, so another failure of the same file is not
    // counted as a cancel. The message is Chinese because `initBody` sets that language.
    cancelled += row["Path"] == (dir_ / "slow.bin").string() && row["EventState"] == false &&
                 row["Msg"] == "任务被取消";
  }
  EXPECT_EQ(succeeded, 2 * 7u) << "one row per uploaded and per downloaded entry: " << logs;
  EXPECT_EQ(cancelled, 1u) << logs;
}

// The options do the work of log-in and folder creation: "/Cli" does not exist yet and is made by
// `-auto-create-path`.
TEST(CommandLineSyncTest, EndpointAndLocalPathSyncAFolderWithoutTheControlApi) {
  EmulatorOptions eo;
  eo.users = {"demo:demo123"};
  eo.testIdentity = false;
  Emulator emulator(eo);
  TempDir dir("cli-sync");
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "folder");
  // Written before the agent starts, so the first scan has to find it; no change notice will come
  // for it.
  std::ofstream(dir / "folder" / "cli.txt") << "synced from the command line";

  ProcessOptions po;
  po.program = AgentBinary();
  po.args = {"-log_dir", dir.String(), "-endpoint", emulator.Base(), "-username", "demo",
             "-local-path", (dir / "folder").string(), "-remote-path", "/Cli", "-auto-create-path"};
  // The password reaches the agent through the environment; no `-password` option is given.
  po.env = {"XDG_DATA_HOME=" + (dir / "data").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
            "SYNCAGENT_PASSWORD=demo123"};
  Process agent;
  ASSERT_TRUE(agent.Start(po).ok());
  EXPECT_TRUE(Within(30s, [&] { return remoteHas(emulator, "cli.txt"); }));
  // A command-line sync goes on until it is signalled, and then ends normally.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();

  // Wrong credentials end with status 2 and the reason on standard output.
  Process wrong;
  ProcessOptions bad = po;
  // Replaces the copied environment as a whole. The data folder is shared with the first agent,
  // which has already ended.
  bad.env = {"XDG_DATA_HOME=" + (dir / "data").string(), "SYNCAGENT_PASSWORD=wrong"};
  ASSERT_TRUE(wrong.Start(bad).ok());
  // No signal is sent: the refused log-in must end the process by itself.
  EXPECT_EQ(wrong.Wait(), 2);
  EXPECT_EQ(wrong.Stdout().rfind("初始化出错: err-code: 10002", 0), 0u) << wrong.Stdout();
}

}  // namespace
}  // namespace syncagent::testsupport
