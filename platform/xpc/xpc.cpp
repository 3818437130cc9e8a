/*
 * Carries calls and answers as length-prefixed JSON frames over Unix sockets, for the calling and
 * the serving side. A client Connection connects on its first call, files the call in pending_
 * under a number and matches the answer by it; handlers run on its queue. A Listener counts
 * accepted peers against caps and gives an admitted one its own thread, which asks the delegate,
 * sends a random challenge and reads calls once it was echoed. In a Connection, mutex_ guards the
 * state, the socket's writeMutex the outgoing stream, and callsMutex_ the count of queued calls.
 */
#include "xpc.h"

#include "platform/json/json_depth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

namespace platform::xpc {

namespace {

// Time since boot in clock ticks, the unit and origin of the start time in /proc/PID/stat. At 100
// ticks a second, 12.345 s gives 1200 from the seconds and 345000000 / 10000000 = 34 from the
// rest, so 1234.
std::uint64_t bootTicks() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<std::uint64_t>(ts.tv_sec) * hz +
         static_cast<std::uint64_t>(ts.tv_nsec) / (1000000000L / hz);
}

// send may take just a part of the data, so the loop goes on from where it stopped; MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE. After false, part of a frame may already
// be out, so the callers shut the socket down rather than write another frame behind it.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Puts the body's length in front as four bytes, highest first: a body of 300 bytes follows 0, 0,
// 1, 44. Calls carry "c" (number), "s" (selector) and "a" (arguments); answers carry "r" (the
// call's number) with "v" (values) or "e" (error); "h" is the handshake's challenge and "x" a
// refusal.
std::string encodeFrame(const Json& frame) {
  const std::string body = frame.dump();
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

std::string challengeText() {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Each digit keeps the low four bits of one draw, so 64 digits hold 256 bits and an echo cannot
  // be prepared before the challenge is seen.
  for (int i = 0; i < 64; ++i) out.push_back(digits[rd() & 15]);
  return out;
}

// Discards everything the peer has sent so far. False when the peer has closed its end.
bool discardPending(int fd) {
  char buffer[4096];
  for (;;) {
    // MSG_DONTWAIT makes an empty queue show as EAGAIN, which is the successful end here; other
    // errors count like a closed peer.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// "/run/x" gives "/run", "/x" gives "/" and a bare "x" gives ".", so the recursion in mkdirs ends
// at a folder that exists.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
}

// Makes missing parents first, by recursion and with 0755; `mode` applies to the last folder
// alone. EEXIST is accepted at the end because another process may make the folder between the
// stat and the mkdir. An existing path that is not a folder gives false.
bool mkdirs(const std::string& path, mode_t mode) {
  if (path.empty() || path == "/") return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!mkdirs(dirOf(path), 0755)) return false;
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

// ---- errors and rules

Error Error::make(std::int64_t code, const std::string& text) {
  return Error{kErrorDomain, code, {{"Error", text}}};
}

std::string Error::text() const {
  auto it = userInfo.find("Error");
  if (it != userInfo.end()) return it->second;
  return domain + " " + std::to_string(code);
}

Json Error::toJson() const {
  Json info = Json::object();
  for (const auto& [k, v] : userInfo) info[k] = v;
  return Json{{"domain", domain}, {"code", code}, {"userInfo", info}};
}

// Needs a text domain and an integer code; otherwise it returns false and leaves `error` as it
// was. userInfo is optional, and entries in it that are not text are dropped.
bool Error::fromJson(const Json& j, Error& error) {
  if (!j.is_object() || !j.contains("domain") || !j["domain"].is_string() || !j.contains("code") ||
      !j["code"].is_number_integer())
    return false;
  error = Error{j["domain"].get<std::string>(), j["code"].get<std::int64_t>(), {}};
  if (j.contains("userInfo") && j["userInfo"].is_object())
    for (const auto& [k, v] : j["userInfo"].items())
      if (v.is_string()) error.userInfo[k] = v.get<std::string>();
  return true;
}

std::string socketPathFor(const Options& options, const std::string& serviceName) {
  return options.socketDirectory + "/" + serviceName + ".sock";
}

// Checks object keys as well as text values, and counts depth as the number of containers around
// an item. With maxNesting 2, [[1]] passes, because its inner list is at depth 1, while [[[1]]] is
// refused at the list of depth 2.
bool checkStrings(const Json& value, std::size_t maxStringBytes, std::string* why,
                  std::size_t maxNesting) {
  auto bad = [&](const std::string& s) {
    if (s.size() > maxStringBytes) {
      if (why) *why = "a string is longer than " + std::to_string(maxStringBytes) + " bytes";
      return true;
    }
    if (s.find('\0') != std::string::npos) {
      if (why) *why = "a string holds a NUL byte";
      return true;
    }
    return false;
  };
  // Iterative, so that no value can exhaust the stack.
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    // The entry is copied, not referenced, because pop_back destroys it.
    const auto [item, depth] = todo.back();
    todo.pop_back();
    if (item->is_string()) {
      if (bad(item->get_ref<const std::string&>())) return false;
      continue;
    }
    if (!item->is_structured()) continue;
    if (depth >= maxNesting) {
      if (why) *why = "values are nested deeper than " + std::to_string(maxNesting);
      return false;
    }
    if (item->is_object()) {
      for (const auto& [k, v] : item->items()) {
        if (bad(k)) return false;
        todo.emplace_back(&v, depth + 1);
      }
    } else {
      for (const auto& v : *item) todo.emplace_back(&v, depth + 1);
    }
  }
  return true;
}

// Nesting is measured on the raw text first, so that a body nested too deeply is refused before
// the parser builds it. The parser is told not to throw and reports bad text as a discarded value.
// After a failed string check `frame` still holds the parsed content, so callers must go by the
// return value.
bool decodeFrame(std::string_view body, const Options& options, Json& frame, std::string* why) {
  if (!jsonNestsWithin(body, options.maxNesting)) {
    if (why) *why = "values are nested deeper than " + std::to_string(options.maxNesting);
    return false;
  }
  frame = Json::parse(body.begin(), body.end(), nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) {
    if (why) *why = "a frame is not a JSON object";
    frame = Json();
    return false;
  }
  return checkStrings(frame, options.maxStringBytes, why, options.maxNesting);
}

RefusalLog::RefusalLog(std::function<void(const std::string&)> sink, std::size_t burst,
                       dispatch::Duration refill)
    : sink_(std::move(sink)),
      burst_(burst),
      refill_(refill),
      tokens_(static_cast<double>(burst)),
      last_(dispatch::clock().now()) {}

// Logs a peer once, within a budget of tokens: one refusal costs one, and each refill_ of elapsed
// time gives one back, up to burst_. With a burst of 10 and a refill of 6 s, ten new peers are
// logged at once, and 15 s later 2.5 tokens allow two more. Refusals beyond the budget are counted
// and reported with the next one that is logged.
void RefusalLog::refuse(const std::string& peer, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    const auto now = dispatch::clock().now();
    if (now > last_ && refill_.count() > 0) {
      tokens_ = std::min<double>(static_cast<double>(burst_),
                                 tokens_ + static_cast<double>((now - last_).count()) /
                                               static_cast<double>(refill_.count()));
      last_ = now;
    }
    // Bounds the memory spent on remembered peers; after the set is emptied, a peer seen before
    // can be logged once more.
    if (seen_.size() >= 4096) seen_.clear();
    if (!seen_.insert(peer).second) return;
    if (tokens_ < 1) {
      ++suppressed_;
      return;
    }
    tokens_ -= 1;
    if (suppressed_) {
      out.push_back(std::to_string(suppressed_) + " more refusals were not logged");
      suppressed_ = 0;
    }
    out.insert(out.end(), lines.begin(), lines.end());
  }
  // The sink is called after the lock is released, so that a slow one does not hold up other
  // threads that refuse.
  if (sink_)
    for (const std::string& line : out) sink_(line);
}

// Looks at the files before a client connects. lstat makes a symbolic link in the last place fail
// instead of being followed. Whoever may write the folder could replace the socket, so write
// permission for group or others is refused: 0755 passes, 0775 does not. The socket's own mode is
// not looked at, since ordinary users must be able to connect.
bool checkPrivilegedPath(const std::string& socketPath, std::string* why, uid_t trustedUser) {
  const auto trusted = [trustedUser](uid_t uid) { return uid == 0 || uid == trustedUser; };
  const char* owners = trustedUser == 0 ? "root's" : "root's or the trusted user's";
  struct stat st {};
  const std::string dir = dirOf(socketPath);
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (why) *why = "the service folder " + dir + " is missing";
    return false;
  }
  if (!trusted(st.st_uid) || (st.st_mode & 022) != 0) {
    if (why) *why = "the service folder " + dir + " is not " + owners + " alone";
    return false;
  }
  if (::lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (why) *why = "no service socket at " + socketPath;
    return false;
  }
  if (!trusted(st.st_uid)) {
    if (why) *why = "the service socket " + socketPath + " is not " + owners;
    return false;
  }
  return true;
}

// ---- sockets

struct Connection::Socket {
  explicit Socket(int f, bool r) : fd(f), ready(r) {}
  ~Socket() { ::close(fd); }
  // Wakes a reader blocked on the socket but does not close it. The descriptor is closed when the
  // last shared_ptr goes, so its number cannot be reused while another thread still holds this
  // Socket.
  void shutdown() { ::shutdown(fd, SHUT_RDWR); }
  const int fd;
  // Keeps frames from being mixed on the stream, and guards ready and held as well.
  std::mutex writeMutex;
  // Client side: frames wait here until the server's challenge was echoed.
  bool ready;
  std::vector<std::string> held;
};

// Reads frames from a socket through a buffer. With an expected sender, every piece of the
// stream is taken with the kernel's credentials of its writer (the socket has SO_PASSCRED, so
// one read never joins the bytes of two writers), and a piece from any other process ends the
// reading.
class FrameReader {
 public:
  // Closed covers read errors and expired receive limits as well as the end of the stream; Broken
  // is a frame that breaks the size or content rules.
  enum class Result { Frame, Closed, Broken, ForeignSender };

  FrameReader(int fd, const Options& options, pid_t expectedSender)
      : fd_(fd), options_(options), expected_(expectedSender) {}

  Result next(Json& frame, std::string* why) {
    if (const Result r = fill(4); r != Result::Frame) return r;
    // Read as unsigned, because a byte such as 0x90 in a signed char would be sign-extended and
    // spoil the length.
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::uint32_t size = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                               (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
    // Checked before the body is read, so that an announced length cannot make the buffer grow
    // beyond maxFrameBytes and the header.
    if (size == 0 || size > options_.maxFrameBytes) {
      if (why) *why = "a frame announces " + std::to_string(size) + " bytes";
      return Result::Broken;
    }
    if (const Result r = fill(4 + std::size_t{size}); r != Result::Frame) return r;
    // This view points into buffer_, so the frame must be decoded before the buffer is cleared
    // below.
    const std::string_view body(buffer_.data() + start_ + 4, size);
    start_ += 4 + std::size_t{size};
    const bool ok = decodeFrame(body, options_, frame, why);
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    return ok ? Result::Frame : Result::Broken;
  }
  pid_t foreignSender() const { return foreign_; }

 private:
  // Makes at least `need` unread bytes available from start_; the result Frame then just means "go
  // on". Bytes already consumed are removed first when more have to be read.
  Result fill(std::size_t need) {
    if (start_ > 0 && buffer_.size() - start_ < need) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    while (buffer_.size() - start_ < need) {
      char chunk[65536];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      // Asks for no more than is missing: with one of four header bytes present, it reads at most
      // three. What follows the current frame therefore stays in the kernel.
      iovec iov{chunk, std::min(sizeof chunk, need - (buffer_.size() - start_))};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (expected_ >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
      }
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Result::Closed;
      if (expected_ >= 0) {
        // Stays 0 when no credentials came with the bytes, which then do not match a peer's
        // ordinary process id.
        pid_t sender = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            sender = cred.pid;
          } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors are never taken from a peer.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
              int passed;
              std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
              ::close(passed);
            }
          }
        }
        // Compared before the bytes are appended, so nothing written by a foreign process reaches
        // the decoder.
        if (sender != expected_) {
          foreign_ = sender;
          return Result::ForeignSender;
        }
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return Result::Frame;
  }

  const int fd_;
  // Held by reference: the caller's Options must outlive the reader.
  const Options& options_;
  const pid_t expected_;
  pid_t foreign_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;
};

// ---- replies

struct Reply::State {
  // Weak, so that a handler that keeps its Reply does not keep the connection alive; answering
  // after the connection has gone does nothing.
  std::weak_ptr<Connection> connection;
  std::uint64_t id = 0;
  // Answering, failing and the destructor all go through exchange(true), so the first of them wins
  // and a call gets one answer, even from several threads.
  std::atomic<bool> answered{false};
  // Runs when the last copy of the Reply is dropped. A handler that returns without answering or
  // keeping its Reply thus gives the caller an error instead of leaving the call pending.
  ~State() {
    if (answered.exchange(true)) return;
    if (auto c = connection.lock())
      c->sendErrorReply(id, Error::make(ReplyInvalid, "the service did not answer the call"));
  }
};

void Reply::operator()(Json values) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (auto c = state_->connection.lock()) c->sendReply(state_->id, std::move(values));
}

void Reply::fail(const Error& error) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (auto c = state_->connection.lock()) c->sendErrorReply(state_->id, error);
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

// ---- connections

Connection::Connection(std::string serviceName, Options options, bool server)
    : serviceName_(std::move(serviceName)),
      options_(std::move(options)),
      server_(server),
      queue_(
          std::make_unique<dispatch::SerialQueue>(serviceName_ + (server ? ".peer" : ".client"))) {}

std::shared_ptr<Connection> Connection::toService(const std::string& serviceName, Options options) {
  return std::shared_ptr<Connection>(new Connection(serviceName, std::move(options), false));
}

// Shutting the socket ends the read of the client's reader thread, which holds just a weak
// reference. Unlike invalidate(), this calls neither the handlers of pending calls nor the
// invalidation handler.
Connection::~Connection() {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = std::move(socket_);
    state_ = State::Invalidated;
  }
  if (socket) socket->shutdown();
  queue_.reset();
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  interruptionHandler_ = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

void Connection::setExportedObject(Handler handler) {
  std::lock_guard lock(mutex_);
  exported_ = std::move(handler);
}

// Leaves an invalidated connection as it is. On the server side the delegate has to call this
// before it returns, because serve() refuses a connection that is not Active by then.
void Connection::resume() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Suspended) state_ = State::Active;
}

bool Connection::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Invalidated;
}

pid_t Connection::processIdentifier() const {
  std::lock_guard lock(mutex_);
  return peerPid_;
}

// Gives -1 while there is no socket, as on a client before its first call. The connection still
// owns the descriptor, so the caller must not close it.
int Connection::nativeHandle() const {
  std::lock_guard lock(mutex_);
  return socket_ ? socket_->fd : -1;
}

// Takes the socket, the pending calls and the handler out under the lock and works on them without
// it. Whoever removes an entry from pending_ reports that call, so an answer arriving at the same
// moment cannot lead to a second report. A repeated call returns early.
void Connection::invalidate() {
  std::shared_ptr<Socket> socket;
  std::map<std::uint64_t, Pending> failed;
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Invalidated && invalidationReported_) return;
    state_ = State::Invalidated;
    socket = std::move(socket_);
    failed.swap(pending_);
    if (!invalidationReported_) {
      invalidationReported_ = true;
      handler = invalidationHandler_;
    }
  }
  if (socket) socket->shutdown();
  {
    std::lock_guard lock(callsMutex_);
    // Frees a reader that waits in onFrame for room in the queue; without this its thread would
    // sleep on after the connection ended.
    closing_ = true;
    callsChanged_.notify_all();
  }
  const Error error = Error::make(Invalidated, "the connection was invalidated");
  for (auto& [id, p] : failed)
    queue_->async([e = p.error, error] {
      if (e) e(error);
    });
  // Queued after the handlers of the failed calls.
  if (handler) queue_->async(handler);
}

// The caller holds mutex_. On success socket_ and peerPid_ are set and the reader runs; on failure
// `error` is filled and no socket is kept. The error's code matters to call(): NotPrivileged ends
// the connection for good, while after ConnectFailed a later call may try again.
bool Connection::connectLocked(Error& error) {
  const std::string path = socketPathFor(options_, serviceName_);
  std::string why;
  if (options_.privileged && !checkPrivilegedPath(path, &why, options_.trustedUser)) {
    error = Error::make(NotPrivileged, why);
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    error = Error::make(ConnectFailed, "cannot make a socket for " + path);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may change errno before the message is made.
    const int e = errno;
    ::close(fd);
    error = Error::make(ConnectFailed, "no service at " + path + ": " + std::strerror(e));
    return false;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // The path check looked at who owns the files; this asks the kernel who is behind the connection
  // that was really made.
  const bool peerRead = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  if (!peerRead || (options_.privileged && cred.uid != 0 && cred.uid != options_.trustedUser)) {
    ::close(fd);
    error = Error::make(
        NotPrivileged,
        "the server of " + serviceName_ +
            (options_.trustedUser == 0 ? " is not root" : " is not root nor the trusted user"));
    return false;
  }
  peerPid_ = cred.pid;
  // Nothing is sent until the server's challenge was echoed (the reader does that).
  socket_ = std::make_shared<Socket>(fd, false);
  startReader(socket_);
  return true;
}

// Runs the client's reading on a detached thread. It takes a strong reference to the connection
// just while it handles a frame, so a blocked read does not keep the connection alive. The socket
// is shared and the options are copied, because the thread may outlive the connection.
void Connection::startReader(std::shared_ptr<Socket> socket) {
  std::weak_ptr<Connection> weak = shared_from_this();
  std::thread([weak, socket, options = options_] {
    FrameReader reader(socket->fd, options, -1);
    Json frame;
    bool refused = false;
    bool greeted = false;
    while (reader.next(frame, nullptr) == FrameReader::Result::Frame) {
      if (frame.contains("x")) {
        refused = true;
        break;
      }
      if (!greeted) {
        // The server's challenge comes first; its echo goes out before any held frame.
        if (!frame.contains("h") || !frame["h"].is_string()) break;
        const std::string echo = encodeFrame(Json{{"h", frame["h"]}});
        // One lock covers the echo, the held frames and the change of ready. A send() at the same
        // time either adds to held before this or writes after it, so frames keep their order and
        // none stays behind in held.
        std::lock_guard lock(socket->writeMutex);
        bool written = writeAll(socket->fd, echo.data(), echo.size());
        for (const std::string& bytes : socket->held)
          written = written && writeAll(socket->fd, bytes.data(), bytes.size());
        socket->held.clear();
        socket->ready = true;
        greeted = true;
        if (!written) break;
        continue;
      }
      auto self = weak.lock();
      if (!self) return;
      self->onFrame(socket, std::move(frame));
    }
    socket->shutdown();
    if (auto self = weak.lock()) self->onClosed(socket, refused);
  }).detach();
}

// The server's reading, run by serve() on the peer's own thread once the handshake is done.
// Whatever stops the loop ends the connection; a foreign sender or a broken frame is also logged,
// an ordinary close is not.
void Connection::readLoop(std::shared_ptr<Socket> socket, FrameReader& reader) {
  Json frame;
  std::string why;
  for (;;) {
    const FrameReader::Result result = reader.next(frame, &why);
    if (result == FrameReader::Result::ForeignSender) {
      refusalNote("a frame came from process " + std::to_string(reader.foreignSender()));
      break;
    }
    if (result == FrameReader::Result::Broken) {
      refusalNote(why);
      break;
    }
    if (result != FrameReader::Result::Frame) break;
    std::function<bool()> check;
    {
      // Copied under the lock but run without it, so that the check may call methods of this
      // connection that take mutex_.
      std::lock_guard lock(mutex_);
      check = frameCheck_;
    }
    if (check && !check()) break;
    onFrame(socket, std::move(frame));
  }
  onClosed(socket, false);
}

// On the server a frame is a call, which goes to the exported handler through the queue; on the
// client it is an answer, matched to its pending call by number. A malformed call ends the
// connection, while an answer without a usable number is ignored.
void Connection::onFrame(const std::shared_ptr<Socket>& socket, Json frame) {
  if (server_) {
    if (!frame.contains("c") || !frame["c"].is_number_unsigned() || !frame.contains("s") ||
        !frame["s"].is_string() || !frame.contains("a") || !frame["a"].is_array()) {
      // Enough to end things: the reader's next read fails, and onClosed() then invalidates the
      // connection.
      socket->shutdown();
      return;
    }
    Reply reply;
    reply.state_ = std::make_shared<Reply::State>();
    reply.state_->connection = weak_from_this();
    reply.state_->id = frame["c"].get<std::uint64_t>();
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = exported_;
    }
    {
      // A peer that sends faster than its calls run waits here, not in memory.
      std::unique_lock lock(callsMutex_);
      // While this waits, the socket is not read, so the peer's own sends block in time. With
      // maxQueuedCalls 8, the ninth call waits until one of the eight handlers has returned.
      callsChanged_.wait(lock, [&] { return closing_ || queuedCalls_ < options_.maxQueuedCalls; });
      if (closing_) return;
      ++queuedCalls_;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    queue_->async([weak, handler, reply, selector = frame["s"].get<std::string>(),
                   args = std::move(frame["a"])]() mutable {
      if (!handler)
        reply.fail(Error::make(UnknownMethod, "nothing is exported"));
      else
        handler(selector, std::move(args), std::move(reply));
      // The place is given back when the handler returns, even if it kept the Reply and answers
      // later.
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->callsMutex_);
        --self->queuedCalls_;
        self->callsChanged_.notify_all();
      }
    });
    return;
  }
  if (!frame.contains("r") || !frame["r"].is_number_unsigned()) return;
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(frame["r"].get<std::uint64_t>());
    // The call may already have been failed, or this is a second answer to the same number.
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  Error error;
  if (frame.contains("e")) {
    if (!Error::fromJson(frame["e"], error))
      error = Error::make(ReplyInvalid, "the answer could not be read");
    queue_->async([p = std::move(pending), error] {
      if (p.error) p.error(error);
    });
  } else if (frame.contains("v") && frame["v"].is_array()) {
    queue_->async([p = std::move(pending), v = std::move(frame["v"])]() mutable {
      if (p.reply) p.reply(std::move(v));
    });
  } else {
    error = Error::make(ReplyInvalid, "the answer could not be read");
    queue_->async([p = std::move(pending), error] {
      if (p.error) p.error(error);
    });
  }
}

// A server connection, or one the server refused, ends for good. For a client, any other end is an
// interruption: pending calls fail, the state stays Active, and the next call connects again.
void Connection::onClosed(const std::shared_ptr<Socket>& socket, bool refused) {
  if (server_ || refused) {
    invalidate();
    return;
  }
  std::map<std::uint64_t, Pending> failed;
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (socket_ != socket) return;  // an older socket, or already invalidated
    socket_.reset();
    failed.swap(pending_);
    handler = interruptionHandler_;
  }
  const Error error = Error::make(Interrupted, "the connection to the service was interrupted");
  for (auto& [id, p] : failed)
    queue_->async([e = p.error, error] {
      if (e) e(error);
    });
  if (handler) queue_->async(handler);
}

// False means that the message itself breaks a limit, and `why` says which; true does not mean
// that it was delivered. A failed write shuts the socket instead, and the reader then notices the
// end and has the pending calls failed.
bool Connection::send(const std::shared_ptr<Socket>& socket, const Json& frame, std::string* why) {
  if (!checkStrings(frame, options_.maxStringBytes, why)) return false;
  const std::string bytes = encodeFrame(frame);
  // The four length bytes are left out, so this compares the same number as the receiving
  // FrameReader.
  if (bytes.size() - 4 > options_.maxFrameBytes) {
    if (why)
      *why = "the message is larger than " + std::to_string(options_.maxFrameBytes) + " bytes";
    return false;
  }
  std::lock_guard lock(socket->writeMutex);
  if (!socket->ready) {
    socket->held.push_back(bytes);
    return true;
  }
  if (!writeAll(socket->fd, bytes.data(), bytes.size())) socket->shutdown();
  return true;
}

void Connection::setFrameCheck(std::function<bool()> check) {
  std::lock_guard lock(mutex_);
  frameCheck_ = std::move(check);
}

// The first argument is the key by which RefusalLog knows repeats, so one process is logged once
// for each different reason. Without a log, as on a client, nothing happens.
void Connection::refusalNote(const std::string& why) {
  if (refusals_)
    refusals_->refuse(peerName_ + " " + why,
                      {"the connection of " + peerName_ + " is ended: " + why});
}

// Connects if needed, files the handlers under a new number and sends the frame. Results reach the
// handlers through queue_, not from inside this method, so a caller may hold its own locks here.
// The strings are checked first, so that a message refused for them opens no connection.
void Connection::call(const std::string& selector, Json arguments, ReplyHandler reply,
                      ErrorHandler error) {
  Json frame{{"c", 0}, {"s", selector}, {"a", std::move(arguments)}};
  std::string why;
  if (!checkStrings(frame, options_.maxStringBytes, &why)) {
    queue_->async([error, e = Error::make(MessageRefused, why)] {
      if (error) error(e);
    });
    return;
  }
  std::shared_ptr<Socket> socket;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    Error failure;
    if (server_ || state_ != State::Active) {
      failure =
          Error::make(Invalidated, state_ == State::Suspended ? "the connection is not resumed"
                                                              : "the connection was invalidated");
    } else if (!socket_ && !connectLocked(failure)) {
      if (failure.code == NotPrivileged) {
        // A service that is not root's is never trusted again.
        state_ = State::Invalidated;
      }
    }
    // Error::make sets the domain, so an empty one means that no failure was recorded.
    if (!failure.domain.empty()) {
      // invalidationReported_ is shared with invalidate(), so the invalidation handler is queued
      // once, whichever of the two comes first.
      const bool nowInvalid = state_ == State::Invalidated && !invalidationReported_;
      std::function<void()> handler;
      if (nowInvalid) {
        invalidationReported_ = true;
        handler = invalidationHandler_;
      }
      queue_->async([error, failure] {
        if (error) error(failure);
      });
      if (handler) queue_->async(handler);
      return;
    }
    socket = socket_;
    id = nextId_++;
    frame["c"] = id;
    // Filed before the frame goes out, because the reader thread may receive the answer before
    // send() returns.
    pending_[id] = Pending{std::move(reply), std::move(error)};
  }
  // Sent without mutex_, so that a write that blocks does not stop the reader from delivering
  // answers to other calls.
  if (!send(socket, frame, &why)) {
    Pending p;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
      // The connection may have closed meanwhile, and then the call's error handler has already
      // been queued.
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    queue_->async([p = std::move(p), e = Error::make(MessageRefused, why)] {
      if (p.error) p.error(e);
    });
  }
}

void Connection::sendReply(std::uint64_t id, Json values) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
  }
  if (!socket) return;
  std::string why;
  // Values that break a limit are replaced by an error under the same number, so that the caller's
  // call does not stay pending.
  if (!send(socket, Json{{"r", id}, {"v", std::move(values)}}, &why))
    send(socket, Json{{"r", id}, {"e", Error::make(MessageRefused, why).toJson()}}, nullptr);
}

void Connection::sendErrorReply(std::uint64_t id, const Error& error) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
  }
  if (socket) send(socket, Json{{"r", id}, {"e", error.toJson()}}, nullptr);
}

// ---- listeners

// What the accepted connections hold, shared with their threads (which may outlive the
// listener): the counts the caps apply to, and where refusals are logged.
struct Listener::Admission {
  std::mutex mutex;
  std::size_t total = 0;
  std::map<uid_t, std::size_t> perUser;
  std::map<pid_t, std::size_t> perProcess;
  std::shared_ptr<RefusalLog> log;
};

// One admitted connection's place in the counts, given back when its thread ends.
struct Listener::Ticket {
  // Does not count anything itself: admit() has raised the three counts under the lock, and the
  // destructor lowers them again.
  Ticket(std::shared_ptr<Admission> a, uid_t u, pid_t p)
      : admission(std::move(a)), uid(u), pid(p) {}
  ~Ticket() {
    std::lock_guard lock(admission->mutex);
    --admission->total;
    // Entries are removed at zero, so that the maps hold just the users and processes that are
    // connected now.
    if (--admission->perUser[uid] == 0) admission->perUser.erase(uid);
    if (--admission->perProcess[pid] == 0) admission->perProcess.erase(pid);
  }
  const std::shared_ptr<Admission> admission;
  const uid_t uid;
  const pid_t pid;
};

Listener::Listener(std::string serviceName, Options options)
    : serviceName_(std::move(serviceName)),
      options_(std::move(options)),
      path_(socketPathFor(options_, serviceName_)),
      admission_(std::make_shared<Admission>()) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

Listener::~Listener() {
  invalidate();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Listener::setDelegate(Delegate delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void Listener::setRefusalLog(std::shared_ptr<RefusalLog> log) {
  std::lock_guard lock(admission_->mutex);
  admission_->log = std::move(log);
}

// Takes over a socket that already listens, such as the one from takeActivatedSocket(), and must
// be called before resume(), which then skips making its own. bound_ stays false, so invalidate()
// closes the descriptor but leaves the socket file. Close-on-exec keeps the socket out of programs
// started later.
void Listener::adoptListeningSocket(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
}

// Makes and binds the socket unless one was adopted, then starts the accepting thread. On false no
// thread runs, fd_ is still unset and `error`, if given, holds the reason.
bool Listener::resume(std::string* error) {
  if (fd_ < 0) {
    const std::string dir = dirOf(path_);
    if (!mkdirs(dir, 0755)) {
      if (error) *error = "cannot make " + dir + ": " + std::strerror(errno);
      return false;
    }
    if (options_.privileged) {
      if (geteuid() == 0) {
        if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0755) != 0) {
          if (error) *error = "cannot give " + dir + " to root";
          return false;
        }
      }
      // The folder is looked at again after the changes: it must be a real folder, belong to the
      // effective user and not be writable by group or others, because whoever can write it could
      // replace the socket.
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
          (st.st_mode & 022)) {
        if (error) *error = "the service folder " + dir + " may be changed by others";
        return false;
      }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) {
      if (error) *error = "the socket path is too long: " + path_;
      return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket left behind by a run that ended is removed; a live one is not taken over.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A socket file stays behind when its process dies, but connect succeeds only while
      // something listens on it.
      const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(probe);
      if (live) {
        ::close(fd);
        if (error) *error = "another server listens at " + path_;
        return false;
      }
      ::unlink(path_.c_str());
    }
    // bind makes the file with a mode cut by the umask, so chmod opens it to all users; admit()
    // then decides who is served.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0666) != 0 || ::listen(fd, 128) != 0) {
      if (error) *error = "cannot listen at " + path_ + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    fd_ = fd;
    bound_ = true;
  }
  thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// exchange lets just the first call do the work. The byte in the pipe wakes the poll, and the
// thread is joined before fd_ is closed, so that acceptLoop() cannot poll a number that was
// reused. Connections already accepted go on: their threads are detached and share admission_.
void Listener::invalidate() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (bound_) ::unlink(path_.c_str());
  fd_ = -1;
}

void Listener::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so that no further client is accepted once the
    // listener stops.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) admit(client);
  }
}

// Runs on the accepting thread, so it makes just the checks that need nothing from the peer and
// leaves the handshake to the connection's own thread. The checks run from the user to the total,
// the user's count and the process's count, and the first that fails gives the logged reason.
void Listener::admit(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ::close(client);
    return;
  }
  const std::string peer =
      "uid " + std::to_string(cred.uid) + " process " + std::to_string(cred.pid);
  std::shared_ptr<RefusalLog> log;
  // Declared outside the locked block, because the ticket's destructor takes the same mutex.
  std::shared_ptr<Ticket> ticket;
  std::string refusal;
  {
    std::lock_guard lock(admission_->mutex);
    log = admission_->log;
    // Without `privileged` any user may connect; with it, root, the user this process runs as and
    // those in allowedUsers may.
    const bool allowed = !options_.privileged || cred.uid == 0 || cred.uid == geteuid() ||
                         std::find(options_.allowedUsers.begin(), options_.allowedUsers.end(),
                                   cred.uid) != options_.allowedUsers.end();
    if (!allowed) {
      refusal = "the user is not allowed";
    } else if (admission_->total >= options_.maxConnections) {
      refusal = "too many connections";
    } else if (admission_->perUser[cred.uid] >= options_.maxConnectionsPerUser) {
      refusal = "too many connections of this user";
    } else if (admission_->perProcess[cred.pid] >= options_.maxConnectionsPerProcess) {
      refusal = "too many connections of this process";
    } else {
      // Counted in the same locked step as the checks. With a cap of 3 per process, counts of 0, 1
      // and 2 let a connection in, and the fourth is refused.
      ++admission_->total;
      ++admission_->perUser[cred.uid];
      ++admission_->perProcess[cred.pid];
      ticket = std::make_shared<Ticket>(admission_, cred.uid, cred.pid);
    }
    // Looking up a count with [] makes an entry of zero, so a refused peer's empty entries are
    // removed again.
    if (!ticket) {
      if (admission_->perUser[cred.uid] == 0) admission_->perUser.erase(cred.uid);
      if (admission_->perProcess[cred.pid] == 0) admission_->perProcess.erase(cred.pid);
    }
  }
  if (!ticket) {
    // Refused before a byte of it is read.
    ::close(client);
    if (log)
      log->refuse(peer + " " + refusal, {"a connection of " + peer + " is refused: " + refusal});
    return;
  }
  const int on = 1;
  setsockopt(client, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // A peer that never reads its answers cannot hold a thread of ours in a write for good.
  const timeval sendLimit{10, 0};
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  Delegate delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
  }
  try {
    // The time is taken here, right after the accept, and not in the new thread, whose start may
    // be delayed.
    std::thread([client, at = bootTicks(), name = serviceName_, options = options_,
                 delegate = std::move(delegate), ticket]() mutable {
      serve(client, at, std::move(name), std::move(options), std::move(delegate),
            std::move(ticket));
    }).detach();
  } catch (const std::system_error&) {
    ::close(client);
  }
}

// Runs one accepted connection from the delegate's decision through the challenge to the last
// frame. The ticket is a parameter, so the connection's place in the counts is given back however
// this returns.
void Listener::serve(int fd, std::uint64_t acceptedAt, std::string serviceName, Options options,
                     Delegate delegate, std::shared_ptr<Ticket> ticket) {
  std::shared_ptr<Connection> connection(
      new Connection(std::move(serviceName), std::move(options), true));
  connection->acceptedAtTicks_ = acceptedAt;
  const Options& o = connection->options_;
  // Starts ready, because the server speaks first; holding frames back is for clients.
  auto socket = std::make_shared<Connection::Socket>(fd, true);
  {
    std::lock_guard lock(connection->mutex_);
    connection->socket_ = socket;
    connection->peerPid_ = ticket->pid;
    connection->peerName_ =
        "uid " + std::to_string(ticket->uid) + " process " + std::to_string(ticket->pid);
    std::lock_guard admission(ticket->admission->mutex);
    connection->refusals_ = ticket->admission->log;
  }
  // The whole handshake, the delegate's check included, has one deadline (real time: it guards
  // against peers, not against the program's own timers).
  const auto deadline = std::chrono::steady_clock::now() + o.handshakeTimeout;
  const bool accepted = delegate && delegate(connection);
  bool active;
  {
    std::lock_guard lock(connection->mutex_);
    active = connection->state_ == Connection::State::Active;
  }
  if (!accepted || !active) {
    // The "x" frame lets the client's reader tell a refusal from a lost connection: it invalidates
    // its side instead of leaving it ready to connect again.
    connection->send(socket, Json{{"x", "refused"}}, nullptr);
    connection->invalidate();
    return;
  }
  // Whatever the process sent before it was accepted may have come from the program it ran
  // before its exec: it is dropped unread, and a fresh challenge decides what counts.
  FrameReader reader(fd, o, ticket->pid);
  const std::string challenge = challengeText();
  Json echo;
  std::string why;
  bool answered = false;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  // Splits what the delegate left of the time: of 5 s with 1.25 s used, 3750000 microseconds
  // remain, set as 3 s and 750000.
  const timeval limit{static_cast<time_t>(left.count() / 1000000),
                      static_cast<suseconds_t>(left.count() % 1000000)};
  // The test for more than zero is needed because a receive limit of zero means waiting without
  // end. Old bytes are dropped before the challenge is sent, so that they cannot stand in front of
  // its echo.
  if (left.count() > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      discardPending(fd) && connection->send(socket, Json{{"h", challenge}}, nullptr)) {
    const FrameReader::Result result = reader.next(echo, &why);
    // The whole object is compared, so an echo with an extra key is not accepted either.
    answered = result == FrameReader::Result::Frame && echo == Json{{"h", challenge}};
    if (result == FrameReader::Result::ForeignSender)
      connection->refusalNote("the challenge was answered by process " +
                              std::to_string(reader.foreignSender()));
    else if (!answered)
      connection->refusalNote("the challenge was not answered");
  }
  // Zero lifts the handshake's limit again, so that an accepted peer may stay idle between calls.
  const timeval none{0, 0};
  if (answered && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == 0)
    connection->readLoop(socket, reader);
  connection->invalidate();
}

// Follows systemd's socket activation: descriptors are passed from number 3 on, and LISTEN_PID
// must name this process, since the variables may have been inherited from a parent. They are
// removed in either case, so that child processes do not take them as their own, and a second call
// gives -1.
int takeActivatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  const bool ours =
      pid && fds && std::strtol(pid, nullptr, 10) == getpid() && std::strtol(fds, nullptr, 10) >= 1;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  // Makes sure that descriptor 3 is open and is a stream socket before it is handed out.
  if (getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
  return 3;
}

}  // namespace platform::xpc
