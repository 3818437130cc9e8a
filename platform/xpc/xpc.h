#pragma once
// XPC connections, listeners and remote proxies over Unix-domain stream sockets.
//
// A service is named like a Mach service ("com.plenvik424.mac.helper"); its socket is
// `<socket folder>/<name>.sock`. Messages are frames: a 4-byte big-endian length, then one
// JSON object, at most `maxFrameBytes` long. Strings in a message may not hold NUL bytes or
// be longer than `maxStringBytes`; a message that breaks a rule is refused before it is sent
// and, when it arrives anyway, ends the connection.
//
// Calls of one connection are delivered one after another on the connection's serial queue;
// replies, error handlers and the interruption and invalidation handlers run there too. Every
// call gets exactly one answer: its reply, or its error handler with the reason.
//
// Interruption: the service went away (it ended or crashed). Calls in flight fail with
// `Interrupted`, the interruption handler runs, and the next call connects again, reaching
// a restarted service. Invalidation: the service refused the connection, or invalidate() was
// called. Calls fail with `Invalidated` and the connection is never usable again.
//
// A privileged service's socket lives in a folder owned by root that nobody else may write,
// and the client refuses a server that is not root. A client may trust one more user, its own
// (a helper run by the developer's own account): that user's folder, socket and server count
// as root's do, and every other user is still refused.
//
// The server side bounds what a peer can make it spend: a privileged listener serves only root,
// its own user and the allowed users (anyone else is closed before a byte is read); connections
// are capped in all, per user and per process; a peer that is not accepted and has not echoed
// the challenge within the handshake time is dropped; at most a few calls of one connection
// wait for its queue. Every frame is received with the kernel's credentials of its writer and
// must come from the process that connected (a forked child or a process the socket was passed
// to ends the connection). Because a process keeps its id across exec, nothing the peer sent
// before the delegate accepted it counts: the server discards it, sends a fresh random
// challenge, and takes frames only after the peer echoed it (the client here does so itself).

#include "platform/dispatch/dispatch.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xpc {

using Json = nlohmann::ordered_json;

inline constexpr const char* kErrorDomain = "com.plenvik424.xpc";

enum ErrorCode : std::int64_t {
  Interrupted = 4097,     // the service went away while the call was in flight
  Invalidated = 4099,     // the connection was invalidated (refused, or invalidate())
  ReplyInvalid = 4101,    // the answer could not be read, or the service dropped it
  MessageRefused = 4102,  // the message breaks the size or string rules
  ConnectFailed = 4103,   // no service answered at the socket
  NotPrivileged = 4104,   // a privileged service's socket or server is not root's
  UnknownMethod = 4105,   // the exported object has no such method, or wrong arguments
};

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> userInfo;

  static Error make(std::int64_t code, const std::string& text);
  std::string text() const;  // userInfo "Error", or the domain and code
  Json toJson() const;
  static bool fromJson(const Json& j, Error& error);
};

struct Options {
  std::string socketDirectory = "/run/plenvik";
  bool privileged = false;
  // With `privileged`: the one user besides root whose folder, socket and server the client
  // trusts (0: root alone).
  uid_t trustedUser = 0;
  std::size_t maxFrameBytes = 4u << 20;
  std::size_t maxStringBytes = 1u << 20;
  // How deep arrays and objects may sit inside one another.
  std::size_t maxNesting = 64;

  // Server side. With `privileged`: the users besides root and the server's own user who may
  // connect at all.
  std::vector<uid_t> allowedUsers;
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerUser = 16;
  std::size_t maxConnectionsPerProcess = 4;
  // Calls of one connection read but not yet run; the connection is not read further meanwhile.
  std::size_t maxQueuedCalls = 16;
  // From the accept until the peer echoed the challenge (the delegate's check included).
  dispatch::Duration handshakeTimeout = std::chrono::seconds(5);
};

std::string socketPathFor(const Options& options, const std::string& serviceName);

// Checks every string (and map key) of a value against the rules, and the nesting depth.
bool checkStrings(const Json& value, std::size_t maxStringBytes, std::string* why,
                  std::size_t maxNesting = 64);

// One frame's body as it arrived: the nesting depth is checked on the text before it is
// parsed, then the value must be an object whose strings keep the rules. False with the reason.
bool decodeFrame(std::string_view body, const Options& options, Json& frame, std::string* why);

// Refusals of peers, logged once per peer and at most `burst` lines at a time, refilled one
// line per `refill` (the lines not logged are counted in the next one that is).
class RefusalLog {
 public:
  explicit RefusalLog(std::function<void(const std::string&)> sink, std::size_t burst = 20,
                      dispatch::Duration refill = std::chrono::seconds(1));
  // `peer` names the peer (a user and process); the lines are logged together or not at all.
  void refuse(const std::string& peer, const std::vector<std::string>& lines);

 private:
  std::mutex mutex_;
  std::function<void(const std::string&)> sink_;
  const std::size_t burst_;
  const dispatch::Duration refill_;
  double tokens_;
  dispatch::TimePoint last_;
  std::size_t suppressed_ = 0;
  std::set<std::string> seen_;
};

class Connection;
class FrameReader;

// The answer handle of one delivered call (server side). Copyable; the first answer counts,
// later ones are ignored. When the last copy goes without an answer, the caller gets
// `ReplyInvalid`, so that every call is answered once.
class Reply {
 public:
  Reply() = default;
  void operator()(Json values) const;
  void fail(const Error& error) const;
  bool answered() const;

 private:
  friend class Connection;
  struct State;
  std::shared_ptr<State> state_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using ReplyHandler = std::function<void(Json values)>;
  using ErrorHandler = std::function<void(const Error& error)>;
  using Handler = std::function<void(const std::string& selector, Json arguments, Reply reply)>;

  // A client connection to a named service. Nothing happens until the first call.
  static std::shared_ptr<Connection> toService(const std::string& serviceName, Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);
  // Server side: the object whose methods the peer calls.
  void setExportedObject(Handler handler);
  void resume();
  void invalidate();
  bool isInvalidated() const;

  // Client side: one call; exactly one of `reply` and `error` runs, on the connection's queue.
  void call(const std::string& selector, Json arguments, ReplyHandler reply, ErrorHandler error);

  // Server side, set by the delegate: runs on the reading thread before each frame is taken;
  // false ends the connection (the peer is checked again for every frame).
  void setFrameCheck(std::function<bool()> check);

  // The peer's process id as the kernel gave it at connection time (-1 before connecting).
  pid_t processIdentifier() const;
  // The connected socket (server side: for the caller check). -1 when not connected.
  int nativeHandle() const;
  // Server side: when the connection was accepted, on the boot clock in clock ticks.
  std::uint64_t acceptedAtTicks() const { return acceptedAtTicks_; }
  const Options& options() const { return options_; }

 private:
  friend class Listener;
  friend class Reply;
  struct Socket;
  struct Pending {
    ReplyHandler reply;
    ErrorHandler error;
  };
  enum class State { Suspended, Active, Invalidated };

  Connection(std::string serviceName, Options options, bool server);
  bool connectLocked(Error& error);
  void startReader(std::shared_ptr<Socket> socket);
  void readLoop(std::shared_ptr<Socket> socket, FrameReader& reader);
  void onFrame(const std::shared_ptr<Socket>& socket, Json frame);
  void onClosed(const std::shared_ptr<Socket>& socket, bool refused);
  bool send(const std::shared_ptr<Socket>& socket, const Json& frame, std::string* why);
  void sendReply(std::uint64_t id, Json values);
  void sendErrorReply(std::uint64_t id, const Error& error);
  void refusalNote(const std::string& why);

  const std::string serviceName_;
  const Options options_;
  const bool server_;
  std::uint64_t acceptedAtTicks_ = 0;

  mutable std::mutex mutex_;
  State state_ = State::Suspended;
  std::shared_ptr<Socket> socket_;
  pid_t peerPid_ = -1;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::function<void()> interruptionHandler_;
  std::function<void()> invalidationHandler_;
  Handler exported_;
  std::function<bool()> frameCheck_;
  std::shared_ptr<RefusalLog> refusals_;  // server side
  std::string peerName_;                  // "uid U process P"
  bool invalidationReported_ = false;
  std::unique_ptr<dispatch::SerialQueue> queue_;
  // Server side: calls read but not yet run (bounded by maxQueuedCalls).
  std::mutex callsMutex_;
  std::condition_variable callsChanged_;
  std::size_t queuedCalls_ = 0;
  bool closing_ = false;
};

// A proxy of the remote object: calls through the connection with one error handler for every
// call that fails.
class RemoteProxy {
 public:
  RemoteProxy(std::shared_ptr<Connection> connection, Connection::ErrorHandler errorHandler)
      : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}
  void call(const std::string& selector, Json arguments, Connection::ReplyHandler reply) const {
    connection_->call(selector, std::move(arguments), std::move(reply), errorHandler_);
  }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  const Connection::ErrorHandler& errorHandler() const { return errorHandler_; }

 private:
  std::shared_ptr<Connection> connection_;
  Connection::ErrorHandler errorHandler_;
};

// Listens on a named service's socket. For each new connection the delegate runs on that
// connection's own thread; it accepts by setting the exported object, resuming the connection
// and returning true. A refused peer is told so and disconnected.
class Listener {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>& connection)>;

  Listener(std::string serviceName, Options options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void setDelegate(Delegate delegate);
  // Where refusals of peers are logged (none by default).
  void setRefusalLog(std::shared_ptr<RefusalLog> log);
  // Uses a socket that is already listening (socket activation) instead of binding one.
  void adoptListeningSocket(int fd);
  // Binds (unless a socket was adopted) and starts accepting. False with the reason on failure.
  bool resume(std::string* error);
  void invalidate();
  const std::string& socketPath() const { return path_; }

 private:
  struct Admission;
  struct Ticket;
  void acceptLoop();
  void admit(int fd);
  // Runs on the connection's own thread; touches nothing of the listener, which may be gone.
  static void serve(int fd, std::uint64_t acceptedAt, std::string serviceName, Options options,
                    Delegate delegate, std::shared_ptr<Ticket> ticket);

  const std::string serviceName_;
  const Options options_;
  const std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Delegate delegate_;
  std::shared_ptr<Admission> admission_;
  std::thread thread_;
};

// Takes a listening socket handed over by socket activation (LISTEN_PID/LISTEN_FDS, the first
// descriptor, 3), or -1 when there is none. The variables are removed either way.
int takeActivatedSocket();

// Checks that a folder and the socket in it are root's (or `trustedUser`'s), as the client of a
// privileged service requires: the folder writable by its owner alone. The reason on failure.
bool checkPrivilegedPath(const std::string& socketPath, std::string* why, uid_t trustedUser = 0);

}  // namespace platform::xpc
