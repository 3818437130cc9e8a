// Pooled, reference-counted byte blocks for the data path of the node protocol. A block is
// filled once (by a socket read, a TUN read or a TLS read) and then handed on by reference
// (to the session's send queue, a stream's receive buffer, the TUN writer) until the last
// holder lets it go and it returns to a pool. Holders may live on different threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace plenvik::net {

// Room for the largest frame the protocol carries with its header in front: a frame header
// (9), a virtio-net header (10) and an IP packet of 64 KiB, with some alignment slack.
inline constexpr std::size_t kBlockSize = 68 * 1024;

struct Block {
  std::atomic<std::uint32_t> refs{1};
  alignas(16) std::uint8_t data[kBlockSize];
};

class BlockRef {
 public:
  BlockRef() = default;
  // A block with one reference, from this thread's pool (or a new one).
  static BlockRef take();

  BlockRef(const BlockRef& o) : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  BlockRef(BlockRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BlockRef& operator=(BlockRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~BlockRef() { reset(); }

  void reset();
  explicit operator bool() const { return b_ != nullptr; }
  std::uint8_t* data() const { return b_->data; }
  bool unique() const { return b_ && b_->refs.load(std::memory_order_acquire) == 1; }

 private:
  explicit BlockRef(Block* b) : b_(b) {}
  Block* b_ = nullptr;
};

// Bytes [offset, offset + length) of a block.
struct Slice {
  BlockRef block;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  std::uint8_t* data() const { return block.data() + offset; }
};

// Blocks kept for reuse by all threads together (beyond each thread's own few), for tests.
std::size_t pooledBlocks();

}  // namespace plenvik::net
