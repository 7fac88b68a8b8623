// Semaphore: a counting semaphore modelled as a bounded queue of tokens.
//
// `Acquire(c)` puts `c` tokens in one at a time, waiting while all `size` places are taken;
// `Release(c)` takes `c` tokens out one at a time, waiting while none is in. A caller acquiring
// several tokens may hold some of them while it waits for the rest.
// Thread-safe.
#pragma once

#include <memory>

namespace syncagent::util {

class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual void Acquire(int count) = 0;
  virtual void Release(int count) = 0;
};

// A semaphore with `size` (> 0) places.
std::unique_ptr<Semaphore> NewSemaphore(int size);

}  // namespace syncagent::util
