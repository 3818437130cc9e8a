#include "xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::xpc {

namespace {

std::uint64_t bootTicks() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<std::uint64_t>(ts.tv_sec) * hz +
         static_cast<std::uint64_t>(ts.tv_nsec) / (1000000000L / hz);
}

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

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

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

// One frame: false at the end of the stream or on a frame that breaks the rules.
bool readFrame(int fd, const Options& options, Json& frame) {
  unsigned char header[4];
  if (!readAll(fd, reinterpret_cast<char*>(header), 4)) return false;
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (size == 0 || size > options.maxFrameBytes) return false;
  std::string body(size, '\0');
  if (!readAll(fd, body.data(), size)) return false;
  frame = Json::parse(body, nullptr, false);
  return !frame.is_discarded() && frame.is_object() &&
         checkStrings(frame, options.maxStringBytes, nullptr);
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
}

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

bool checkStrings(const Json& value, std::size_t maxStringBytes, std::string* why) {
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
  if (value.is_string()) return !bad(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value)
      if (!checkStrings(item, maxStringBytes, why)) return false;
    return true;
  }
  if (value.is_object()) {
    for (const auto& [k, v] : value.items())
      if (bad(k) || !checkStrings(v, maxStringBytes, why)) return false;
  }
  return true;
}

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
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
  void shutdown() { ::shutdown(fd, SHUT_RDWR); }
  const int fd;
  std::mutex writeMutex;
};

// ---- replies

struct Reply::State {
  std::weak_ptr<Connection> connection;
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};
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

int Connection::nativeHandle() const {
  std::lock_guard lock(mutex_);
  return socket_ ? socket_->fd : -1;
}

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
  const Error error = Error::make(Invalidated, "the connection was invalidated");
  for (auto& [id, p] : failed)
    queue_->async([e = p.error, error] {
      if (e) e(error);
    });
  if (handler) queue_->async(handler);
}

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
    const int e = errno;
    ::close(fd);
    error = Error::make(ConnectFailed, "no service at " + path + ": " + std::strerror(e));
    return false;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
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
  socket_ = std::make_shared<Socket>(fd);
  startReader(socket_);
  return true;
}

void Connection::startReader(std::shared_ptr<Socket> socket) {
  if (server_) {
    // A peer connection stays alive while its peer is connected.
    std::thread([self = shared_from_this(), socket] { self->readLoop(socket); }).detach();
  } else {
    std::weak_ptr<Connection> weak = shared_from_this();
    std::thread([weak, socket, options = options_] {
      Json frame;
      bool refused = false;
      while (readFrame(socket->fd, options, frame)) {
        if (frame.contains("x")) {
          refused = true;
          break;
        }
        auto self = weak.lock();
        if (!self) return;
        self->onFrame(socket, std::move(frame));
      }
      if (auto self = weak.lock()) self->onClosed(socket, refused);
    }).detach();
  }
}

void Connection::readLoop(std::shared_ptr<Socket> socket) {
  Json frame;
  while (readFrame(socket->fd, options_, frame)) onFrame(socket, std::move(frame));
  onClosed(socket, false);
}

void Connection::onFrame(const std::shared_ptr<Socket>& socket, Json frame) {
  if (server_) {
    if (!frame.contains("c") || !frame["c"].is_number_unsigned() || !frame.contains("s") ||
        !frame["s"].is_string() || !frame.contains("a") || !frame["a"].is_array()) {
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
    queue_->async([handler, reply, selector = frame["s"].get<std::string>(),
                   args = std::move(frame["a"])]() mutable {
      if (!handler) {
        reply.fail(Error::make(UnknownMethod, "nothing is exported"));
        return;
      }
      handler(selector, std::move(args), std::move(reply));
    });
    return;
  }
  if (!frame.contains("r") || !frame["r"].is_number_unsigned()) return;
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(frame["r"].get<std::uint64_t>());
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

bool Connection::send(const std::shared_ptr<Socket>& socket, const Json& frame, std::string* why) {
  if (!checkStrings(frame, options_.maxStringBytes, why)) return false;
  const std::string bytes = encodeFrame(frame);
  if (bytes.size() - 4 > options_.maxFrameBytes) {
    if (why)
      *why = "the message is larger than " + std::to_string(options_.maxFrameBytes) + " bytes";
    return false;
  }
  std::lock_guard lock(socket->writeMutex);
  if (!writeAll(socket->fd, bytes.data(), bytes.size())) socket->shutdown();
  return true;
}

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
    if (!failure.domain.empty()) {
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
    pending_[id] = Pending{std::move(reply), std::move(error)};
  }
  if (!send(socket, frame, &why)) {
    Pending p;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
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

Listener::Listener(std::string serviceName, Options options)
    : serviceName_(std::move(serviceName)),
      options_(std::move(options)),
      path_(socketPathFor(options_, serviceName_)) {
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

void Listener::adoptListeningSocket(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
}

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
      const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(probe);
      if (live) {
        ::close(fd);
        if (error) *error = "another server listens at " + path_;
        return false;
      }
      ::unlink(path_.c_str());
    }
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
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const std::uint64_t at = bootTicks();
    Delegate delegate;
    {
      std::lock_guard lock(mutex_);
      delegate = delegate_;
    }
    std::thread([client, at, name = serviceName_, options = options_,
                 delegate = std::move(delegate)]() mutable {
      serve(client, at, std::move(name), std::move(options), std::move(delegate));
    }).detach();
  }
}

void Listener::serve(int fd, std::uint64_t acceptedAt, std::string serviceName, Options options,
                     Delegate delegate) {
  std::shared_ptr<Connection> connection(
      new Connection(std::move(serviceName), std::move(options), true));
  connection->acceptedAtTicks_ = acceptedAt;
  auto socket = std::make_shared<Connection::Socket>(fd);
  {
    std::lock_guard lock(connection->mutex_);
    connection->socket_ = socket;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) connection->peerPid_ = cred.pid;
  }
  const bool accepted = delegate && delegate(connection);
  bool active;
  {
    std::lock_guard lock(connection->mutex_);
    active = connection->state_ == Connection::State::Active;
  }
  if (!accepted || !active) {
    connection->send(socket, Json{{"x", "refused"}}, nullptr);
    connection->invalidate();
    return;
  }
  connection->readLoop(socket);
}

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
  if (getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
  return 3;
}

}  // namespace platform::xpc
