/*
 * Turns errors and results into the reply envelope and writes it as JSON text.
 */
#include "api/response.h"

#include "api/executor.h"

namespace syncagent::api {

std::string BaseResponse::Dump() const {
  nlohmann::ordered_json out;
  out["Code"] = Code;
  out["Message"] = Message;
  if (Data) out["Data"] = *Data;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BaseResponse CreateErrResponse(const util::Error& err) {
  if (err.ok()) return BaseResponse{};
  // Only the outermost error is tested for a code, and the success check above must come first, as
  // it answers errors that are ok.
  if (const auto* coded = dynamic_cast<const CodedError*>(err.rep().get()))
    return BaseResponse{coded->ErrCode(), coded->Err().String(), std::nullopt};
  return BaseResponse{codeOtherError, err.String(), std::nullopt};
}

BaseResponse OkResponse(std::optional<nlohmann::ordered_json> data) {
  return BaseResponse{0, "OK", std::move(data)};
}

}  // namespace syncagent::api
