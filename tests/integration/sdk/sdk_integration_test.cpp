// The service client against drive-emulator: login, every operation with its error
// classification, direct and multipart uploads (with resume after a failure), downloads with and
// without a range, cancellation, answers without a JSON envelope, and the speed limiter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sdk/api.h"
#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/url.h"
#include "sdk/v3_impl.h"
#include "support/emulator.h"
#include "support/fake_clock.h"
#include "transfer/bandwidth.h"

namespace syncagent::sdk {
namespace {

using testsupport::Emulator;
using Clock = std::chrono::steady_clock;
using util::ParseQuery;
using util::ParseUrl;

// Records the part numbers of object-store PUTs sent through it.
class CountingClient : public HttpClient {
 public:
  // The request is recorded before it is forwarded, so a PUT that then fails still counts and a
  // retry shows up as a repeated part number. The lock ends with the if block and is not held
  // across the inner Do, so parallel transfers do not wait for each other.
  util::Result<HttpResponse> Do(HttpRequest req) override {
    if (req.Method == "PUT") {
      auto u = ParseUrl(req.Url);
      auto q = ParseQuery(u->RawQuery);
      std::lock_guard<std::mutex> lock(mu_);
      // Both spellings of the key are accepted. A PUT without a part number adds nothing to parts_
      // but still raises puts_.
      for (auto& [k, v] : *q) {
        if (k == "partNumber" || k == "PartNumber") parts_.push_back(std::stoi(v));
      }
      ++puts_;
    }
    return inner_->Do(std::move(req));
  }
  // Returns a copy made under the lock, so a test can compare it while other requests are still
  // being recorded.
  std::vector<int> Parts() {
    std::lock_guard<std::mutex> lock(mu_);
    return parts_;
  }
  int Puts() {
    std::lock_guard<std::mutex> lock(mu_);
    return puts_;
  }

 private:
  std::shared_ptr<HttpClient> inner_ = NewHttpClient();
  std::mutex mu_;
  std::vector<int> parts_;
  int puts_ = 0;
};

// Deterministic bytes: index 1 gives 131, index 2 gives 262 & 0xff = 6, index 7 gives 917 + 1 =
// 918 & 0xff = 150. The i / 7 term stretches the period from 256 to 896 bytes. As 896 has the
// factor 7, content shifted by a power-of-two buffer size does not match itself, and a misplaced
// chunk shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// With a null client the builder keeps its own default transport. Credentials are checked while
// building, so a wrong password is returned here as an error.
util::Result<std::shared_ptr<APIv3>> LoginAs(const std::string& url, const std::string& user,
                                             const std::string& pw,
                                             std::shared_ptr<HttpClient> client = nullptr) {
  Builder b;
  b.WithEndPointer(url).WithCredential({user, pw});
  if (client) b.WithHttpClient(client);
  return b.Build();
}

// Reads a whole download into memory. On a Download error the body is not touched and length keeps
// its old value. The result of ReadAll is held until after Close, so the body is closed even when
// reading it fails.
util::Result<std::string> Fetch(APIv3& api, DownloadInput in, int64_t* length = nullptr) {
  DownloadOutput out;
  if (auto err = api.Download(util::Context::Background(), in, out); !err.ok()) return err;
  if (length != nullptr) *length = out.ContentLength;
  auto body = ReadAll(*out.Body);
  out.Body->Close();
  return body;
}

// All tests of the suite share one emulator, and nothing removes their files in between, so names
// created in the root must differ from test to test. The login is new for each test.
class SdkLocal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emu_ = new Emulator({.storage = "local", .users = {"alice:pw-alice"}, .testIdentity = false});
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(emu_, nullptr) << "drive-emulator did not start";
    auto api = LoginAs(emu_->Base(), "alice", "pw-alice");
    ASSERT_TRUE(api.ok()) << api.error().String();
    api_ = *api;
    // Id 0 is answered with the user's root directory. Its real id is kept, because the tests
    // compare it with ParentFileId and pass it as a parent.
    auto root = api_->FileInfo(0, std::nullopt);
    ASSERT_TRUE(root.ok()) << root.error().String();
    root_ = root->Metadata.Id;
  }
  // Faults live in the shared emulator, so one that a test did not use up would otherwise hit the
  // next test.
  void TearDown() override { EXPECT_TRUE(emu_->ClearFaults().ok()); }

  // Failure is reported with EXPECT and the id 0, because ASSERT cannot be used in a function that
  // returns a value. The calling test goes on after it.
  int64_t mkdir(const std::string& name, int64_t parent) {
    auto r = api_->Mkdir({parent, name});
    EXPECT_TRUE(r.ok()) << r.error().String();
    return r.ok() ? r->Metadata.Id : 0;
  }

  // Hash and size are derived from the same string as the stream, so the three agree. Callers that
  // need a mismatch or a special reader call Upload directly.
  util::Result<FileMetadata> upload(const std::string& name, const std::string& content,
                                    int64_t parent,
                                    util::Context ctx = util::Context::Background()) {
    return api_->Upload(ctx, {std::make_shared<StringReader>(content), Sha1Hex(content), name,
                              parent, static_cast<int64_t>(content.size()), true});
  }

  static Emulator* emu_;
  std::shared_ptr<APIv3> api_;
  int64_t root_ = 0;
};
Emulator* SdkLocal::emu_ = nullptr;

TEST_F(SdkLocal, PasswordAndTokenLogin) {
  auto info = api_->GetAccountInfo();
  ASSERT_TRUE(info.ok()) << info.error().String();
  EXPECT_EQ(info->UserName, "alice");
  // The second client gets the token together with the client identity it was issued to. It holds
  // no password, hence CanReLogin is false although its calls succeed.
  Session s = SessionOf(*api_);
  auto byToken = Builder()
                     .WithEndPointer(emu_->Base())
                     .WithAccessToken(s.AccessToken)
                     .WithClientIdentity(s.ClientIdentity)
                     .Build();
  ASSERT_TRUE(byToken.ok());
  EXPECT_FALSE((*byToken)->CanReLogin());
  EXPECT_TRUE((*byToken)->GetAccountInfo().ok());
  auto app = api_->GetAppInfo();
  ASSERT_TRUE(app.ok()) << app.error().String();
  EXPECT_EQ(app->DataSourceName, "LOCAL");
}

TEST_F(SdkLocal, WrongPasswordGivesServiceErrorAndNoClient) {
  auto api = LoginAs(emu_->Base(), "alice", "nope");
  ASSERT_FALSE(api.ok());
  auto* e = AsSdkError(api.error());
  ASSERT_NE(e, nullptr) << api.error().String();
  EXPECT_TRUE(std::holds_alternative<ServiceError>(e->Err()));
}

TEST_F(SdkLocal, ReloginAfterTheTokenExpires) {
  // The first Refresh shows that the token works, so the later failure can be put down to the
  // expiry. Login then replaces the token inside the same api_ object, which the last Refresh
  // confirms.
  ASSERT_TRUE(api_->Refresh().ok());
  emu_->Admin("/_emulator/expire-tokens", {{"UserName", "alice"}});
  util::Error err = api_->Refresh();
  EXPECT_TRUE(IsInvalidToken(err)) << err.String();
  ASSERT_TRUE(api_->CanReLogin());
  ASSERT_TRUE(api_->Login().ok());
  EXPECT_TRUE(api_->Refresh().ok());
}

TEST_F(SdkLocal, FileOperationsAndTheirErrors) {
  int64_t docs = mkdir("docs", root_);
  auto again = api_->Mkdir({root_, "docs"});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(AsSdkError(again.error())->IsExistError()) << again.error().String();

  int64_t sub = mkdir("sub", docs);
  auto byPath = api_->FileInfoByRelativePath(root_, "docs/sub");
  ASSERT_TRUE(byPath.ok()) << byPath.error().String();
  EXPECT_EQ(byPath->Metadata.Id, sub);
  EXPECT_EQ(byPath->PathStack.String(), "/docs/sub");

  auto list = api_->GetFileList(util::Context::Background(), {docs, 0, 1000, 0, 1});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->List[0].FileName, "sub");
  EXPECT_TRUE(list->List[0].IsDir());

  // One call changes both parent and name: /docs/sub becomes /top and keeps its id, which the
  // Remove below relies on.
  auto moved = api_->Move({sub, root_, 0, "top"});
  ASSERT_TRUE(moved.ok()) << moved.error().String();
  EXPECT_EQ(moved->Metadata.FileName, "top");
  EXPECT_EQ(moved->Metadata.ParentFileId, root_);

  // A missing parent is the service code the file-system adapter reads as "parent not found".
  auto noParent = api_->Mkdir({987654321, "x"});
  ASSERT_FALSE(noParent.ok());
  auto* np = std::get_if<ServiceError>(&AsSdkError(noParent.error())->Err());
  ASSERT_NE(np, nullptr) << noParent.error().String();
  EXPECT_TRUE(np->Code == 607003 || np->Code == 403403) << np->Code;
  // A missing parent must stay distinguishable from a missing file, which has its own predicate,
  // checked after the Remove below.
  EXPECT_FALSE(IsNoSuchFile(noParent.error()));

  ASSERT_TRUE(api_->Remove(sub).ok());
  auto gone = api_->FileInfo(sub, std::nullopt);
  EXPECT_TRUE(IsNoSuchFile(gone.error())) << gone.error().String();

  auto allowed = api_->HaveFilePermission(docs, {"L", "R", "W", "M", "D"});
  ASSERT_TRUE(allowed.ok()) << allowed.error().String();
  EXPECT_TRUE(*allowed);
  // The directory now grants L and R alone. The check for five letters turns false because W, M
  // and D are missing, and creating a child is refused.
  emu_->Admin("/_emulator/permission", {{"FileId", docs}, {"Perm", "LR"}});
  EXPECT_FALSE(*api_->HaveFilePermission(docs, {"L", "R", "W", "M", "D"}));
  auto denied = api_->Mkdir({docs, "y"});
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(AsSdkError(denied.error())->IsNoPermissionError()) << denied.error().String();
  emu_->Admin("/_emulator/permission", {{"FileId", docs}, {"Perm", nullptr}});

  EXPECT_TRUE(api_->GetGroupList().ok());
  EXPECT_TRUE(api_->PluginList().ok());
  EXPECT_TRUE(api_->MyOrganizationList({0, 0, 0}).ok());
}

TEST_F(SdkLocal, DirectUploadDownloadRangesVersionsAndFlash) {
  int64_t dir = mkdir("up", root_);
  // 3145745 bytes. The odd 17 leave a partial last chunk for a power-of-two buffer of 32 bytes or
  // more.
  std::string content = Pattern(3 * 1024 * 1024 + 17);
  auto meta = upload("a b.bin", content, dir);
  ASSERT_TRUE(meta.ok()) << meta.error().String();
  EXPECT_EQ(meta->Metadata.FileName, "a b.bin");
  EXPECT_EQ(meta->Metadata.FileSize, static_cast<int64_t>(content.size()));
  int64_t id = meta->Metadata.Id;

  int64_t length = 0;
  auto all = Fetch(*api_, {id, 0, -1, -1}, &length);
  ASSERT_TRUE(all.ok()) << all.error().String();
  EXPECT_EQ(length, static_cast<int64_t>(content.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(*all == content);
  // Both range ends are inclusive: 100 to 199 is 100 bytes, hence substr(100, 100). An end of -1
  // means up to the end of the file, and -1 for both asks for all of it.
  EXPECT_EQ(*Fetch(*api_, {id, 0, 100, 199}), content.substr(100, 100));
  EXPECT_TRUE(*Fetch(*api_, {id, 0, 1000, -1}) == content.substr(1000));

  auto missing = Fetch(*api_, {987654321, 0, -1, -1});
  EXPECT_TRUE(IsNoSuchFile(missing.error())) << missing.error().String();

  // Only the hash is sent, no content. This works because the same bytes were uploaded above, so
  // the order of the two steps matters.
  auto flash = api_->FileFlash({Sha1Hex(content), "copy.bin", dir, 1, 0});
  ASSERT_TRUE(flash.ok()) << flash.error().String();
  EXPECT_EQ(flash->Metadata.FileSize, static_cast<int64_t>(content.size()));

  // Uploads under the same name again. The versions are then asked for with the id from the first
  // upload, which must still be valid after the overwrite.
  ASSERT_TRUE(upload("a b.bin", "second version", dir).ok());
  auto versions = api_->GetFileVersion({id, 0, 100});
  ASSERT_TRUE(versions.ok()) << versions.error().String();
  EXPECT_GE(versions->List.size(), 1u);
}

TEST_F(SdkLocal, StorageQuotaIsClassified) {
  emu_->Admin("/_emulator/quota", {{"UserName", "alice"}, {"MaxBytes", 10}});
  auto r = upload("big.bin", Pattern(1000), root_);
  // The limit goes back up to 1 TiB before the result is examined. A failed assertion leaves the
  // test at once and would otherwise keep the shared emulator at 10 bytes.
  emu_->Admin("/_emulator/quota", {{"UserName", "alice"}, {"MaxBytes", int64_t{1} << 40}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(AsSdkError(r.error())->IsStorageInsufficientError()) << r.error().String();
}

// A content stream that cancels its upload after handing out its first chunk.
class CancellingReader : public SeekableReader {
 public:
  CancellingReader(util::Context ctx, std::string data) : ctx_(ctx), data_(std::move(data)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    // The first Read has pos_ at 0 and passes; the second one cancels but still returns its data.
    // The reader itself reports no error, so the failure must come from the context, whose copy
    // held here shares its cancellation with the one given to Upload.
    if (pos_ > 0) ctx_.Cancel();
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  util::Error Seek(int64_t off) override {
    pos_ = static_cast<size_t>(off);
    return {};
  }

 private:
  util::Context ctx_;
  std::string data_;
  size_t pos_ = 0;
};

TEST_F(SdkLocal, CancelledUploadBodyIsACanceledError) {
  auto ctx = util::Context::Background().WithCancel();
  // The content must be larger than one Read for the cancellation to fall in the middle of the
  // body.
  std::string content = Pattern(4 * 1024 * 1024);
  auto r = api_->Upload(ctx, {std::make_shared<CancellingReader>(ctx, content), Sha1Hex(content),
                              "c.bin", root_, static_cast<int64_t>(content.size()), true});
  ASSERT_FALSE(r.ok());
  auto* e = AsSdkError(r.error());
  ASSERT_NE(e, nullptr) << r.error().String();
  EXPECT_TRUE(e->IsCanceledError()) << r.error().String();
  EXPECT_TRUE(std::holds_alternative<CanceledError>(e->Err()));
}

TEST_F(SdkLocal, AnswersWithoutUsefulEnvelope) {
  int64_t dir = mkdir("to-delete", root_);
  ASSERT_TRUE(emu_->AddFault({.path = "/file/delete", .status = 500, .code = 0}).ok());
  EXPECT_TRUE(api_->Remove(dir).ok());  // 500 with an empty JSON envelope counts as success

  // Without an envelope there is no service code, so the error carries just the HTTP status. A 404
  // must still be classified as a missing file.
  ASSERT_TRUE(emu_->AddFault({.path = "/file/metadata", .status = 404, .envelope = false}).ok());
  auto r = api_->FileInfo(dir, std::nullopt);
  ASSERT_FALSE(r.ok());
  auto* e = AsSdkError(r.error());
  ASSERT_TRUE(e != nullptr && std::holds_alternative<HttpError>(e->Err())) << r.error().String();
  EXPECT_TRUE(e->IsNoSuchFileError());
}

TEST_F(SdkLocal, ConnectionsAreReused) {
  auto connectionsFor20 = [&](HttpClientSettings o) {
    auto client = NewHttpClient(o);
    int opened = 0;
    for (int i = 0; i < 20; ++i) {
      HttpRequest req;
      req.Url = emu_->Base() + "/open-info/app";
      auto resp = client->Do(std::move(req));
      if (!resp.ok() || !ReadAll(*resp->Body).ok()) return -1;
      opened += resp->NewConnections;
    }
    return opened;
  };
  EXPECT_EQ(connectionsFor20({}), 1);
  HttpClientSettings noPool;
  noPool.MaxIdleConns = 0;
  EXPECT_EQ(connectionsFor20(noPool), 20);
}

TEST(SdkTransport, RefusedConnectionKeepsTheOsErrno) {
  // Building with a token succeeds although nothing answers at this address, so the connection
  // error first appears in GetAccountInfo. The test relies on port 1 of the loopback having no
  // listener, which makes the system refuse at once.
  auto api = Builder().WithEndPointer("http://127.0.0.1:1").WithAccessToken({"a", "b"}).Build();
  ASSERT_TRUE(api.ok());
  auto r = (*api)->GetAccountInfo();
  ASSERT_FALSE(r.ok());
  auto* e = AsSdkError(r.error());
  ASSERT_NE(e, nullptr);
  util::Error cause;
  EXPECT_TRUE(e->IsNetworkBrokenError(&cause));
  EXPECT_EQ(e->OsErrno(), ECONNREFUSED) << r.error().String();
  EXPECT_TRUE(r.error().String().starts_with("网络: 请求出错: ")) << r.error().String();
}

TEST_F(SdkLocal, ResponseHeaderTimeLimitIsATimeout) {
  HttpClientSettings o;
  o.ResponseHeaderTimeout = std::chrono::milliseconds(200);
  auto api = LoginAs(emu_->Base(), "alice", "pw-alice", NewHttpClient(o));
  ASSERT_TRUE(api.ok());
  ASSERT_TRUE(emu_->AddFault({.path = "/account/info", .delayMs = 2000}).ok());
  auto r = (*api)->GetAccountInfo();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().String().starts_with("网络: 请求超时: ")) << r.error().String();
}

TEST_F(SdkLocal, ManyThreadsShareOneClientWhileTheTokenChanges) {
  // Workers count failures in an atomic instead of asserting, since a fatal assertion would only
  // leave the thread's own lambda. The total is read after all joins: 100 listings run against 5
  // logins and language changes on the same client.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!api_->GetFileList(util::Context::Background(), {root_, 0, 1000, 0, 1}).ok())
          ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      if (!api_->Login().ok()) ++failures;
      api_->SetLanguage(i % 2 == 0 ? "en-US" : "zh-CN");
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A download under way follows the timetable: it starts unlimited, the clock passes an entry's
// start and its reads are held to that entry's limit, then the next entry lifts it and the
// download ends whole. What is measured is the bytes each read was granted, not the time.
TEST_F(SdkLocal, ADownloadUnderWayFollowsTheBandwidthTimetable) {
  constexpr size_t kLimit = 512 * 1024;
  std::string content = Pattern(3 * 1000 * 1000);
  auto meta = upload("timetable.bin", content, root_);
  ASSERT_TRUE(meta.ok());
  testsupport::FakeClock clock(testsupport::LocalTime(2026, 1, 5, 7, 59));  // a Monday
  transfer::BandwidthSettings settings;
  settings.clock = clock.Shared();
  settings.thread = false;
  transfer::BandwidthScheduler scheduler(
      [this](transfer::BandwidthLimits l) { api_->SetSpeedLimit(l.upload, l.download); }, settings);
  auto table = transfer::Timetable::Parse(
      R"({"Entries": [{"Days": "Mon", "Time": "08:00", "DownloadLimit": 524288},
                      {"Days": "Mon", "Time": "08:01"}]})");
  ASSERT_TRUE(table.ok());
  scheduler.Set(*table);
  auto before = api_->TransferredBytes().second;

  DownloadOutput out;
  ASSERT_TRUE(
      api_->Download(util::Context::Background(), {meta->Metadata.Id, 0, -1, -1}, out).ok());
  std::string got;
  std::vector<char> buf(2 * kLimit);
  auto readOnce = [&]() -> size_t {
    auto n = out.Body->Read(buf.data(), buf.size());
    EXPECT_TRUE(n.ok());
    if (!n.ok()) return 0;
    got.append(buf.data(), *n);
    return *n;
  };
  while (got.size() < 100000) ASSERT_GT(readOnce(), 0u);
  clock.Set(testsupport::LocalTime(2026, 1, 5, 8, 0));
  EXPECT_EQ(scheduler.Apply().download, kLimit);
  for (int i = 0; i < 2; ++i) {
    size_t n = readOnce();
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, kLimit) << "a read after the switch is held to the limit";
  }
  clock.Set(testsupport::LocalTime(2026, 1, 5, 8, 1));
  EXPECT_EQ(scheduler.Apply().download, 0u);
  while (readOnce() > 0) {
  }
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
  EXPECT_EQ(api_->TransferredBytes().second - before, content.size());
}

TEST_F(SdkLocal, SpeedLimitHoldsAndChangesAtTheNextRead) {
  std::string content = Pattern(3 * 1000 * 1000);
  auto meta = upload("limited.bin", content, root_);
  ASSERT_TRUE(meta.ok());
  // Set after the upload, so that only the downloads are held to 1000000 bytes per second.
  api_->SetSpeedLimit(0, 1000000);
  DownloadOutput out;
  ASSERT_TRUE(
      api_->Download(util::Context::Background(), {meta->Metadata.Id, 0, -1, -1}, out).ok());
  // Measured after the first second's worth, which the bucket may hold at the start.
  std::vector<char> buf(64 * 1024);
  size_t total = 0, measuredFrom = 0;
  Clock::time_point start;
  for (;;) {
    auto n = out.Body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
    // Taken once, at the first read that reaches 1000000 bytes. About 2000000 bytes remain, so the
    // measured stretch lasts about 2 s, and the tolerance below is 10 percent of the limit.
    if (measuredFrom == 0 && total >= 1000000) {
      measuredFrom = total;
      start = Clock::now();
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(total, content.size());
  double rate = static_cast<double>(total - measuredFrom) / seconds;
  EXPECT_NEAR(rate, 1000000.0, 100000.0) << seconds << " s";

  // Releases the finished body before the same variable receives the next download.
  out = DownloadOutput{};
  ASSERT_TRUE(
      api_->Download(util::Context::Background(), {meta->Metadata.Id, 0, -1, -1}, out).ok());
  total = 0;
  while (total < 1500000) total += *out.Body->Read(buf.data(), buf.size());
  // Lifts the limit while the body is open. At least 1.4 MB are left, which would need some 1.4 s
  // at the old rate, so finishing within 0.5 s shows that the running stream took over the new
  // setting.
  api_->SetSpeedLimit(0, 0);
  auto lifted = Clock::now();
  for (;;) {
    auto n = out.Body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, content.size());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - lifted).count(), 0.5);
  api_->SetSpeedLimit(0, 0);
}

// Same life cycle as SdkLocal, but with object storage behind the emulator and a counting
// transport under the client.
class SdkOss : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emu_ = new Emulator({.storage = "oss", .users = {"bob:pw-bob"}, .testIdentity = false});
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(emu_, nullptr) << "drive-emulator did not start";
    auto api = LoginAs(emu_->Base(), "bob", "pw-bob", client_);
    ASSERT_TRUE(api.ok()) << api.error().String();
    api_ = *api;
    root_ = api_->FileInfo(0, std::nullopt)->Metadata.Id;
  }
  void TearDown() override { EXPECT_TRUE(emu_->ClearFaults().ok()); }

  static Emulator* emu_;
  // Not static: gtest builds a new fixture object for each test, so the counts start at zero.
  std::shared_ptr<CountingClient> client_ = std::make_shared<CountingClient>();
  std::shared_ptr<APIv3> api_;
  int64_t root_ = 0;
};
Emulator* SdkOss::emu_ = nullptr;

TEST_F(SdkOss, MultipartUploadThenDownload) {
  EXPECT_EQ(api_->GetAppInfo()->DataSourceName, "OSS");
  // Large enough to be split into two parts, which the recorded numbers confirm: they start at 1
  // and arrive in order.
  std::string content = Pattern(50 * 1024 * 1024 + 4096);
  auto up = api_->NewS3UploaderBuilder(util::Context::Background())
                .SetFileInfo(std::make_shared<StringReader>(content), "big.bin",
                             static_cast<int64_t>(content.size()), Md5Hex(content), root_)
                .Create();
  ASSERT_TRUE(up.ok());
  auto meta = (*up)->Upload();
  ASSERT_TRUE(meta.ok()) << meta.error().String();
  EXPECT_EQ(client_->Parts(), (std::vector<int>{1, 2}));
  auto back = Fetch(*api_, {meta->Metadata.Id, 0, -1, -1});
  ASSERT_TRUE(back.ok()) << back.error().String();
  // Digests are compared so that a failure prints two short strings instead of 50 MiB.
  EXPECT_EQ(Md5Hex(*back), Md5Hex(content));
}

TEST_F(SdkOss, EmptyFileIsOneEmptyPart) {
  auto up = api_->NewS3UploaderBuilder(util::Context::Background())
                .SetFileInfo(std::make_shared<StringReader>(""), "empty.bin", 0, Md5Hex(""), root_)
                .Create();
  auto meta = (*up)->Upload();
  ASSERT_TRUE(meta.ok()) << meta.error().String();
  EXPECT_EQ(meta->Metadata.FileSize, 0);
  // Puts is checked because even with no bytes to send there must be one PUT, giving the upload a
  // part to complete with.
  EXPECT_EQ(client_->Puts(), 1);
}

TEST_F(SdkOss, ResumeAfterAFailureSendsNoBlockTwice) {
  std::string content = Pattern(50 * 1024 * 1024 + 1000);
  // These hold what a caller would have to save to resume later. The callbacks capture them by
  // reference, so they are declared outside make and outlive both uploaders.
  S3MultipartUpload started;
  std::map<int64_t, S3BlockInfo> stored;
  // Each call gives a new builder with a new reader at position 0, so the second upload takes
  // nothing over from the first except what is handed to it explicitly.
  auto make = [&]() {
    S3UploaderBuilder b = api_->NewS3UploaderBuilder(util::Context::Background());
    b.SetFileInfo(std::make_shared<StringReader>(content), "resume.bin",
                  static_cast<int64_t>(content.size()), Md5Hex(content), root_)
        .SetCallbackCreate([&](const std::string& id, const std::string& key,
                               const std::string& bucket, const std::string& ep) {
          started = {id, key, "", bucket, ep};
          return util::Error();
        })
        .SetCallbackBlockFinish([&](const std::string&, int64_t n, const std::string& etag) {
          stored[n] = {etag, "", n};
          // The fault is added once block 1 is stored, so that block gets through untouched. The
          // resumed run does not send block 1 again, so this branch does not fire a second time.
          if (n == 1) {
            // Every attempt at the next block is cut in the middle of its body.
            EXPECT_TRUE(
                emu_->AddFault(
                        {.method = "PUT", .path = "/_oss/*", .count = 3, .cutRequestAfter = 100000})
                    .ok());
          }
          return util::Error();
        });
    return b;
  };
  auto first = make().Create();
  auto r = (*first)->Upload();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().String().starts_with("上传失败: ")) << r.error().String();
  // Block 2 is tried three times, matching the fault's count of 3, and then the upload gives up.
  // Its finish callback never ran, so stored holds block 1 alone.
  EXPECT_EQ(client_->Parts(), (std::vector<int>{1, 2, 2, 2}));
  ASSERT_EQ(stored.size(), 1u);

  ASSERT_TRUE(emu_->ClearFaults().ok());
  // The saved upload id lets new blocks join the one already stored, and the saved etags tell the
  // uploader which blocks to skip.
  auto second = make().SetS3MultipartUpload(started).SetUploadedBlocks(stored).Create();
  auto meta = (*second)->Upload();
  ASSERT_TRUE(meta.ok()) << meta.error().String();
  // The same client recorded both runs, so the list is cumulative: the resume added a single 2 and
  // no further 1.
  EXPECT_EQ(client_->Parts(), (std::vector<int>{1, 2, 2, 2, 2}));
  // The matching digest shows that block 1 from the failed run and block 2 from the resumed one
  // were joined into the complete file.
  EXPECT_EQ(Md5Hex(*Fetch(*api_, {meta->Metadata.Id, 0, -1, -1})), Md5Hex(content));
}

}  // namespace
}  // namespace syncagent::sdk
