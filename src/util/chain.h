// RunInChains: runs steps one after another on a background thread, stopping at the first step
// that returns false. The returned ChainStatus tells whether the chain has ended (`IsStop`) and
// waits for its end (`Wait`).
//
// The ChainStatus owns the thread: `Wait` joins it, and destroying the status waits for the chain
// to end. Any number of `Wait` calls return once the chain has ended.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace syncagent::util {

class ChainStatus {
 public:
  virtual ~ChainStatus() = default;
  // True once the chain has ended, for any reason.
  virtual bool IsStop() const = 0;
  // Blocks until the chain has ended.
  virtual void Wait() = 0;
};

std::unique_ptr<ChainStatus> RunInChains(std::vector<std::function<bool()>> runners);

}  // namespace syncagent::util
