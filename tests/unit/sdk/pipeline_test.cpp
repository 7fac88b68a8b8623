// The request pipeline and the operations, against a scripted HTTP client: URLs, parameters,
// headers, signatures, answer classification, download and direct upload wire forms.
#include <gtest/gtest.h>

#include "sdk/api.h"
#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/upload.h"
#include "sdk/url.h"
#include "sdk/v3_impl.h"
#include "unit/sdk/fake_http.h"
#include "util/client_identity.h"
#include "util/encoding.h"

namespace syncagent::sdk {
namespace {

using testing::Captured;
using testing::FakeHttpClient;
using testing::MakeResponse;
using testing::Ok;
using util::Base64Decode;
using util::ParseQuery;
using util::ParseUrl;
using util::QueryUnescape;

// Drives an API made by Builder against a fake client and checks both the requests it sends and
// how it sorts the answers. A test calls an operation on api_ and then reads the recorded request
// through last(). An answer placed in next_ serves one request, after which the handler returns an
// empty success envelope again. expectedAuth recomputes the signature from the request as
// recorded, so a change made between signing and sending shows up as a mismatch. The tests after
// the fixture's cover cancellation and the builder's defaults with clients of their own.
const ClientIdentity kId{"0f8fad5b-d9cb-469f-a165-70867728950e", "sa1x7Kq2Lm9Pz4Rt6Wd",
                         "clientSECRET"};
const AccessToken kToken{"accessKEY", "secretKEY"};
const std::string kEndpoint = "http://svc.test/tarn-v3/v3.php";

class Pipeline : public ::testing::Test {
 protected:
  // The API gets an access token and no user credential, which is why CanReLogin is expected to be
  // false further down.
  void SetUp() override {
    fake_ = std::make_shared<FakeHttpClient>([this](const Captured& c) { return answer(c); });
    auto api = Builder()
                   .WithEndPointer(kEndpoint)
                   .WithHttpClient(fake_)
                   .WithClientIdentity(kId)
                   .WithAccessToken(kToken)
                   .WithDeviceName("host")
                   .WithUserAgent("ua/1")
                   .WithHttpHeader("s-extra", "lower")
                   .Build();
    ASSERT_TRUE(api.ok()) << api.error().String();
    api_ = *api;
  }

  util::Result<HttpResponse> answer(const Captured&) {
    // The exchange empties next_ before the answer leaves, so a second request in the same test
    // can't receive the same response.
    if (next_) return std::move(*std::exchange(next_, std::nullopt));
    return Ok(nlohmann::json::object());
  }

  // Needs at least one recorded request, since back() on an empty vector is undefined.
  Captured last() { return fake_->Requests().back(); }

  // The signature the service expects for a captured request.
  static std::string expectedAuth(const Captured& c) {
    // HeaderSignText takes a map, so the order in which the headers were sent plays no part. Of a
    // name sent twice, the map keeps the first value.
    std::map<std::string, std::string> headers(c.Headers.begin(), c.Headers.end());
    auto u = ParseUrl(c.Url);
    // The endpoint's own path is not part of what is signed: /tarn-v3/v3.php/file/list counts as
    // /file/list followed by its query, the form that SignedGetWithQuery writes out.
    std::string path = SignPath(u->Path, "/tarn-v3/v3.php", u->RawQuery);
    return kToken.AccessKey + ":" +
           Sign(kToken.SecretKey, kId.ClientSecret, HeaderSignText(c.Method, headers, path));
  }

  std::shared_ptr<FakeHttpClient> fake_;
  std::shared_ptr<APIv3> api_;
  std::optional<HttpResponse> next_;
};

TEST_F(Pipeline, SignedGetWithQuery) {
  ASSERT_TRUE(api_->GetFileList(util::Context::Background(), {7, 0, 1000, 0, 1}).ok());
  Captured c = last();
  EXPECT_EQ(c.Method, "GET");
  // The five numbers of the call appear as FileId, Offset, Limit, Sort and Order. Their order is
  // fixed here because the signature covers the query as text.
  EXPECT_EQ(c.Url, kEndpoint + "/file/list?FileId=7&Offset=0&Limit=1000&Sort=0&Order=1");
  EXPECT_EQ(c.Header("S-Cid"), kId.ClientUUID);
  EXPECT_EQ(c.Header("S-Aid"), kId.ClientID);
  EXPECT_EQ(c.Header("S-Ver"), "6.0.0:999-host");
  EXPECT_EQ(c.Header("Accept-Language"), "zh-CN");
  EXPECT_EQ(c.Header("User-Agent"), "ua/1");
  EXPECT_EQ(c.Header("s-extra"), "lower");  // sent, but not signed
  // The date changes from run to run, so only its fixed length and its ending are checked.
  EXPECT_EQ(c.Header("S-Date").size(), std::string("Mon, 14 Dec 2026 14:00:00 GMT").size());
  EXPECT_TRUE(c.Header("S-Date").ends_with(" GMT"));
  std::map<std::string, std::string> h(c.Headers.begin(), c.Headers.end());
  // The path is written out here instead of being derived with SignPath, so this test also catches
  // an error that SignPath would cause on both sides of expectedAuth.
  std::string text =
      HeaderSignText("GET", h, "/file/list?FileId=7&Offset=0&Limit=1000&Sort=0&Order=1");
  EXPECT_EQ(text.find("lower"), std::string::npos);
  EXPECT_EQ(c.Header("Authorization"), "accessKEY:" + Sign("secretKEY", "clientSECRET", text));
}

TEST_F(Pipeline, SignedGetWithoutParametersSignsBarePath) {
  ASSERT_TRUE(api_->GetGroupList().ok());
  Captured c = last();
  EXPECT_EQ(c.Url, kEndpoint + "/deprecated/group/group-list");
  EXPECT_EQ(c.Header("Authorization"), expectedAuth(c));
}

TEST_F(Pipeline, JsonPostCarriesBodyMd5AmongSignedHeaders) {
  ASSERT_TRUE(api_->Mkdir({7, "a b"}).ok());
  Captured c = last();
  // Compared as text because the MD5 below covers the exact bytes. A default nlohmann object would
  // sort its keys and put FileName first, so the order shown here needs care when the serialising
  // changes.
  EXPECT_EQ(c.Body, R"({"ParentFileId":7,"FileName":"a b"})");
  EXPECT_EQ(c.ContentLength, static_cast<int64_t>(c.Body.size()));
  EXPECT_EQ(c.Header("S-Content-Md5"), Md5Hex(c.Body));
  EXPECT_EQ(c.Header("Content-Type"), "application/json");
  EXPECT_EQ(c.Header("Authorization"), expectedAuth(c));
}

// Only the requests count here, so the results are dropped. Neighbouring cases show how optional
// values are sent: a last value of 0 in FileFlash leaves SMode out and 2 sends it, a Limit of 0 in
// OrganizationList goes out as -1 while 5 stays 5 in MyOrganizationList, and an unset Verbose is
// sent as 0. An empty expected body belongs to an operation that puts its parameters in the query,
// where a space becomes '+' and '/' becomes %2F.
TEST_F(Pipeline, OperationParameterForms) {
  struct Case {
    std::function<void()> call;
    std::string target;  // path and query after the endpoint
    std::string body;
  } cases[] = {
      {[&] {
         (void)api_->Move({1, 2, 0, "n"});
       },
       "/file/move", R"({"Source":1,"Target":2,"AutoRename":0,"Rename":"n"})"},
      {[&] {
         (void)api_->FileFlash({"h", "f", 3, 1, 0});
       },
       "/upload/flash", R"({"Hash":"h","FileName":"f","ParentId":3,"Overwrite":1})"},
      {[&] {
         (void)api_->FileFlash({"h", "f", 3, 1, 2});
       },
       "/upload/flash", R"({"Hash":"h","FileName":"f","ParentId":3,"Overwrite":1,"SMode":2})"},
      {[&] {
         (void)api_->OrganizationList({0, 0, 4});
       },
       "/organization/list?Offset=0&Limit=-1&ParentOrgId=4", ""},
      {[&] {
         (void)api_->MyOrganizationList({0, 5, 4});
       },
       "/organization/my-org-list?Offset=0&Limit=5&ParentOrgId=4", ""},
      {[&] { (void)api_->Remove(5); }, "/file/delete", "FileId=5"},
      {[&] { (void)api_->FileInfo(9, std::nullopt); },
       "/file/metadata?FileId=9&RelativePath=&Verbose=0", ""},
      {[&] { (void)api_->FileInfo(9, true); }, "/file/metadata?FileId=9&RelativePath=&Verbose=1",
       ""},
      {[&] { (void)api_->FileInfoByRelativePath(9, "a/b c"); },
       "/file/metadata?FileId=9&RelativePath=a%2Fb+c&Verbose=0", ""},
      {[&] {
         (void)api_->HaveFilePermission(9, {"L", "R", "W", "M", "D"});
       },
       "/inspector/file-permission?Flags=L%2CR%2CW%2CM%2CD&FileId=9", ""},
      {[&] { (void)api_->FileVersionRollback(9, 3); }, "/file/rollback",
       R"({"FileId":9,"VersionId":3})"},
      {[&] {
         (void)api_->OrganizationFileList(util::Context::Background(), {{1, 0, 1000, 0, 1}, 8});
       },
       "/organization/file-list?FileId=1&Offset=0&Limit=1000&Sort=0&Order=1&OrgId=8", ""},
  };
  for (const auto& c : cases) {
    c.call();
    Captured got = last();
    EXPECT_EQ(got.Target(), "/tarn-v3/v3.php" + c.target);
    EXPECT_EQ(got.Body, c.body) << c.target;
    EXPECT_EQ(got.Header("Authorization"), expectedAuth(got)) << c.target;
  }
  // The last request is still the one from the table's final case, the organization file list.
  EXPECT_EQ(last().Method, "GET");
  (void)api_->Remove(5);
  // Remove sends FileId=5 as a form, unlike the JSON operations in the table, so the content type
  // has to differ too.
  EXPECT_EQ(last().Header("Content-Type"), "application/x-www-form-urlencoded");
  (void)api_->GetAppInfo();
  // The application info is fetched without a signature, as is the server key before a login.
  EXPECT_FALSE(last().Has("Authorization"));
  EXPECT_EQ(last().Target(), "/tarn-v3/v3.php/open-info/app");
}

TEST_F(Pipeline, AnswerClassification) {
  // When the body is a JSON envelope, its Code and DisplayMsg make the error and the HTTP status
  // doesn't appear in it.
  next_ = MakeResponse(404, R"({"Code":404001,"DisplayMsg":"不存在"})");
  auto r = api_->FileInfo(1, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "服务错误: 404001 - 不存在");
  EXPECT_TRUE(IsNoSuchFile(r.error()));

  // Without a JSON body the HTTP status line is all there is to report, and a plain 404 still
  // counts as a missing file.
  next_ = MakeResponse(404, "<html>gone</html>", "text/html");
  r = api_->FileInfo(1, std::nullopt);
  EXPECT_EQ(r.error().String(), "Http错误: 404 - 404 Not Found");
  EXPECT_TRUE(IsNoSuchFile(r.error()));

  // An object without a Code is no error, even under status 500. The charset suffix matters: if it
  // kept the body from being recognised as JSON, this would end as an HTTP error.
  next_ = MakeResponse(500, "{}", "application/json; charset=utf-8");
  EXPECT_TRUE(api_->Remove(1).ok());

  // Labelled as JSON but unreadable, so the error falls back to the HTTP status. MakeResponse has
  // no status text for 500, which is why the number appears twice.
  next_ = MakeResponse(500, "not json", "application/json");
  EXPECT_EQ(api_->Remove(1).String(), "Http错误: 500 - 500");

  // Refresh must turn this code into an error that IsInvalidToken recognises.
  next_ = MakeResponse(403, R"({"Code":403102,"DisplayMsg":"token"})");
  EXPECT_TRUE(IsInvalidToken(api_->Refresh()));

  // The same kind of broken JSON under status 200 is treated as a damaged transfer, so it becomes
  // a network error instead of an HTTP one.
  next_ = MakeResponse(200, "{not json");
  auto err = api_->Remove(1);
  ASSERT_NE(AsSdkError(err), nullptr);
  EXPECT_TRUE(AsSdkError(err)->IsNetworkBrokenError());
  EXPECT_TRUE(err.String().starts_with("网络: json反序列化出错: ")) << err.String();

  // The envelope reports success but UserId has a type that doesn't fit, and this has to come back
  // as an error value, not as an exception from the JSON library.
  next_ = MakeResponse(200, R"({"Code":200000,"Content":{"UserId":"wrong type"}})");
  EXPECT_FALSE(api_->GetAccountInfo().ok());
}

TEST_F(Pipeline, SessionChangesReachLaterRequests) {
  api_->SetLanguage("en-US");
  api_->ResetToken({"ak2", "sk2"}, "");
  (void)api_->GetGroupList();
  Captured c = last();
  EXPECT_EQ(c.Header("Accept-Language"), "en-US");
  EXPECT_TRUE(c.Header("Authorization").starts_with("ak2:"));
  // An empty second argument to ResetToken leaves the client UUID as it was; the next call passes
  // a UUID and replaces it.
  EXPECT_EQ(c.Header("S-Cid"), kId.ClientUUID);
  api_->ResetToken({"ak3", "sk3"}, "11111111-2222-4333-8444-555555555555");
  (void)api_->GetGroupList();
  EXPECT_EQ(last().Header("S-Cid"), "11111111-2222-4333-8444-555555555555");
  EXPECT_FALSE(api_->CanReLogin());
}

TEST_F(Pipeline, RefreshSendsRandomFraction) {
  ASSERT_TRUE(api_->Refresh().ok());
  auto u = ParseUrl(last().Url);
  // T is a random fraction below 1, so it starts with "0."; the bare 0 allows for a draw of
  // exactly zero.
  ASSERT_TRUE(u->RawQuery.starts_with("T=0.") || u->RawQuery == "T=0") << u->RawQuery;
  EXPECT_EQ(u->Path, "/tarn-v3/v3.php/account/ping");
}

TEST_F(Pipeline, DownloadRangesPolicyAndQuerySignature) {
  next_ = MakeResponse(206, "abc", "application/octet-stream");
  DownloadOutput out;
  // The values are file 7, version 3, start 100 and end -1, where -1 leaves the range open:
  // bytes=100-.
  ASSERT_TRUE(api_->Download(util::Context::Background(), {7, 3, 100, -1}, out).ok());
  Captured c = last();
  // Range is the only header, so identity and signature have to travel in the query, which the
  // checks below take apart.
  ASSERT_EQ(c.Headers.size(), 1u);
  EXPECT_EQ(c.Header("Range"), "bytes=100-");
  ASSERT_TRUE(out.Body);
  EXPECT_EQ(*ReadAll(*out.Body), "abc");
  EXPECT_EQ(out.ContentLength, 3);

  auto u = ParseUrl(c.Url);
  EXPECT_EQ(u->Path, "/tarn-v3/v3.php/download/file");
  auto q = ParseQuery(u->RawQuery);
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->size(), 4u);
  EXPECT_EQ((*q)[0].first, "FileId");
  EXPECT_EQ((*q)[1].first, "Policy");
  EXPECT_EQ((*q)[2].first, "Signature");
  EXPECT_EQ((*q)[3].first, "Version");
  // The policy travels escaped twice: one unescape leaves an escaped Base64 text.
  std::string policyOnce = (*q)[1].second;
  auto policy = nlohmann::json::parse(*Base64Decode(*QueryUnescape(policyOnce)));
  EXPECT_EQ(policy["AK"], "accessKEY");
  EXPECT_EQ(policy["Aat"], -1);
  EXPECT_EQ(policy["Aid"], kId.ClientID);
  EXPECT_EQ(policy["Cid"], kId.ClientUUID);
  EXPECT_EQ(policy["Ep"], 3600);
  // The signed text is the path followed by the values of FileId, Policy and Version, joined by
  // '$' in the order of their names. Fully unescaping the policy first would give another
  // signature.
  std::string text = "/download/file$7$" + policyOnce + "$3";
  EXPECT_EQ((*q)[2].second, Sign("secretKEY", "clientSECRET", text));

  // A fresh output keeps the body and code of the previous download from being taken for this
  // one's.
  out = DownloadOutput{};
  ASSERT_TRUE(api_->Download(util::Context::Background(), {7, 3, 10, 20}, out).ok());
  EXPECT_EQ(last().Header("Range"), "bytes=10-20");
  out = DownloadOutput{};
  // Start 0 with an open end is the whole file, so no Range is sent, and the identity is back in
  // the headers.
  ASSERT_TRUE(api_->Download(util::Context::Background(), {7, 3, 0, -1}, out).ok());
  EXPECT_FALSE(last().Has("Range"));
  EXPECT_TRUE(last().Has("S-Cid"));
  size_t sent = fake_->Requests().size();
  // A range that ends before it starts is refused locally; the unchanged request count shows that
  // nothing was sent.
  EXPECT_EQ(api_->Download(util::Context::Background(), {7, 3, 100, 50}, out).String(),
            "wronge http range: 100-50");
  EXPECT_EQ(fake_->Requests().size(), sent);

  // A failed download reports the service's code in the output as well as in the returned error,
  // and leaves Body empty so that the error text can't be read as file content.
  next_ = MakeResponse(404, R"({"Code":404002,"DisplayMsg":"no"})");
  out = DownloadOutput{};
  auto err = api_->Download(util::Context::Background(), {7, 3, -1, -1}, out);
  EXPECT_TRUE(IsNoSuchFile(err));
  EXPECT_EQ(out.Code, 404002);
  EXPECT_FALSE(out.Body);
}

TEST_F(Pipeline, DirectUploadWireForm) {
  auto content = std::make_shared<StringReader>("hello");
  auto r = api_->Upload(util::Context::Background(), {content, "hash1", "a b/c.txt", 42, 5, true});
  ASSERT_TRUE(r.ok()) << r.error().String();
  Captured c = last();
  EXPECT_EQ(c.Target(), "/tarn-v3/v3.php/upload/file");
  // In this header a space becomes %20, while the query parameters above write it as '+'.
  EXPECT_EQ(c.Header("S-FileName"), "a%20b%2Fc.txt");
  EXPECT_EQ(c.Header("S-Hash"), "hash1");
  EXPECT_EQ(c.Header("S-Pid"), "42");
  EXPECT_EQ(c.Header("S-FileSize"), "5");
  EXPECT_EQ(c.Header("S-Overwrite"), "1");
  std::string ct = c.Header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=--------"));
  std::string announced = ct.substr(std::string("multipart/form-data; boundary=").size());
  // The announced boundary has 68 characters: exactly eight dashes, which the next check confirms,
  // and 60 more. It is read from the header because it isn't known in advance.
  ASSERT_EQ(announced.size(), 68u);
  EXPECT_NE(announced[8], '-');
  // Multipart puts two more dashes before the announced boundary on each delimiter line, and
  // another two after it on the closing one.
  std::string d = "--" + announced;
  EXPECT_EQ(c.Body,
            d +
                "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"filename\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\nhello\r\n" +
                d + "--\r\n");
  // The length counts the multipart framing as well, so it is larger than the 5 bytes given in
  // S-FileSize.
  EXPECT_EQ(c.ContentLength, static_cast<int64_t>(c.Body.size()));
  EXPECT_EQ(c.Header("Authorization"), expectedAuth(c));
}

TEST(FileMultipartBody, StopsOnCancellation) {
  auto ctx = util::Context::Background().WithCancel();
  FileMultipart body(ctx, std::make_shared<StringReader>("data"), "----------x", 4);
  char buf[8];
  // Eight bytes don't even hold the first delimiter line and its headers, so plenty is left to
  // read and the next Read fails because of the cancellation, not because the body has ended.
  ASSERT_TRUE(body.Read(buf, sizeof buf).ok());
  ctx.Cancel();
  auto r = body.Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrCanceled));
}

// An HTTP client that fails every request whose context has ended, as the real one does, and
// answers the others with an empty envelope.
class ContextProbe : public HttpClient {
 public:
  util::Result<HttpResponse> Do(HttpRequest req) override {
    // The context's error is wrapped in the request's text, so IsCanceled has to look through the
    // wrapping to recognise it.
    if (req.Ctx.Done()) return util::Error::Wrap(req.Method + " " + req.Url, req.Ctx.Err());
    return Ok(nlohmann::json::object());
  }
};

TEST(Cancellation, ListingAndDownloadEndWithTheirContext) {
  auto api = Builder()
                 .WithEndPointer(kEndpoint)
                 .WithHttpClient(std::make_shared<ContextProbe>())
                 .WithClientIdentity(kId)
                 .WithAccessToken(kToken)
                 .Build();
  ASSERT_TRUE(api.ok()) << api.error().String();
  util::Context running = util::Context::Background().WithCancel();
  util::Context ended = util::Context::Background().WithCancel();
  ended.Cancel();
  // A timeout of zero has already run out, which makes this the deadline counterpart of the
  // cancelled context; both must satisfy IsCanceled.
  util::Context late = util::Context::Background().WithTimeout(std::chrono::seconds(0));
  DownloadOutput out;

  // The same call succeeds under a live context, so the failures in the loop come from the
  // contexts alone.
  EXPECT_TRUE((*api)->GetFileList(running, {7, 0, 1000, 0, 1}).ok());
  for (const util::Context& ctx : {ended, late}) {
    auto list = (*api)->GetFileList(ctx, {7, 0, 1000, 0, 1});
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(IsCanceled(list.error())) << list.error().String();
    auto org = (*api)->OrganizationFileList(ctx, {{1, 0, 1000, 0, 1}, 8});
    ASSERT_FALSE(org.ok());
    EXPECT_TRUE(IsCanceled(org.error())) << org.error().String();
    util::Error err = (*api)->Download(ctx, {7, 3, -1, -1}, out);
    EXPECT_TRUE(IsCanceled(err)) << err.String();
    EXPECT_FALSE(out.Body);
  }
}

TEST(BuilderTest, NeedsACredentialAndFillsTheIdentity) {
  // An endpoint alone isn't enough: Build reports the missing credential as an error.
  EXPECT_EQ(Builder().WithEndPointer(kEndpoint).Build().error().String(), "no crendential is set");
  auto fake = std::make_shared<FakeHttpClient>([](const Captured&) { return Ok({}); });
  auto api =
      Builder().WithEndPointer(kEndpoint).WithHttpClient(fake).WithAccessToken(kToken).Build();
  ASSERT_TRUE(api.ok());
  Session s = SessionOf(**api);
  // No identity was given, so the builder supplies a UUID in its 36-character text form and takes
  // the client ID from util.
  EXPECT_EQ(s.ClientIdentity.ClientUUID.size(), 36u);
  EXPECT_EQ(s.ClientIdentity.ClientID, util::ClientId());
  EXPECT_EQ(s.DeviceInfo.DeviceType, "999");
  // A limiter exists even though none was configured, so callers can use the pointer without a
  // null check; its upload limit starts at 0.
  EXPECT_EQ(s.SpeedLimiter->UploadLimit(), 0u);
}

}  // namespace
}  // namespace syncagent::sdk
