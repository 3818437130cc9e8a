/*
 * Drives the tunnel core on behalf of clients connected over XPC. `create` wires the listener and
 * the termination observer, then clears up after an earlier run; a validated connection gets the
 * protocol methods as its exported object. The setters load the core when needed and pass on
 * options that changed. `iosOn` adds the options of the start, waits for the gate set by the
 * initialisation, then runs tunnel or proxy mode. Nested locks are taken in the order `lock_`,
 * `optionsMutex_`, `semaphoreMutex_`. A client's exit request and its termination both end in
 * `shutdownOnce`, followed by a delayed exit.
 */
#include "zelt_helper.h"

#include "bundle_info.h"
#include "helper_log.h"

#include <sys/stat.h>

#include <array>
#include <thread>

namespace helper {

namespace {

using platform::dispatch::Semaphore;

// The validated caller of the call running on this thread (the connection's queue).
thread_local const ValidatedCaller* currentCaller = nullptr;

// Marks the caller for the length of one call, on that call's thread. The end stores null instead
// of the former value, so two scopes must not nest on a thread: once the inner one ended, the
// outer call would find no caller.
struct CurrentCaller {
  explicit CurrentCaller(const ValidatedCaller* caller) { currentCaller = caller; }
  ~CurrentCaller() { currentCaller = nullptr; }
};

// Unicode space separators and the ASCII white space, as UTF-8.
std::size_t spaceAt(const std::string& s, std::size_t i) {
  // Gives the length in bytes of the space that starts at `i`, or 0 when none does. `i` must be
  // below `s.size()`.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static const std::array<const char*, 16> wide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F"};
  // `compare` shortens its range at the end of `s`, so a sequence cut off there, such as a final
  // lone C2 byte, matches nothing.
  for (const char* w : wide) {
    const std::size_t n = std::char_traits<char>::length(w);
    if (s.compare(i, n, w) == 0) return n;
  }
  if (s.compare(i, 3, "\xE3\x80\x80") == 0) return 3;
  return 0;
}

// Trims whole characters, not bytes. With a no-break space (C2 A0) before "a", `begin` moves from
// 0 to 2; text made only of spaces moves `begin` to the end and gives an empty string.
std::string trimWhiteSpace(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = spaceAt(s, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Find the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // A final é (C3 A9) is tested at its C3 byte and kept. The length check stops the trim when a
    // space is followed by a stray continuation byte, since cutting at `start` would also drop a
    // byte that is not part of the space.
    const std::size_t n = spaceAt(s, start);
    if (!n || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> listItems(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::string item = trimWhiteSpace(piece);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// In each pair the first name is the key in the client's map and in `splitRules_`, the second is
// the option name passed to the core.
constexpr std::array<std::pair<const char*, const char*>, 2> kDomainLists{
    {{"domainWhitelist", "DomainWhitelist"}, {"domainBlacklist", "DomainBlacklist"}}};
constexpr std::array<std::pair<const char*, const char*>, 2> kAddressLists{
    {{"cidrWhitelist", "CIDRWhitelist"}, {"cidrBlacklist", "CIDRBlacklist"}}};

}  // namespace

// The constructor cannot hand out weak pointers to the object, so the callbacks are attached here,
// once a shared pointer owns it. The same ownership is needed later by `shared_from_this` and
// `weak_from_this`.
std::shared_ptr<ZELTHelper> ZELTHelper::create(HelperConfig config,
                                               std::shared_ptr<TerminationWatcher> observer,
                                               std::function<void()> exitProcess) {
  std::shared_ptr<ZELTHelper> helper(
      new ZELTHelper(std::move(config), std::move(observer), std::move(exitProcess)));
  std::weak_ptr<ZELTHelper> weak = helper;
  helper->listener_->setRefusalLog(helper->refusals_);
  // The helper owns the listener, so a strong pointer in this delegate would keep the helper alive
  // through its own member. Once the helper is gone, connections are refused.
  helper->listener_->setDelegate(
      [weak](const std::shared_ptr<platform::xpc::Connection>& connection) {
        auto self = weak.lock();
        return self && self->shouldAcceptNewConnection(connection);
      });
  if (helper->observer_) {
    helper->observer_->setHandler(
        [helper](const std::string& identifier) { helper->handleAppTermination(identifier); });
  }
  // Queued before the helper is returned: on the serial queue this restore runs ahead of the
  // snapshot a later start takes, so left-over tunnel servers are not recorded as the user's own.
  helper->dnsQueue_->async([weak] {
    if (auto self = weak.lock()) self->dns_.restoreDns();
  });
  helper->recoverRoutes();
  helper->installer_.removeLeftovers();
  return helper;
}

// Members are initialised in the order the class declares them. `config_` comes first and empties
// the parameter, so the later ones must read `config_`, not `config`; `refusals_` must likewise
// precede `validator_`, which receives it.
ZELTHelper::ZELTHelper(HelperConfig config, std::shared_ptr<TerminationWatcher> observer,
                       std::function<void()> exitProcess)
    : config_(std::move(config)),
      observer_(std::move(observer)),
      exitProcess_(std::move(exitProcess)),
      dnsQueue_(std::make_unique<platform::dispatch::SerialQueue>("com.plenvik424.mac.helper.dns")),
      refusals_(std::make_shared<platform::xpc::RefusalLog>(
          [](const std::string& line) { logLine(line); })),
      listener_(std::make_unique<platform::xpc::Listener>(shared::kHelperServiceName, config_.xpc)),
      validator_(config_.clientIdentifier, config_.team, config_.trustedKeys, refusals_),
      dns_(config_.networkTool, config_.dnsSnapshotPath, config_.tunnelResolver),
      installer_(UpdateInstallerConfig{config_.installerTool, config_.stagingDirectory,
                                       config_.packageIdentifier, config_.team, config_.updateKeys,
                                       config_.maxPackageBytes, config_.installedVersion}) {}

// The listener goes first, so that no new connection arrives during the teardown. The queue is
// dropped by hand because `dns_` is declared after it and would otherwise be destroyed before it,
// while queued work may still use `dns_`.
ZELTHelper::~ZELTHelper() {
  listener_->invalidate();
  dnsQueue_.reset();
}

// ---- connections

bool ZELTHelper::shouldAcceptNewConnection(
    const std::shared_ptr<platform::xpc::Connection>& connection) {
  // A refused caller is neither watched nor given an object. An accepted one is watched under its
  // identifier, which is what `handleAppTermination` later compares.
  auto caller = validator_.validateClient(*connection);
  if (!caller) return false;
  if (observer_) observer_->watch(caller->peer.pid, caller->peer.pidfd, caller->identifier);
  // Moved only after the watch has read it. The handler below shares ownership, so the pointer
  // `CurrentCaller` publishes stays valid while a call runs.
  auto validated = std::make_shared<const ValidatedCaller>(std::move(*caller));
  connection->setFrameCheck(validator_.frameCheck(*validated));
  auto exported = shared::exportHelper(shared_from_this());
  connection->setExportedObject([validated, exported](const std::string& selector,
                                                      platform::xpc::Json arguments,
                                                      platform::xpc::Reply reply) {
    CurrentCaller scope(validated.get());
    exported(selector, std::move(arguments), std::move(reply));
  });
  // Resumed last, so that the first message already meets the frame check and the exported object.
  connection->resume();
  return true;
}

void ZELTHelper::getVersionWithCompletion(
    std::function<void(std::string, std::string)> completion) {
  auto [version, build] = versionAndBuild(embeddedInfoPlist());
  completion(version, build);
}

// ---- the core

ZELTHelper::LoadOutcome ZELTHelper::loadCoreLocked(const std::string& path, std::string* missing) {
  // Needs the option lock. A loaded core answers at once and `path` is not looked at again.
  if (core_.loaded()) return LoadOutcome::Loaded;
  // The helper runs as root: it opens only the installed application's core, at its fixed
  // path, and only while nobody but root can change that file or a folder above it. Any other
  // path is answered as a file that cannot be opened.
  std::string requested, installed, why;
  // A core closed by the shutdown is not opened again. The comparison uses the strings
  // `isProtectedPath` hands back, and the configured one, not the client's, is what gets loaded.
  if (core_.closed() || !isProtectedPath(path, &requested, &why) ||
      !isProtectedPath(config_.corePath, &installed, &why) || requested != installed)
    return LoadOutcome::OpenFailed;
  switch (core_.load(installed, missing)) {
    case TunnelCore::Load::Loaded:
      return LoadOutcome::Loaded;
    case TunnelCore::Load::SymbolMissing:
      return LoadOutcome::SymbolMissing;
    case TunnelCore::Load::OpenFailed:
      break;
  }
  return LoadOutcome::OpenFailed;
}

void ZELTHelper::initCoreLocked(const std::string& app, const std::string& name,
                                const std::string& brand, const std::string& model,
                                const std::string& os) {
  // Without a loop entry `inited_` stays false, so a later call can try again. Otherwise init,
  // where the core has it, precedes the loop, and `inited_` makes the callers skip a second run.
  if (!core_.hasLoop()) return;
  if (core_.hasInit()) core_.init(app, name, brand, model, os);
  core_.loop();
  inited_ = true;
  // The gate opens 5 s (`kStartGate`) from now. A start 2 s after the initialisation waits about 3
  // s more; one after 6 s passes at once.
  auto gate = std::make_shared<Semaphore>(0);
  {
    std::lock_guard lock(semaphoreMutex_);
    semaphore_ = gate;
  }
  // Held weakly so that the timer does not prolong the helper's life. If a start has already
  // removed the gate, there is nothing to signal.
  std::weak_ptr<ZELTHelper> weak = weak_from_this();
  platform::dispatch::after(kStartGate, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->semaphoreMutex_);
    if (self->semaphore_) self->semaphore_->signal();
  });
}

void ZELTHelper::loadRuleLocked(const std::string& path) {
  // Initialises with empty device values only a core that this very call loads. One already
  // loaded, by `access` for instance, is left as it is; `tunnelInit` initialises that one.
  if (core_.loaded()) return;
  if (loadCoreLocked(path, nullptr) == LoadOutcome::Loaded && !inited_)
    initCoreLocked("", "", "", "", "");
}

std::string ZELTHelper::routeJournalPath() const { return config_.dnsSnapshotPath + ".routes"; }

void ZELTHelper::recoverRoutes() {
  // A journal left behind means the tunnel ran when the helper ended: the installed core,
  // told where its journal is, removes the routes it added through the direct path.
  struct stat st {};
  if (::lstat(routeJournalPath().c_str(), &st) != 0) return;
  std::lock_guard lock(optionsMutex_);
  // A failure is only logged and `create` goes on. The journal is left in place, so the next
  // `create` tries again.
  if (loadCoreLocked(config_.corePath, nullptr) != LoadOutcome::Loaded || !core_.hasOption()) {
    logLine("routes of an earlier tunnel remain: the tunnel core cannot be loaded");
    return;
  }
  core_.option("RouteJournal", routeJournalPath());
  // Keeps `iosOn` from passing the same journal path a second time.
  routeJournalSet_ = true;
}

void ZELTHelper::pushLocked(const char* key, const std::string& value,
                            std::optional<std::string>& last) {
  // An unset record differs from an empty one: the first push goes through even when `value` is
  // empty.
  if (last && *last == value) return;
  core_.option(key, value);
  last = value;
}

void ZELTHelper::withOptions(const std::string& dylib, const std::function<void()>& push) {
  // `push` runs with the lock held and must not take it again, as the mutex is not recursive.
  // Without an option entry it is skipped, so no value is recorded that the core never received.
  std::lock_guard lock(optionsMutex_);
  loadRuleLocked(dylib);
  if (core_.hasOption()) push();
}

void ZELTHelper::access(std::string dylib,
                        std::function<void(bool, std::string, std::string)> completion) {
  bool ok;
  std::string code, detail;
  {
    // The block ends the lock before the reply. A completion that called another option method on
    // this thread would otherwise block on a mutex it already holds.
    std::lock_guard lock(optionsMutex_);
    std::string missing;
    switch (loadCoreLocked(dylib, &missing)) {
      case LoadOutcome::Loaded:
        ok = true;
        break;
      case LoadOutcome::SymbolMissing:
        ok = false;
        code = "symbol_not_found";
        detail = missing;
        break;
      case LoadOutcome::OpenFailed:
      default:
        ok = false;
        code = "file_not_found";
        detail = "core.dylib";
        break;
    }
  }
  completion(ok, code, detail);
}

void ZELTHelper::tunnelInit(std::string dylib, std::string deviceApp, std::string deviceName,
                            std::string deviceBrand, std::string deviceModel,
                            std::string deviceOsVersion, std::function<void()> completion) {
  {
    std::lock_guard lock(optionsMutex_);
    // Loads and initialises separately, so a core that `access` opened earlier still gets its
    // device values. Once `inited_` is set, the values of later calls are ignored.
    if (!core_.loaded()) loadCoreLocked(dylib, nullptr);
    if (!inited_) initCoreLocked(deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion);
  }
  completion();
}

void ZELTHelper::getTunnelVersion(std::string dylib,
                                  std::function<void(std::optional<std::string>)> completion) {
  std::optional<std::string> version;
  {
    // The reply carries no value when the core gives no version, which the client can tell from an
    // empty text.
    std::lock_guard lock(optionsMutex_);
    loadRuleLocked(dylib);
    std::string text;
    if (core_.version(text)) version = std::move(text);
  }
  completion(version);
}

void ZELTHelper::setHive(std::string dylib, std::string ip, std::string port, std::string hive,
                         std::string dnsProtocol, std::string uploadSpeedLimit,
                         std::string downloadSpeedLimit, std::string ipv6Enable,
                         std::function<void()> completion) {
  // Each option is compared by itself: a second call that changes only the port passes `HivePort`
  // alone.
  withOptions(dylib, [&] {
    pushLocked("HiveIP", ip, ip_);
    pushLocked("Hive", hive, hive_);
    pushLocked("HivePort", port, port_);
    pushLocked("DNSProtocol", dnsProtocol, dnsProtocol_);
    pushLocked("LinkupLimit", uploadSpeedLimit, uploadSpeedLimit_);
    pushLocked("LinkdownLimit", downloadSpeedLimit, downloadSpeedLimit_);
    pushLocked("IPv6", ipv6Enable, ipv6Enable_);
  });
  completion();
}

void ZELTHelper::setToken(std::string dylib, std::string app, std::string uid, std::string token,
                          std::string device, std::string version,
                          std::function<void()> completion) {
  withOptions(dylib, [&] {
    pushLocked("App", app, app_);
    pushLocked("Token", token, token_);
    pushLocked("UID", uid, uid_);
    pushLocked("Device", device, device_);
    pushLocked("Version", version, version_);
  });
  completion();
}

void ZELTHelper::setForce(std::string dylib, std::string state, std::function<void()> completion) {
  withOptions(dylib, [&] { pushLocked("ForceRouting", state, forceRouting_); });
  completion();
}

void ZELTHelper::setSplitRules(std::string dylib, shared::StringMap lists,
                               std::function<void()> completion) {
  withOptions(dylib, [&] {
    // The domain lists go to the core when they changed; the address lists are only kept for
    // the next start.
    for (const auto& [listKey, optionKey] : kDomainLists) {
      auto given = lists.find(listKey);
      // A key missing from the map counts as an empty list, so a list the client dropped is
      // cleared in the core. On the first call nothing is stored yet and even an empty value is
      // passed.
      const std::string value = given == lists.end() ? std::string() : given->second;
      auto stored = splitRules_.find(listKey);
      if (stored != splitRules_.end() && stored->second == value) continue;
      core_.option(optionKey, value);
      splitRules_[listKey] = value;
    }
    for (const auto& [listKey, optionKey] : kAddressLists) {
      auto given = lists.find(listKey);
      if (given != lists.end())
        splitRules_[listKey] = given->second;
      else
        splitRules_.erase(listKey);
    }
  });
  completion();
}

void ZELTHelper::iosOn(std::string dylib, std::string tlsMode, std::string dnsMode,
                       std::string dnsServer, bool useProxy, std::function<void()> completion) {
  // Held for the whole start, so a stop or a status request waits until the outcome is known. The
  // option lock is taken only in short blocks inside it.
  std::lock_guard lock(lock_);
  {
    std::lock_guard options(optionsMutex_);
    loadRuleLocked(dylib);
  }
  // A mode already runs: the call is answered without changing it, even if it asks for the other
  // mode. Changing modes takes an `iosOff` first.
  if (usingProxy_) {
    completion();
    return;
  }
  useProxy_ = useProxy;
  {
    std::lock_guard options(optionsMutex_);
    if (core_.hasOption()) {
      pushLocked("TLSMode", tlsMode, tlsMode_);
      pushLocked("DNSMode", dnsMode, dnsMode_);
      // An empty server clears one that was passed before, so the core does not keep using it.
      if (!dnsServer.empty() || (dnsServer_ && !dnsServer_->empty()))
        pushLocked("DNSServer", dnsServer, dnsServer_);
      for (const auto& [listKey, optionKey] : kAddressLists) {
        auto stored = splitRules_.find(listKey);
        if (stored == splitRules_.end()) continue;
        for (const std::string& item : listItems(stored->second)) core_.option(optionKey, item);
      }
    }
  }
  std::shared_ptr<Semaphore> gate;
  {
    std::lock_guard gateLock(semaphoreMutex_);
    gate = semaphore_;
  }
  // Waits on a copy of the pointer, without `semaphoreMutex_`, because the timer needs that mutex
  // to signal. The gate is then dropped, so later starts do not wait.
  if (gate) {
    gate->waitFor(kStartGate);
    std::lock_guard gateLock(semaphoreMutex_);
    semaphore_.reset();
  }
  // A core without a tunnel entry falls back to proxy mode. If it lacks the proxy entry too,
  // nothing starts and `usingProxy_` stays empty.
  if (!core_.hasTunnelOn()) useProxy_ = true;
  if (!useProxy_) {
    bool snapshot = false;
    // Taken before `tunnelOn`, so the record holds the servers as they were without the tunnel.
    dnsQueue_->sync([&] { snapshot = dns_.snapshotDns(); });
    if (!snapshot) {
      // Without a true record of the servers, DNS could not be put back: no tunnel.
      logLine("tunnel mode is not started: the DNS settings could not be recorded");
      completion();
      return;
    }
    {
      std::lock_guard options(optionsMutex_);
      // The journal path must reach the core before the tunnel starts, so that routes it adds are
      // recorded for `recoverRoutes`.
      if (!routeJournalSet_ && core_.hasOption()) {
        core_.option("RouteJournal", routeJournalPath());
        routeJournalSet_ = true;
      }
    }
    core_.tunnelOn();
    usingProxy_ = false;
  } else if (core_.hasProxyOn()) {
    core_.proxyOn();
    usingProxy_ = true;
  }
  // The core answers no call with a failure; its state tells whether the mode runs.
  if (usingProxy_ && core_.property("state") == "off") {
    logLine(std::string(*usingProxy_ ? "proxy" : "tunnel") + " mode did not start in the core");
    // Only tunnel mode took a snapshot, so only it has DNS settings to put back.
    if (!*usingProxy_) dnsQueue_->sync([this] { dns_.restoreDns(); });
    usingProxy_.reset();
  }
  completion();
}

// Needs `lock_`. An empty `usingProxy_` means nothing runs, so a repeated stop does nothing. In
// tunnel mode DNS is restored after the core has stopped. Without the matching off entry the mode
// stays recorded as running.
void ZELTHelper::stopLocked() {
  if (!usingProxy_) return;
  if (*usingProxy_) {
    if (!core_.hasProxyOff()) return;
    core_.proxyOff();
    usingProxy_.reset();
  } else {
    if (!core_.hasTunnelOff()) return;
    core_.tunnelOff();
    usingProxy_.reset();
    dnsQueue_->sync([this] { dns_.restoreDns(); });
  }
}

void ZELTHelper::iosOff(std::string dylib, std::function<void()> completion) {
  std::lock_guard lock(lock_);
  {
    std::lock_guard options(optionsMutex_);
    loadRuleLocked(dylib);
  }
  stopLocked();
  completion();
}

void ZELTHelper::getStatusWithCompletion(std::function<void(bool)> completion) {
  // True for either mode. The lock makes the answer wait for a start or stop in progress.
  std::lock_guard lock(lock_);
  completion(usingProxy_.has_value());
}

void ZELTHelper::stopCore() {
  std::lock_guard lock(lock_);
  stopLocked();
}

// ---- DNS and updates

void ZELTHelper::resetDNSWithCompletion(std::function<void(bool)> completion) {
  // The reply says whether every service was reset, so a failed repair is not reported as done.
  bool reset = false;
  // The synchronous call keeps the captured local valid and has the result ready for the reply.
  dnsQueue_->sync([this, &reset] { reset = dns_.resetDns(); });
  completion(reset);
}

void ZELTHelper::inAppUpdateWithPath(
    std::string path, std::int32_t processID,
    std::function<void(std::optional<shared::HelperError>)> reply) {
  // Set by `CurrentCaller` for calls that come through a connection; otherwise the installer
  // receives null. It must be read on the thread of the call.
  const platform::codesign::PeerProcess* caller = currentCaller ? &currentCaller->peer : nullptr;
  reply(installer_.install(path, processID, caller));
}

// ---- ending

void ZELTHelper::shutdownOnce() {
  {
    // The first caller does the work; others wait until it is `Done`, so none returns to schedule
    // the exit while the stop is still under way.
    std::unique_lock lock(shutdownMutex_);
    if (shutdown_ != Shutdown::Running) {
      shutdownDone_.wait(lock, [&] { return shutdown_ == Shutdown::Done; });
      return;
    }
    shutdown_ = Shutdown::Stopping;
  }
  if (core_.loaded()) {
    // The stop, TunnelClose and dlclose run on a worker; the shutdown waits for them at most
    // 5 s. A core that hangs is left mapped (the process ends anyway) rather than closed
    // under a thread that is still inside it.
    auto done = std::make_shared<Semaphore>(0);
    // The worker shares ownership of the helper and the semaphore, so both outlive a wait that
    // timed out. The core is stopped before it is closed.
    std::thread([self = shared_from_this(), done] {
      self->stopCore();
      self->core_.close();
      done->signal();
    }).detach();
    if (!done->waitFor(kStopWait)) logLine("The tunnel core did not stop within 5 s");
  }
  if (observer_) observer_->remove();
  std::lock_guard lock(shutdownMutex_);
  shutdown_ = Shutdown::Done;
  shutdownDone_.notify_all();
}

void ZELTHelper::scheduleExit() {
  // An exit request and the client's termination can both arrive here; only the first starts the
  // timer.
  std::call_once(exitOnce_, [this] { platform::dispatch::after(kExitDelay, exitProcess_); });
}

void ZELTHelper::exitHelperWithCompletion(std::function<void()> completion) {
  // The reply is sent after the shutdown and before the 500 ms exit delay begins, which leaves it
  // time to reach the client.
  shutdownOnce();
  completion();
  scheduleExit();
}

void ZELTHelper::shutdownHelper() {
  shutdownOnce();
  scheduleExit();
}

void ZELTHelper::handleAppTermination(const std::string& bundleIdentifier) {
  // The end of a watched process with another identifier leaves the helper running.
  if (bundleIdentifier == config_.clientIdentifier) shutdownHelper();
}

}  // namespace helper
