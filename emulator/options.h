// Command-line options of drive-emulator, parsed by the agent's flag set (util/flags.h) with the
// emulator's own usage text and refusal messages. The logging options are applied to the logger
// as they are parsed.
// Thread-safe: ParseOptions runs once, on the main thread, before any other thread starts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace syncagent::emulator {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string stateDir;
  std::string storage = "local";                           // "local" or "oss"
  std::vector<std::pair<std::string, std::string>> users;  // name, password
  std::string clientId;
  std::string clientSecret;
  std::string objectStore = "builtin";  // or the URL of an S3-compatible server
  std::string s3AccessKey;              // credentials of an external object store
  std::string s3SecretKey;
  std::string bucket = "drive";
  std::string prefix;  // path prefix of the service routes, e.g. "/v3"
  bool admin = false;
  int64_t tokenLifetimeSeconds = 24 * 3600;
  int64_t maxSkewSeconds = 15 * 60;
  int64_t uploadExpirySeconds = 24 * 3600;  // abandoned multipart uploads
  int64_t partUrlLifetimeSeconds = 3600;    // pre-authorised part uploads
  int64_t defaultQuotaBytes = 10LL * 1024 * 1024 * 1024;
};

// Parses argv. A refused argument gives an error that says why; "-h" gives an error whose text is
// the usage.
util::Result<Options> ParseOptions(int argc, char** argv);
std::string Usage();

}  // namespace syncagent::emulator
