// Decoding of the service's folder-listing answer straight from its text, without building a JSON
// tree per entry.
//
// The text is parsed once into a flat list of tokens (one per value and key, the strings in one
// buffer); the envelope, the listing and its entries are then read from the tokens with exactly
// the rules of the tree-based decoding in records.h: the exact key first, else the smallest key
// equal ignoring ASCII case, the last of duplicated keys, a null or missing key leaves the field
// as it is, a value of the wrong type or a number an integer field cannot hold is a decoding error.
// The errors are nlohmann::json exceptions with the texts the tree-based decoding gives, and a
// malformed text fails before any field is read, as there.
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "sdk/records.h"

namespace syncagent::sdk {

// out.DecodeJson(nlohmann::json::parse(text)) without the tree. Throws nlohmann::json::exception.
void DecodeFileListAnswer(std::string_view text, Response<FileList>& out);

}  // namespace syncagent::sdk
