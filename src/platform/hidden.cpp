/*
 * Returns an empty error, meaning success, whatever path is given.
 */
#include "platform/hidden.h"

namespace syncagent::platform {

util::Error Hide(const std::string&) { return util::Error(); }

util::Error UnHide(const std::string&) { return util::Error(); }

}  // namespace syncagent::platform
