// Random identifiers: version-4 UUIDs drawn from the operating system's random source.
// Thread-safe: any thread may call NewUuid.
#pragma once

#include <string>

namespace syncagent::util {

// A fresh random version-4 UUID in its 36-character lower-case text form
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"). A random source that fails stops the process
// ("断言出错"): no identifier can be made safely without it.
std::string NewUuid();

}  // namespace syncagent::util
