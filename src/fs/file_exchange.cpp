// The file exchange request and its signed call.
#include "fs/file_exchange.h"

#include <nlohmann/json.hpp>

#include "util/log.h"

namespace syncagent::fs {

namespace {

const util::Logger log("FileExchange");

// Tells a list that was never filled ("null") from an empty one ("[]").
std::string idsText(const std::optional<std::vector<int64_t>>& ids) {
  if (!ids) return "null";
  return nlohmann::json(*ids).dump();
}

// The ordered JSON type keeps the keys in the order of insertion, where the plain type would sort
// them by name. The id lists go in as strings, so ids 1 and 2 are sent as the text "[1,2]", not as
// an array.
nlohmann::ordered_json toJson(const FileExchangeRequest& r) {
  nlohmann::ordered_json j;
  j["FileId"] = r.FileId;
  j["TagId"] = r.TagId;
  j["TargetUserId"] = r.TargetUserId;
  j["TagName"] = r.TagName;
  j["Auto"] = static_cast<int>(r.Auto);
  j["FileIds"] = idsText(r.FileIds);
  j["TargetUserIdList"] = idsText(r.TargetUserIdList);
  return j;
}

class fileExchange final : public FileExchange {
 public:
  fileExchange(std::shared_ptr<sdk::APIv3> api, std::string tagName, int64_t tagId,
               std::vector<int64_t> targetUserId, ExchangeMode mode)
      : api_(std::move(api)),
        tagName_(std::move(tagName)),
        tagId_(tagId),
        targetUserId_(std::move(targetUserId)),
        mode_(mode) {}

  util::Error GiveFileTo(const std::vector<int64_t>& fileIds) override {
    FileExchangeRequest req;
    req.FileIds = fileIds;
    req.TargetUserIdList = targetUserId_;
    req.TagName = tagName_;
    req.Auto = mode_;
    sdk::Params p;
    p.Fields = toJson(req);
    sdk::Response<sdk::AnyContent> out;
    util::Error err = api_->GenerateApi({"POST", "/sse/file-exchange/send", sdk::Json}, p, &out);
    if (err.ok()) err = out.Error();
    if (!err.ok())
      log.Warningf("文件交换失败: files=%v, err=%v", nlohmann::json(fileIds).dump(), err);
    return err;
  }

 private:
  std::shared_ptr<sdk::APIv3> api_;
  std::string tagName_;
  int64_t tagId_;  // kept for the record; requests send TagId 0
  std::vector<int64_t> targetUserId_;
  ExchangeMode mode_;
};

}  // namespace

// Uses the same conversion as GiveFileTo, so this text and the fields sent cannot drift apart.
std::string FileExchangeRequest::MarshalJSON() const { return toJson(*this).dump(); }

std::shared_ptr<FileExchange> NewFileExchange(std::shared_ptr<sdk::APIv3> api, std::string tagName,
                                              int64_t tagId, std::vector<int64_t> targetUserId,
                                              ExchangeMode mode) {
  return std::make_shared<fileExchange>(std::move(api), std::move(tagName), tagId,
                                        std::move(targetUserId), mode);
}

}  // namespace syncagent::fs
