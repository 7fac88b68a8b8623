/*
 * Checks the remote file-system adapter and the file exchange against a mocked service client.
 * Each test installs the client's answers, calls the adapter and compares what was asked for and
 * what came back: paged listings, conversion of service records into model types, error classes,
 * uploads, encryption keys and the JSON sent to share files. entry and FakeFolder build the
 * service's side of a listing. Expectations must be in place before the adapter is called, and a
 * WillOnce answer serves one call, so several of them chained also fix the order of the replies.
 */
#include "fs/remote_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs/file_exchange.h"
#include "sdk/errors.h"
#include "unit/fs/mock_api.h"

namespace syncagent::fs {
namespace {

using ::testing::_;
using ::testing::Invoke;
using testing::MockAPIv3;
using ::testing::NiceMock;
using ::testing::Return;

// Derives the numbers from the id so that a mixed-up field shows: id 11 gives version 110, size 33
// and time 1700000011. Type 0 is a file; the tests below pass 385 for a directory and -1 for a
// kind that is skipped.
sdk::FileInfo entry(int64_t id, std::string name, int32_t type = 0) {
  sdk::FileInfo f;
  f.Id = id;
  f.FileName = std::move(name);
  f.FileType = type;
  f.ParentFileId = 7;
  f.VersionId = id * 10;
  f.FileSize = id * 3;
  f.LastModifyTime = 1700000000 + id;
  f.FileSignature.Hash = "sha1:0123456789abcdef0123456789abcdef01234567";
  return f;
}

// A listing of `total` files served page by page, recording the requested offsets.
struct FakeFolder {
  int64_t total;
  std::vector<int32_t> offsets;
  // Answers one page and checks the parameters that must be equal for each page. The offset is
  // recorded before the page is built, so the list of offsets also shows requests that got
  // nothing.
  util::Result<sdk::FileList> page(const sdk::FileListOp& op) {
    offsets.push_back(op.Offset);
    EXPECT_EQ(op.FileId, 7);
    EXPECT_EQ(op.Limit, 1000);
    EXPECT_EQ(op.Sort, 0);
    EXPECT_EQ(op.Order, 1);
    sdk::FileList l;
    l.TotalCount = total;
    l.PathStack.Tuples = {{1, 29, "root"}, {7, 1, "docs"}};
    // Stops at the total or after Limit entries, whichever comes first: with 2500 files offset
    // 2000 gives 500, and an offset equal to the total gives an empty page.
    for (int64_t i = op.Offset; i < std::min<int64_t>(total, op.Offset + op.Limit); ++i) {
      l.List.push_back(entry(100 + i, "f" + std::to_string(i)));
    }
    return l;
  }
};

class RemoteFsTest : public ::testing::Test {
 protected:
  std::shared_ptr<NiceMock<MockAPIv3>> api_ = std::make_shared<NiceMock<MockAPIv3>>();
  std::shared_ptr<RemoteFs> fs_ = NewRemoteFs(api_, kStorageTypeLocal);
};

TEST_F(RemoteFsTest, ListPagesAndReportsProgress) {
  struct Case {
    int64_t total;
    std::vector<int32_t> offsets;
    std::vector<std::string> texts;
  };
  // A page shorter than 1000 ends the listing; a full one leads to another request even when the
  // total is reached, so 1000 files need offsets 0 and 1000. The opening text comes in each case,
  // and a count follows a page only while files remain: 2500 - 1000 leaves 1500.
  std::vector<Case> cases = {
      {2500,
       {0, 1000, 2000},
       {"获取文件列表中", "获取云端文件列表: 已读取 1000,剩余 1500",
        "获取云端文件列表: 已读取 2000,剩余 500"}},
      {1000, {0, 1000}, {"获取文件列表中"}},
      {0, {0}, {"获取文件列表中"}},
  };
  for (const auto& c : cases) {
    FakeFolder folder{c.total, {}};
    // The newest expectation is matched first, so each round is answered by its own folder.
    EXPECT_CALL(*api_, GetFileList(_, _))
        .WillRepeatedly(Invoke(
            [&](const util::Context&, const sdk::FileListOp& op) { return folder.page(op); }));
    std::vector<std::string> texts;
    auto r = fs_->List(util::Context::Background(), 7,
                       [&](const std::string& t) { texts.push_back(t); });
    ASSERT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ(static_cast<int64_t>(r->size()), c.total);
    EXPECT_EQ(folder.offsets, c.offsets) << c.total;
    EXPECT_EQ(texts, c.texts) << c.total;
  }
}

TEST_F(RemoteFsTest, ListConvertsEntriesWithTheirPathStack) {
  EXPECT_CALL(*api_, GetFileList(_, _))
      .WillOnce(Invoke([](const util::Context&, const sdk::FileListOp&) {
        sdk::FileList l;
        l.TotalCount = 3;
        // The tuple at the bottom of the stack stands for the root and adds no name to the path,
        // hence /docs/a.txt and not /root/docs/a.txt.
        l.PathStack.Tuples = {{1, 29, "root"}, {7, 385, "docs"}};
        l.List = {entry(11, "a.txt", 0), entry(12, "sub", 385), entry(13, "odd", -1)};
        l.List[0].KeyId = "k1";
        l.List[0].EncryptionKey = "wrapped";
        return util::Result<sdk::FileList>(l);
      }));
  auto r = fs_->List(util::Context::Background(), 7, nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  const model::RemoteFileInfo& a = (*r)[0];
  EXPECT_EQ(a.Path.String(), "/docs/a.txt");
  ASSERT_EQ(a.PathStack.size(), 3u);
  // The entry itself is appended to the two tuples of its folder.
  EXPECT_EQ(a.PathStack[2], (model::PathStackTuple{11, model::PathFileTypeFile, "a.txt"}));
  EXPECT_EQ(a.FileID, 11);
  EXPECT_EQ(a.VersionID, 110);
  EXPECT_EQ(a.Size, 33);
  EXPECT_EQ(a.ModTime, 1700000011);
  EXPECT_EQ(a.ParentFileID, 7);
  EXPECT_EQ(a.Hash, model::Hash("sha1", "0123456789abcdef0123456789abcdef01234567"));
  EXPECT_EQ(a.KeyId, "k1");
  EXPECT_EQ(a.EncryptionKey, "wrapped");
  EXPECT_EQ(a.FileType, model::FileTypeFile);
  EXPECT_EQ((*r)[1].FileType, model::FileTypeDirectory);
  EXPECT_EQ((*r)[2].FileType, model::FileTypeSkip);
}

TEST_F(RemoteFsTest, ListKeepsOutNamesThatAreNoSafePathComponent) {
  EXPECT_CALL(*api_, GetFileList(_, _))
      .WillOnce(Invoke([](const util::Context&, const sdk::FileListOp&) {
        sdk::FileList l;
        l.TotalCount = 8;
        // The first six are an empty name, the two dot names, and names with a slash, a backslash
        // or a NUL byte. The explicit length 3 matters, since a plain literal would end at the NUL
        // and give just "a". The name ok..name stays because its dots are only part of a longer
        // name.
        l.List = {entry(1, ""),         entry(2, "."),    entry(3, ".."),
                  entry(4, "../evil"),  entry(5, "a\\b"), entry(6, std::string("a\0b", 3)),
                  entry(7, "ok..name"), entry(8, "good")};
        return util::Result<sdk::FileList>(l);
      }));
  auto r = fs_->List(util::Context::Background(), 7, nullptr);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e.Filename);
  EXPECT_EQ(names, (std::vector<std::string>{"ok..name", "good"}));
}

TEST_F(RemoteFsTest, ListStopsOnCancelAndOnPageError) {
  FakeFolder folder{2500, {}};
  util::Context ctx = util::Context::Background().WithCancel();
  // The first page is still delivered in full; the cancellation must be noticed after it, so
  // offset 0 stays the only request and the entries read are dropped.
  EXPECT_CALL(*api_, GetFileList(_, _))
      .WillRepeatedly(Invoke([&](const util::Context& asked, const sdk::FileListOp& op) {
        ctx.Cancel();               // while the first page is being asked for
        EXPECT_TRUE(asked.Done());  // the page request carries the listing's context
        return folder.page(op);
      }));
  auto r = fs_->List(ctx, 7, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrCanceled));
  EXPECT_EQ(folder.offsets, (std::vector<int32_t>{0}));

  util::Error refused = sdk::MakeServiceError(404001, "gone");
  // Two answers in order: a full page of 1000 out of 1500, then a refusal. The refusal must come
  // back unchanged instead of a partial list.
  EXPECT_CALL(*api_, OrganizationFileList(_, _))
      .WillOnce(Invoke([](const util::Context&, const sdk::OrganizationFileListOp& op) {
        EXPECT_EQ(op.OrgId, 3);
        EXPECT_EQ(op.FileId, 9);
        sdk::FileList l;
        l.TotalCount = 1500;
        l.List.assign(1000, entry(5, "x"));
        return util::Result<sdk::FileList>(l);
      }))
      .WillOnce(Return(util::Result<sdk::FileList>(refused)));
  auto org = fs_->OrganizationFileList(util::Context::Background(), 9, 3);
  ASSERT_FALSE(org.ok());
  EXPECT_EQ(org.error(), refused);
}

TEST_F(RemoteFsTest, MetadataOperationsPassTheIds) {
  sdk::FileMetadata m;
  m.Metadata = entry(42, "n");
  m.PathStack.Tuples = {{1, 29, "root"}, {42, 1, "n"}};
  m.Verbose.InOrganization = {5, 6};
  EXPECT_CALL(*api_, Move(_)).WillOnce(Invoke([&](const sdk::MoveInput& in) {
    EXPECT_EQ(in.SourceID, 42);
    EXPECT_EQ(in.TargetPathID, 8);
    EXPECT_EQ(in.AutoRename, 0);
    EXPECT_EQ(in.Rename, "new");
    return util::Result<sdk::FileMetadata>(m);
  }));
  auto moved = fs_->Move(model::RemotePath(model::NewPath("/n"), 42),
                         model::RemotePath(model::NewPath("/t"), 8), "new");
  ASSERT_TRUE(moved.ok());
  // The path is taken from the service's answer: it reads /n although the requested name was
  // "new".
  EXPECT_EQ(moved->Path.String(), "/n");

  EXPECT_CALL(*api_, FileInfo(42, std::optional<bool>(true))).WillOnce(Return(m));
  auto verbose = fs_->GetFileInfoVerbose(model::RemotePath(model::NewPath("/n"), 42));
  ASSERT_TRUE(verbose.ok());
  EXPECT_EQ(verbose->second.InOrganization, (model::OrganizationInfo{5, 6}));

  // A clone works on the same client.
  EXPECT_CALL(*api_, FileInfo(42, std::optional<bool>())).WillOnce(Return(m));
  auto clone = fs_->Clone();
  EXPECT_EQ(clone->HashMethod(), model::HashMethodSha1);
  EXPECT_TRUE(clone->GetFileInfo(42).ok());
  // The hash method depends on the storage type given at construction: SHA-1 for local, MD5 for
  // OSS.
  EXPECT_EQ(NewRemoteFs(api_, kStorageTypeOss)->HashMethod(), model::HashMethodMd5);

  // Compared as a vector, so the order of the permissions counts as well.
  EXPECT_CALL(*api_,
              HaveFilePermission(42, std::vector<sdk::FilePermission>{"L", "R", "W", "M", "D"}))
      .WillOnce(Return(util::Result<bool>(true)));
  EXPECT_TRUE(*fs_->HaveSufficientPermission(42));
}

TEST_F(RemoteFsTest, ErrorClassification) {
  struct Case {
    util::Error err;
    bool noFile, noPerm, exist, parent, network;
  };
  // Each error falls in at most one class. Neighbouring codes differ: 403401 is a missing
  // permission, 403403 a missing parent, and 403402 neither. Wrapping keeps the code, while digits
  // in the text of a plain error mean nothing.
  std::vector<Case> cases = {
      {sdk::MakeHttpError(404, "404 Not Found"), true, false, false, false, false},
      {sdk::MakeServiceError(404001, "x"), true, false, false, false, false},
      {sdk::MakeServiceError(404999, "x"), true, false, false, false, false},
      {sdk::MakeServiceError(403401, "x"), false, true, false, false, false},
      {sdk::MakeServiceError(607001, "x"), false, true, false, false, false},
      {sdk::MakeServiceError(403901, "x"), false, true, false, false, false},
      {sdk::MakeServiceError(403430, "x"), false, false, true, false, false},
      {sdk::MakeServiceError(607003, "x"), false, false, false, true, false},
      {sdk::MakeServiceError(403403, "x"), false, false, false, true, false},
      {sdk::MakeServiceError(403402, "x"), false, false, false, false, false},
      {sdk::MakeNetworkError("down", util::Error("reset"), 104), false, false, false, false, true},
      {util::Error::Wrap("ctx", sdk::MakeServiceError(403430, "x")), false, false, true, false,
       false},
      {util::Error("plain 404001"), false, false, false, false, false},
      {sdk::MakeHttpError(500, "500"), false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.String());
    EXPECT_EQ(IsNoSuchFileError(c.err), c.noFile);
    EXPECT_EQ(IsNoPermissionError(c.err), c.noPerm);
    EXPECT_EQ(IsExistError(c.err), c.exist);
    EXPECT_EQ(IsParentNotExist(c.err), c.parent);
    EXPECT_EQ(IsNetworkError(c.err), c.network);
  }
}

TEST_F(RemoteFsTest, FlashUploadSendsNoContent) {
  sdk::FileMetadata m;
  m.Metadata = entry(50, "f.bin");
  // An accepted hash finishes the upload: the result is built from this answer, id 50 included,
  // and the reader's bytes are not sent.
  EXPECT_CALL(*api_, FileFlash(_)).WillOnce(Invoke([&](const sdk::FileFlashInput& in) {
    EXPECT_EQ(in.Hash, "abc");
    EXPECT_EQ(in.FileName, "f.bin");
    EXPECT_EQ(in.ParentId, 8);
    EXPECT_EQ(in.Overwrite, 1);
    EXPECT_EQ(in.SMode, 0);
    return util::Result<sdk::FileMetadata>(m);
  }));
  EXPECT_CALL(*api_, Upload(_, _)).Times(0);
  util::StringReader data("content");
  auto r = fs_->Upload(util::Context::Background(), data, 7, model::Hash("sha1", "abc"),
                       model::RemotePath(model::NewPath("/p"), 8), "f.bin", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->FileID, 50);
}

TEST_F(RemoteFsTest, RefusedFlashFallsBackToDirectUploadWithProgress) {
  const std::string content(10000, 'z');
  sdk::FileMetadata m;
  m.Metadata = entry(51, "f.bin");
  EXPECT_CALL(*api_, FileFlash(_))
      .WillOnce(Return(util::Result<sdk::FileMetadata>(sdk::MakeServiceError(404001, "no"))));
  EXPECT_CALL(*api_, Upload(_, _))
      .WillOnce(Invoke([&](const util::Context&, const sdk::UploadInput& in) {
        EXPECT_EQ(in.Hash, "abc");
        EXPECT_EQ(in.ParentPathID, 8);
        EXPECT_EQ(in.FileSize, 10000);
        EXPECT_TRUE(in.Overwrite);
        // The body has to be seekable, and reading it from the start must give the whole content.
        EXPECT_TRUE(in.Body->Seek(0).ok());
        auto all = sdk::ReadAll(*in.Body);
        EXPECT_EQ(*all, content);
        return util::Result<sdk::FileMetadata>(m);
      }));
  util::StringReader data(content);
  int64_t lastDone = 0, sum = 0;
  UploadCallbacks cbs;
  cbs.callbackIO = [&](int64_t total, int64_t done, int64_t delta) {
    EXPECT_EQ(total, 10000);
    lastDone = done;
    sum += delta;
  };
  auto r = fs_->Upload(util::Context::Background(), data, 10000, model::Hash("sha1", "abc"),
                       model::RemotePath(model::NewPath("/p"), 8), "f.bin", cbs);
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(lastDone, 10000);
  EXPECT_EQ(sum, 10000);
}

TEST_F(RemoteFsTest, CancelledDirectUploadGivesErrCanceled) {
  EXPECT_CALL(*api_, FileFlash(_))
      .WillOnce(Return(util::Result<sdk::FileMetadata>(sdk::MakeServiceError(404001, "no"))));
  // The client reports its own cancellation error, and the caller must get ErrCanceled itself: the
  // check below uses equality and not Is.
  EXPECT_CALL(*api_, Upload(_, _))
      .WillOnce(Return(util::Result<sdk::FileMetadata>(sdk::MakeCanceledError(util::ErrCanceled))));
  util::StringReader data("x");
  auto r = fs_->Upload(util::Context::Background(), data, 1, model::Hash("sha1", "abc"),
                       model::RemotePath(model::NewPath("/p"), 8), "f", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), util::ErrCanceled);
}

TEST_F(RemoteFsTest, KeyOperations) {
  EXPECT_CALL(*api_, GenerateApi(_, _, _))
      .WillOnce(Invoke([](const sdk::HttpOperation& op, const sdk::Params& p,
                          sdk::JsonRecord* out) {
        EXPECT_EQ(op.Method, "GET");
        EXPECT_EQ(op.Path, "/sse/file-exchange/get-kms-key");
        EXPECT_TRUE(p.Fields.empty());
        out->DecodeJson({{"Code", 200000},
                         {"Content", {{"KeyId", "k"}, {"PlainText", "p"}, {"CipherText", "c"}}}});
        return util::Error();
      }))
      .WillOnce(Invoke([](const sdk::HttpOperation& op, const sdk::Params& p,
                          sdk::JsonRecord* out) {
        EXPECT_EQ(op.Path, "/sse/file-exchange/file-kms-decrypt");
        EXPECT_EQ(op.BodyType, sdk::Json);
        // The dump is compared as text, so the order of the fields matters and the plain text must
        // not be among them.
        EXPECT_EQ(p.Fields.dump(), R"({"FileId":9,"CipherText":"c","KeyId":"k"})");
        out->DecodeJson({{"Code", 200000}, {"Content", {{"KeyId", "k2"}, {"PlainText", "plain"}}}});
        return util::Error();
      }))
      .WillOnce(Invoke([](const sdk::HttpOperation& op, const sdk::Params&, sdk::JsonRecord* out) {
        EXPECT_EQ(op.Path, "/sse/file-exchange/bind-kms-key");
        // The call itself succeeds and the refusal is only in Code, so the adapter has to read the
        // record as well as the returned error.
        out->DecodeJson({{"Code", 403401}, {"DisplayMsg", "no"}});
        return util::Error();
      }));
  auto pair = fs_->GetEncryptKeyPair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->KeyId, "k");
  EXPECT_EQ(pair->CipherText, "c");
  auto plain = fs_->DecryptKey(9, *pair);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->KeyId, "k2");
  EXPECT_EQ(plain->PlainText, "plain");
  // The second reply has no CipherText, so this value comes from the pair passed in, while KeyId
  // and PlainText come from the reply.
  EXPECT_EQ(plain->CipherText, "c");
  util::Error bind = fs_->BindFileWithEncryptKey(9, *pair);
  EXPECT_TRUE(IsNoPermissionError(bind)) << bind.String();
}

TEST(FileExchangeTest, RequestJsonForm) {
  FileExchangeRequest r;
  r.FileIds = std::vector<int64_t>{5, 6};
  r.TargetUserIdList = std::vector<int64_t>{7};
  r.TagName = "t";
  r.Auto = ExchangeModeAuto;
  // The two lists travel as strings that hold JSON text, [5,6] in quotes, and come after the other
  // fields.
  EXPECT_EQ(r.MarshalJSON(), R"({"FileId":0,"TagId":0,"TargetUserId":0,"TagName":"t","Auto":1,)"
                             R"("FileIds":"[5,6]","TargetUserIdList":"[7]"})");
  // Lists that were never set become the string null, not an empty array or a missing field.
  EXPECT_EQ(FileExchangeRequest{}.MarshalJSON(),
            R"({"FileId":0,"TagId":0,"TargetUserId":0,"TagName":"","Auto":0,)"
            R"("FileIds":"null","TargetUserIdList":"null"})");
}

TEST(FileExchangeTest, GiveFileToPostsTheRequest) {
  auto api = std::make_shared<MockAPIv3>();
  EXPECT_CALL(*api, GenerateApi(_, _, _))
      .WillOnce(
          Invoke([](const sdk::HttpOperation& op, const sdk::Params& p, sdk::JsonRecord* out) {
            EXPECT_EQ(op.Method, "POST");
            EXPECT_EQ(op.Path, "/sse/file-exchange/send");
            EXPECT_EQ(op.BodyType, sdk::Json);
            EXPECT_EQ(p.Fields.dump(),
                      R"({"FileId":0,"TagId":0,"TargetUserId":0,"TagName":"biz","Auto":1,)"
                      R"("FileIds":"[5,6]","TargetUserIdList":"[7,8]"})");
            out->DecodeJson({{"Code", 404001}, {"DisplayMsg", "文件不存在"}});
            return util::Error();
          }));
  // The tag name, the users and the mode are fixed here and go into the request; GiveFileTo adds
  // only the file ids.
  auto ex = NewFileExchange(api, "biz", 0, {7, 8}, ExchangeModeAuto);
  util::Error err = ex->GiveFileTo({5, 6});
  EXPECT_TRUE(sdk::IsNoSuchFile(err)) << err.String();
}

}  // namespace
}  // namespace syncagent::fs
