// The agent's command-line options and their registration on a FlagSet, together with the
// options of the logging library (which are applied to it as they are parsed).
// Failures: registering cannot fail; a bad value is refused by the FlagSet's parsing with the
// option's own message (for example a port that is not a number between 1 and 65535).
// Thread-safety: one thread registers and parses, before any other thread reads the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/flags.h"

namespace syncagent::app {

inline constexpr int64_t kDefaultApiPort = 63998;
inline constexpr const char* kAllowedOriginsEnv = "SYNCAGENT_ALLOWED_ORIGINS";
// The help of -allowed-origins, with the environment variable's name to fill in.
inline constexpr const char* kAllowedOriginsHelp =
    "除自身以外允许使用控制API的网页来源,逗号分隔(默认取自 %v)";

struct Options {
  bool enableWebsocket = false;
  std::string endpoint, clientUUID, username, password, accessKey, secretKey, configDbPath;
  bool autoCreatePath = false;
  double maxDeleteShare = 0.5;  // a pass deleting a larger share of a folder stops (0: off)
  std::string localPath, remotePath;
  int64_t remotePathId = -1;
  bool version = false;
  int64_t apiPort = kDefaultApiPort;
  std::string allowedOrigins;
  bool allowedOriginsGiven = false;  // the option was on the command line
};

void RegisterOptions(util::FlagSet& flags, Options* opts);

// The extra allowed origins: the option when given, else the environment variable (may be null).
std::vector<std::string> AllowedOrigins(const Options& opts, const char* envValue);

}  // namespace syncagent::app
