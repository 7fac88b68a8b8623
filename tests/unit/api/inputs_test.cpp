#include "api/inputs.h"

#include <gtest/gtest.h>

#include "api/binding.h"

namespace syncagent::api {
namespace {

constexpr const char* kInit =
    R"({"Endpoint":"e","ClientUUID":"c","Lang":"zh_cn","AppVersion":"1","ProjectName":"p"})";

TEST(InputsTest, InitKeysAreCaseInsensitiveAndUnknownKeysIgnored) {
  InitInput in;
  ASSERT_FALSE(BindInit(R"({"endpoint":"http://h","CLIENTUUID":"c","lang":"en_us",
      "appversion":"1.0","projectName":"p","USERNAME":"u","extra":[1,2]})",
                        &in));
  EXPECT_EQ(in.Endpoint, "http://h");
  EXPECT_EQ(in.ClientUUID, "c");
  EXPECT_EQ(in.Lang, "en_us");
  EXPECT_EQ(in.AppVersion, "1.0");
  EXPECT_EQ(in.ProjectName, "p");
  EXPECT_EQ(in.Username, "u");
}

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
    ASSERT_TRUE(err) << c.body;
    EXPECT_NE(err.String().find(c.wantInError), std::string::npos)
        << c.body << " -> " << err.String();
  }
  InitInput in;
  EXPECT_FALSE(BindInit(kInit, &in));
}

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
    EXPECT_EQ(!BindCreateFolder(c.body, &in), c.ok) << c.body;
  }
  CreateFolderInput in;
  ASSERT_FALSE(BindCreateFolder(
      R"({"syncmode":3,"LocalRootPath":"/a","RemoteRootPath":"/r","RemoteRootPathID":42,
          "ExcludePaths":["x","y"],"AutoCreatePath":true,"NeedEncrypt":true,"Scheduler":"s"})",
      &in));
  EXPECT_EQ(in.SyncMode, 3);
  EXPECT_EQ(in.RemoteRootPathID, 42);
  EXPECT_EQ(in.ExcludePaths, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(in.AutoCreatePath);
  EXPECT_TRUE(in.NeedEncrypt);
  EXPECT_FALSE(in.AutoBackup);
  EXPECT_EQ(in.Scheduler, "s");
}

TEST(InputsTest, UnsignedFieldsRefuseNegativeNumbers) {
  SpeedLimitInput in;
  EXPECT_TRUE(BindSpeedLimit(R"({"UploadLimit":-1})", &in));
  ASSERT_FALSE(BindSpeedLimit(R"({"uploadlimit":18446744073709551615,"DownloadLimit":0})", &in));
  EXPECT_EQ(in.UploadLimit, 18446744073709551615ULL);
  EXPECT_FALSE(BindSpeedLimit("{}", &in));  // no field is required
  EXPECT_FALSE(BindSpeedLimit("null", &in));
}

TEST(InputsTest, TransferRequestNestedRecords) {
  TransferRequest in;
  ASSERT_FALSE(BindTransfer(R"({"items":[{"path":"/a","FileId":3,"AutoRename":true},
      {"NewName":"n"}],"dest":{"dirpath":"/d","FileId":9},"Encrypt":true})",
                            &in));
  ASSERT_EQ(in.Items.size(), 2u);
  EXPECT_EQ(in.Items[0].Path, "/a");
  EXPECT_EQ(in.Items[0].FileId, 3);
  EXPECT_TRUE(in.Items[0].AutoRename);
  EXPECT_EQ(in.Items[1].NewName, "n");
  EXPECT_EQ(in.Dest.DirPath, "/d");
  EXPECT_EQ(in.Dest.FileId, 9);
  EXPECT_TRUE(in.Encrypt);
  TransferRequest bad;
  EXPECT_TRUE(BindTransfer(R"({"Items":[{"FileId":"x"}]})", &bad));
  EXPECT_TRUE(BindTransfer(R"({"Items":{}})", &bad));
  TransferRequest empty;
  EXPECT_FALSE(BindTransfer(R"({"Items":[]})", &empty));
  EXPECT_TRUE(empty.Items.empty());
}

TEST(InputsTest, Queries) {
  std::vector<int64_t> modes;
  ASSERT_FALSE(BindFolderListQuery("SyncMode=0&syncmode=1&other=x", &modes));
  EXPECT_EQ(modes, (std::vector<int64_t>{0, 1}));
  modes.clear();
  ASSERT_FALSE(BindFolderListQuery("", &modes));
  EXPECT_TRUE(modes.empty());
  EXPECT_TRUE(BindFolderListQuery("SyncMode=abc", &modes));

  QueryBlacklistInput bl;
  ASSERT_FALSE(BindBlacklistQuery("LocalRootPath=%2Fhome%2Fa+b&Offset=5&Limit=10", &bl));
  EXPECT_EQ(bl.LocalRootPath, "/home/a b");
  EXPECT_EQ(bl.Offset, 5);
  EXPECT_EQ(bl.Limit, 10);
  QueryBlacklistInput noLimit;
  EXPECT_TRUE(BindBlacklistQuery("LocalRootPath=/a&Limit=", &noLimit));
  EXPECT_TRUE(BindBlacklistQuery("LocalRootPath=%zz&Limit=1", &noLimit));
  EXPECT_TRUE(BindBlacklistQuery("LocalRootPath=%2", &noLimit));

  int64_t mode = -1;
  ASSERT_FALSE(BindSyncLogClearQuery("SyncMode=6", &mode));
  EXPECT_EQ(mode, 6);
  mode = -1;
  ASSERT_FALSE(BindSyncLogClearQuery("", &mode));
  EXPECT_EQ(mode, -1);  // absent: left as the caller set it

  SyncLogQueryInput q;
  EXPECT_TRUE(BindSyncLogQuery("Offset=1", &q));  // Limit is required
  EXPECT_TRUE(BindSyncLogQuery("Limit=1x", &q));
  ASSERT_FALSE(BindSyncLogQuery("Limit=-20&SyncMode=2", &q));
  EXPECT_EQ(q.Limit, -20);
  EXPECT_EQ(q.SyncMode, 2);
}

TEST(InputsTest, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  std::string deep(100000, '[');
  InitInput in;
  auto err = BindInit(deep, &in);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("nested"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_FALSE(CheckJsonDepth(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
}

}  // namespace
}  // namespace syncagent::api
