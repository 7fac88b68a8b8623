// Answers of the service as the request pipeline decodes them: the text parsed as JSON, then the
// envelope and its content decoded into the listing, metadata and other records the client reads.
// A malformed answer may only end in nlohmann's exceptions, which the pipeline turns into errors.
// Listings are also decoded from the text without a tree, which must give the same fields and the
// same error (the target aborts where the two differ).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "sdk/list_decoder.h"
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

// Every field of a listing answer and the error its decoding ended in, as one text.
template <class F>
std::string listingOutcome(F&& decode) {
  sdk::Response<sdk::FileList> r;
  std::ostringstream o;
  try {
    decode(r);
  } catch (const nlohmann::json::exception& e) {
    o << "error " << e.what() << "\n";
  }
  o << r.Code << "|" << r.Message << "|" << r.DisplayMsg << "|" << r.Content.TotalCount;
  for (const auto& t : r.Content.PathStack.Tuples)
    o << "|" << t.Id << "," << t.FileType << "," << t.Name;
  for (const auto& f : r.Content.List) {
    o << "|" << f.Id << "," << f.UserId << "," << f.ParentFileId << "," << f.FileName << ","
      << f.VersionId << "," << f.FileSize << "," << f.OwnerNick << "," << f.CreatorNick << ","
      << f.MimeType << "," << f.DownloadCount << "," << f.FileType << ","
      << f.FileSignature.Algorithm << "," << f.FileSignature.Hash << "," << f.CanDelete
      << f.CanCreateShare << f.CanCreateShareLink << f.IsShared << f.IsCollected << f.HasLinkShare
      << "," << f.KeyId << "," << f.EncryptionKey << "," << f.CommentCount;
    for (const auto& t : f.FileTags) o << "<" << t.TagId << "," << t.TagName << ">";
    o << "," << f.CreateTime << "," << f.LastModifyTime;
  }
  return o.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string byTree = listingOutcome(
      [&](sdk::Response<sdk::FileList>& r) { r.DecodeJson(nlohmann::json::parse(text)); });
  const std::string byTokens =
      listingOutcome([&](sdk::Response<sdk::FileList>& r) { sdk::DecodeFileListAnswer(text, r); });
  if (byTree != byTokens) std::abort();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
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
