#include "tun_io.h"

#include "offload.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plenvik::net {

namespace {

constexpr int kReadBatch = 64;
// Newer than the system's headers: UDP segmentation offload for IPv4 and IPv6.
constexpr unsigned kTunUso4 = 0x20, kTunUso6 = 0x40;

}  // namespace

int openTunDevice(const std::string& name, bool offload, bool& vnetHeader, unsigned& offloadBits,
                  std::string& error) {
  vnetHeader = false;
  offloadBits = 0;
  for (const bool vnet : {offload, false}) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
      return -1;
    }
    ifreq req{};
    req.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
      error = "cannot create the tunnel device " + name + ": " + std::strerror(errno);
      ::close(fd);
      if (vnet) continue;
      return -1;
    }
    if (!vnet) return fd;
    int size = int(kVnetHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
      // A device that keeps another header size cannot be used with ours.
      ::close(fd);
      continue;
    }
    vnetHeader = true;
    const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd, TUNSETOFFLOAD, base | kTunUso4 | kTunUso6) == 0)
      offloadBits = kOffloadCsum | kOffloadTso4 | kOffloadTso6 | kOffloadUso;
    else if (::ioctl(fd, TUNSETOFFLOAD, base) == 0)
      offloadBits = kOffloadCsum | kOffloadTso4 | kOffloadTso6;
    else if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM) == 0)
      offloadBits = kOffloadCsum;
    return fd;
  }
  return -1;
}

TunIo::TunIo(int fd, bool vnetHeader)
    : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), vnet_(vnetHeader) {}

TunIo::~TunIo() {
  stop();
  if (wake_ >= 0) ::close(wake_);
}

void TunIo::start(OnPackets onPackets) {
  if (thread_.joinable()) return;
  onPackets_ = std::move(onPackets);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void TunIo::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  thread_.join();
  std::lock_guard lock(mutex_);
  queue_.clear();
  queuedBytes_ = 0;
}

bool TunIo::write(Slice packet) {
  bool wake = false;
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queuedBytes_ + packet.length > kMaxQueued) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // A small packet (a handshake, an acknowledgement, a short request) with nothing ahead of
    // it is written at once: the hand-over would cost more than the write, and nothing of its
    // flow can be overtaken. Large ones (whose write runs the receiving TCP) go to the thread.
    now = queue_.empty() && !writing_ && packet.length <= kInlineWrite;
    if (now) {
      writing_ = true;
    } else {
      queuedBytes_ += packet.length;
      queue_.push_back(std::move(packet));
      wake = !wakePending_;
      wakePending_ = true;
    }
  }
  if (now) {
    writeOne(packet);
    std::lock_guard lock(mutex_);
    writing_ = false;
    // Packets queued meanwhile waited for this one: the thread takes them now.
    wake = !queue_.empty() && !wakePending_;
    wakePending_ = wakePending_ || wake;
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }
  return true;
}

void TunIo::writeOne(const Slice& p) {
  const std::uint8_t* at = vnet_ ? p.data() : p.data() + kVnetHeader;
  const std::size_t n = vnet_ ? p.length : p.length - kVnetHeader;
  if (::write(fd_, at, n) < 0) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void TunIo::writeQueued() {
  std::vector<Slice> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // A small packet being written at once by a loop goes first: wait for it.
      if (!writing_) {
        batch.swap(queue_);
        queuedBytes_ = 0;
        wakePending_ = false;
        writing_ = !batch.empty();
        break;
      }
    }
    std::this_thread::yield();
  }
  for (auto& p : batch) writeOne(p);
  batch.clear();
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
  }
  // Keep the vector's room for the next batch.
  std::lock_guard lock(mutex_);
  if (queue_.empty() && queue_.capacity() < batch.capacity()) queue_.swap(batch);
}

void TunIo::run() {
  std::vector<Slice> batch;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
      if (stopping_) break;
      writeQueued();
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    for (int i = 0; i < kReadBatch; ++i) {
      Slice p{BlockRef::take(), kVnetAt, 0};
      std::uint8_t* at = vnet_ ? p.data() : p.data() + kVnetHeader;
      const std::size_t room = kBlockSize - (vnet_ ? kVnetAt : kPacketAt);
      const ssize_t n = ::read(fd_, at, room);
      if (n <= 0) break;
      // A packet that filled the buffer may have been cut short: drop it.
      if (std::size_t(n) == room || (vnet_ && std::size_t(n) <= kVnetHeader)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!vnet_) std::memset(p.data(), 0, kVnetHeader);
      p.length = std::uint32_t(vnet_ ? n : n + ssize_t(kVnetHeader));
      batch.push_back(std::move(p));
    }
    if (!batch.empty()) {
      onPackets_(batch);
      batch.clear();
    }
    // Writes queued meanwhile go out before the next wait.
    bool pending = false;
    {
      std::lock_guard lock(mutex_);
      pending = !queue_.empty();
    }
    if (pending) writeQueued();
  }
}

}  // namespace plenvik::net
