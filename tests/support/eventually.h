#pragma once

#include <chrono>
#include <thread>

namespace syncagent::testsupport {

// Asks `pred` every `every` until it holds or `limit` has passed; true when it held. Tests wait
// for a condition with it rather than sleeping for a guessed time; the limit only bounds a
// failing wait, so it is generous.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace syncagent::testsupport
