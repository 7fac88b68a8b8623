// The reply envelope of the control API and the mapping from errors to reply codes.
//
// `BaseResponse` is written as {"Code": n, "Message": text, "Data": value}; `Data` is left out
// when the route returns no result (and on every error). A `CodedError` keeps its code and shows
// its inner error's text; any other error becomes code 10100 with its own text.
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/error.h"

namespace syncagent::api {

struct BaseResponse {
  int Code = 0;
  std::string Message = "OK";
  std::optional<nlohmann::ordered_json> Data;

  // The JSON text; texts that are not valid UTF-8 are written with replacement characters.
  std::string Dump() const;
};

// Success (`Code` 0, "OK") for no error, else the error's code and text; never any `Data`.
BaseResponse CreateErrResponse(const util::Error& err);
BaseResponse OkResponse(std::optional<nlohmann::ordered_json> data = std::nullopt);

}  // namespace syncagent::api
