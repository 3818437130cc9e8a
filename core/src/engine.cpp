/*
 * Switches between two exclusive modes, tunnel and proxy, which share one pool of loops and one
 * node link per loop. Options gather as texts; tunnelOn and proxyOn stop the running mode, take a
 * snapshot of the texts, build the links and the mode, and store and start them only if the mode
 * came up. modeMutex_ guards modes and links, optionMutex_ the texts and device facts. Where both
 * are held, modeMutex_ is taken first; the reverse order could deadlock.
 */
#include "engine.h"

#include "../proto/log.h"
#include "../proto/process.h"
#include "node_link.h"
#include "proxy_mode.h"
#include "route_journal.h"
#include "rules.h"
#include "system_proxy.h"
#include "tunnel_mode.h"

#include <openssl/rand.h>

#include <future>

namespace plenvik::core {

Engine& Engine::instance() {
  static Engine* engine =
      new Engine;  // never destroyed: the library may be unloaded after TunnelClose
  return *engine;
}

void Engine::useSettingsFile(const std::string& path) {
  std::lock_guard lock(optionMutex_);
  settingsPath_ = path;
  // Dropping the loaded settings makes the next loadSettingsOnce read the new path.
  settings_.reset();
}

void Engine::loadSettingsOnce() {
  // optionMutex_ held
  if (settings_) return;
  settings_ = CoreSettings::load(settingsPath_.empty() ? coreSettingsPath() : settingsPath_);
  net::setLogName("core");
  if (!settings_->logFile.empty()) net::setLogFile(settings_->logFile);
  net::setPassedEnvironment(settings_->passEnvironment);
}

void Engine::init(DeviceFacts device) {
  std::lock_guard lock(optionMutex_);
  loadSettingsOnce();
  device_ = std::move(device);
}

void Engine::startLoop() {
  std::lock_guard lock(modeMutex_);
  startLoopLocked();
}

// Needs modeMutex_ held. A pool that already runs keeps its size. A thread setting of 0 or less
// takes the default count, and a large one is capped: 100 gives 64 loops.
void Engine::startLoopLocked() {
  if (loops_.running()) return;
  {
    std::lock_guard lock(optionMutex_);
    loadSettingsOnce();
  }
  const int wanted = settings_->threads;
  loops_.start(wanted > 0 ? unsigned(std::min(wanted, 64)) : net::defaultLoopCount());
}

void Engine::onLoop(const std::function<void()>& f) {
  // Without running loops `f` is skipped silently, so a caller that needs a result must preset it
  // to failure, as proxyOn does with `started`.
  if (!loops_.running()) return;
  loops_.run(0, f);
}

void Engine::option(const std::string& key, const std::string& value) {
  if (key == "RouteJournal") {
    // Where tunnel mode records its routes through the direct path; routes a run that ended
    // without tearing down left there are removed now (the helper names it after a crash).
    std::lock_guard mode(modeMutex_);
    std::lock_guard lock(optionMutex_);
    routeJournal_ = value;
    // While a tunnel is up the journal may name routes in use, so leftovers are removed only when
    // none is.
    if (!tunnel_) {
      Netlink netlink;
      RouteJournal::removeLeftovers(routeJournal_, netlink);
    }
    return;
  }
  std::lock_guard lock(optionMutex_);
  if (!texts_.set(key, value)) net::log("unknown option ", key, " ignored");
}

std::vector<std::shared_ptr<NodeLink>> Engine::makeLinks(const ParsedOptions& p, bool packets) {
  NodeConfig c;
  c.address = p.nodeAddress;
  c.port = p.nodePort;
  c.host = p.nodeHost;
  c.tlsBits = p.tlsBits;
  c.trustedCaFile = settings_->trustedCaFile;
  c.maxWindow = settings_->maxStreamWindow;
  c.datagrams = settings_->tunDatagrams;
  c.hello.app = p.app;
  c.hello.token = p.token;
  c.hello.uid = p.uid;
  c.hello.device = p.device;
  c.hello.version = p.version;
  c.hello.packets = packets;
  c.hello.ipv6 = p.ipv6;
  c.hello.dnsServer = p.dnsServer;
  c.hello.uploadLimit = p.uploadBytesPerSecond;
  c.hello.downloadLimit = p.downloadBytesPerSecond;
  // The node gives one tunnel address to the sessions of one group.
  unsigned char random[16];
  RAND_bytes(random, sizeof random);
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : random) {
    c.hello.group.push_back(hex[b >> 4]);
    c.hello.group.push_back(hex[b & 15]);
  }
  std::vector<std::shared_ptr<NodeLink>> links;
  // Link i belongs to loop i; stopLinks relies on this pairing.
  for (unsigned i = 0; i < loops_.size(); ++i)
    links.push_back(std::make_shared<NodeLink>(loops_.at(i), c));
  return links;
}

void Engine::startLinks() {
  if (links_.empty()) return;
  // The first link stores the callback, so weak references keep it from holding the other links
  // alive after stopLinks has dropped them.
  std::vector<std::weak_ptr<NodeLink>> others;
  for (std::size_t i = 1; i < links_.size(); ++i) others.push_back(links_[i]);
  links_[0]->onFirstSession = [others] {
    for (const auto& weak : others)
      if (auto l = weak.lock()) asio::post(l->executor(), [l] { l->start(); });
  };
  // The callback must be in place before this, or a session that opens quickly would not start the
  // other links.
  onLoop([link = links_[0]] { link->start(); });
}

void Engine::stopLinks() {
  auto links = std::move(links_);
  links_.clear();
  // The lambda holds its own reference, so the link lives until its stop has run on its own loop.
  for (unsigned i = 0; i < links.size(); ++i) loops_.run(i, [l = links[i]] { l->stop(); });
}

namespace {

// The link is taken by value so that the coroutine frame keeps it alive while suspended.
net::Task<bool> waitForSession(std::shared_ptr<NodeLink> link, std::chrono::milliseconds wait) {
  co_return co_await link->session(wait) != nullptr;
}

struct Snapshot {
  ParsedOptions parsed;
  Rules::Input rules;
};

// The options a mode starts with; it takes the address items gathered since the last start.
Snapshot takeOptions(OptionTexts& texts, std::mutex& mutex, std::uint32_t regexMatchLimit) {
  std::lock_guard lock(mutex);
  Snapshot s;
  // Parsing comes first: it reads the texts before the address lists are moved out, and the rules
  // need its `forced` result.
  s.parsed = parseOptions(texts);
  s.rules = Rules::Input{
      texts.domainWhitelist,          texts.domainBlacklist, std::move(texts.cidrWhitelist),
      std::move(texts.cidrBlacklist), s.parsed.forced,       regexMatchLimit};
  // The domain lists are copied and serve later starts too. The address lists are moved, and a
  // moved-from object has no specified content, hence the explicit clear.
  texts.cidrWhitelist.clear();
  texts.cidrBlacklist.clear();
  return s;
}

}  // namespace

void Engine::tunnelOn() {
  std::lock_guard lock(modeMutex_);
  startLoopLocked();
  stopModesLocked();
  const Snapshot s = takeOptions(texts_, optionMutex_, settings_->regexMatchLimit);
  auto rules = std::make_shared<const Rules>(s.rules);
  std::string journal;
  {
    std::lock_guard o(optionMutex_);
    journal = routeJournal_;
  }
  auto tunnel = std::make_shared<TunnelMode>(loops_, rules, *settings_, s.parsed, journal);
  std::string error;
  const auto run = [this](std::function<void()> f) { onLoop(f); };
  auto links = makeLinks(s.parsed, true);
  // Nothing is stored until set-up succeeds, so after a failure links_ and tunnel_ stay empty and
  // the state reads "off".
  if (!tunnel->setUp(links, run, error)) {
    net::log("tunnel mode could not start: ", error);
    return;
  }
  links_ = std::move(links);
  tunnel_ = tunnel;
  startLinks();
  // Give the sessions a moment, so that traffic flows as soon as On has returned.
  waitForSessions(std::chrono::milliseconds(settings_->connectWaitMs));
}

void Engine::waitForSessions(std::chrono::milliseconds wait) {
  // One deadline covers all links: with 3000 ms, if the first takes 1200, the second has at most
  // 1800 left.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Shared with the completion handler, which may still run after this function has given up
    // waiting.
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    asio::co_spawn(links_[i]->executor(), waitForSession(links_[i], left),
                   [done](std::exception_ptr e, bool ok) { done->set_value(!e && ok); });
    // The extra second lets the coroutine's own timeout report first. The first link without a
    // session ends the whole wait.
    if (future.wait_for(left + std::chrono::seconds{1}) != std::future_status::ready ||
        !future.get())
      break;
  }
}

void Engine::tunnelOff() {
  std::lock_guard lock(modeMutex_);
  // Off for one mode leaves the other running.
  if (tunnel_) stopModesLocked();
}

void Engine::proxyOn() {
  std::lock_guard lock(modeMutex_);
  startLoopLocked();
  stopModesLocked();
  const Snapshot s = takeOptions(texts_, optionMutex_, settings_->regexMatchLimit);
  auto rules = std::make_shared<const Rules>(s.rules);
  auto links = makeLinks(s.parsed, false);
  auto proxy = std::make_shared<ProxyMode>(loops_, links, rules, *settings_, s.parsed.ipv6);
  bool started = false;
  std::string error;
  onLoop([&] { started = proxy->start(error); });
  if (!started) {
    net::log("proxy mode could not start: ", error);
    return;
  }
  links_ = std::move(links);
  proxy_ = proxy;
  startLinks();
  // The system is pointed at the proxy only once it listens; earlier, programs would be sent to a
  // closed port.
  systemProxy_ =
      std::make_unique<SystemProxy>(settings_->systemProxyCommand, settings_->systemProxyUser);
  systemProxy_->set(settings_->proxyAddress, settings_->httpPort, settings_->socksPort);
  net::log("proxy mode on: http ", settings_->proxyAddress, ":", settings_->httpPort, ", socks ",
           settings_->proxyAddress, ":", settings_->socksPort);
}

void Engine::proxyOff() {
  std::lock_guard lock(modeMutex_);
  if (proxy_) stopModesLocked();
}

// Needs modeMutex_ held. It undoes a start in reverse: the system proxy is restored while the
// ports still listen, then the mode ends, and the links it used stop last.
void Engine::stopModesLocked() {
  if (systemProxy_) {
    systemProxy_->restore();
    systemProxy_.reset();
  }
  if (proxy_) {
    auto proxy = std::move(proxy_);
    // Listening ends before the loops are stopped one by one, so no new connection reaches a loop
    // already stopped.
    onLoop([proxy] { proxy->stopListening(); });
    for (unsigned i = 0; i < loops_.size(); ++i) loops_.run(i, [proxy, i] { proxy->stopLoop(i); });
    net::log("proxy mode off");
  }
  if (tunnel_) {
    auto tunnel = std::move(tunnel_);
    tunnel->tearDown([this](std::function<void()> f) { onLoop(f); });
  }
  stopLinks();
}

std::string Engine::property(const std::string& key) {
  std::string linkState;
  {
    std::lock_guard lock(modeMutex_);
    if (key == "state") {
      if (links_.empty() || (!tunnel_ && !proxy_)) return "off";
      // Connected while any session is open; otherwise what the first link reports.
      std::string state = links_[0]->state();
      // A session on any loop is enough: if the first link is down and the second connected, the
      // tunnel reads "tunnel connected".
      for (const auto& l : links_)
        if (l->state() == "connected") state = "connected";
      return (tunnel_ ? "tunnel " : "proxy ") + state;
    }
  }
  std::lock_guard lock(optionMutex_);
  loadSettingsOnce();
  if (key == settings_->securityVersionKey) return settings_->securityVersion;
  if (key == settings_->signKey)
    return guestSign(settings_->guestProofSecret, settings_->securityVersion, device_);
  return {};
}

void Engine::close() {
  std::lock_guard lock(modeMutex_);
  // Stopping a mode runs work on the loops, so it must come before they stop.
  if (loops_.running()) stopModesLocked();
  loops_.stop();
}

}  // namespace plenvik::core
