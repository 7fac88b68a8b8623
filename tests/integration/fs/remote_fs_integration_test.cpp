// The remote file-system adapter against drive-emulator, in both storage modes: paged listings,
// the upload roads (flash, direct, multipart with resume), downloads with resume, cancellation,
// an encrypted round trip, hostile remote names and the file exchange.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "fs/cipher.h"
#include "fs/file_exchange.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "sdk/crypto.h"
#include "support/emulator.h"
#include "support/temp_dir.h"
#include "util/read_file.h"
#include "util/url.h"

namespace syncagent::fs {
namespace {

using testsupport::Emulator;

// Counts requests by path and records object-store part numbers and download ranges.
class CountingClient : public sdk::HttpClient {
 public:
  // Counts the request before sending it, so attempts that fail or are cut are counted too. The
  // lock covers the records and not the call to inner_, so a slow transfer does not hold up other
  // requests or the getters.
  util::Result<sdk::HttpResponse> Do(sdk::HttpRequest req) override {
    auto u = util::ParseUrl(req.Url);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (u.ok()) {
        ++paths_[req.Method + " " + u->Path];
        if (req.Method == "PUT") {
          auto q = util::ParseQuery(u->RawQuery);
          for (auto& [k, v] : *q) {
            if (k == "partNumber" || k == "PartNumber") parts_.push_back(std::stoi(v));
          }
        }
        if (u->Path == "/download/file") {
          // Stands in the list for a request without a Range header, so that such a request still
          // shows up.
          std::string range = "<none>";
          for (auto& [k, v] : req.Headers) {
            if (k == "Range") range = v;
          }
          ranges_.push_back(range);
        }
      }
    }
    return inner_->Do(std::move(req));
  }
  int Count(const std::string& methodPath) {
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] adds a zero for a path not seen yet, so an unknown key reads as 0.
    return paths_[methodPath];
  }
  std::vector<int> Parts() {
    std::lock_guard<std::mutex> lock(mu_);
    return parts_;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> lock(mu_);
    return ranges_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.clear();
    parts_.clear();
    ranges_.clear();
  }

 private:
  std::shared_ptr<sdk::HttpClient> inner_ = sdk::NewHttpClient();
  std::mutex mu_;
  std::map<std::string, int> paths_;
  std::vector<int> parts_;
  std::vector<std::string> ranges_;
};

// Repeatable test bytes: with seed 1 the byte at 0 is 1, at 1 it is 132 and at 7 it is 919 & 0xff
// = 151. The seed keeps contents apart between tests, which matters because they share an
// emulator, and content it already holds is accepted without being sent.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return s;
}

// An unreadable file reads as "", like an empty one, so a test for an empty file must check
// separately that it exists.
std::string ReadFile(const std::string& path) { return util::ReadFile(path).value_or(""); }

// A caller's resume records for one upload, kept in memory.
struct UploadRecord {
  model::Upload upload;
  std::vector<model::S3etag> etags;
  int completes = 0;
  // Ids passed to callbackComplete: the upload's id after a resume, "" when nothing was resumed.
  std::vector<std::string> completedIds;

  // The callbacks hold a pointer to this record, so it must stay in place and alive while they are
  // in use. digest is copied into the one that needs it.
  S3StorageCallbacks Callbacks(const std::string& digest) {
    S3StorageCallbacks c;
    // Copies the record as it stands when asked, so one set of callbacks serves both a failed run
    // and the resumed one.
    c.resumeLast = [this] { return util::Result<UploadResume>(UploadResume{upload, etags}); };
    c.callbackCreate = [this, digest](const std::string& id, const std::string& key,
                                      const std::string& bucket, const std::string& ep) {
      // The fields are in another order than the arguments: hash, id, endpoint, bucket, key.
      upload = model::Upload{digest, id, ep, bucket, key};
      // Block ETags belong to one upload id, so a new upload starts with none.
      etags.clear();
      return util::Error();
    };
    c.callbackBlockFinish = [this](const std::string& id, int64_t n, const std::string& etag) {
      model::S3etag e;
      e.S3UploadId = id;
      e.MultipartIndex = n;
      e.Etag = etag;
      etags.push_back(e);
      return util::Error();
    };
    c.callbackComplete = [this](const std::string& id) {
      ++completes;
      completedIds.push_back(id);
      upload = {};
      etags.clear();
      return util::Error();
    };
    return c;
  }
};

class RemoteFsIT : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs after each suite. Clearing the map matters as much as deleting: RemoteFsOssIT shares it,
  // and SetUp would otherwise reuse a deleted emulator.
  static void TearDownTestSuite() {
    for (auto& [mode, emu] : emus_) delete emu;
    emus_.clear();
  }

  bool oss() const { return GetParam() == "oss"; }

  void SetUp() override {
    // A reference into the map, so the emulator started below is stored for the later tests of
    // this mode.
    auto& emu = emus_[GetParam()];
    if (emu == nullptr) {
      emu = new Emulator({.storage = GetParam(),
                          .users = {"alice:pw-alice", "bob:pw-bob"},
                          .testIdentity = false});
    }
    ASSERT_NE(emu, nullptr) << "drive-emulator did not start";
    emu_ = emu;
    sdk::Builder b;
    b.WithEndPointer(emu_->Base()).WithCredential({"alice", "pw-alice"}).WithHttpClient(client_);
    auto api = b.Build();
    ASSERT_TRUE(api.ok()) << api.error().String();
    api_ = *api;
    auto info = api_->GetAppInfo();
    ASSERT_TRUE(info.ok());
    // The storage type comes from the server's own answer, and the next check ties it to the mode
    // the test was run with: MD5 for oss, SHA-1 for local.
    fs_ = NewRemoteFs(api_, info->DataSourceName == "OSS" ? kStorageTypeOss : kStorageTypeLocal);
    ASSERT_EQ(fs_->HashMethod(), oss() ? model::HashMethodMd5 : model::HashMethodSha1);
    auto root = api_->FileInfo(0, std::nullopt);
    ASSERT_TRUE(root.ok());
    // Each test works in a folder of its own.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // "ListingPages/local" becomes "ListingPages"; the slash would otherwise end up in the folder
    // name.
    name = name.substr(0, name.find('/'));
    auto dir = fs_->Mkdir(model::RemotePath(model::NewPath("/"), root->Metadata.Id), name);
    ASSERT_TRUE(dir.ok()) << dir.error().String();
    folder_ = model::RemotePath(dir->Path, dir->FileID);
    // A path that climbs one level out of inner lands in local_, where the hostile-name test can
    // see it.
    std::filesystem::create_directories(local_ / "inner");
    // Comes last so that the requests of the set-up are not counted.
    client_->Reset();
  }

  void TearDown() override {
    if (emu_ != nullptr) {
      // The emulator outlives the test, so an unused rule would hit the next one.
      EXPECT_TRUE(emu_->ClearFaults().ok());
    }
  }

  model::Hash hashOf(const std::string& data) const {
    return oss() ? model::Hash("md5", sdk::Md5Hex(data)) : model::Hash("sha1", sdk::Sha1Hex(data));
  }

  util::Result<model::RemoteFileInfo> upload(const std::string& name, const std::string& data,
                                             UploadCallbacks cbs = {},
                                             util::Context ctx = util::Context::Background()) {
    util::StringReader r(data);
    return fs_->Upload(ctx, r, static_cast<int64_t>(data.size()), hashOf(data), folder_, name, cbs);
  }

  // Creates an entry through the admin route, past the adapter. Returns the new id, or 0 when the
  // answer has no Content, so a caller that needs the entry checks for more than 0.
  int64_t adminEntry(const std::string& name, int fileType = 0, const std::string& content = "") {
    auto r = emu_->Admin("/_emulator/entry", {{"ParentId", folder_.FileID},
                                              {"FileName", name},
                                              {"FileType", fileType},
                                              {"Content", content}})
                 .Envelope();
    return r.is_object() && r.contains("Content") ? r["Content"].value("Id", int64_t{0}) : 0;
  }

  // Counts the requests that carry file bytes: whole uploads in local mode, object-store parts in
  // oss mode.
  int contentRequests() {
    if (!oss()) return client_->Count("POST /upload/file");
    return static_cast<int>(client_->Parts().size());
  }

  static std::map<std::string, Emulator*> emus_;
  Emulator* emu_ = nullptr;
  std::shared_ptr<CountingClient> client_ = std::make_shared<CountingClient>();
  std::shared_ptr<sdk::APIv3> api_;
  std::shared_ptr<RemoteFs> fs_;
  model::RemotePath folder_;
  testsupport::TempDir local_{"fs-it"};
};
std::map<std::string, Emulator*> RemoteFsIT::emus_;

// The object-store road only: multipart uploads and their resume records.
class RemoteFsOssIT : public RemoteFsIT {};

TEST_P(RemoteFsIT, ListingPages) {
  for (int i = 0; i < 2500; ++i) ASSERT_GT(adminEntry("e" + std::to_string(i), 0, "x"), 0);
  client_->Reset();
  std::vector<std::string> texts;
  auto all = fs_->List(util::Context::Background(), folder_.FileID,
                       [&](const std::string& t) { texts.push_back(t); });
  ASSERT_TRUE(all.ok()) << all.error().String();
  EXPECT_EQ(all->size(), 2500u);
  // 2500 entries at 1000 a page are read as 1000, 1000 and 500.
  EXPECT_EQ(client_->Count("GET /file/list"), 3);
  // One text comes before the first page, then one after each page that leaves a rest: 2500 - 1000
  // = 1500, then 500. The last page adds none.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"获取文件列表中", "获取云端文件列表: 已读取 1000,剩余 1500",
                                      "获取云端文件列表: 已读取 2000,剩余 500"}));
  EXPECT_EQ((*all)[0].Path.String(), folder_.AsPath().String() + "/" + (*all)[0].Filename);

  auto sub = fs_->Mkdir(folder_, "thousand");
  ASSERT_TRUE(sub.ok());
  for (int i = 0; i < 1000; ++i) {
    auto r = emu_->Admin("/_emulator/entry",
                         {{"ParentId", sub->FileID}, {"FileName", "t" + std::to_string(i)}})
                 .Envelope();
    ASSERT_TRUE(r.is_object());
  }
  client_->Reset();
  texts.clear();
  auto thousand = fs_->List(util::Context::Background(), sub->FileID,
                            [&](const std::string& t) { texts.push_back(t); });
  ASSERT_TRUE(thousand.ok());
  EXPECT_EQ(thousand->size(), 1000u);
  // A full page of 1000 does not show that the list has ended, so a second request is made, and it
  // brings nothing.
  EXPECT_EQ(client_->Count("GET /file/list"), 2);
  EXPECT_EQ(texts, (std::vector<std::string>{"获取文件列表中"}));
}

TEST_P(RemoteFsIT, FlashAfterARefusedFlash) {
  const std::string data = Pattern(70000, 1);
  auto first = upload("first.bin", data);
  ASSERT_TRUE(first.ok()) << first.error().String();
  // The flash attempt comes first and is refused, as this content is new to the emulator.
  EXPECT_EQ(client_->Count("POST /upload/flash"), 1);
  EXPECT_GE(contentRequests(), 1) << "a refused flash falls back to a real upload";
  EXPECT_EQ(first->Size, 70000);
  EXPECT_TRUE(first->Hash.Equal(hashOf(data)));

  client_->Reset();
  auto second = upload("second.bin", data);
  ASSERT_TRUE(second.ok()) << second.error().String();
  EXPECT_EQ(contentRequests(), 0) << "a flash upload sends no content";
  EXPECT_NE(second->FileID, first->FileID);
  EXPECT_EQ(second->Path.String(), folder_.AsPath().String() + "/second.bin");
}

TEST_P(RemoteFsOssIT, ResumeRecordWithAnotherHashIsIgnored) {
  const std::string data = Pattern(5000, 2);
  UploadRecord rec;
  // The digest differs from that of data, so the record belongs to other content and its upload id
  // must not be used.
  rec.upload =
      model::Upload{"0123456789abcdef0123456789abcdef", "stale-upload", "", "bucket", "stale-key"};
  UploadCallbacks cbs;
  cbs.s3Storage = rec.Callbacks(sdk::Md5Hex(data));
  auto r = upload("f.bin", data, cbs);
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(client_->Count("POST /oss/create-multipart-upload"), 1);
  EXPECT_EQ(rec.completedIds.back(), "") << "nothing was resumed";
}

TEST_P(RemoteFsOssIT, RefusedMultipartUploadClearsTheResumeRecord) {
  const std::string data = Pattern(4000, 8);
  // The refusal hits the last step, after the parts have been sent and joined, so a filled record
  // exists by then.
  ASSERT_TRUE(emu_->AddFault({.method = "POST",
                              .path = "/oss/create-file",
                              .status = 400,
                              .code = 400001,
                              .message = "refused"})
                  .ok());
  UploadRecord rec;
  UploadCallbacks cbs;
  cbs.s3Storage = rec.Callbacks(sdk::Md5Hex(data));
  auto r = upload("refused.bin", data, cbs);
  ASSERT_FALSE(r.ok());
  // The distinction decides the record's fate: after a refusal it is dropped, while a network
  // failure, as in the next test, leaves it for a resume.
  EXPECT_FALSE(IsNetworkError(r.error())) << r.error().String();
  ASSERT_FALSE(rec.completedIds.empty()) << "a definitive failure clears the record";
  EXPECT_EQ(rec.completedIds.back(), "");
  EXPECT_TRUE(rec.upload.S3UploadId.empty());
}

TEST_P(RemoteFsOssIT, InterruptedMultipartUploadResumesFromStoredBlocks) {
  const std::string data = Pattern(50 * 1024 * 1024 + 1000, 3);
  const std::string digest = sdk::Md5Hex(data);
  UploadRecord rec;
  UploadCallbacks cbs;
  cbs.s3Storage = rec.Callbacks(digest);
  auto blockFinish = cbs.s3Storage.callbackBlockFinish;
  // Wraps the record's callback to set the fault at the moment block 1 is done, so that block gets
  // through and the next one fails.
  cbs.s3Storage.callbackBlockFinish = [&](const std::string& id, int64_t n, const std::string& e) {
    if (n == 1) {
      // Every attempt at the second block is cut in the middle of its body.
      EXPECT_TRUE(
          emu_->AddFault(
                  {.method = "PUT", .path = "/_oss/*", .count = 3, .cutRequestAfter = 100000})
              .ok());
    }
    return blockFinish(id, n, e);
  };
  auto r = upload("big.bin", data, cbs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rec.completes, 0) << "a network failure keeps the resume record";
  ASSERT_EQ(rec.etags.size(), 1u);
  ASSERT_EQ(rec.upload.Hash, digest);
  const std::string uploadId = rec.upload.S3UploadId;

  ASSERT_TRUE(emu_->ClearFaults().ok());
  client_->Reset();
  // Puts the plain callback back. resumeLast still reads the same rec, which is how the second run
  // learns of block 1.
  cbs.s3Storage.callbackBlockFinish = blockFinish;
  auto again = upload("big.bin", data, cbs);
  ASSERT_TRUE(again.ok()) << again.error().String();
  EXPECT_EQ(client_->Parts(), (std::vector<int>{2})) << "block 1 is not sent again";
  EXPECT_EQ(client_->Count("POST /oss/create-multipart-upload"), 0);
  // The old upload id is reported, in contrast to "" in the tests where nothing was resumed.
  EXPECT_EQ(rec.completedIds.back(), uploadId);

  std::string target = (local_ / "big.bin").string();
  ASSERT_TRUE(fs_->Download(util::Context::Background(),
                             model::RemotePath(again->Path, again->FileID), again->Size, target,
                             nullptr, {}).ok());
  EXPECT_EQ(sdk::Md5Hex(ReadFile(target)), digest);
}

TEST_P(RemoteFsIT, DownloadResumesFromTheTemporaryFile) {
  const std::string data = Pattern(300, 4);
  auto up = upload("d.bin", data);
  ASSERT_TRUE(up.ok()) << up.error().String();
  model::RemotePath remote(up->Path, up->FileID);
  struct Case {
    size_t kept;
    int64_t saved;
    std::string range;
  };
  // With 100 bytes on disk and 100 recorded, the download goes on at byte 100. With 50 on disk
  // against 100 recorded the two disagree, and it starts again at 0. Either way the last byte is
  // 300 - 1 = 299.
  for (const Case& c : {Case{100, 100, "bytes=100-299"}, Case{50, 100, "bytes=0-299"}}) {
    SCOPED_TRACE(c.kept);
    std::string target = (local_ / "d.bin").string();
    // Kept bytes that differ from the remote ones show whether they were kept.
    std::string kept = Pattern(c.kept, 99);
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before Download looks for them.
    std::ofstream(target + ".__download__", std::ios::binary) << kept;
    client_->Reset();
    int completes = 0;
    DownloadCallbacks cbs;
    cbs.resumeLast = [&] {
      model::Download d;
      // Hash and size match the remote file, which leaves FinishSize as the one value that can
      // rule out a resume.
      d.Hash = up->Hash.Digest();
      d.FileSize = 300;
      d.FinishSize = c.saved;
      return util::Result<model::Download>(d);
    };
    cbs.callbackComplete = [&] {
      ++completes;
      return util::Error();
    };
    ASSERT_TRUE(fs_->Download(util::Context::Background(), remote, 300, target, nullptr, cbs).ok());
    EXPECT_EQ(client_->Ranges(), (std::vector<std::string>{c.range}));
    // After a resume the first 100 bytes are the odd local ones and 200 come from the remote file;
    // after a restart none of the local ones may remain.
    std::string want = c.range == "bytes=0-299" ? data : kept + data.substr(100);
    EXPECT_EQ(ReadFile(target), want);
    EXPECT_EQ(completes, 1);
  }
}

TEST_P(RemoteFsIT, EmptyFileDownloadsWithoutRange) {
  auto up = upload("empty.bin", "");
  ASSERT_TRUE(up.ok()) << up.error().String();
  EXPECT_EQ(up->Size, 0);
  client_->Reset();
  std::string target = (local_ / "empty.bin").string();
  ASSERT_TRUE(fs_->Download(util::Context::Background(), model::RemotePath(up->Path, up->FileID),
                             0, target, nullptr, {}).ok());
  // A byte range cannot describe zero bytes, as 0 to size - 1 would end at -1.
  EXPECT_EQ(client_->Ranges(), (std::vector<std::string>{"<none>"}));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_P(RemoteFsIT, CancellationGivesErrCanceledAndKeepsTheResumeRecord) {
  const std::string data = Pattern(3 * 1024 * 1024, 5);
  util::Context ctx = util::Context::Background().WithCancel();
  UploadRecord rec;
  UploadCallbacks cbs;
  cbs.s3Storage = rec.Callbacks(sdk::Md5Hex(data));
  // Cancels from within the transfer, once at least 1 MiB of the 3 MiB is done, so the upload is
  // under way but not finished.
  cbs.callbackIO = [&](int64_t, int64_t done, int64_t) {
    if (done >= 1024 * 1024) ctx.Cancel();
  };
  auto r = upload("c.bin", data, cbs, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), util::ErrCanceled) << r.error().String();
  EXPECT_EQ(rec.completes, 0);
  if (oss()) {
    EXPECT_FALSE(rec.upload.S3UploadId.empty());
  }

  auto up = upload("c.bin", data);
  ASSERT_TRUE(up.ok()) << up.error().String();
  util::Context dctx = util::Context::Background().WithCancel();
  int completes = 0;
  DownloadCallbacks dcbs;
  dcbs.callbackBlockFinish = [&](int64_t n) {
    if (n >= 64 * 1024) dctx.Cancel();
    return util::Error();
  };
  dcbs.callbackComplete = [&] {
    ++completes;
    return util::Error();
  };
  std::string target = (local_ / "c.bin").string();
  util::Error err =
      fs_->Download(dctx, model::RemotePath(up->Path, up->FileID), up->Size, target, nullptr, dcbs);
  EXPECT_EQ(err, util::ErrCanceled) << err.String();
  EXPECT_EQ(completes, 0);
  // The bytes gather in a temporary file, so a stopped download leaves nothing under the final
  // name.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_P(RemoteFsIT, EncryptedRoundTrip) {
  const std::string plain = Pattern(123457, 6);
  auto pair = fs_->GetEncryptKeyPair();
  ASSERT_TRUE(pair.ok()) << pair.error().String();
  ASSERT_TRUE(pair->IsValid());
  auto enc = NewAESCryptor(pair->Key(), pair->IV());
  ASSERT_TRUE(enc.ok());
  util::StringReader in(plain);
  util::StringWriter sealed;
  ASSERT_TRUE((*enc)->Encrypt(in, sealed).ok());
  // Size and hash are those of the encrypted bytes, since that is what the server stores.
  auto up = upload("secret.bin", sealed.data());
  ASSERT_TRUE(up.ok()) << up.error().String();
  ASSERT_TRUE(fs_->BindFileWithEncryptKey(up->FileID, *pair).ok());

  auto info = fs_->GetFileInfo(up->FileID);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->KeyId, pair->KeyId);
  // Rebuilt from the file's metadata with the plain key left empty; DecryptKey has to supply it,
  // so the key in pair is not reused.
  model::EncryptKeyPair stored{info->KeyId, "", info->EncryptionKey};
  auto key = fs_->DecryptKey(up->FileID, stored);
  ASSERT_TRUE(key.ok()) << key.error().String();
  auto dec = NewAESDecryptor(key->Key(), key->IV());
  ASSERT_TRUE(dec.ok());
  std::string target = (local_ / "secret.bin").string();
  Translator decrypt = [&](util::Reader& r, util::Writer& w) { return (*dec)->Decrypt(r, w); };
  ASSERT_TRUE(fs_->Download(util::Context::Background(),
                             model::RemotePath(info->Path, info->FileID), info->Size, target,
                             decrypt, {}).ok());
  EXPECT_EQ(ReadFile(target), plain);
}

TEST_P(RemoteFsIT, HostileRemoteNamesNeverBecomeLocalPaths) {
  const std::vector<std::string> hostile = {"..", "../escape.txt", "a\\..\\b", "sub/../../x", "."};
  for (const auto& name : hostile) adminEntry(name, 0, "evil");
  ASSERT_GT(adminEntry("fine.txt", 0, "good"), 0);
  auto list = fs_->List(util::Context::Background(), folder_.FileID, nullptr);
  ASSERT_TRUE(list.ok()) << list.error().String();
  // List leaves out the hostile names rather than failing, so one bad entry does not hide the good
  // one.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Filename, "fine.txt");

  // The raw entries, read past the adapter, cannot be downloaded under their names either.
  auto raw = api_->GetFileList(util::Context::Background(), {folder_.FileID, 0, 100, 0, 1});
  ASSERT_TRUE(raw.ok());
  std::filesystem::path inner = local_ / "inner";
  for (const auto& e : raw->List) {
    // Joined as plain text, so the dots and slashes in the name stay in the target for Download to
    // refuse.
    std::string target = inner.string() + "/" + e.FileName;
    util::Error err =
        fs_->Download(util::Context::Background(), model::RemotePath(model::NewPath("/x"), e.Id),
                      e.FileSize, target, nullptr, {});
    if (e.FileName == "fine.txt") {
      EXPECT_TRUE(err.ok()) << err.String();
    } else {
      EXPECT_FALSE(err.ok()) << e.FileName;
    }
  }
  std::vector<std::string> outside;
  // The walk starts one level above inner: "../escape.txt" written from inner would appear here as
  // "escape.txt".
  for (auto& p : std::filesystem::recursive_directory_iterator(local_.Path())) {
    outside.push_back(p.path().lexically_relative(local_.Path()).string());
  }
  // An exact list, so a left-over temporary file would fail it too.
  EXPECT_EQ(outside, (std::vector<std::string>{"inner", "inner/fine.txt"}));
}

TEST_P(RemoteFsIT, FileExchangeSendsTheRequest) {
  auto up = upload("give.bin", Pattern(10, 7));
  ASSERT_TRUE(up.ok());
  auto state = emu_->Admin("/_emulator/state").Envelope();
  int64_t bob = 0;
  // Ids are given out by the emulator, so the one for bob is looked up by name.
  for (const auto& u : state["Content"]["Users"]) {
    if (u["Name"] == "bob") bob = u["Id"].get<int64_t>();
  }
  ASSERT_GT(bob, 0);
  auto ex = NewFileExchange(api_, "biz", 0, {bob}, ExchangeModeAuto);
  ASSERT_TRUE(ex->GiveFileTo({up->FileID}).ok());
  auto after = emu_->Admin("/_emulator/state").Envelope();
  const auto& sent = after["Content"]["Exchanges"].back()["Request"];
  EXPECT_EQ(sent["FileIds"], nlohmann::json::array({up->FileID}));
  EXPECT_EQ(sent["TargetUserIdList"], nlohmann::json::array({bob}));
  EXPECT_EQ(sent["TagName"], "biz");
  EXPECT_EQ(sent["Auto"], 1);
  EXPECT_FALSE(ex->GiveFileTo({987654321}).ok());
}

// Each test runs once for each mode; the last argument names the run after it, giving the "/local"
// that SetUp cuts off.
INSTANTIATE_TEST_SUITE_P(Storage, RemoteFsIT, ::testing::Values("local", "oss"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Storage, RemoteFsOssIT, ::testing::Values("oss"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace syncagent::fs
