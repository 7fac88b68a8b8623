// Exact wire forms: query encoding, signature texts and values, AES padding, block arithmetic,
// final ETag forms, error kinds and the envelope. (The URL, Base64, hex, UUID and date codecs are
// tested with util.)
#include <gtest/gtest.h>

#include "sdk/api.h"
#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/request.h"
#include "sdk/url.h"
#include "sdk/v3_impl.h"
#include "util/encoding.h"

namespace syncagent::sdk {
namespace {

using util::HexEncode;
using util::ParseQuery;

// The encoded text keeps the order in which fields were added, leaves out the field named Body,
// and form-encodes string values, so "x y&z" becomes "x+y%26z".
TEST(Wire, QueryEncoding) {
  // ordered_json is needed here: a plain nlohmann::json sorts its keys, which would put Name and
  // Neg before T and Verbose and change the expected text.
  nlohmann::ordered_json p = {{"FileId", 12}, {"Name", "x y&z"}, {"Verbose", true},
                              {"T", 0.25},    {"Body", "never"}, {"Neg", -1}};
  EXPECT_EQ(QueryEncode(p), "FileId=12&Name=x+y%26z&Verbose=true&T=0.25&Neg=-1");
  // An empty object gives an empty string without a "?", and SignPath below adds no "?" for an
  // empty query either.
  EXPECT_EQ(QueryEncode(nlohmann::ordered_json::object()), "");
}

// Signature values computed independently (openssl dgst -sha1 -hmac).
TEST(Wire, HeaderSignatureOfGetWithQuery) {
  // Only the "S-" headers reach the signature text. The map keeps its keys in byte order, and the
  // values are expected in that order: S-Aid, S-Cid, S-Date, S-Ver. The last two entries are there
  // to show that other names are left out.
  std::map<std::string, std::string> h = {{"S-Cid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                          {"S-Aid", "sa1x7Kq2Lm9Pz4Rt6Wd"},
                                          {"S-Date", "Mon, 14 Dec 2026 14:00:00 GMT"},
                                          {"S-Ver", "6.0.0:999-host"},
                                          {"s-lower", "not signed"},
                                          {"Accept-Language", "zh-CN"}};
  // The second argument is a prefix cut from the front of the path, so the signature covers
  // "/file/list" and the query, not the script path the request is sent to.
  std::string path =
      SignPath("/tarn-v3/v3.php/file/list", "/tarn-v3/v3.php", "FileId=1&Limit=1000");
  EXPECT_EQ(path, "/file/list?FileId=1&Limit=1000");
  // The text is the method, the header values and the path joined by "$". Header names do not
  // appear in it, so the order of the values is all that tells them apart.
  std::string text = HeaderSignText("GET", h, path);
  EXPECT_EQ(text,
            "GET$sa1x7Kq2Lm9Pz4Rt6Wd$0f8fad5b-d9cb-469f-a165-70867728950e$Mon, 14 Dec 2026 "
            "14:00:00 GMT$6.0.0:999-host$/file/list?FileId=1&Limit=1000");
  // A fixed digest also pins how the two secrets are combined into the key, which comparing the
  // text alone cannot show.
  EXPECT_EQ(Sign("secretKEY", "clientSECRET", text), "3f9b77c8e56c4fdd29b3a4dcd683e57ed69dd3dd");
  EXPECT_EQ(SignPath("/file/list", "", ""), "/file/list");
}

TEST(Wire, HeaderSignatureOfJsonPost) {
  // The MD5 is taken over these exact bytes. Writing the same JSON again with another key order or
  // other spacing would give a different digest and so a different signature.
  std::string body = R"({"ParentFileId":7,"FileName":"a b"})";
  EXPECT_EQ(Md5Hex(body), "b0e58bf9cdb8775cc5002d720bf0b157");
  std::map<std::string, std::string> h = {{"S-Cid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                          {"S-Aid", "sa1x7Kq2Lm9Pz4Rt6Wd"},
                                          {"S-Date", "Mon, 14 Dec 2026 14:00:00 GMT"},
                                          {"S-Ver", "6.0.0:999-host"},
                                          {"S-Content-Md5", Md5Hex(body)}};
  std::string text = HeaderSignText("POST", h, "/file/create-folder");
  // S-Content-Md5 sits between S-Cid and S-Date.
  EXPECT_EQ(text,
            "POST$sa1x7Kq2Lm9Pz4Rt6Wd$0f8fad5b-d9cb-469f-a165-70867728950e$"
            "b0e58bf9cdb8775cc5002d720bf0b157$Mon, 14 Dec 2026 14:00:00 GMT$6.0.0:999-host$"
            "/file/create-folder");
  EXPECT_EQ(Sign("secretKEY", "clientSECRET", text), "2b6d05f959d9087617b0af9f72949f896ae186f8");
}

TEST(Wire, QuerySignature) {
  // With no query values the separator after the path stays, so the text ends in "$".
  EXPECT_EQ(QuerySignText("/download/file", {}), "/download/file$");
  EXPECT_EQ(Sign("secretKEY", "clientSECRET", "/download/file$"),
            "b8f696fc68521a7c71b79f2ab081476a4d131df6");
  // The query is decoded once before signing: "abc%252B" becomes "abc%2B" and is not decoded again
  // to "abc+". Values follow the order of their keys (FileId, Policy, Version), not their place in
  // the query, and of the two FileId values only the first, 7, is used.
  auto q = ParseQuery("Version=3&FileId=7&Policy=abc%252B&FileId=9");
  ASSERT_TRUE(q.ok());
  std::string text = QuerySignText("/download/file", *q);
  EXPECT_EQ(text, "/download/file$7$abc%2B$3");
  EXPECT_EQ(Sign("secretKEY", "clientSECRET", text), "d313e61125e74ee6400e9a5bf8c4f0d2b401cd96");
}

TEST(Crypto, AesCbcPaddingAndErrors) {
  // Both are 16 bytes long: the key size of AES-128 and the block size that CBC needs for its IV.
  const std::string key = "0123456789abcdef", iv = "fedcba9876543210";
  // A 16-byte payload gets a whole block of padding (checked against openssl enc).
  auto c = CbcAesEncrypt(key, iv, "0123456789abcdef");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(HexEncode(*c), "6575cf6b37479d9215337ff9767fe7866673e70d7e0bf17498019ee1bc7b945f");
  // Three bytes of text and 13 of padding fill one block, hence 32 hex digits; the 16-byte text
  // above gives 64.
  EXPECT_EQ(HexEncode(*CbcAesEncrypt(key, iv, "abc")), "88a72d2bb6cc078672d803b8fc0ddf52");
  EXPECT_EQ(*CbcAesDecrypt(key, iv, *c), "0123456789abcdef");

  // The two length errors are distinct: 5 bytes is less than one block, while 17 bytes passes that
  // check and fails because 17 % 16 is 1.
  EXPECT_EQ(CbcAesDecrypt(key, iv, "short").error().String(), "ciphertext too short");
  EXPECT_EQ(CbcAesDecrypt(key, iv, std::string(17, 'x')).error().String(),
            "ciphertext is not a multiple of the block size");
  // Encrypting a block that ends in 0 or 17 without our padding gives bad padding on decryption.
  for (char last : {'\0', '\x11'}) {
    // Fifteen characters and the chosen last byte make exactly one block. On decryption the last
    // byte is read as the padding length, which must be 1 to 16, so 0 and 17 lie just outside at
    // either end.
    std::string block = "012345678901234" + std::string(1, last);
    auto enc = CbcAesEncrypt(key, iv, block);
    ASSERT_TRUE(enc.ok());
    // In CBC the first ciphertext block depends only on the IV and the first plaintext block, so
    // it decrypts to the same 16 bytes once the padding block is cut off.
    std::string first = enc->substr(0, 16);  // only the block itself, no padding block
    EXPECT_FALSE(CbcAesDecrypt(key, iv, first).ok());
  }
}

// The sizes sit on both sides of each step: blocks are 50 MiB below 512 MiB, 100 MiB from there
// and 500 MiB from 512 GiB. The count is the size divided by the block size, rounded up, and an
// empty file still has one block. For example, 536870912 / 104857600 is 5.12, giving 6.
TEST(Multipart, BlockArithmetic) {
  struct Case {
    int64_t size, blockSize, count;
  } cases[] = {
      {0, 52428800, 1},
      {1, 52428800, 1},
      {52428800, 52428800, 1},
      {52428801, 52428800, 2},
      {536870911, 52428800, 11},
      {536870912, 104857600, 6},
      {549755813887, 104857600, 5243},
      {549755813888, 524288000, 1049},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S3BlockSize(c.size), c.blockSize) << c.size;
    // S3BlockCount gets only the file size, so its result has to agree with the block size that
    // S3BlockSize picks for the same file.
    EXPECT_EQ(S3BlockCount(c.size), c.count) << c.size;
  }
  // The last block of a 512 MiB file holds 12582912 bytes.
  EXPECT_EQ(536870912 - 5 * 104857600, 12582912);
}

TEST(Multipart, FinalEtagForms) {
  // The second block ETag still carries its double quotes, and the list must verify all the same.
  std::vector<std::string> blocks = {"5d41402abc4b2a76b9719d911017c592",
                                     "\"7d793037a0760186574b0282f2f435e7\""};
  // Two different digests are accepted for the same blocks. The number after "-" is the block
  // count, upper-case hex is accepted, and the last form has a leading "-" and no count.
  for (const char* ok :
       {"065947336a2f2a95ba8899f3675c3be6-2", "065947336A2F2A95BA8899F3675C3BE6-2",
        "ae802c1f58f394d46485b7da18c56e9b-2", "-ae802c1f58f394d46485b7da18c56e9b"}) {
    EXPECT_TRUE(VerifyFinalEtag(ok, blocks).ok()) << ok;
  }
  // The digest is one accepted above, but the suffix says 3 for a list of two blocks, so no form
  // matches.
  EXPECT_EQ(VerifyFinalEtag("065947336a2f2a95ba8899f3675c3be6-3", blocks).String(),
            "no method to verify final etag: 065947336a2f2a95ba8899f3675c3be6-3");
  // A block ETag that is neither hex nor contains "-" is reported itself, in place of the final
  // ETag.
  EXPECT_EQ(VerifyFinalEtag("x", {"nothex"}).String(),
            "when complete multipart upload, find bad etag: nothex");
  // A block ETag with "-" takes part with its text bytes.
  std::string withDash = "abc-1";
  std::string expect = Md5Hex("abc-1") + "-1";
  EXPECT_TRUE(VerifyFinalEtag(expect, {withDash}).ok());
}

TEST(Errors, KindsTextsAndClassification) {
  // The message already holds the text of the cause, and the cause is not appended a second time.
  EXPECT_EQ(MakeNetworkError("请求出错: x", util::Error("x")).String(), "网络: 请求出错: x");
  EXPECT_EQ(MakeHttpError(404, "404 Not Found").String(), "Http错误: 404 - 404 Not Found");
  EXPECT_EQ(MakeServiceError(403102, "过期").String(), "服务错误: 403102 - 过期");
  EXPECT_EQ(MakeCanceledError(util::ErrCanceled).String(), "canceled: context canceled");

  struct Case {
    util::Error err;
    // An empty string means that no question may be answered true, as for 403014, which lies close
    // to the token code 403011.
    std::string yes;  // the one question answered true (besides IsOK cases)
  } cases[] = {
      {MakeHttpError(404, "404 Not Found"), "nosuch"},
      {MakeServiceError(404123, ""), "nosuch"},
      {MakeServiceError(403102, ""), "token"},
      {MakeServiceError(403002, ""), "token"},
      {MakeServiceError(403011, ""), "token"},
      {MakeServiceError(403401, ""), "perm"},
      {MakeServiceError(607001, ""), "perm"},
      {MakeServiceError(403905, ""), "storage"},
      {MakeServiceError(403908, ""), "storage"},
      {MakeServiceError(403430, ""), "exist"},
      {MakeServiceError(405002, ""), "disabled"},
      {MakeServiceError(403510, ""), "nostore"},
      {MakeServiceError(4031014, ""), "ban"},
      {MakeServiceError(403014, ""), ""},
      {MakeCanceledError(util::Error("x")), "canceled"},
      {MakeNetworkError("n", util::ErrCanceled), "canceled"},
      {MakeNetworkError("n", util::ErrnoError("connect", ECONNREFUSED), ECONNREFUSED), "network"},
  };
  for (const auto& c : cases) {
    const SdkError* e = AsSdkError(c.err);
    ASSERT_NE(e, nullptr);
    // Each error is asked all the questions, so a code that falls into two classes fails the test.
    // The network entry leaves out cancelled errors because a network error caused by ErrCanceled
    // has to count as canceled.
    std::map<std::string, bool> got = {
        {"nosuch", e->IsNoSuchFileError()},
        {"token", e->IsInvalidToken()},
        {"perm", e->IsNoPermissionError()},
        {"storage", e->IsStorageInsufficientError()},
        {"exist", e->IsExistError()},
        {"disabled", e->IsFeatureDisabled()},
        {"nostore", e->IsFileNotFoundInStorageError()},
        {"ban", e->IsAppVersionBanError()},
        {"canceled", e->IsCanceledError()},
        {"network", e->IsNetworkBrokenError() && !e->IsCanceledError()}};
    for (const auto& [q, v] : got) EXPECT_EQ(v, q == c.yes) << c.err.String() << " " << q;
  }
  util::Error cause;
  auto net = MakeNetworkError("n", util::ErrnoError("connect", ECONNREFUSED), ECONNREFUSED);
  // The errno can be reached in three ways: through the cause handed out here, through OsErrno,
  // and through ErrnoOf on the whole error.
  EXPECT_TRUE(AsSdkError(net)->IsNetworkBrokenError(&cause));
  EXPECT_EQ(util::ErrnoOf(cause), ECONNREFUSED);
  EXPECT_EQ(AsSdkError(net)->OsErrno(), ECONNREFUSED);
  EXPECT_EQ(util::ErrnoOf(net), ECONNREFUSED);
  // Service code 0 and HTTP status 200 both count as success even when wrapped in an error. The
  // temporary error lives until the end of the full expression, which covers the call on the
  // returned pointer.
  EXPECT_TRUE(AsSdkError(MakeServiceError(0, ""))->IsOK());
  EXPECT_TRUE(AsSdkError(MakeHttpError(200, "200 OK"))->IsOK());
  EXPECT_FALSE(AsSdkError(net)->IsOK());
  // A wrapped SdkError is still found.
  EXPECT_TRUE(IsInvalidToken(util::Error::Wrap("ctx", MakeServiceError(403102, ""))));
}

TEST(Envelope, ErrorUsesDisplayMsgAndEmptyIsSuccess) {
  BaseResponse r;
  // Keys match whatever their case, and the display text wins over the plain message "m".
  r.DecodeJson(nlohmann::json::parse(R"({"code":403430,"MESSAGE":"m","displaymsg":"已存在"})"));
  EXPECT_EQ(r.Error().String(), "服务错误: 403430 - 已存在");
  BaseResponse ok;
  ok.DecodeJson(nlohmann::json::parse(R"({"Code":200000,"Message":"x"})"));
  EXPECT_TRUE(ok.Error().ok());
  BaseResponse empty;
  // An answer without any fields has no code to report and counts as success.
  empty.DecodeJson(nlohmann::json::parse("{}"));
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.Error().ok());
  Response<FileMetadata> meta;
  // The nested object is found under "metadata" in lower case, and the key "Unknown" is ignored.
  meta.DecodeJson(nlohmann::json::parse(
      R"({"Code":200000,"Content":{"metadata":{"Id":5,"FileName":"a","FileType":0,)"
      R"("FileSignature":{"Hash":"h"}},"PathStack":[{"Id":1,"FileType":29,"Name":"space"},)"
      R"({"Id":2,"FileType":1,"Name":"A"}],"Unknown":1}})"));
  EXPECT_EQ(meta.Content.Metadata.Id, 5);
  EXPECT_EQ(meta.Content.Metadata.FileSignature.String(), "h");
  // The entry of type 29 adds nothing to the path, so only "A" remains.
  EXPECT_EQ(meta.Content.PathStack.String(), "/A");
  BaseResponse bad;
  // A string in a number field throws; it is not replaced by a default value.
  EXPECT_THROW(bad.DecodeJson(nlohmann::json::parse(R"({"Code":"x"})")), nlohmann::json::exception);
}

TEST(Records, PathStackText) {
  PathStack s;
  EXPECT_EQ(s.String(), "/");
  s.Tuples = {{1, 29, "space"}};
  EXPECT_EQ(s.String(), "/");
  s.Tuples = {{1, 29, "space"}, {2, 1, "A"}, {3, 1, "B"}};
  EXPECT_EQ(s.String(), "/A/B");
  // Without the type 29 entry the first name is kept, so what is left out depends on the entry and
  // not on its position.
  s.Tuples = {{2, 1, "A"}, {3, 1, "B"}};
  EXPECT_EQ(s.String(), "/A/B");
}

// A number an integer field cannot hold is a decoding error, never a cast out of range (found by
// fuzzing the service's answers); fractions in range keep their integer part as before.
TEST(Envelope, NumbersOutOfAnIntegerFieldsRangeAreDecodingErrors) {
  // An int64_t ends near 9.22e18, so 9.2e18 fits and 9.3e18 does not. The last two rows have a
  // good Code and an oversized number deeper in Content, which must fail the whole decode.
  struct Case {
    const char* json;
    bool fails;
    int64_t code;
  } cases[] = {
      {R"({"code":2.1e47})", true, 0},
      {R"({"Code":-1e19})", true, 0},
      {R"({"Code":9.3e18})", true, 0},
      {R"({"Code":9.2e18})", false, int64_t(9.2e18)},
      {R"({"Code":-9.2e18})", false, int64_t(-9.2e18)},
      {R"({"Code":200000.7})", false, 200000},
      {R"({"Code":200000,"Content":{"TotalCount":1e300}})", true, 200000},
      {R"({"Code":200000,"Content":{"TotalCount":1,"List":[{"Id":-3e30}]}})", true, 200000},
  };
  for (const auto& c : cases) {
    // A new response for each row keeps values decoded earlier from hiding a missing one.
    Response<FileList> r;
    bool failed = false;
    try {
      r.DecodeJson(nlohmann::json::parse(c.json));
    } catch (const nlohmann::json::exception&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails) << c.json;
    // After a failed decode the fields are not compared, so the code column has no effect in the
    // failing rows.
    if (!c.fails) {
      EXPECT_EQ(r.Code, c.code) << c.json;
    }
  }
  Response<FileInfo> info;
  // Here the bad number is in the Id of a single record, and no Code is present, so only that
  // field can cause the error.
  EXPECT_THROW(info.DecodeJson(nlohmann::json::parse(R"({"Content":{"Id":1e300}})")),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace syncagent::sdk
