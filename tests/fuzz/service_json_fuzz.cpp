// Answers of the service as the request pipeline decodes them: the text parsed as JSON, then the
// envelope and its content decoded into the listing, metadata and other records the client reads.
// A malformed answer may only end in nlohmann's exceptions, which the pipeline turns into errors.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sdk/records.h"

namespace sdk = syncagent::sdk;

namespace {

template <class C>
void decode(const nlohmann::json& j) {
  sdk::Response<C> r;
  try {
    r.DecodeJson(j);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  (void)r.Error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  decode<sdk::FileList>(j);
  decode<sdk::FileMetadata>(j);
  decode<sdk::FileInfo>(j);
  decode<sdk::FileVersionList>(j);
  decode<sdk::SpaceInfo>(j);
  decode<sdk::AccountInfo>(j);
  decode<sdk::OrgList>(j);
  decode<sdk::GroupList>(j);
  decode<sdk::S3UploadPartParam>(j);
  decode<sdk::LoginContent>(j);
  return 0;
}
