// A TUN device's reads and writes on a thread of their own. Reads come in batches (as many
// packets as the device holds, up to a limit) to a callback on that thread; writes are queued
// from any thread and written in batches, so that the loop threads never run the kernel's
// receive path of a written packet themselves.
#pragma once

#include "buffer.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenvik::net {

// Creates (or attaches to) the TUN device `name`, non-blocking, without packet information.
// With `offload` it asks for the virtio-net header and for checksum and segmentation offload
// (TCP over IPv4 and IPv6, and UDP where the kernel has it); `offloadBits` says what the
// device then takes (kOffload* bits, 0 without the header) and `vnetHeader` whether its
// packets carry the header. Gives the descriptor, or -1 with `error` set.
int openTunDevice(const std::string& name, bool offload, bool& vnetHeader, unsigned& offloadBits,
                  std::string& error);

class TunIo {
 public:
  using OnPackets = std::function<void(std::vector<Slice>&)>;

  // `fd` stays the caller's; `vnetHeader`: the device was opened with a virtio-net header.
  TunIo(int fd, bool vnetHeader);
  ~TunIo();
  TunIo(const TunIo&) = delete;
  TunIo& operator=(const TunIo&) = delete;

  // Packets read are laid out as offload.h says (with an empty virtio-net header when the
  // device has none); the callback may take them out of the vector.
  void start(OnPackets onPackets);
  void stop();
  // Queues a packet laid out the same way; false when it was dropped (the queue is full).
  bool write(Slice packet);
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  static constexpr std::size_t kMaxQueued = 8 << 20;
  // Packets up to this size (with the virtio-net header) may be written by the caller itself.
  static constexpr std::size_t kInlineWrite = 2048;

 private:
  void run();
  void writeQueued();
  void writeOne(const Slice& p);

  int fd_;
  int wake_ = -1;
  bool vnet_;
  OnPackets onPackets_;
  std::mutex mutex_;
  std::vector<Slice> queue_;
  std::size_t queuedBytes_ = 0;
  bool wakePending_ = false;
  bool writing_ = false;  // a batch or a small packet is being written
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace plenvik::net
