// A GoogleMock double of the service client for the remote file-system adapter's tests.
#pragma once

#include <gmock/gmock.h>

#include "sdk/api.h"

namespace syncagent::fs::testing {

// Lets a test script each client call and check its arguments. A call with no expectation set
// returns a default-constructed value where the type allows it, so tests that depend on an answer
// must set an expectation first. `override` makes the build fail when a signature here and in the
// interface drift apart.
class MockAPIv3 : public sdk::APIv3 {
 public:
  MOCK_METHOD(util::Result<std::string>, SeverKey, (), (override));
  MOCK_METHOD(util::Error, Login, (), (override));
  MOCK_METHOD(bool, CanReLogin, (), (override));
  MOCK_METHOD(util::Error, Refresh, (), (override));
  MOCK_METHOD(void, ResetToken, (const sdk::AccessToken&, const std::string&), (override));
  MOCK_METHOD(util::Result<sdk::AccountInfo>, GetAccountInfo, (), (override));
  MOCK_METHOD(util::Result<sdk::AppInfo>, GetAppInfo, (), (override));
  // The optional flag has three states, so an expectation must say which it means:
  // std::optional<bool>() matches only a call that leaves it unset, not one that passes false.
  MOCK_METHOD(util::Result<sdk::FileMetadata>, FileInfo, (int64_t, std::optional<bool>),
              (override));
  MOCK_METHOD(util::Result<sdk::FileMetadata>, FileInfoByRelativePath,
              (int64_t, const std::string&), (override));
  MOCK_METHOD(util::Result<sdk::FileList>, GetFileList,
              (const util::Context&, const sdk::FileListOp&), (override));
  MOCK_METHOD(util::Result<sdk::FileList>, OrganizationFileList,
              (const util::Context&, const sdk::OrganizationFileListOp&), (override));
  MOCK_METHOD(util::Result<sdk::OrgList>, OrganizationList, (const sdk::OrganizationInput&),
              (override));
  MOCK_METHOD(util::Result<sdk::OrgList>, MyOrganizationList, (const sdk::OrganizationInput&),
              (override));
  MOCK_METHOD(util::Result<sdk::FileMetadata>, Mkdir, (const sdk::MkdirInput&), (override));
  MOCK_METHOD(util::Result<sdk::FileMetadata>, Move, (const sdk::MoveInput&), (override));
  MOCK_METHOD(util::Error, Remove, (int64_t), (override));
  MOCK_METHOD(util::Result<sdk::FileMetadata>, FileFlash, (const sdk::FileFlashInput&), (override));
  MOCK_METHOD(util::Result<bool>, HaveFilePermission,
              (int64_t, const std::vector<sdk::FilePermission>&), (override));
  MOCK_METHOD(util::Result<sdk::FileVersionList>, GetFileVersion,
              (const sdk::FileVersionListInput&), (override));
  MOCK_METHOD(util::Error, FileVersionRollback, (int64_t, int64_t), (override));
  MOCK_METHOD(util::Result<sdk::GroupList>, GetGroupList, (), (override));
  MOCK_METHOD(util::Result<std::vector<std::string>>, PluginList, (), (override));
  MOCK_METHOD(util::Result<sdk::FileMetadata>, Upload,
              (const util::Context&, const sdk::UploadInput&), (override));
  MOCK_METHOD(sdk::S3UploaderBuilder, NewS3UploaderBuilder, (const util::Context&), (override));
  // The answer leaves through the last parameter: an action has to set Body and ContentLength
  // there, while the return value carries only the failure.
  MOCK_METHOD(util::Error, Download,
              (const util::Context&, const sdk::DownloadInput&, sdk::DownloadOutput&), (override));
  // An action fills the record behind the pointer, for instance with DecodeJson. Returning an
  // empty error only says that the call went through; a refusal by the service sits in the
  // record's Code.
  MOCK_METHOD(util::Error, GenerateApi,
              (const sdk::HttpOperation&, const sdk::Params&, sdk::JsonRecord*), (override));
  MOCK_METHOD(void, SetLanguage, (const std::string&), (override));
  MOCK_METHOD(void, SetSpeedLimit, (uint64_t, uint64_t), (override));
};

}  // namespace syncagent::fs::testing
