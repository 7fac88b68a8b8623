// The client application's identity towards the cloud-drive service: a client id (19 letters and
// digits) and a client secret (21 letters and digits). The defaults below are the deployment
// values shared by the agent and the drive emulator; the environment variables
// SYNCAGENT_CLIENT_ID and SYNCAGENT_CLIENT_SECRET replace them when set and not empty.
// The secret must never be logged or shown.
// Thread-safe: the functions only read the environment.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace syncagent::util {

inline constexpr std::string_view kDefaultClientId = "sa1x7Kq2Lm9Pz4Rt6Wd";
inline constexpr std::string_view kDefaultClientSecret = "Hn3Vb8Qe2Jr5Tc9Xy4Mu7";

namespace client_identity_detail {
inline std::string FromEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}
}  // namespace client_identity_detail

// The client id: $SYNCAGENT_CLIENT_ID when set, else kDefaultClientId.
inline std::string ClientId() {
  return client_identity_detail::FromEnv("SYNCAGENT_CLIENT_ID", kDefaultClientId);
}

// The client secret: $SYNCAGENT_CLIENT_SECRET when set, else kDefaultClientSecret.
inline std::string ClientSecret() {
  return client_identity_detail::FromEnv("SYNCAGENT_CLIENT_SECRET", kDefaultClientSecret);
}

}  // namespace syncagent::util
