/*
 * Carries JSON values over Unix-domain stream sockets, one per line. A client calls request, which
 * connects, writes one line, reads one line and closes; a longer exchange uses the same steps on a
 * descriptor it keeps. Failures come back as -1, false or none, and the caller owns each
 * descriptor returned.
 */
#include "line_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::networkextension {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The terminating zero has to fit as well: with Linux's 108-byte sun_path, 107 characters pass
  // and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

constexpr std::size_t kMaxLine = 1 << 20;

}  // namespace

int connectLineSocket(const std::string& path) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The peer's user is checked before a byte is written, so another user's listener receives
  // nothing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !peerIsSameUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenLineSocket(const std::string& path) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // The socket file takes its mode at bind, so the mask must be set before it; the mask is
  // process-wide and is put back at once.
  const mode_t old = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == ::getuid();
}

bool writeLine(int fd, const Json& value) {
  const std::string line = value.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A short send continues from `done`.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Json> readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative time-out skips this check and makes poll wait without limit.
    if (timeout.count() >= 0 && left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    // Reading single bytes leaves whatever follows the newline in the socket, so the next readLine
    // on this descriptor starts at the next line.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') break;
    line.push_back(c);
    if (line.size() > kMaxLine) return std::nullopt;
  }
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> request(const std::string& path, const Json& message,
                            std::chrono::milliseconds timeout) {
  const int fd = connectLineSocket(path);
  if (fd < 0) return std::nullopt;
  std::optional<Json> answer;
  if (writeLine(fd, message)) answer = readLine(fd, timeout);
  ::close(fd);
  return answer;
}

}  // namespace platform::networkextension
