// The file exchange: hands uploaded files to other users of the service ("/sse/file-exchange/
// send"), tagged with a business tag. Used by copy folders that pass their uploads on.
// Failures: GiveFileTo returns the service client's error (sdk::SdkError, including the service's
// refusal from the answer's envelope) and logs it; nothing is retried.
// Thread-safety: GiveFileTo may run from many threads; the object holds no mutable state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api.h"
#include "util/error.h"

namespace syncagent::fs {

enum ExchangeMode : int {
  ExchangeModeManual = 0,
  ExchangeModeAuto = 1,
};

// The body of a file-exchange request.
struct FileExchangeRequest {
  int64_t FileId = 0;
  std::optional<std::vector<int64_t>> FileIds;  // empty optional: never filled
  int64_t TagId = 0;
  int64_t TargetUserId = 0;
  std::string TagName;
  std::optional<std::vector<int64_t>> TargetUserIdList;
  ExchangeMode Auto = ExchangeModeManual;

  // The wire form: FileId, TagId, TargetUserId, TagName, Auto, then FileIds and TargetUserIdList
  // each as a text holding the JSON array of the ids ("null" for a list never filled).
  std::string MarshalJSON() const;
};

class FileExchange {
 public:
  virtual ~FileExchange() = default;
  virtual util::Error GiveFileTo(const std::vector<int64_t>& fileIds) = 0;
};

std::shared_ptr<FileExchange> NewFileExchange(std::shared_ptr<sdk::APIv3> api, std::string tagName,
                                              int64_t tagId, std::vector<int64_t> targetUserId,
                                              ExchangeMode mode);

}  // namespace syncagent::fs
