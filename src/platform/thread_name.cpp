/*
 * Names the calling thread, first cutting the name to the length the system accepts.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace syncagent::platform {

void SetThreadName(std::string_view name) {
  constexpr size_t kMax = 15;
  // pthread_setname_np rejects a longer name instead of cutting it, and needs the terminating zero
  // a string_view may lack.
  std::string cut(name.substr(0, kMax));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace syncagent::platform
