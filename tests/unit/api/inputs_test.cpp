/*
 * Checks how JSON bodies and query strings are bound to the API's input structs, and which are
 * refused before a handler could use them. Each test passes raw text to a Bind function, then
 * looks at the returned error or at the filled fields. The recurring rules are that keys match in
 * any case, a required field must be present and not empty or zero, and wrong types are refused
 * rather than converted. Fresh structs are used for most cases so that values from an earlier call
 * cannot hide a missing one.
 */
#include "api/inputs.h"

#include <gtest/gtest.h>

#include "api/binding.h"

namespace syncagent::api {
namespace {

// Holds a non-empty value for each field that the refusal cases below find missing or wrong, and
// leaves out the user name and password, which are optional.
constexpr const char* kInit =
    R"({"Endpoint":"e","ClientUUID":"c","Lang":"zh_cn","AppVersion":"1","ProjectName":"p"})";

TEST(InputsTest, InitKeysAreCaseInsensitiveAndUnknownKeysIgnored) {
  InitInput in;
  ASSERT_TRUE(BindInit(R"({"endpoint":"http://h","CLIENTUUID":"c","lang":"en_us",
      "appversion":"1.0","projectName":"p","USERNAME":"u","extra":[1,2]})",
                        &in).ok());
  EXPECT_EQ(in.Endpoint, "http://h");
  EXPECT_EQ(in.ClientUUID, "c");
  EXPECT_EQ(in.Lang, "en_us");
  EXPECT_EQ(in.AppVersion, "1.0");
  EXPECT_EQ(in.ProjectName, "p");
  EXPECT_EQ(in.Username, "u");
}

// An empty string is refused just like an absent field, and a number is not turned into a string.
// A body of blanks counts as empty, and text after the closing brace fails the whole body.
TEST(InputsTest, InitRefusals) {
  struct Case {
    const char* body;
    const char* wantInError;
  } cases[] = {
      {R"({"Endpoint":"e","ClientUUID":"c","Lang":"l","AppVersion":"1","ProjectName":""})",
       "ProjectName"},
      {R"({"Endpoint":"e","ClientUUID":"c","Lang":"l","AppVersion":"1"})", "ProjectName"},
      {R"({"Endpoint":"e","ClientUUID":"c","Lang":"l","AppVersion":1,"ProjectName":"p"})",
       "AppVersion"},
      {"", "empty body"},
      {"   \n", "empty body"},
      {"not json", "parse error"},
      {R"(["Endpoint"])", "array"},
      {R"({"Endpoint":"e"} trailing)", "parse error"},
  };
  for (const auto& c : cases) {
    InitInput in;
    auto err = BindInit(c.body, &in);
    ASSERT_FALSE(err.ok()) << c.body;
    // Looks for the field name or the cause inside the message, so the rest of the wording may
    // change.
    EXPECT_NE(err.String().find(c.wantInError), std::string::npos)
        << c.body << " -> " << err.String();
  }
  // The control case: a complete body passes, so the refusals above come from their own defects.
  InitInput in;
  EXPECT_TRUE(BindInit(kInit, &in).ok());
}

// Zero counts as missing for the required folder id, while -1 is accepted. ExcludePaths may be an
// empty list but not absent or null. The id must be an integer that fits a signed 64-bit field, so
// 1.5, "7" and 18446744073709551615 (above 9223372036854775807) all fail.
TEST(InputsTest, CreateFolderRequiredFields) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":-1,"ExcludePaths":[]})",
       true},
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":0,"ExcludePaths":[]})",
       false},
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":-1})", false},
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":-1,"ExcludePaths":null})",
       false},
      {R"({"LocalRootPath":"","RemoteRootPath":"/","RemoteRootPathID":5,"ExcludePaths":[]})",
       false},
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":1.5,"ExcludePaths":[]})",
       false},
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":"7","ExcludePaths":[]})",
       false},
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":7,"ExcludePaths":[1]})",
       false},
      {R"({"LocalRootPath":"/a","RemoteRootPath":"/","RemoteRootPathID":18446744073709551615,
           "ExcludePaths":[]})",
       false},
  };
  for (const auto& c : cases) {
    CreateFolderInput in;
    EXPECT_EQ((BindCreateFolder(c.body, &in)).ok(), c.ok) << c.body;
  }
  CreateFolderInput in;
  ASSERT_TRUE(BindCreateFolder(
      R"({"syncmode":3,"LocalRootPath":"/a","RemoteRootPath":"/r","RemoteRootPathID":42,
          "ExcludePaths":["x","y"],"AutoCreatePath":true,"NeedEncrypt":true,"Scheduler":"s"})",
      &in).ok());
  EXPECT_EQ(in.SyncMode, 3);
  EXPECT_EQ(in.RemoteRootPathID, 42);
  EXPECT_EQ(in.ExcludePaths, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(in.AutoCreatePath);
  EXPECT_TRUE(in.NeedEncrypt);
  // AutoBackup is not in the body, so it keeps its default.
  EXPECT_FALSE(in.AutoBackup);
  EXPECT_EQ(in.Scheduler, "s");
}

TEST(InputsTest, UnsignedFieldsRefuseNegativeNumbers) {
  SpeedLimitInput in;
  EXPECT_FALSE(BindSpeedLimit(R"({"UploadLimit":-1})", &in).ok());
  // 18446744073709551615 is the largest unsigned 64-bit value. Reading it back exactly shows that
  // the number does not pass through a double, which would round it.
  ASSERT_TRUE(BindSpeedLimit(R"({"uploadlimit":18446744073709551615,"DownloadLimit":0})", &in).ok());
  EXPECT_EQ(in.UploadLimit, 18446744073709551615ULL);
  EXPECT_TRUE(BindSpeedLimit("{}", &in).ok());  // no field is required
  // A null body is accepted like an empty object here, because there is no required field to miss.
  EXPECT_TRUE(BindSpeedLimit("null", &in).ok());
}

// Key matching in any case also holds inside nested records and list elements. The second item has
// just a new name, so the fields of an item are optional.
TEST(InputsTest, TransferRequestNestedRecords) {
  TransferRequest in;
  ASSERT_TRUE(BindTransfer(R"({"items":[{"path":"/a","FileId":3,"AutoRename":true},
      {"NewName":"n"}],"dest":{"dirpath":"/d","FileId":9},"Encrypt":true})",
                            &in).ok());
  ASSERT_EQ(in.Items.size(), 2u);
  EXPECT_EQ(in.Items[0].Path, "/a");
  EXPECT_EQ(in.Items[0].FileId, 3);
  EXPECT_TRUE(in.Items[0].AutoRename);
  EXPECT_EQ(in.Items[1].NewName, "n");
  EXPECT_EQ(in.Dest.DirPath, "/d");
  EXPECT_EQ(in.Dest.FileId, 9);
  EXPECT_TRUE(in.Encrypt);
  TransferRequest bad;
  // A wrong type deep inside a list element fails the whole request, as does an object where the
  // list belongs.
  EXPECT_FALSE(BindTransfer(R"({"Items":[{"FileId":"x"}]})", &bad).ok());
  EXPECT_FALSE(BindTransfer(R"({"Items":{}})", &bad).ok());
  // An empty list is valid for the binder.
  TransferRequest empty;
  EXPECT_TRUE(BindTransfer(R"({"Items":[]})", &empty).ok());
  EXPECT_TRUE(empty.Items.empty());
}

TEST(InputsTest, Queries) {
  std::vector<int64_t> modes;
  // Repeated keys add up in the order they appear, whatever their case, and unknown keys are
  // skipped.
  ASSERT_TRUE(BindFolderListQuery("SyncMode=0&syncmode=1&other=x", &modes).ok());
  EXPECT_EQ(modes, (std::vector<int64_t>{0, 1}));
  // Emptied so that the next check proves an empty query adds no mode.
  modes.clear();
  ASSERT_TRUE(BindFolderListQuery("", &modes).ok());
  EXPECT_TRUE(modes.empty());
  EXPECT_FALSE(BindFolderListQuery("SyncMode=abc", &modes).ok());

  QueryBlacklistInput bl;
  // Query values are decoded: %2F becomes a slash and a plus sign becomes a space.
  ASSERT_TRUE(BindBlacklistQuery("LocalRootPath=%2Fhome%2Fa+b&Offset=5&Limit=10", &bl).ok());
  EXPECT_EQ(bl.LocalRootPath, "/home/a b");
  EXPECT_EQ(bl.Offset, 5);
  EXPECT_EQ(bl.Limit, 10);
  QueryBlacklistInput noLimit;
  // Limit is present but has no value, which is not read as 0.
  EXPECT_FALSE(BindBlacklistQuery("LocalRootPath=/a&Limit=", &noLimit).ok());
  // Limit is valid here, so the broken escape in the path is what causes the refusal.
  EXPECT_FALSE(BindBlacklistQuery("LocalRootPath=%zz&Limit=1", &noLimit).ok());
  EXPECT_FALSE(BindBlacklistQuery("LocalRootPath=%2", &noLimit).ok());

  // Starting from -1 makes an absent mode distinguishable from a mode of 0.
  int64_t mode = -1;
  ASSERT_TRUE(BindSyncLogClearQuery("SyncMode=6", &mode).ok());
  EXPECT_EQ(mode, 6);
  mode = -1;
  ASSERT_TRUE(BindSyncLogClearQuery("", &mode).ok());
  EXPECT_EQ(mode, -1);  // absent: left as the caller set it

  SyncLogQueryInput q;
  EXPECT_FALSE(BindSyncLogQuery("Offset=1", &q).ok());  // Limit is required
  // Trailing characters after the digits make a number invalid; it is not cut down to 1.
  EXPECT_FALSE(BindSyncLogQuery("Limit=1x", &q).ok());
  // Negative limits pass through the binder unchanged, so code that uses the value must expect
  // them.
  ASSERT_TRUE(BindSyncLogQuery("Limit=-20&SyncMode=2", &q).ok());
  EXPECT_EQ(q.Limit, -20);
  EXPECT_EQ(q.SyncMode, 2);
}

TEST(InputsTest, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  // The text is also unterminated, so a parser would complain about its end. Finding "nested" in
  // the error shows that the depth check came first, before 100000 levels could reach the parser.
  std::string deep(100000, '[');
  InitInput in;
  auto err = BindInit(deep, &in);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.String().find("nested"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_TRUE(CheckJsonDepth(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})").ok());
}

}  // namespace
}  // namespace syncagent::api
