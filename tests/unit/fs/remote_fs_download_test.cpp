/*
 * Runs RemoteFs::Download against a mocked service and real files. The bytes flow from the mocked
 * body through an optional translator into a temporary file, which takes the target's name once
 * everything has succeeded. The callbacks stand for the caller's records: resumeLast tells what
 * was saved earlier, keepPartial decides whether a cut-short file stays, and the others follow the
 * progress. serve() notes each request in requests_, so a loop that checks the ranges clears it in
 * every round.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fs/remote_fs.h"
#include "sdk/crypto.h"
#include "sdk/http_client.h"
#include "support/temp_dir.h"
#include "unit/fs/mock_api.h"
#include "util/read_file.h"

namespace syncagent::fs {
namespace {

using ::testing::_;
using ::testing::Invoke;
using testing::MockAPIv3;
using ::testing::NiceMock;

// The bytes repeat every 23 positions, a length that divides no power of two, so data shifted by a
// buffer's size does not match. Different seeds such as 'a' and 'A' give a different byte at every
// position, which shows whose bytes ended up in a file.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

class RemoteFsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { target_ = (dir_ / "file.bin").string(); }

  // A missing file and an empty one both read as "", so tests that care about the difference ask
  // for existence separately.
  static std::string read(const std::string& path) { return util::ReadFile(path).value_or(""); }
  static void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  // The service serves `remote` honouring the requested range; `lengthSkew` falsifies the
  // announced length.
  void serve(const std::string& remote, int64_t lengthSkew = 0) {
    // The lambda takes copies of the arguments because it runs long after this function has
    // returned. A later call adds a newer expectation, and gMock tries the newest first, so the
    // latest body is the one served.
    EXPECT_CALL(*api_, Download(_, _, _))
        .WillRepeatedly(Invoke([=, this](const util::Context&, const sdk::DownloadInput& in,
                                         sdk::DownloadOutput& out) {
          requests_.push_back(in);
          // The range includes its end: 100 to 299 gives 200 bytes. A negative end means up to the
          // last byte; for an empty body that makes the end -1 and the length 0.
          int64_t start = std::max<int64_t>(in.RangeStart, 0);
          int64_t end = in.RangeEnd >= 0 ? in.RangeEnd : static_cast<int64_t>(remote.size()) - 1;
          std::string part = remote.substr(start, end - start + 1);
          out.Body = std::make_shared<sdk::StringReader>(part);
          out.ContentLength = static_cast<int64_t>(part.size()) + lengthSkew;
          return util::Error();
        }));
  }

  // The remote path carries file id 77 and version 3, the values the first test looks for in the
  // request.
  util::Error download(int64_t size, DownloadCallbacks cbs,
                       util::Context ctx = util::Context::Background(), Translator tr = nullptr) {
    return fs_->Download(ctx, model::RemotePath(model::NewPath("/file.bin"), 77, 3), size, target_,
                         std::move(tr), cbs);
  }

  std::shared_ptr<NiceMock<MockAPIv3>> api_ = std::make_shared<NiceMock<MockAPIv3>>();
  std::shared_ptr<RemoteFs> fs_ = NewRemoteFs(api_, kStorageTypeLocal);
  testsupport::TempDir temp_{"remote-fs-download"};
  const std::filesystem::path dir_ = temp_.Path();
  std::string target_;
  std::vector<sdk::DownloadInput> requests_;
};

TEST_F(RemoteFsDownloadTest, FreshDownloadReportsProgressAndRenames) {
  const std::string remote = Pattern(100000, 'a');
  serve(remote);
  std::vector<int64_t> finished;
  int64_t ioSum = 0;
  int completes = 0;
  DownloadCallbacks cbs;
  cbs.callbackBlockFinish = [&](int64_t n) {
    finished.push_back(n);
    return util::Error();
  };
  cbs.callbackIO = [&](int64_t total, int64_t done, int64_t delta) {
    EXPECT_EQ(total, 100000);
    // Ties the two callbacks together: for each block, callbackBlockFinish has to run before
    // callbackIO, and both have to report the same running total. The deltas then add up to the
    // size of the file.
    EXPECT_EQ(done, finished.back());
    ioSum += delta;
  };
  cbs.callbackComplete = [&] {
    ++completes;
    return util::Error();
  };
  ASSERT_TRUE(download(100000, cbs).ok());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].FileId, 77);
  EXPECT_EQ(requests_[0].VersionId, 3);
  EXPECT_EQ(requests_[0].RangeStart, 0);
  // The end of the range is inclusive, so 100000 bytes are asked for as 0 to 99999.
  EXPECT_EQ(requests_[0].RangeEnd, 99999);
  EXPECT_EQ(read(target_), remote);
  EXPECT_FALSE(std::filesystem::exists(target_ + ".__download__"));
  EXPECT_EQ(finished.back(), 100000);
  EXPECT_EQ(ioSum, 100000);
  EXPECT_EQ(completes, 1);
}

TEST_F(RemoteFsDownloadTest, ResumesFromTheTemporaryFileOnlyWhenItHoldsTheSavedProgress) {
  struct Case {
    size_t tmpBytes;
    int64_t saved;
    int64_t wantStart;
  };
  // 100 bytes kept with a progress of 100: append after them. 50 kept with 100: start again.
  // More kept than saved: cut back to the saved progress.
  // A progress at or past the remote size has nothing left to ask for: start again.
  for (Case c : {Case{100, 100, 100}, Case{50, 100, 0}, Case{120, 100, 100}, Case{0, 0, 0},
                 Case{300, 300, 0}, Case{400, 400, 0}}) {
    // The number of kept bytes differs in each case and so names the round.
    SCOPED_TRACE(c.tmpBytes);
    requests_.clear();
    const std::string remote = Pattern(300, 'A');
    // The kept bytes differ from the remote ones, so a wrong offset shows in the result.
    std::string kept = Pattern(c.tmpBytes, 'a');
    write(target_ + ".__download__", kept);
    serve(remote);
    DownloadCallbacks cbs;
    // Plays the caller's saved record. The progress in it is just a claim, which the download has
    // to compare with the size of the temporary file.
    cbs.resumeLast = [&] {
      model::Download d;
      d.Hash = "h";
      d.FinishSize = c.saved;
      return util::Result<model::Download>(d);
    };
    ASSERT_TRUE(download(300, cbs).ok());
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].RangeStart, c.wantStart);
    EXPECT_EQ(requests_[0].RangeEnd, 299);
    // For the case of 120 kept and 100 saved, the result is the first 100 kept bytes followed by
    // the remote ones from 100 to 299. Had the file not been cut, 20 old bytes would sit in
    // between.
    std::string want =
        c.wantStart > 0 ? kept.substr(0, c.wantStart) + remote.substr(c.wantStart) : remote;
    EXPECT_EQ(read(target_), want);
  }
}

// An inclusive range cannot describe zero bytes, so the end stays at -1, meaning no limit. None of
// the callbacks is set here, and the download has to manage without them.
TEST_F(RemoteFsDownloadTest, EmptyFileAsksWithoutRange) {
  serve("");
  ASSERT_TRUE(download(0, {}).ok());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].RangeStart, 0);
  EXPECT_EQ(requests_[0].RangeEnd, -1);
  EXPECT_TRUE(std::filesystem::exists(target_));
  EXPECT_EQ(std::filesystem::file_size(target_), 0u);
}

TEST_F(RemoteFsDownloadTest, FailuresRemoveTheTemporaryFileAndKeepTheTarget) {
  write(target_, "old");
  struct Case {
    const char* name;
    int64_t skew;
    bool cancel;
    Translator tr;
    util::Error want;
  };
  // Declared outside the table because the translator below refers to it, and because the error
  // has to reach the caller unchanged.
  util::Error broken("disk full");
  std::vector<Case> cases = {
      {"length mismatch", 5, false, nullptr, {}},
      {"cancelled", 0, true, nullptr, util::ErrCanceled},
      {"translator", 0, false, [&](util::Reader&, util::Writer&) { return broken; }, broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a skew of 5 the service announces 505 bytes and delivers 500, which must count as a
    // failure although the stream ended normally.
    serve(Pattern(500, 'q'), c.skew);
    util::Context ctx = util::Context::Background().WithCancel();
    if (c.cancel) ctx.Cancel();
    int completes = 0;
    DownloadCallbacks cbs;
    cbs.callbackComplete = [&] {
      ++completes;
      return util::Error();
    };
    util::Error err = download(500, cbs, ctx, c.tr);
    ASSERT_FALSE(err.ok());
    // A default error means success, so the case with no expected error just requires that the
    // download fail in some way.
    if (!c.want.ok()) {
      EXPECT_EQ(err, c.want) << err.String();
    }
    EXPECT_EQ(completes, 0);
    // The old target is replaced by the final rename and not written to directly, so a failed
    // attempt leaves its content as it was.
    EXPECT_EQ(read(target_), "old");
    EXPECT_FALSE(std::filesystem::exists(target_ + ".__download__"));
  }
}

// The bytes as they come from the service are checked against its digest, with those a resume
// starts from; a mismatch puts nothing in place and keeps no temporary file.
TEST_F(RemoteFsDownloadTest, TheServicesDigestDecidesWhetherTheFileIsPutInPlace) {
  const std::string remote = Pattern(300, 'A');
  // Both are as long as the saved progress of 100, so size alone cannot tell the right bytes from
  // the wrong ones.
  const std::string rightPrefix = remote.substr(0, 100), wrongPrefix = Pattern(100, 'z');
  // Upper-cases what it copies: the digest is of what was received, not of what was written.
  Translator upper = [](util::Reader& from, util::Writer& to) {
    std::string buf(64, '\0');
    for (;;) {
      auto n = from.Read(buf.data(), buf.size());
      // Reading zero bytes marks the end of the stream and is a success, unlike a read error,
      // which is passed on.
      if (!n.ok() || *n == 0) return n.ok() ? util::Error() : n.error();
      for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
      if (auto e = to.Write(buf.data(), *n); !e.ok()) return e;
    }
  };
  // Hexadecimal digests may come in either case, so the comparison must not depend on it.
  std::string upperMd5 = sdk::Md5Hex(remote);
  std::transform(upperMd5.begin(), upperMd5.end(), upperMd5.begin(), ::toupper);
  struct Case {
    const char* name;
    model::Hash expect;
    // The digest covers these bytes as well. In the altered case the 200 bytes received are right,
    // yet the whole must fail because the first 100 came from somewhere else.
    std::string kept;  // in the temporary file, with a saved progress of its size
    Translator tr;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"sha1 matches", {"sha1", sdk::Sha1Hex(remote)}, "", nullptr, true},
      {"md5 matches, upper-case digest", {"md5", upperMd5}, "", nullptr, true},
      {"sha1 differs", {"sha1", sdk::Sha1Hex(remote + "x")}, "", nullptr, false},
      {"md5 differs", {"md5", sdk::Md5Hex("other")}, "", nullptr, false},
      {"resumed from the right bytes", {"sha1", sdk::Sha1Hex(remote)}, rightPrefix, nullptr, true},
      {"resumed from altered bytes", {"sha1", sdk::Sha1Hex(remote)}, wrongPrefix, nullptr, false},
      {"translated", {"sha1", sdk::Sha1Hex(remote)}, "", upper, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each round from an old target and no temporary file, so the outcome cannot come from
    // the round before.
    write(target_, "old");
    std::filesystem::remove(target_ + ".__download__");
    if (!c.kept.empty()) write(target_ + ".__download__", c.kept);
    serve(remote);
    DownloadCallbacks cbs;
    cbs.expectHash = c.expect;
    cbs.resumeLast = [&] {
      return util::Result<model::Download>(
          model::Download{"h", 300, static_cast<int64_t>(c.kept.size()), 0, 0});
    };
    util::Error err = download(300, cbs, util::Context::Background(), c.tr);
    EXPECT_FALSE(std::filesystem::exists(target_ + ".__download__"));
    if (!c.placed) {
      // The mismatch has its own error, so a caller can tell it from a broken transfer, and the
      // old file is still there.
      EXPECT_TRUE(err.Is(ErrDigestMismatch)) << err.String();
      EXPECT_EQ(read(target_), "old");
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.String();
    std::string want = remote;
    // The target holds the translated bytes, although the digest that let it through is that of
    // the untranslated ones.
    if (c.tr) std::transform(want.begin(), want.end(), want.begin(), ::toupper);
    EXPECT_EQ(read(target_), want);
  }
}

// Something not recorded as ours at the temporary file's name (a user's file, a link) is neither
// followed, truncated nor removed: the download takes another free name. A saved progress makes
// a file there ours, never a link.
TEST_F(RemoteFsDownloadTest, AnEntryAtTheTemporaryNameIsLeftAlone) {
  const std::string remote = Pattern(5000, 'k');
  const std::string tmp = target_ + ".__download__", outside = (dir_ / "outside.txt").string();
  for (bool link : {false, true}) {
    for (int64_t saved : {int64_t{0}, int64_t{10}}) {
      // A real file with saved progress counts as ours and would be resumed, so that combination
      // does not belong here.
      if (!link && saved > 0) continue;
      SCOPED_TRACE(std::string(link ? "link" : "file") + " saved " + std::to_string(saved));
      std::filesystem::remove(target_);
      std::filesystem::remove(tmp);
      // Longer than the saved progress of 10, so following the link would find enough bytes to
      // resume from. The digest check on the result would then expose them.
      write(outside, "outside the download, long enough to look like progress");
      if (link) {
        std::filesystem::create_symlink(outside, tmp);
      } else {
        write(tmp, "a user's own file, named like ours");
      }
      serve(remote);
      DownloadCallbacks cbs;
      cbs.expectHash = model::Hash("sha1", sdk::Sha1Hex(remote));
      cbs.resumeLast = [&] {
        return util::Result<model::Download>(model::Download{"h", 5000, saved, 0, 0});
      };
      util::Error err = download(5000, cbs);
      ASSERT_TRUE(err.ok()) << err.String();
      EXPECT_EQ(read(target_), remote);
      EXPECT_EQ(std::filesystem::is_symlink(tmp), link);
      // Reading through the link shows its destination, so this and the next check also prove that
      // nothing was written through it.
      EXPECT_EQ(read(tmp), link ? "outside the download, long enough to look like progress"
                                : "a user's own file, named like ours");
      EXPECT_EQ(read(outside), "outside the download, long enough to look like progress");
    }
  }
}

TEST_F(RemoteFsDownloadTest, ATemporaryFileRecordedAsOursIsTakenOverAndOneNotRecordedIsLeft) {
  const std::string remote = Pattern(5000, 'c');
  const std::string tmp = target_ + ".__download__";
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    std::filesystem::remove(target_);
    // Clears the directory, since the round before may have left its temporary file behind.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e);
    write(tmp, "left by a crash, or a user's own");
    serve(remote);
    int claims = 0;
    DownloadCallbacks cbs;
    cbs.expectHash = model::Hash("sha1", sdk::Sha1Hex(remote));
    cbs.resumeLast = [&] {
      // A record for this file, even with no progress, marks the temporary file as ours; a default
      // one means that nothing was recorded.
      return util::Result<model::Download>(recorded ? model::Download{"h", 5000, 0, 0, 0}
                                                    : model::Download{});
    };
    // Having this callback changes the outcome: the test before passes the same record with zero
    // progress but without claimTemp, and there the file is left alone.
    cbs.claimTemp = [&] {
      ++claims;
      return util::Error();
    };
    util::Error err = download(5000, cbs);
    ASSERT_TRUE(err.ok()) << err.String();
    EXPECT_EQ(read(target_), remote);
    // Ours: used and gone with the download. Not ours: never claimed, never touched.
    EXPECT_EQ(std::filesystem::exists(tmp), !recorded);
    if (!recorded) {
      EXPECT_EQ(read(tmp), "left by a crash, or a user's own");
    }
    // In neither round is a claim made for the name that was already occupied.
    EXPECT_EQ(claims, 0);
  }
}

// Serves `keep` bytes of the body, then fails as a broken connection does.
class breakingReader final : public sdk::Reader {
 public:
  // The data must be shorter than the announced length for the break to fall inside the transfer.
  explicit breakingReader(std::string data) : data_(std::move(data)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    // Once the data is used up this fails instead of returning 0, since 0 would read as a normal
    // end of the stream. The TransportError is what marks the failure as one of the network.
    if (pos_ == data_.size()) {
      return util::Error(
          std::make_shared<sdk::TransportError>("connection reset", false, 104, util::Error()));
    }
    // Hands out at most what is left, so the last read before the break may be short.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A download cut short by the network or a stop keeps what arrived when the caller records it;
// the next attempt then asks for the rest only. Any other failure removes it unasked.
TEST_F(RemoteFsDownloadTest, ACutShortDownloadKeepsWhatArrivedWhenTheCallerRecordsIt) {
  const std::string remote = Pattern(100000, 'k');
  struct Case {
    const char* name;
    bool cancel;      // a stop instead of a broken stream
    bool otherError;  // a local failure instead
    bool record;      // keepPartial's answer
    bool kept;
  };
  // The last case's kept file is resumed below.
  for (Case c : {Case{"broken stream, not recorded", false, false, false, false},
                 Case{"local failure", false, true, true, false},
                 Case{"broken stream, recorded", false, false, true, true},
                 Case{"stopped, recorded", true, false, true, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target_ + ".__download__");
    util::Context ctx = util::Context::Background().WithCancel();
    // WillOnce permits a single request per round, so a repeat after the broken stream would fail
    // the test. The lambda refers to locals of this round; the expectation is verified and cleared
    // before they go away.
    EXPECT_CALL(*api_, Download(_, _, _))
        .WillOnce(Invoke([&](const util::Context&, const sdk::DownloadInput&,
                             sdk::DownloadOutput& out) {
          out.Body = c.cancel
                         ? std::shared_ptr<sdk::Reader>(std::make_shared<sdk::StringReader>(remote))
                         : std::make_shared<breakingReader>(remote.substr(0, 40000));
          // Announces the full 100000 bytes even when the stream breaks after 40000.
          out.ContentLength = static_cast<int64_t>(remote.size());
          return util::Error();
        }));
    // Stays at -1 unless keepPartial is called, which separates "not asked" from "asked about zero
    // bytes".
    int64_t asked = -1;
    DownloadCallbacks cbs;
    cbs.callbackBlockFinish = [&](int64_t n) {
      // Stops in the middle of a healthy stream, once at least 40000 of the 100000 bytes are
      // reported as done.
      if (c.cancel && n >= 40000) ctx.Cancel();
      return util::Error();
    };
    cbs.keepPartial = [&](int64_t n) {
      asked = n;
      return c.record;
    };
    Translator tr = nullptr;
    if (c.otherError) {
      // Lets some bytes reach the temporary file before failing, so there is something to keep. It
      // must still be removed, even though this case's keepPartial would say yes.
      tr = [](util::Reader& from, util::Writer& to) {
        char buf[1000];
        auto n = from.Read(buf, sizeof buf);
        if (n.ok()) (void)to.Write(buf, *n);
        return util::Error("disk full");
      };
    }
    ASSERT_FALSE(download(100000, cbs, ctx, tr).ok());
    EXPECT_FALSE(std::filesystem::exists(target_));
    EXPECT_EQ(std::filesystem::exists(target_ + ".__download__"), c.kept);
    if (c.otherError) {
      EXPECT_EQ(asked, -1) << "a local failure is not a reason to keep anything";
    } else {
      // The number offered may lag behind what had arrived, but when the caller keeps the file,
      // its size must equal that number. The caller saves it as progress, and a file shorter than
      // the saved progress would make the next attempt start again.
      EXPECT_GE(asked, 32768);
      if (c.kept) {
        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(target_ + ".__download__")),
                  asked);
      }
    }
    ::testing::Mock::VerifyAndClearExpectations(api_.get());
  }
  // The kept bytes are resumed: only the rest is asked for.
  requests_.clear();
  // Continues from the file left by the last case, the stopped one, with its size as the saved
  // progress.
  serve(remote);
  DownloadCallbacks cbs;
  cbs.resumeLast = [&] {
    model::Download d;
    d.Hash = "h";
    d.FinishSize = static_cast<int64_t>(std::filesystem::file_size(target_ + ".__download__"));
    return util::Result<model::Download>(d);
  };
  ASSERT_TRUE(download(100000, cbs).ok());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_GT(requests_[0].RangeStart, 0);
  // Compares with EXPECT_TRUE, so a failure does not print two strings of 100000 bytes.
  EXPECT_TRUE(read(target_) == remote);
}

TEST_F(RemoteFsDownloadTest, CancelDuringTheTransferReturnsErrCanceled) {
  serve(Pattern(200000, 'c'));
  util::Context ctx = util::Context::Background().WithCancel();
  DownloadCallbacks cbs;
  cbs.callbackBlockFinish = [&](int64_t n) {
    // The first progress report at or above 32768 cancels, with most of the 200000 bytes still to
    // come.
    if (n >= 32768) ctx.Cancel();
    return util::Error();
  };
  util::Error err = download(200000, cbs, ctx);
  // The result equals ErrCanceled itself, not an error about the short transfer that the stop
  // brings about.
  EXPECT_EQ(err, util::ErrCanceled) << err.String();
  EXPECT_FALSE(std::filesystem::exists(target_));
}

TEST_F(RemoteFsDownloadTest, RefusesTargetsOutsideTheirDirectory) {
  // The target has to be refused before the service is asked for anything.
  EXPECT_CALL(*api_, Download(_, _, _)).Times(0);
  // Two of the paths climb out with "..", one names the directory itself, and the last ends in a
  // slash and so has no file name.
  for (std::string bad : {(dir_ / "..").string(), (dir_ / "a/../../x").string(),
                          (dir_ / ".").string(), dir_.string() + "/"}) {
    SCOPED_TRACE(bad);
    util::Error err =
        fs_->Download(util::Context::Background(), model::RemotePath(model::NewPath("/x"), 1), 1,
                      bad, nullptr, {});
    EXPECT_FALSE(err.ok());
  }
  // An empty directory shows that the refusal also came before a temporary file was made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 0);
}

}  // namespace
}  // namespace syncagent::fs
