#include "engine.h"

#include "../proto/log.h"
#include "node_link.h"
#include "proxy_mode.h"
#include "rules.h"
#include "system_proxy.h"
#include "tunnel_mode.h"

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
  settings_.reset();
}

void Engine::loadSettingsOnce() {
  // optionMutex_ held
  if (settings_) return;
  settings_ = CoreSettings::load(settingsPath_.empty() ? coreSettingsPath() : settingsPath_);
  net::setLogName("core");
  if (!settings_->logFile.empty()) net::setLogFile(settings_->logFile);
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

void Engine::startLoopLocked() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(optionMutex_);
    loadSettingsOnce();
  }
  io_ = std::make_unique<asio::io_context>(1);
  work_.emplace(io_->get_executor());
  thread_ = std::thread([io = io_.get()] {
    for (;;) {
      try {
        io->run();
        break;
      } catch (const std::exception& e) {
        net::log("loop: ", e.what());
      }
    }
  });
}

void Engine::onLoop(const std::function<void()>& f) {
  if (!io_) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    f();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(*io_, [f, done] {
    try {
      f();
    } catch (const std::exception& e) {
      net::log("loop task: ", e.what());
    }
    done->set_value();
  });
  if (future.wait_for(std::chrono::seconds{10}) != std::future_status::ready)
    net::log("the loop did not answer within 10 s");
}

void Engine::option(const std::string& key, const std::string& value) {
  std::lock_guard lock(optionMutex_);
  if (!texts_.set(key, value)) net::log("unknown option ", key, " ignored");
}

std::shared_ptr<NodeLink> Engine::makeLink(const ParsedOptions& p, bool packets) {
  NodeConfig c;
  c.address = p.nodeAddress;
  c.port = p.nodePort;
  c.host = p.nodeHost;
  c.tlsBits = p.tlsBits;
  c.trustedCaFile = settings_->trustedCaFile;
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
  return std::make_shared<NodeLink>(*io_, std::move(c));
}

namespace {

net::Task<void> waitForSession(std::shared_ptr<NodeLink> link, std::chrono::milliseconds wait) {
  co_await link->session(wait);
}

struct Snapshot {
  ParsedOptions parsed;
  Rules::Input rules;
};

}  // namespace

void Engine::tunnelOn() {
  std::lock_guard lock(modeMutex_);
  startLoopLocked();
  stopModesLocked();
  Snapshot s;
  {
    std::lock_guard o(optionMutex_);
    s.parsed = parseOptions(texts_);
    s.rules = Rules::Input{
        texts_.domainWhitelist,          texts_.domainBlacklist, std::move(texts_.cidrWhitelist),
        std::move(texts_.cidrBlacklist), s.parsed.forced,        settings_->regexMatchLimit};
    texts_.cidrWhitelist.clear();
    texts_.cidrBlacklist.clear();
  }
  auto rules = std::make_shared<const Rules>(s.rules);
  auto link = makeLink(s.parsed, true);
  auto tunnel = std::make_shared<TunnelMode>(*io_, link, rules, *settings_, s.parsed);
  std::string error;
  const auto run = [this](std::function<void()> f) { onLoop(f); };
  if (!tunnel->setUp(run, error)) {
    net::log("tunnel mode could not start: ", error);
    return;
  }
  link_ = link;
  tunnel_ = tunnel;
  onLoop([link] { link->start(); });
  // Give the first session a moment, so that traffic flows as soon as On has returned.
  auto waited = std::make_shared<std::promise<void>>();
  auto future = waited->get_future();
  const auto wait = std::chrono::milliseconds(settings_->connectWaitMs);
  asio::co_spawn(*io_, waitForSession(link, wait),
                 [waited](std::exception_ptr) { waited->set_value(); });
  future.wait_for(wait + std::chrono::seconds{1});
}

void Engine::tunnelOff() {
  std::lock_guard lock(modeMutex_);
  if (tunnel_) stopModesLocked();
}

void Engine::proxyOn() {
  std::lock_guard lock(modeMutex_);
  startLoopLocked();
  stopModesLocked();
  Snapshot s;
  {
    std::lock_guard o(optionMutex_);
    s.parsed = parseOptions(texts_);
    s.rules = Rules::Input{
        texts_.domainWhitelist,          texts_.domainBlacklist, std::move(texts_.cidrWhitelist),
        std::move(texts_.cidrBlacklist), s.parsed.forced,        settings_->regexMatchLimit};
    texts_.cidrWhitelist.clear();
    texts_.cidrBlacklist.clear();
  }
  auto rules = std::make_shared<const Rules>(s.rules);
  auto link = makeLink(s.parsed, false);
  auto proxy = std::make_shared<ProxyMode>(*io_, link, rules, *settings_, s.parsed.ipv6);
  bool started = false;
  std::string error;
  onLoop([&] {
    started = proxy->start(error);
    if (started) link->start();
  });
  if (!started) {
    net::log("proxy mode could not start: ", error);
    return;
  }
  link_ = link;
  proxy_ = proxy;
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

void Engine::stopModesLocked() {
  if (systemProxy_) {
    systemProxy_->restore();
    systemProxy_.reset();
  }
  if (proxy_) {
    auto proxy = std::move(proxy_);
    onLoop([proxy] { proxy->stop(); });
    net::log("proxy mode off");
  }
  if (tunnel_) {
    auto tunnel = std::move(tunnel_);
    tunnel->tearDown([this](std::function<void()> f) { onLoop(f); });
  }
  if (link_) {
    auto link = std::move(link_);
    onLoop([link] { link->stop(); });
  }
}

std::string Engine::property(const std::string& key) {
  std::string linkState;
  {
    std::lock_guard lock(modeMutex_);
    if (key == "state") {
      if (tunnel_ && link_) return "tunnel " + link_->state();
      if (proxy_ && link_) return "proxy " + link_->state();
      return "off";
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
  if (io_) stopModesLocked();
  if (thread_.joinable()) {
    work_.reset();
    io_->stop();
    thread_.join();
  }
  io_.reset();
}

}  // namespace plenvik::core
