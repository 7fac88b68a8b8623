// The listing answer decoded from its text without a tree gives what the tree-based decoding
// gives: every field, and the same error for the same malformed answer.
#include "sdk/list_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace syncagent::sdk {
namespace {

// Every field of the answer, in one text.
std::string describe(const Response<FileList>& r) {
  std::ostringstream o;
  o << r.Code << "|" << r.Message << "|" << r.DisplayMsg << "|" << r.Content.TotalCount << "|";
  for (const auto& t : r.Content.PathStack.Tuples)
    o << "[" << t.Id << "," << t.FileType << "," << t.Name << "]";
  for (const auto& f : r.Content.List) {
    o << "{" << f.Id << "," << f.UserId << "," << f.ParentFileId << "," << f.FileName << ","
      << f.VersionId << "," << f.FileSize << "," << f.OwnerNick << "," << f.CreatorNick << ","
      << f.MimeType << "," << f.DownloadCount << "," << f.FileType << ","
      << f.FileSignature.Algorithm << "," << f.FileSignature.Hash << "," << f.CanDelete
      << f.CanCreateShare << f.CanCreateShareLink << f.IsShared << f.IsCollected << f.HasLinkShare
      << "," << f.KeyId << "," << f.EncryptionKey << "," << f.CommentCount << ",";
    for (const auto& t : f.FileTags) o << "<" << t.TagId << "," << t.TagName << ">";
    o << "," << f.CreateTime << "," << f.LastModifyTime << "}";
  }
  return o.str();
}

struct Outcome {
  std::string fields, error;
};

template <class F>
Outcome decodeWith(F&& decode) {
  Response<FileList> r;
  Outcome out;
  try {
    decode(r);
  } catch (const nlohmann::json::exception& e) {
    out.error = e.what();
  }
  out.fields = describe(r);
  return out;
}

Outcome byTree(const std::string& text) {
  return decodeWith([&](Response<FileList>& r) { r.DecodeJson(nlohmann::json::parse(text)); });
}
Outcome byTokens(const std::string& text) {
  return decodeWith([&](Response<FileList>& r) { DecodeFileListAnswer(text, r); });
}

std::string entries(const std::string& list) {
  return R"({"Code":200000,"Message":"ok","Content":{"TotalCount":2,"List":[)" + list + "]}}";
}

TEST(ListDecoder, GivesTheTreeDecodingsFieldsAndErrors) {
  const std::string full =
      R"({"Id":7,"UserId":8,"ParentFileId":9,"FileName":"a.txt","VersionId":10,"FileSize":11,)"
      R"("OwnerNick":"o","CreatorNick":"c","MimeType":"text/plain","DownloadCount":2,)"
      R"("FileType":0,"FileSignature":{"Algorithm":"md5","Hash":"abc"},"CanDelete":true,)"
      R"("CanCreateShare":true,"CanCreateShareLink":false,"IsShared":true,"IsCollected":false,)"
      R"("HasLinkShare":true,"KeyId":"k","EncryptionKey":"e","CommentCount":3,)"
      R"("FileTags":[{"TagId":1,"TagName":"t"},null],"CreateTime":12,"LastModifyTime":13})";
  const std::string cases[] = {
      // Whole answers, ordinary and awkward.
      entries(full + "," + full),
      R"({"Code":200000,"Content":{"TotalCount":1,"PathStack":[{"Id":1,"FileType":29,"Name":"s"},)"
      R"({"Id":2,"FileType":1,"Name":"A"}],"List":[]}})",
      R"({"Code":403430,"Message":"m","DisplayMsg":"已存在"})",
      "{}",
      R"({"Code":200000,"Content":null})",
      R"({"Code":200000,"Content":{"List":null,"PathStack":null}})",
      // Names: escapes, code points beyond the BMP, NUL, slashes, dots.
      entries(
          R"({"FileName":"a\"b\\c\/d\u00e9\ud83d\ude00\u0000x"},{"FileName":".."},{"FileName":""})"),
      // Keys: letter case, duplicates, exact against folded, unknown keys of every type.
      entries(R"({"filename":"low","FILENAME":"up"},{"FileName":"exact","filename":"low"})"),
      entries(R"({"fileName":"b","FileName":"first","FileName":"last","Filename":"a"})"),
      entries(R"({"ID":1,"id":2,"Iᴅ":3},{"Unknown":{"x":[1,{"y":null}]},"Other":[[]],"Id":4})"),
      R"({"code":5,"CODE":6,"content":{"list":[{"id":1}],"totalcount":3}})",
      // Numbers: out of range, fractions, unsigned, truth values, -0.
      entries(R"({"Id":9.3e18},{"Id":1})"),
      entries(R"({"Id":-9.2e18,"FileSize":18446744073709551615,"DownloadCount":4294967297})"),
      entries(R"({"DownloadCount":2.9e9})"),
      entries(R"({"DownloadCount":-2147483648.5,"CommentCount":2147483647.9,"FileType":true})"),
      entries(R"({"Id":true})"),
      entries(R"({"Id":-0,"FileSize":-0.0,"VersionId":1e-300})"),
      R"({"Code":1e300})",
      R"({"Code":200000.7,"Content":{"TotalCount":-1e19}})",
      // Wrong types, at every depth; a null in a wrong-typed place is no error.
      entries(R"({"FileName":5})"),
      entries(R"({"CanDelete":1})"),
      entries(R"({"FileSignature":"abc"})"),
      entries(R"({"FileSignature":{"Hash":[]}})"),
      entries(R"({"FileTags":{}})"),
      entries(R"({"FileTags":[{"TagId":"1"}]})"),
      entries(R"({"FileTags":[5]})"),
      entries(R"({"Id":1},7)"),
      entries(R"({"FileName":null,"FileSignature":null,"FileTags":null,"Id":null},null)"),
      R"({"Code":200000,"Content":{"List":{}}})",
      R"({"Code":200000,"Content":{"PathStack":{}}})",
      R"({"Code":200000,"Content":{"PathStack":[{"Name":1}]}})",
      R"({"Code":200000,"Content":[]})",
      R"({"Code":"x","Content":{"TotalCount":"y"}})",
      R"({"Message":1,"Code":"x"})",
      // A later duplicate hides an earlier wrong value; a folded key loses to the exact one.
      entries(R"({"FileName":1,"FileName":"fine"},{"filename":2,"FileName":"exact"})"),
      // Not an object, not JSON, trailing text.
      "null",
      "[]",
      "5",
      R"("text")",
      "",
      R"({"Code":200000,)",
      R"({"Code":200000} x)",
      R"({"Code":01})",
      R"({"Code":1e400})",
      "{\"FileName\":\"\xff\"}",
      R"({"Code":200000,"Content":{"List":[{"FileName":"a"},]}})",
      // What the quick scanner reads and where it hands over to the library's parser: white
      // space of every kind, names beyond ASCII, integers at 18, 19 and 20 digits, text that is
      // not UTF-8 (overlong, surrogate, beyond U+10FFFF, cut short), raw control characters, a
      // byte-order mark, deep nesting, literals cut short, missing colons and commas.
      " \t\r\n{ \"Code\" :\n200000 ,\"Content\":{\"List\":[ {\"FileName\":\"x\"} ,{ } ] } }\r\n",
      entries(R"({"FileName":"文件 ü 😀","TagName":"\t\b\f\r\n"},{"FileName":"é\"\\"})"),
      entries(R"({"Id":999999999999999999,"FileSize":-999999999999999999})"),
      entries(R"({"Id":9223372036854775807,"FileSize":-9223372036854775808,"UserId":1})"),
      entries(R"({"Id":18446744073709551616,"VersionId":-9223372036854775809})"),
      entries(R"({"Id":-0,"UserId":0,"ParentFileId":-1,"FileSize":-})"),
      entries(R"({"Id":00})"),
      entries("{\"FileName\":\"\xc0\x80\"}"),
      entries("{\"FileName\":\"\xed\xa0\x80\"}"),
      entries("{\"FileName\":\"\xf4\x90\x80\x80\"}"),
      entries("{\"FileName\":\"\xe6\x96\"}"),
      entries("{\"FileName\":\"a\x01"
              "b\"}"),
      entries("{\"FileName\":\"a\x7f\"}"),
      "\xef\xbb\xbf{\"Code\":1}",
      entries(std::string(100, '[') + std::string(100, ']')),
      entries(R"({"Unknown":[[[{"a":[true,false,null]}]]],"Id":3})"),
      R"({"Code":tru})",
      R"({"Code":nul})",
      R"({"Code" 1})",
      R"({"Code":1 "Message":"m"})",
      R"({"Code":1,})",
      R"([1 2])",
      R"({"Code":1}})",
      R"({"Code":"unterminated)",
      R"({"Code":"a\)",
      R"({"Code":"a\x"})",
      std::string("{\"Code\":1}\0", 11),
      "\v{\"Code\":1}",
  };
  for (const auto& text : cases) {
    const Outcome tree = byTree(text), tokens = byTokens(text);
    EXPECT_EQ(tokens.error, tree.error) << text;
    EXPECT_EQ(tokens.fields, tree.fields) << text;
  }
}

// Texts near a real listing (bytes changed, put in, taken out or cut off at random, with the bytes
// that steer the scanner most often) decode as the tree decodes them, value or error.
TEST(ListDecoder, MutatedListingsDecodeAsTheTreeDoes) {
  const std::string listing =
      R"({"Code":200000,"Message":"","Content":{"TotalCount":2,"PathStack":[{"Id":1,)"
      R"("FileType":1,"Name":"根"}],"List":[{"Id":123456789,"ParentFileId":-5,"FileName":)"
      R"("f1.txt","FileSize":40,"FileType":0,"FileSignature":{"Algorithm":"md5","Hash":"ab"},)"
      R"("CanDelete":true,"FileTags":[],"CreateTime":1700000000,"LastModifyTime":1700000001},)"
      R"({"Id":7,"FileName":"dé\n\"x","IsShared":false,"KeyId":null}]}})";
  const std::string steering = "{}[]\",:\\ -0123456789.eEtrufalsn\x01\x7f\xc3\xa9\xed\xff";
  std::mt19937 rng(29);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 4000; ++round) {
    std::string text = listing;
    for (int k = 1 + static_cast<int>(pick(3)); k > 0 && !text.empty(); --k) {
      const size_t at = pick(text.size());
      const char c = pick(4) == 0 ? static_cast<char>(rng()) : steering[pick(steering.size())];
      switch (pick(4)) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 2:
          text.erase(at, 1 + pick(3));
          break;
        default:
          text.resize(at);
      }
    }
    const Outcome tree = byTree(text), tokens = byTokens(text);
    ASSERT_EQ(tokens.error, tree.error) << text;
    ASSERT_EQ(tokens.fields, tree.fields) << text;
  }
}

// The cases above compare two decodings; these pin what the values are.
TEST(ListDecoder, ReadsAwkwardNamesKeysAndNumbers) {
  Response<FileList> r;
  DecodeFileListAnswer(
      entries(R"({"FILENAME":"up","filename":"low","Id":5,"Id":6,"FileSignature":{"hash":"h"}},)"
              R"({"FileName":"a\u0000\u00e9/..","DownloadCount":true,"Id":12.9})"),
      r);
  ASSERT_EQ(r.Content.List.size(), 2u);
  EXPECT_EQ(r.Code, 200000);
  EXPECT_EQ(r.Content.TotalCount, 2);
  EXPECT_EQ(r.Content.List[0].FileName, "up");  // the smaller of two folded keys
  EXPECT_EQ(r.Content.List[0].Id, 6);           // the last of duplicated keys
  EXPECT_EQ(r.Content.List[0].FileSignature.Hash, "h");
  EXPECT_EQ(r.Content.List[1].FileName, std::string("a\0\xc3\xa9/..", 7));
  EXPECT_EQ(r.Content.List[1].DownloadCount, 1);
  EXPECT_EQ(r.Content.List[1].Id, 12);
  Response<FileList> bad;
  EXPECT_THROW(DecodeFileListAnswer(entries(R"({"Id":1e19})"), bad), nlohmann::json::type_error);
  EXPECT_THROW(DecodeFileListAnswer(R"({"Code":1)", bad), nlohmann::json::parse_error);
}

// The request pipeline decodes listings this way: a decoding through DecodeText of the record.
TEST(ListDecoder, IsWhatAListingRecordDecodesItsTextWith) {
  Response<FileList> r;
  r.DecodeText(entries(R"({"FileName":"x","Id":3})"));
  ASSERT_EQ(r.Content.List.size(), 1u);
  EXPECT_EQ(r.Content.List[0].FileName, "x");
  Response<FileInfo> info;
  info.DecodeText(R"({"Code":200000,"Content":{"fileName":"y"}})");
  EXPECT_EQ(info.Content.FileName, "y");
}

}  // namespace
}  // namespace syncagent::sdk
