#include "buffer.h"

#include <mutex>
#include <vector>

namespace plenvik::net {
namespace {

// Each thread keeps a few free blocks without locking; more go to one shared list, and what
// exceeds that is given back to the allocator, so that a burst does not pin memory for ever.
constexpr std::size_t kThreadCache = 16;
constexpr std::size_t kSharedCache = 64;

struct Shared {
  std::mutex mutex;
  std::vector<Block*> free;
};

Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: blocks may be released during exit
  return *s;
}

struct ThreadCache {
  std::vector<Block*> free;
  ~ThreadCache() {
    for (Block* b : free) {
      std::lock_guard lock(shared().mutex);
      if (shared().free.size() < kSharedCache)
        shared().free.push_back(b);
      else
        delete b;
    }
  }
};

thread_local ThreadCache cache;

}  // namespace

BlockRef BlockRef::take() {
  Block* b = nullptr;
  if (!cache.free.empty()) {
    b = cache.free.back();
    cache.free.pop_back();
  } else {
    {
      std::lock_guard lock(shared().mutex);
      if (!shared().free.empty()) {
        b = shared().free.back();
        shared().free.pop_back();
      }
    }
    if (!b) b = new Block;  // not value-initialised: the bytes are written before they are read
  }
  b->refs.store(1, std::memory_order_relaxed);
  return BlockRef(b);
}

void BlockRef::reset() {
  Block* b = std::exchange(b_, nullptr);
  if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (cache.free.size() < kThreadCache) {
    cache.free.push_back(b);
    return;
  }
  {
    std::lock_guard lock(shared().mutex);
    if (shared().free.size() < kSharedCache) {
      shared().free.push_back(b);
      return;
    }
  }
  delete b;
}

std::size_t pooledBlocks() {
  std::lock_guard lock(shared().mutex);
  return shared().free.size();
}

}  // namespace plenvik::net
