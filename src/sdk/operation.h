// The description of one service operation (`HttpOperation`: method, path, body type) and its
// input (`Params`), as `APIv3::GenerateApi` takes them for operations without a method of their
// own.
// Failures: none here; the pipeline that runs an operation reports its failures.
// Thread-safety: plain values.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/stream.h"

namespace syncagent::sdk {

// How the input travels: in the query (or a form body for non-GET methods), as a JSON body, or
// as the raw byte stream of `Params::Body`.
enum BodyType : int { Query = 0, Json = 1, Raw = 2 };

struct HttpOperation {
  std::string Method;
  std::string Path;  // appended to the endpoint, or a complete URL beginning with "http"
  sdk::BodyType BodyType = Query;
  std::string String() const;
  std::string PlusString() const;
};

// An operation's input: its fields (already without the entries left out when empty), in the
// order they are encoded, and for raw bodies the byte stream.
struct Params {
  nlohmann::ordered_json Fields = nlohmann::ordered_json::object();
  std::shared_ptr<Reader> Body;
};

}  // namespace syncagent::sdk
