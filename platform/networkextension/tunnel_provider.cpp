/*
 * Runs packet-tunnel extensions as separate processes and keeps the stored profiles they start
 * from. Profile file work, completions and observers run on one serial queue, while the socket
 * exchanges of a start, stop or message block threads of their own. Each status change passes
 * through setStatus, except what the first load finds, and comes from the start and stop calls or
 * from a watch thread that follows the extension's socket. Queued jobs and request threads hold
 * the shared Impl, so they can outlast the system object; one mutex guards the state they share.
 */
#include "tunnel_provider.h"

#include "line_socket.h"

#include "platform/codesign/staged_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace platform::networkextension {

namespace {

using namespace std::chrono_literals;

Error makeError(std::int64_t code, const std::string& text) {
  return Error{kVPNErrorDomain, code, text};
}

Json profileJson(const TunnelProviderManager& p) {
  Json j{{"identifier", p.identifier},
         {"enabled", p.enabled},
         {"localizedDescription", p.localizedDescription}};
  // A profile without a protocol configuration is written without the key and read back by
  // profileFrom without one, so startVPNTunnel still refuses it after a reload.
  if (p.protocolConfiguration)
    j["protocolConfiguration"] = {
        {"serverAddress", p.protocolConfiguration->serverAddress},
        {"disconnectOnSleep", p.protocolConfiguration->disconnectOnSleep}};
  return j;
}

TunnelProviderManager profileFrom(const Json& j) {
  TunnelProviderManager p;
  p.identifier = j.value("identifier", "");
  p.enabled = j.value("enabled", false);
  p.localizedDescription = j.value("localizedDescription", "");
  if (j.contains("protocolConfiguration") && j["protocolConfiguration"].is_object()) {
    const Json& c = j["protocolConfiguration"];
    p.protocolConfiguration =
        TunnelProviderProtocol{c.value("serverAddress", ""), c.value("disconnectOnSleep", false)};
  }
  return p;
}

bool makeFolders(const std::string& dir, mode_t mode) {
  std::string path;
  std::stringstream parts(dir);
  std::string part;
  // The path is built from the root one part at a time: "/run/user/vpn" tries "/run", then
  // "/run/user", then the whole. Folders that exist are passed over and keep their mode; `mode`
  // applies to new ones only.
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    path += "/" + part;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Starts the extension outside this process's session and parentage, so that it outlives the
// application and is never left as a zombie of it.
bool launchDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  // Both lists are finished before the fork, because the child of a threaded process may call only
  // async-signal-safe functions, which rules out allocating memory. Each store of strings is
  // filled before pointers into it are taken, since a growing vector would move them.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  envStore.insert(envStore.end(), env.begin(), env.end());
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    // The first child leads the new session and exits at once. The second is thereby orphaned to
    // the system's reaper and, not being a session leader, does not gain a controlling terminal by
    // opening one.
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Descriptors 3 to 1023 are closed so that the extension does not keep the application's files
    // and sockets open.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Waiting for the short-lived first child keeps it from staying a zombie. The result does not
  // tell whether the program itself could be executed; startVPNTunnel learns that from the socket
  // opening in time.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

struct TunnelProviderSystem::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ProviderConfig c)
      : config(std::move(c)), queue("com.plenvik424.mac.networkextension") {}

  ProviderConfig config;
  // Guards the maps, the observers and nextWatch. It is released before observers, completions or
  // socket calls run, so a callback may call back into the system without a deadlock.
  std::mutex mutex;
  std::map<std::string, VPNStatus> statuses;
  // The number of the latest watch for each identifier, by which an older watch thread can tell
  // that it has been replaced.
  std::map<std::string, std::uint64_t> watches;
  std::map<std::string, TunnelProviderManager> profiles;
  std::vector<StatusObserver> observers;
  std::uint64_t nextWatch = 1;
  // Loads and saves use the profile file only here, so one save's read, change and write cannot
  // interleave with another's.
  dispatch::SerialQueue queue;

  std::string socketPath(const std::string& id) const {
    return config.runtimeDirectory + "/tunnel-" + id + ".sock";
  }

  std::vector<TunnelProviderManager> read(std::optional<Error>& error) {
    std::vector<TunnelProviderManager> out;
    std::ifstream in(config.profileStorePath);
    // A file that does not open gives an empty list without an error, which covers the time before
    // the first save. Content of the wrong shape is an error instead, and stops a save from
    // overwriting it.
    if (!in) return out;
    std::stringstream text;
    text << in.rdbuf();
    const Json j = Json::parse(text.str(), nullptr, false);
    if (!j.is_object() || !j.contains("profiles") || !j["profiles"].is_array()) {
      error = makeError(ConfigurationReadWriteFailed, "the VPN profiles cannot be read");
      return out;
    }
    for (const Json& p : j["profiles"])
      if (p.is_object()) out.push_back(profileFrom(p));
    return out;
  }

  bool write(const std::vector<TunnelProviderManager>& list) {
    Json j{{"profiles", Json::array()}};
    for (const auto& p : list) j["profiles"].push_back(profileJson(p));
    const std::string path = config.profileStorePath;
    if (!makeFolders(path.substr(0, path.rfind('/')), 0700)) return false;
    // The new text goes to a neighbouring file that is renamed over the old one, so a reader finds
    // either the old list or the new one. The inner block closes the stream before the rename.
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << j.dump(2);
      if (!out.flush()) return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
  }

  VPNStatus statusOf(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = statuses.find(id);
    return it == statuses.end() ? VPNStatus::Disconnected : it->second;
  }

  void setStatus(const std::string& id, VPNStatus status) {
    std::vector<StatusObserver> notify;
    TunnelProviderManager profile;
    {
      std::lock_guard lock(mutex);
      auto& current = statuses[id];
      // Repeated reports stop here, so the same status arriving from both a watch and a failed
      // request notifies once.
      if (current == status) return;
      current = status;
      // The observers and the profile are copied under the lock and used on the queue without it.
      // An identifier with no known profile is reported by a profile holding just the identifier.
      notify = observers;
      auto it = profiles.find(id);
      if (it != profiles.end())
        profile = it->second;
      else
        profile.identifier = id;
    }
    queue.async([notify, profile, status] {
      for (const auto& o : notify) o(profile, status);
    });
  }

  // Follows the extension's status until its control socket closes.
  void watch(const std::string& id) {
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex);
      // Numbers grow across all tunnels. If a tunnel's first watch gets 1 and a restart gets 2,
      // the first one finds 2 here when its socket closes and leaves the new run's status alone.
      generation = watches[id] = nextWatch++;
    }
    // A weak reference, because the thread may block in a read for as long as the tunnel lives and
    // must not keep Impl alive meanwhile. It notices that Impl is gone when the next line arrives.
    std::weak_ptr<Impl> weak = shared_from_this();
    const std::string path = socketPath(id);
    std::thread([weak, id, path, generation] {
      const int fd = connectLineSocket(path);
      bool opened = fd >= 0 && writeLine(fd, Json{{"type", "watch"}});
      while (opened) {
        auto line = readLine(fd, -1ms);
        if (!line) break;
        auto self = weak.lock();
        if (!self) break;
        if (line->contains("status") && (*line)["status"].is_number_integer())
          self->setStatus(id, static_cast<VPNStatus>((*line)["status"].get<int>()));
      }
      if (fd >= 0) ::close(fd);
      // A watch that never connected ends here too, so a tunnel that cannot be followed is
      // reported as disconnected.
      if (auto self = weak.lock()) {
        bool latest;
        {
          std::lock_guard lock(self->mutex);
          latest = self->watches[id] == generation;
        }
        if (latest) self->setStatus(id, VPNStatus::Disconnected);
      }
    }).detach();
  }
};

TunnelProviderSystem::TunnelProviderSystem(ProviderConfig config)
    : config_(config), impl_(std::make_shared<Impl>(std::move(config))) {}

// Stops no tunnel: the extensions are detached, and a later run finds them again through
// loadAllFromPreferences.
TunnelProviderSystem::~TunnelProviderSystem() = default;

void TunnelProviderSystem::loadAllFromPreferences(
    std::function<void(std::vector<TunnelProviderManager>, std::optional<Error>)> completion) {
  auto impl = impl_;
  impl->queue.async([impl, completion = std::move(completion)] {
    std::optional<Error> error;
    auto list = impl->read(error);
    std::vector<std::string> probe;
    {
      std::lock_guard lock(impl->mutex);
      for (const auto& p : list) {
        impl->profiles[p.identifier] = p;
        // Only identifiers without a status are probed, so loading again does not add a second
        // watch to a tunnel already known.
        if (!impl->statuses.count(p.identifier)) probe.push_back(p.identifier);
      }
    }
    // A tunnel that an earlier run of the application started may still be up.
    for (const auto& id : probe) {
      // With nobody listening the request fails at once; an extension that accepts but stays
      // silent holds the queue for up to 2 seconds. The status found is stored directly, without
      // notifying observers, and is in place before the completion runs.
      auto answer = request(impl->socketPath(id), Json{{"type", "status"}}, 2000ms);
      if (answer && answer->contains("status") && (*answer)["status"].is_number_integer()) {
        {
          std::lock_guard lock(impl->mutex);
          impl->statuses[id] = static_cast<VPNStatus>((*answer)["status"].get<int>());
        }
        impl->watch(id);
      } else {
        std::lock_guard lock(impl->mutex);
        // emplace keeps a status that startVPNTunnel may have set while the probe was running; an
        // assignment would overwrite it.
        impl->statuses.emplace(id, VPNStatus::Disconnected);
      }
    }
    completion(std::move(list), error);
  });
}

void TunnelProviderSystem::saveToPreferences(TunnelProviderManager& profile,
                                             std::function<void(std::optional<Error>)> completion) {
  // The identifier is set before the call returns, so the caller's own profile has it at once and
  // a later save replaces the entry instead of adding another.
  if (profile.identifier.empty()) profile.identifier = codesign::randomName();
  auto impl = impl_;
  impl->queue.async([impl, profile, completion = std::move(completion)] {
    std::optional<Error> error;
    auto list = impl->read(error);
    if (!error) {
      bool replaced = false;
      for (auto& p : list)
        if (p.identifier == profile.identifier) {
          p = profile;
          replaced = true;
        }
      if (!replaced) list.push_back(profile);
      if (!impl->write(list))
        error = makeError(ConfigurationReadWriteFailed, "the VPN profiles cannot be written");
      std::lock_guard lock(impl->mutex);
      impl->profiles[profile.identifier] = profile;
    }
    completion(error);
  });
}

VPNStatus TunnelProviderSystem::status(const std::string& identifier) {
  return impl_->statusOf(identifier);
}

std::optional<Error> TunnelProviderSystem::startVPNTunnel(
    const TunnelProviderManager& profile, const std::map<std::string, std::string>& options) {
  // Errors found before or during the launch are returned directly. An empty result means only
  // that the start is under way or was not needed; the outcome arrives as status changes.
  if (!profile.enabled)
    return makeError(ConfigurationDisabled, "the VPN configuration is disabled");
  if (!profile.protocolConfiguration)
    return makeError(ConfigurationInvalid, "the VPN configuration is invalid");
  struct stat st {};
  if (::stat(config_.extensionPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return makeError(ConfigurationInvalid, "the packet-tunnel extension is missing");
  const VPNStatus now = impl_->statusOf(profile.identifier);
  // A tunnel in any other state is left as it is, and the call reports no error.
  if (now != VPNStatus::Disconnected && now != VPNStatus::Invalid) return std::nullopt;
  if (!makeFolders(config_.runtimeDirectory, 0700))
    return makeError(ConnectionFailed, "the runtime folder cannot be made");
  // The old socket file is removed before the launch, so the connect loop below succeeds only when
  // a new listener has made its own.
  const std::string socket = impl_->socketPath(profile.identifier);
  ::unlink(socket.c_str());
  {
    // The profile is stored before the first status change, so that observers receive it whole.
    std::lock_guard lock(impl_->mutex);
    impl_->profiles[profile.identifier] = profile;
  }
  impl_->setStatus(profile.identifier, VPNStatus::Connecting);
  if (!launchDetached(config_.extensionPath, {"--socket", socket}, config_.extensionEnvironment)) {
    impl_->setStatus(profile.identifier, VPNStatus::Disconnected);
    return makeError(ConnectionFailed, "the packet-tunnel extension cannot be started");
  }
  Json opts = Json::object();
  for (const auto& [k, v] : options) opts[k] = v;
  auto impl = impl_;
  const std::string id = profile.identifier;
  const auto timeout = config_.startTimeout;
  std::thread([impl, id, socket, opts, timeout] {
    // The extension makes its socket once it runs; the options travel over it, never on its
    // command line.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    // Tries about every 10 ms until the deadline, and at least once even with a time-out of zero.
    // This connection only shows that the extension listens; it is closed without a line being
    // sent.
    while ((fd = connectLineSocket(socket)) < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (fd < 0) {
      impl->setStatus(id, VPNStatus::Disconnected);
      return;
    }
    ::close(fd);
    // The watch is begun before the start request, which may take up to 30 seconds, so that
    // changes during the start can reach the observers.
    impl->watch(id);
    auto answer = request(socket, Json{{"type", "start"}, {"options", opts}}, 30000ms);
    // Only a missing answer counts as failure here. The content of an answer is not examined, as
    // the watch carries the resulting status.
    if (!answer) impl->setStatus(id, VPNStatus::Disconnected);
  }).detach();
  return std::nullopt;
}

void TunnelProviderSystem::stopVPNTunnel(const std::string& identifier) {
  const VPNStatus now = impl_->statusOf(identifier);
  if (now == VPNStatus::Disconnected || now == VPNStatus::Invalid) return;
  impl_->setStatus(identifier, VPNStatus::Disconnecting);
  auto impl = impl_;
  const std::string socket = impl_->socketPath(identifier);
  std::thread([impl, identifier, socket] {
    // An extension that answers reports its end through the watch. Without an answer in 10 seconds
    // no such report can be counted on, so the status is set here.
    if (!request(socket, Json{{"type", "stop"}}, 10000ms))
      impl->setStatus(identifier, VPNStatus::Disconnected);
  }).detach();
}

std::optional<Error> TunnelProviderSystem::sendProviderMessage(
    const std::string& identifier, std::string data,
    std::function<void(std::optional<std::string>)> handler) {
  // When an error is returned the handler is not called. Otherwise it is called once on the queue,
  // with none if the extension did not answer or its answer holds no "data" text.
  const VPNStatus now = impl_->statusOf(identifier);
  if (now == VPNStatus::Disconnected || now == VPNStatus::Invalid)
    return makeError(ConfigurationInvalid, "the tunnel is not running");
  auto impl = impl_;
  const std::string socket = impl_->socketPath(identifier);
  std::thread([impl, socket, data = std::move(data), handler = std::move(handler)] {
    auto answer = request(socket, Json{{"type", "message"}, {"data", data}}, 30000ms);
    std::optional<std::string> reply;
    if (answer && answer->contains("data") && (*answer)["data"].is_string())
      reply = (*answer)["data"].get<std::string>();
    impl->queue.async([handler, reply] { handler(reply); });
  }).detach();
  return std::nullopt;
}

void TunnelProviderSystem::addStatusObserver(StatusObserver observer) {
  // An observer hears of later changes only; the present status has to be asked for with status().
  std::lock_guard lock(impl_->mutex);
  impl_->observers.push_back(std::move(observer));
}

}  // namespace platform::networkextension
