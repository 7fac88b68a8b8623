#include "util/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>

#include "util/log.h"

namespace syncagent::util {

std::string NewUuid() {
  // One generator per thread: a generator is not safe to share, and each reads the system source.
  thread_local boost::uuids::random_generator generator;
  try {
    return boost::uuids::to_string(generator());
  } catch (const std::exception& e) {
    AssertFail(std::string("random source failed: ") + e.what());
  }
}

}  // namespace syncagent::util
