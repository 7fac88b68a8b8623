// The routes served by a real in-process server in front of a mock executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "api/api.h"
#include "api/http_server.h"
#include "api/upkeep_routes.h"
#include "i18n/i18n.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace syncagent::api {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using testsupport::Eventually;
using HttpResult = testsupport::Response;
using ::testing::Return;
using ::testing::Throw;
using Json = nlohmann::ordered_json;

// Stands in for the executor behind the routes, so a test scripts each answer and checks the
// arguments a handler passes on. The methods are marked override, so a signature changed in
// Executor stops this from compiling instead of leaving a mock that nobody calls.
class MockExecutor : public Executor {
 public:
  MOCK_METHOD(util::Error, Init, (const InitInput&), (override));
  MOCK_METHOD(util::Result<std::string>, Ping, (), (override));
  MOCK_METHOD(void, WaitToStop, (), (override));
  MOCK_METHOD(void, CloseDatabases, (), (override));
  MOCK_METHOD(void, SetLang, (const std::string&), (override));
  MOCK_METHOD(util::Error, SetSpeedLimit, (uint64_t, uint64_t), (override));
  MOCK_METHOD(util::Result<Json>, CreateFolder, (const CreateFolderInput&), (override));
  MOCK_METHOD(util::Error, DestroyFolder, (const std::string&), (override));
  MOCK_METHOD(util::Result<Json>, StartFolder, (const std::string&), (override));
  MOCK_METHOD(util::Result<Json>, StopFolder, (const std::string&), (override));
  MOCK_METHOD(util::Result<Json>, ResolveHeldDeletions, (const std::string&, bool), (override));
  MOCK_METHOD(util::Result<Json>, AddExcludePath,
              (const std::string&, const std::vector<std::string>&), (override));
  MOCK_METHOD(util::Result<Json>, DelExcludePath,
              (const std::string&, const std::vector<std::string>&), (override));
  MOCK_METHOD(util::Result<Json>, ListBlacklist, (const std::string&, int64_t, int64_t),
              (override));
  MOCK_METHOD(util::Result<Json>, FolderList, (const std::vector<int64_t>&), (override));
  MOCK_METHOD(util::Result<Json>, SyncLogList, (int64_t, int64_t, int64_t), (override));
  MOCK_METHOD(util::Error, ClearSyncLog, (int64_t), (override));
  MOCK_METHOD(util::Result<Json>, ListRemoteFolder, (int64_t), (override));
  MOCK_METHOD(util::Error, StartFileTransfer, (), (override));
  MOCK_METHOD(util::Error, StopFileTransfer, (), (override));
  MOCK_METHOD(util::Error, CancelAllFileTransferTask, (), (override));
  MOCK_METHOD(util::Error, CancelTransferTask, (int64_t), (override));
  MOCK_METHOD(util::Error, ProcessTransferRequest, (const TransferRequest&), (override));
  MOCK_METHOD(util::Error, ResetConcurrent, (uint64_t), (override));
  MOCK_METHOD(util::Result<Json>, SpeedLimits, (), (override));
  MOCK_METHOD(util::Result<Json>, TransferList, (int64_t, int64_t), (override));
  MOCK_METHOD(util::Result<Json>, ListLocalFolder, (const std::string&, bool), (override));
  MOCK_METHOD(util::Result<Json>, ListConflicts, (const std::string&), (override));
  MOCK_METHOD(util::Result<Json>, ResolveConflict, (const ResolveConflictInput&), (override));
  MOCK_METHOD(util::Result<Json>, FolderActivity, (), (override));
  MOCK_METHOD(RunningParts, Running, (), (override));
  MOCK_METHOD(std::string, BandwidthTimetable, (), (override));
  MOCK_METHOD(util::Error, SetBandwidthTimetable, (const std::string&), (override));
  MOCK_METHOD(nlohmann::ordered_json, TrashState, (), (override));
  MOCK_METHOD(util::Error, SetTrashEnabled, (bool), (override));
};

// Runs the real routes on a fresh server for each test and talks to it over a socket. The mock is
// strict: an executor call without an expectation fails the test, so a test that sets none also
// proves that the handler refused the request by itself. Tests set their expectations before
// sending the request that needs them.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerSettings s;
    s.port = testsupport::FreePort();
    // Small limits let UnknownPathsAndMalformedRequests pass them cheaply: its 8000-byte header
    // value exceeds 4096, and its declared body of 10000000 bytes exceeds 64 * 1024 = 65536.
    s.headerLimit = 4096;
    s.bodyLimit = 64 * 1024;
    s.readTimeout = std::chrono::milliseconds(2000);
    port_ = s.port;
    server_ = NewHttpServer(s, util::Logger("API"));
    // The routes go in before Serve starts on the other thread, so the table is complete when the
    // first request arrives. The two callbacks take the place of the program's own stop signal and
    // time limits, which lets the tests observe them.
    RegisterRoutes(
        *server_, ex_, NewClientContainer({}), util::Logger("API"),
        [this] {
          // The signal comes 20 ms after the callback begins, and not at all if the sleep returns
          // true. Tests therefore have to poll stopC_ after a stop request instead of checking it
          // once.
          if (!server_->SleepUnlessStopped(std::chrono::milliseconds(20))) stopC_.Signal();
        },
        [this] {
          ++limitsArmed_;
          // A shared_ptr made from nullptr with a deleter still runs that deleter when its last
          // owner lets go, unlike a unique_ptr. The empty pointer thus works as a guard: arming
          // counts at once, releasing counts when the route drops it.
          return std::shared_ptr<void>(nullptr, [this](void*) { ++limitsReleased_; });
        });
    RegisterUpkeepRoutes(*server_, ex_, std::make_shared<Metrics>(), util::Logger("API"));
    // Serve blocks its thread, so readiness comes back through this promise. Without the wait
    // below, the first request could reach the port before the server listens on it.
    std::promise<void> ready;
    auto listening = ready.get_future();
    thread_ = std::thread(
        [this, &ready] { serveErr_ = server_->Serve([&ready] { ready.set_value(); }); });
    // A fatal failure here makes gtest skip the test body, but TearDown still runs, so the server
    // is stopped and the thread joined in that case too.
    ASSERT_EQ(listening.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  // The order matters: Stop makes Serve return, join waits for it, and only then is serveErr_
  // read. The join also makes the other thread's write visible here, so the field needs no lock.
  void TearDown() override {
    server_->Stop();
    thread_.join();
    EXPECT_TRUE(serveErr_.ok());
    // The default language lives outside the fixture and would outlast it. Putting it back keeps a
    // language change in one test from altering the Chinese messages that others compare
    // literally.
    i18n::SetDefaultLang("zh_cn");
  }
  // No content type is passed here. StateChangingRoutesTakeOnlyJson shows a POST route answering
  // 415 without a JSON type, so these tests depend on the helper to send one.
  HttpResult post(const std::string& path, const std::string& body) {
    return testsupport::SendRequest(port_, "POST", path, body);
  }
  HttpResult get(const std::string& target) {
    return testsupport::SendRequest(port_, "GET", target);
  }
  // Parsing throws on a body that is not JSON, which gtest reports as a failure of the test.
  static Json envelope(const HttpResult& r) { return Json::parse(r.body); }

  ::testing::StrictMock<MockExecutor> ex_;
  uint16_t port_ = 0;
  // Declared after ex_ and so destroyed before it: the registered handlers refer to the mock and
  // must not outlive it.
  std::unique_ptr<HttpServer> server_;
  StopSignal stopC_;
  std::atomic<int> limitsArmed_{0}, limitsReleased_{0};  // the stop route's time limits
  std::thread thread_;
  // Written by thread_ when Serve returns, so it may be read only after the join.
  util::Error serveErr_;
};

// An executor error is not an HTTP error: both answers have status 200 and differ in Code.
// Comparing whole bodies also pins the key order, and shows that Data is left out on failure and
// not sent as null.
TEST_F(RoutesTest, PingCarriesDataOnlyOnSuccess) {
  EXPECT_CALL(ex_, Ping())
      .WillOnce(Return(util::Result<std::string>(std::string("running"))))
      .WillOnce(Return(util::Result<std::string>(NotInitError())));
  auto ok = get("/api/ping");
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"Code":0,"Message":"OK","Data":"running"})");
  auto err = get("/api/ping");
  EXPECT_EQ(err.status, 200);
  EXPECT_EQ(err.body, R"({"Code":10000,"Message":"未初始化"})");
}

TEST_F(RoutesTest, UpkeepRoutes) {
  // A default RunningParts means that nothing runs, which the health route reports as 503 with its
  // reason and the metrics as syncagent_logged_in 0. WillRepeatedly is used because the number of
  // calls is not what is tested.
  EXPECT_CALL(ex_, Running()).WillRepeatedly(Return(RunningParts{}));
  auto health = get("/api/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"Status":"down","Reasons":["not logged in"]})");

  EXPECT_CALL(ex_, BandwidthTimetable()).WillRepeatedly(Return(R"({"Entries":[]})"));
  auto metrics = get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("syncagent_logged_in 0\n"), std::string::npos) << metrics.body;

  // The matcher compares strings, so the posted text has to reach the executor character for
  // character. On the way back the string is parsed: Data must equal a JSON object, so the text in
  // quotes would fail the next comparison but one.
  EXPECT_CALL(ex_, SetBandwidthTimetable(R"({"Entries":[]})")).WillOnce(Return(util::Error()));
  EXPECT_EQ(envelope(post("/api/bandwidth/timetable", R"({"Entries":[]})"))["Code"], 0);
  EXPECT_EQ(envelope(get("/api/bandwidth/timetable"))["Data"], Json::parse(R"({"Entries":[]})"));

  EXPECT_CALL(ex_, SetTrashEnabled(false)).WillOnce(Return(util::Error()));
  EXPECT_EQ(envelope(post("/api/trash/setting", R"({"Enabled":false})"))["Code"], 0);
  // One case each for a value of the wrong type, a missing key, broken JSON and JSON that is not
  // an object. The single WillOnce for SetTrashEnabled is already used up, so a call from one of
  // these would fail the test as well.
  for (const char* bad : {R"({"Enabled":"no"})", "{}", "[", "[]"}) {
    EXPECT_EQ(post("/api/trash/setting", bad).status, 400) << bad;
  }
  EXPECT_CALL(ex_, TrashState())
      .WillOnce(Return(Json{{"Enabled", true}, {"Items", Json::array()}}));
  EXPECT_EQ(envelope(get("/api/trash"))["Data"]["Enabled"], true);
}

// No expectation is set, so the strict mock turns any executor call into a failure. That covers
// the "before the executor" half of the name; the loop checks the reply.
TEST_F(RoutesTest, BadInputIsRefusedWith400BeforeTheExecutor) {
  // Most rows spoil one thing in an otherwise plausible request. The first init lacks ProjectName.
  // Of the two folder/create rows, one has RemoteRootPathID 0 with ExcludePaths present, the other
  // has -1, which EveryRouteIsRegistered sees accepted, but no ExcludePaths. In the excludePath
  // rows a missing list and a null one are both refused, while an empty list is valid.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/api/init", R"({"Endpoint":"e","ClientUUID":"c","Lang":"l","AppVersion":"1"})"},
      {"POST", "/api/init", "{"},
      {"POST", "/api/speedLimit", ""},
      {"POST", "/api/speedLimit", R"({"UploadLimit":-5})"},
      {"GET", "/api/folder/list?SyncMode=x", ""},
      {"POST", "/api/folder/create",
       R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":0,"ExcludePaths":[]})"},
      {"POST", "/api/folder/create",
       R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":-1})"},
      {"POST", "/api/folder/delete", R"({"LocalRootPath":""})"},
      {"POST", "/api/folder/start", "[]"},
      {"POST", "/api/folder/stop", "{}"},
      {"POST", "/api/folder/add/excludePath", R"({"LocalRootPath":"/a"})"},
      {"POST", "/api/folder/del/excludePath", R"({"LocalRootPath":"/a","ExcludePaths":null})"},
      {"GET", "/api/blacklist/list?LocalRootPath=/a", ""},
      {"POST", "/api/lang", R"({"Lang":""})"},
      {"POST", "/api/sync-log/clear?SyncMode=1.5", ""},
      {"GET", "/api/sync-log/list?Offset=3", ""},
      {"POST", "/api/transfer/upload", R"({"Items":"x"})"},
      {"POST", "/api/transfer/download", "nope"},
      {"POST", "/api/transfer/cancelTask", "not json"},
      {"POST", "/api/transfer/resetConcurrent", R"({"Concurrent":-1})"},
      {"GET", "/api/transfer/list?Offset=one", ""},
      {"GET", "/api/local/list?Hidden=maybe", ""},
      {"GET", "/api/conflict/list", ""},
      {"POST", "/api/conflict/resolve", R"({"LocalRootPath":"/a","Path":"x"})"},
      {"POST", "/api/conflict/resolve", R"({"LocalRootPath":"/a","Path":"","Choice":"keep-both"})"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::SendRequest(port_, c.method, c.target, c.body);
    // A request that got no answer ends the loop, since the remaining rows would most likely fail
    // the same way. A wrong status or body is only recorded, so one run shows every bad row.
    ASSERT_TRUE(r.ok) << c.target;
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body;
    // Code is 400 here, equal to the HTTP status. A bad parameter found by the executor looks
    // different: status 200 and Code 10002, as in InputsReachTheExecutor.
    EXPECT_EQ(r.body, R"({"Code":400,"Message":"参数错误"})") << c.target << " " << c.body;
  }
}

// An empty list is well-formed input, so it gets its own message in place of the general one. A
// missing Items counts as empty, as the "{}" download shows, whereas Items of another type gets
// the general answer in the test above.
TEST_F(RoutesTest, EmptyTransferListsHaveTheirOwnMessages) {
  auto up = post("/api/transfer/upload", R"({"Items":[]})");
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(envelope(up)["Message"], i18n::Tr("需要上传的文件未空"));
  auto down = post("/api/transfer/download", "{}");
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(envelope(down)["Code"], 400);
  EXPECT_EQ(envelope(down)["Message"], i18n::Tr("需要下载的文件未空"));
}

TEST_F(RoutesTest, InputsReachTheExecutor) {
  // The request below spells the first key "uploadLimit" and still has to deliver 100, so the case
  // of the key's first letter does not matter. The error returned here must not show in the reply.
  EXPECT_CALL(ex_, SetSpeedLimit(100, 200)).WillOnce(Return(util::Error("no client")));
  // The query repeats the key, SyncMode=0&SyncMode=1, and the handler gathers the values into one
  // vector in the order given.
  EXPECT_CALL(ex_, FolderList(ElementsAre(0, 1))).WillOnce(Return(Json::array()));
  // This error carries its own code, which the envelope passes on as 10002. An error without a
  // code, like "controller failed" below, comes out as 10100.
  EXPECT_CALL(ex_, ClearSyncLog(6))
      .WillOnce(Return(NewCodedError(util::Error("参数错误: SyncMode 6"), codeBadParameter)));
  // Two expectations stand on the same method. gmock tries the newest first and moves on when its
  // matcher does not fit; the differing Direction makes sure each request finds its own.
  EXPECT_CALL(ex_,
              ProcessTransferRequest(AllOf(Field(&TransferRequest::Direction, model::Direction::Up),
                                           Field(&TransferRequest::Encrypt, true))))
      .WillOnce(Return(util::Error()));
  // The download request below also sends "Encrypt":true, yet the executor must see false: the
  // flag counts for uploads only.
  EXPECT_CALL(
      ex_, ProcessTransferRequest(AllOf(Field(&TransferRequest::Direction, model::Direction::Down),
                                        Field(&TransferRequest::Encrypt, false))))
      .WillOnce(Return(util::Error("controller failed")));
  EXPECT_CALL(ex_, CancelTransferTask(77)).WillOnce(Return(util::Error()));
  EXPECT_CALL(ex_, SetLang("en_us"));
  // The query gives LocalRootPath=/a%20b and Limit=5, so the path arrives decoded and the absent
  // Offset becomes 0. The null Items must stay null in the reply and not turn into an empty list.
  EXPECT_CALL(ex_, ListBlacklist("/a b", 0, 5))
      .WillOnce(Return(Json{{"TotalCount", 0}, {"Items", nullptr}}));

  // "/api/speedLimit" answers OK even when the executor fails.
  EXPECT_EQ(post("/api/speedLimit", R"({"uploadLimit":100,"DownloadLimit":200})").body,
            R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(get("/api/folder/list?SyncMode=0&SyncMode=1").body,
            R"({"Code":0,"Message":"OK","Data":[]})");
  EXPECT_EQ(post("/api/sync-log/clear?SyncMode=6", "").body,
            R"({"Code":10002,"Message":"参数错误: SyncMode 6"})");
  EXPECT_EQ(post("/api/transfer/upload", R"({"Items":[{"Path":"/f"}],"Encrypt":true})").body,
            R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(post("/api/transfer/download", R"({"Items":[{"FileId":1}],"Encrypt":true})").body,
            R"({"Code":10100,"Message":"controller failed"})");
  EXPECT_EQ(post("/api/transfer/cancelTask", R"({"TaskId":77})").status, 200);
  EXPECT_EQ(post("/api/lang", R"({"Lang":"en_us"})").body, R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(get("/api/blacklist/list?LocalRootPath=/a%20b&Limit=5").body,
            R"({"Code":0,"Message":"OK","Data":{"TotalCount":0,"Items":null}})");
}

// The routes the web page reads after a reload, its local picker and its conflict view: the
// query or body reaches the executor, its answer comes back in the envelope.
TEST_F(RoutesTest, WebPageRoutes) {
  // A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
  // array. That also holds for the single pair used for ListConflicts further down.
  EXPECT_CALL(ex_, SpeedLimits()).WillOnce(Return(Json{{"UploadLimit", 1}, {"DownloadLimit", 2}}));
  EXPECT_CALL(ex_, TransferList(20, 10)).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, ListLocalFolder("/home/u/a b", true)).WillOnce(Return(Json::object()));
  // Expected for the request without a query: an absent Path arrives as an empty string and an
  // absent Hidden as false. The value "maybe" for Hidden is refused in
  // BadInputIsRefusedWith400BeforeTheExecutor.
  EXPECT_CALL(ex_, ListLocalFolder("", false))
      .WillOnce(Return(NewCodedError(util::Error("路径不在用户主目录下: /etc"), codeBadParameter)));
  EXPECT_CALL(ex_, ListConflicts("/r")).WillOnce(Return(Json{{"Items", Json::array()}}));
  // The path holds spaces and parentheses to show that a name from a JSON body arrives unchanged,
  // without any decoding.
  EXPECT_CALL(ex_, ResolveConflict(AllOf(Field(&ResolveConflictInput::LocalRootPath, "/r"),
                                         Field(&ResolveConflictInput::Path, "a/b( x ).txt"),
                                         Field(&ResolveConflictInput::Choice, "keep-copy"))))
      .WillOnce(Return(Json{{"Path", "a/b.txt"}}));
  EXPECT_CALL(ex_, FolderActivity()).WillOnce(Return(Json::array()));

  EXPECT_EQ(get("/api/speedLimit").body,
            R"({"Code":0,"Message":"OK","Data":{"UploadLimit":1,"DownloadLimit":2}})");
  EXPECT_EQ(get("/api/transfer/list?Offset=20&Limit=10").body,
            R"({"Code":10000,"Message":"未初始化"})");
  EXPECT_EQ(get("/api/local/list?Path=/home/u/a%20b&Hidden=true").body,
            R"({"Code":0,"Message":"OK","Data":{}})");
  EXPECT_EQ(get("/api/local/list").body,
            R"({"Code":10002,"Message":"路径不在用户主目录下: /etc"})");
  EXPECT_EQ(get("/api/conflict/list?LocalRootPath=/r").body,
            R"({"Code":0,"Message":"OK","Data":{"Items":[]}})");
  EXPECT_EQ(post("/api/conflict/resolve",
                 R"({"LocalRootPath":"/r","Path":"a/b( x ).txt","Choice":"keep-copy"})")
                .body,
            R"({"Code":0,"Message":"OK","Data":{"Path":"a/b.txt"}})");
  EXPECT_EQ(get("/api/folder/activity").body, R"({"Code":0,"Message":"OK","Data":[]})");
  // The listings are read-only and the resolution changes files: each only with its method.
  EXPECT_EQ(post("/api/local/list", "").status, 404);
  EXPECT_EQ(get("/api/conflict/resolve").status, 404);
}

// The read-only remote listing of the web interface: the folder id from the query (the root when
// absent), bad ids refused before the executor, only GET.
TEST_F(RoutesTest, RemoteListing) {
  // Json is ordered_json, which keeps keys in the order of insertion, so the reply can be compared
  // as text. Plain nlohmann::json would sort them and put Items before ParentId.
  Json page{{"FileId", 7}, {"Path", "/a"}, {"ParentId", 0}, {"Items", Json::array()}};
  EXPECT_CALL(ex_, ListRemoteFolder(7)).WillOnce(Return(page));
  EXPECT_CALL(ex_, ListRemoteFolder(0)).WillOnce(Return(NotInitError()));
  EXPECT_EQ(get("/api/remote/list?FileId=7").body,
            R"({"Code":0,"Message":"OK","Data":{"FileId":7,"Path":"/a","ParentId":0,"Items":[]}})");
  EXPECT_EQ(get("/api/remote/list").body, R"({"Code":10000,"Message":"未初始化"})");
  // Both expectations are used up or do not match by now, so a call made for the bad id would fail
  // the test besides the status check.
  auto bad = get("/api/remote/list?FileId=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(envelope(bad)["Code"], 400);
  EXPECT_EQ(post("/api/remote/list?FileId=7", "").status, 404);
}

// A route counts as registered when it answers 200 and its mock method is called with the expected
// arguments. Returning NotInitError from most methods is enough, because executor errors still
// travel with status 200.
TEST_F(RoutesTest, EveryRouteIsRegistered) {
  // Two calls: one from "/api/logout", one from "/api/stop".
  EXPECT_CALL(ex_, WaitToStop()).Times(2);
  EXPECT_CALL(ex_, Init(_)).WillOnce(Return(util::Error()));
  EXPECT_CALL(ex_, CreateFolder(_)).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, DestroyFolder("/a")).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, StartFolder("/a")).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, StopFolder("/a")).WillOnce(Return(NotInitError()));
  // The first request sends "Confirm":true; the one for "/b" leaves it out and must arrive as
  // false, so held deletions are confirmed only when the body says so.
  EXPECT_CALL(ex_, ResolveHeldDeletions("/a", true)).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, ResolveHeldDeletions("/b", false)).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, AddExcludePath("/a", ElementsAre("x"))).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, DelExcludePath("/a", ElementsAre())).WillOnce(Return(NotInitError()));
  // Arguments are offset, limit and mode: Limit=10&SyncMode=2 without an Offset gives (0, 10, 2).
  EXPECT_CALL(ex_, SyncLogList(0, 10, 2)).WillOnce(Return(Json(nullptr)));
  EXPECT_CALL(ex_, StartFileTransfer()).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, StopFileTransfer()).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, CancelAllFileTransferTask()).WillOnce(Return(NotInitError()));
  EXPECT_CALL(ex_, ResetConcurrent(4)).WillOnce(Return(NotInitError()));
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/api/logout", ""},
      {"POST", "/api/init",
       R"({"Endpoint":"e","ClientUUID":"c","Lang":"l","AppVersion":"1","ProjectName":"p"})"},
      {"POST", "/api/folder/create",
       R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":-1,"ExcludePaths":[]})"},
      {"POST", "/api/folder/delete", R"({"LocalRootPath":"/a"})"},
      {"POST", "/api/folder/start", R"({"LocalRootPath":"/a"})"},
      {"POST", "/api/folder/stop", R"({"LocalRootPath":"/a"})"},
      {"POST", "/api/folder/heldDeletions", R"({"LocalRootPath":"/a","Confirm":true})"},
      {"POST", "/api/folder/heldDeletions", R"({"LocalRootPath":"/b"})"},
      {"POST", "/api/folder/add/excludePath", R"({"LocalRootPath":"/a","ExcludePaths":["x"]})"},
      {"POST", "/api/folder/del/excludePath", R"({"LocalRootPath":"/a","ExcludePaths":[]})"},
      {"GET", "/api/sync-log/list?Limit=10&SyncMode=2", ""},
      {"POST", "/api/transfer/start", ""},
      {"POST", "/api/transfer/stop", ""},
      {"POST", "/api/transfer/cancelAllTask", ""},
      {"POST", "/api/transfer/resetConcurrent", R"({"Concurrent":4})"},
      {"POST", "/api/stop", ""},
  };
  for (const auto& c : cases) {
    auto r = testsupport::SendRequest(port_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << c.target;
  }
  // "/api/stop" signals the stop shortly after its reply.
  for (int i = 0; i < 500 && !stopC_.Signaled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop gives up after 500 rounds of 5 ms, about 2.5 seconds, against a delay of 20 ms in the
  // fixture's callback. This check tells a signal from a loop that merely ran out.
  EXPECT_TRUE(stopC_.Signaled());
}

// The stop route waits for the folders under the stop's time limit, and releases it once they
// have stopped.
TEST_F(RoutesTest, TheStopRouteWaitsUnderTheStopLimit) {
  // The action runs inside the handler while the test waits for the reply, so it sees the state in
  // the middle of the request: the limit is armed (1) and not yet released (0).
  EXPECT_CALL(ex_, WaitToStop()).WillOnce([this] {
    EXPECT_EQ(limitsArmed_.load(), 1);
    EXPECT_EQ(limitsReleased_.load(), 0);
  });
  auto r = post("/api/stop", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(limitsArmed_.load(), 1);
  // Checked right after the reply without polling, so the route has to drop its guard before it
  // answers. The stop signal comes later, hence the polling in the next line.
  EXPECT_EQ(limitsReleased_.load(), 1);
  EXPECT_TRUE(Eventually([&] { return stopC_.Signaled(); }));
}

TEST_F(RoutesTest, AFailingHandlerGets500AndTheServerKeepsServing) {
  // The actions are used in order: the first ping throws inside the handler, the second answers
  // normally. The 200 at the end shows that the exception cost one request and not the server.
  EXPECT_CALL(ex_, Ping())
      .WillOnce(Throw(std::runtime_error("boom")))
      .WillOnce(Return(util::Result<std::string>(std::string("stopped"))));
  auto failed = get("/api/ping");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(get("/api/ping").status, 200);
}

TEST_F(RoutesTest, UnknownPathsAndMalformedRequests) {
  EXPECT_EQ(get("/api/nope").status, 404);
  EXPECT_EQ(post("/api/ping", "").status, 404);  // known path, other method
  EXPECT_EQ(testsupport::ParseResponse(testsupport::RawExchange(port_, "garbage\r\n\r\n")).status,
            400);
  // The 8000-byte value alone is above the header limit of 4096 set in SetUp, whatever the other
  // headers add.
  std::string bigHeader =
      "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n";
  EXPECT_EQ(testsupport::ParseResponse(testsupport::RawExchange(port_, bigHeader)).status, 431);
  // Only one byte of the announced 10000000 is sent, so the refusal has to come from the declared
  // length; a server that waited for the body first would not answer 413 here. The request has no
  // content type either, so the size check comes before the 415 one.
  std::string bigBody =
      "POST /api/init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n{";
  EXPECT_EQ(testsupport::ParseResponse(testsupport::RawExchange(port_, bigBody)).status, 413);
}

TEST_F(RoutesTest, KeepAliveServesRequestsInOrder) {
  EXPECT_CALL(ex_, Ping())
      .WillOnce(Return(util::Result<std::string>(std::string("running"))))
      .WillOnce(Return(util::Result<std::string>(std::string("stopping"))));
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Both requests go out in one piece on one connection. "Connection: close" stands only in the
  // second, so the server keeps the connection for it and then ends it, which completes the
  // exchange.
  std::string raw = testsupport::RawExchange(port_, "GET /api/ping HTTP/1.1\r\n" + host +
                                                        "\r\nGET /api/ping HTTP/1.1\r\n" + host +
                                                        "Connection: close\r\n\r\n");
  size_t first = raw.find("\"running\"");
  size_t second = raw.find("\"stopping\"");
  ASSERT_NE(first, std::string::npos) << raw;
  ASSERT_NE(second, std::string::npos) << raw;
  // The two pings get different answers from the mock, so their positions in the raw text show the
  // order of the replies.
  EXPECT_LT(first, second);
}

TEST_F(RoutesTest, StateChangingRoutesTakeOnlyJson) {
  // Types a web page may send to another origin without a pre-flight, and none at all, are
  // refused before the executor; application/json (any spelling, any parameters) is served.
  struct Case {
    // A null pointer means that the header is left out altogether, which differs from sending an
    // empty one. The "application/jsonp" row guards against matching only the beginning of the
    // type.
    const char* contentType;
    int status;
  } cases[] = {
      {nullptr, 415},
      {"text/plain", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/jsonp", 415},
      {"application/json", 200},
      {"Application/JSON; charset=utf-8", 200},
  };
  // Two calls for the two rows that expect 200. A call for one of the 415 rows would be a third
  // and fail the test.
  EXPECT_CALL(ex_, StartFileTransfer()).Times(2).WillRepeatedly(Return(util::Error()));
  for (const auto& c : cases) {
    // Written by hand so that the Content-Type header can be varied or omitted. The body is empty
    // in every row, so the type is demanded even when there is nothing to parse.
    std::string raw =
        "POST /api/transfer/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (c.contentType) raw += std::string("Content-Type: ") + c.contentType + "\r\n";
    raw += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(testsupport::ParseResponse(testsupport::RawExchange(port_, raw)).status, c.status)
        << (c.contentType ? c.contentType : "(none)");
  }
  // Reading needs no type.
  EXPECT_CALL(ex_, Ping()).WillOnce(Return(util::Result<std::string>(std::string("running"))));
  EXPECT_EQ(get("/api/ping").status, 200);
}

}  // namespace
}  // namespace syncagent::api
