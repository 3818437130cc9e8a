/*
 * Exchanges length-prefixed JSON frames over a Unix-domain stream socket and passes file
 * descriptors over such sockets. Outgoing values are framed and then sent in full; incoming ones
 * are read as a header and then a body under one shared deadline. Each object owns at most one
 * socket, with -1 for none, and closes it on destruction unless release() gave it away.
 * answerChallenge takes whatever frame comes next as the challenge, so it has to run before other
 * reads.
 */
#include "raw_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

// Reads exactly `size` bytes before the deadline.
bool readExactly(int fd, char* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline) {
  // A stream may deliver a frame in pieces, so each round reads what is there and waits only for
  // the time still left; a slow sender cannot stretch the deadline.
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit. The cast drops fractions, so less
    // than one millisecond counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RawPeer::RawPeer(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating null, which the copy below includes. On this and
  // a failed connect fd_ stays -1.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

std::unique_ptr<RawPeer> RawPeer::adopt(int fd) {
  std::unique_ptr<RawPeer> peer(new RawPeer);
  peer->fd_ = fd;
  return peer;
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

int RawPeer::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string RawPeer::frame(const std::string& body) {
  // Each cast keeps the low eight bits of its shift: a body of 300 bytes gets the header 0, 0, 1,
  // 44.
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

bool RawPeer::sendBytes(const std::string& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // test process instead of returning an error. A partial send continues from `done`.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<RawPeer::Json> RawPeer::readFrame(int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char header[4];
  if (!readExactly(fd_, reinterpret_cast<char*>(header), 4, deadline)) return std::nullopt;
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  std::string body(size, '\0');
  if (!readExactly(fd_, body.data(), size, deadline)) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which becomes
  // nullopt.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool RawPeer::answerChallenge(int timeoutMs) const {
  const auto challenge = readFrame(timeoutMs);
  // contains() is false for a value that is no object, so other JSON shapes end here too.
  if (!challenge || !challenge->contains("h")) return false;
  return sendFrame(Json{{"h", (*challenge)["h"]}});
}

bool RawPeer::closedByService(int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // Zero is an orderly close and a negative result, such as a reset, counts as closed too;
    // received data is dropped and the wait goes on.
    if (n <= 0) return true;
  }
}

RawPeer::Json RawPeer::call(std::uint64_t id, const std::string& selector, Json arguments) {
  return Json{{"c", id}, {"s", selector}, {"a", std::move(arguments)}};
}

namespace {

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
  // On a stream socket a descriptor has to travel with at least one byte of ordinary data.
  char byte = 'x';
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&byte, 1};
  msghdr msg{};
  // msg points into this same object, so a copy would still refer to the original's buffers.
  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
};

}  // namespace

bool RawPeer::passDescriptor(int over, int fd) {
  DescriptorMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // The receiver gets its own duplicate, so the caller still owns and must close `fd`.
  return ::sendmsg(over, &m.msg, 0) == 1;
}

int RawPeer::receiveDescriptor(int over) {
  DescriptorMessage m;
  // recvmsg shrinks msg_controllen to what arrived, so a byte without a descriptor has no first
  // header. A descriptor that is returned belongs to the caller.
  if (::recvmsg(over, &m.msg, 0) != 1 || !CMSG_FIRSTHDR(&m.msg)) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m.msg)), sizeof fd);
  return fd;
}

}  // namespace testsupport
