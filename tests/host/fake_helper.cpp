/*
 * Answers the helper's calls over a platform::xpc listener, so that tests can inspect the calls
 * and steer the replies. Each exported method packs its arguments as JSON and its answer as a
 * closure, and handle() logs the call, then runs the closure or holds it while that selector is
 * silent. release() runs held replies, whereas interrupt() and the destructor drop them and
 * invalidate the connections. mutex_ guards the log, the silent set, the held replies, the build
 * and the connections, while replies and invalidations run outside it.
 */
#include "fake_helper.h"

namespace hosttest {

// Gives null if the listener cannot resume; the half-built helper is then destroyed on return.
std::shared_ptr<FakeHelper> FakeHelper::start(const std::string& socketDirectory) {
  std::shared_ptr<FakeHelper> helper(new FakeHelper);
  platform::xpc::Options options;
  options.socketDirectory = socketDirectory;
  helper->listener_ =
      std::make_unique<platform::xpc::Listener>(shared::kHelperServiceName, options);
  // The helper owns the listener, so a strong pointer in the delegate would form a cycle and the
  // destructor would never run.
  std::weak_ptr<FakeHelper> weak = helper;
  helper->listener_->setDelegate([weak](const std::shared_ptr<platform::xpc::Connection>& c) {
    auto self = weak.lock();
    if (!self || self->refusing_) return false;
    // The object is set before resume(), so that no call can arrive while there is nothing to take
    // it.
    c->setExportedObject(shared::exportHelper(self));
    c->resume();
    std::lock_guard lock(self->mutex_);
    self->connections_.push_back(c);
    return true;
  });
  std::string error;
  if (!helper->listener_->resume(&error)) return nullptr;
  return helper;
}

FakeHelper::~FakeHelper() {
  // The listener goes first, so that no new connection is added after the list has been emptied.
  if (listener_) listener_->invalidate();
  std::vector<std::shared_ptr<platform::xpc::Connection>> connections;
  std::map<std::string, std::vector<std::function<void()>>> held;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
    held.swap(held_);
  }
  for (auto& c : connections) c->invalidate();
}

// Ending the silence affects later calls only; replies already held wait for release().
void FakeHelper::setSilent(const std::string& selector, bool silent) {
  std::lock_guard lock(mutex_);
  if (silent)
    silent_.insert(selector);
  else
    silent_.erase(selector);
}

void FakeHelper::setBuild(const std::string& build) {
  std::lock_guard lock(mutex_);
  build_ = build;
}

// Returns how many replies it ran, 0 if none were held. The selector stays silent, so the next
// call to it is held again.
int FakeHelper::release(const std::string& selector) {
  std::vector<std::function<void()>> replies;
  {
    std::lock_guard lock(mutex_);
    replies.swap(held_[selector]);
  }
  // Run without the lock, since a reply may lead to another call, and handle() takes mutex_
  // itself.
  for (auto& r : replies) r();
  return static_cast<int>(replies.size());
}

// Acts like a helper that ended and can be started again: the listener stays up, so a client may
// connect anew, and the call log and silent selectors remain.
void FakeHelper::interrupt() {
  std::vector<std::shared_ptr<platform::xpc::Connection>> connections;
  std::map<std::string, std::vector<std::function<void()>>> held;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
    held.swap(held_);  // a helper that ended answers nothing more
  }
  for (auto& c : connections) c->invalidate();
}

std::vector<HelperCall> FakeHelper::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeHelper::selectors() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.selector);
  return out;
}

// Works on the copy from calls(). Held calls count too, as handle() logs before it looks at the
// silence.
int FakeHelper::count(const std::string& selector) const {
  int n = 0;
  for (const auto& c : calls()) n += c.selector == selector;
  return n;
}

void FakeHelper::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::size_t FakeHelper::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

// The call is in the log before its reply runs, so a test that has seen the answer also finds the
// call.
void FakeHelper::handle(const std::string& selector, Json arguments, std::function<void()> reply) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({selector, std::move(arguments)});
    if (silent_.count(selector)) {
      held_[selector].push_back(std::move(reply));
      return;
    }
  }
  reply();
}

// The logged word, here "exitHelper", is what setSilent(), release() and count() must be given,
// not the C++ method name. The fake keeps running after this call.
void FakeHelper::exitHelperWithCompletion(std::function<void()> c) {
  handle("exitHelper", Json::array(), c);
}
void FakeHelper::resetDNSWithCompletion(std::function<void(bool)> c) {
  // Read when the call arrives, so a held reply still gives the value from that time.
  const bool reset = dnsReset_;
  handle("resetDNS", Json::array(), [c, reset] { c(reset); });
}
void FakeHelper::getVersionWithCompletion(std::function<void(std::string, std::string)> c) {
  std::string build;
  {
    // A lock of its own, released before handle() takes the same mutex.
    std::lock_guard lock(mutex_);
    build = build_;
  }
  handle("getVersion", Json::array(), [c, build] { c("1.0.11", build); });
}
void FakeHelper::access(std::string dylib, std::function<void(bool, std::string, std::string)> c) {
  const bool granted = accessGranted_;
  handle("access", Json::array({dylib}),
         [c, granted] { c(granted, granted ? "" : "file_not_found", ""); });
}
void FakeHelper::tunnelInit(std::string dylib, std::string app, std::string name, std::string brand,
                            std::string model, std::string os, std::function<void()> c) {
  handle("tunnelInit", Json::array({dylib, app, name, brand, model, os}), c);
}
void FakeHelper::getTunnelVersion(std::string dylib,
                                  std::function<void(std::optional<std::string>)> c) {
  handle("getTunnelVersion", Json::array({dylib}), [c] { c(std::string("fake")); });
}
// The tunnel counts as up only when the reply runs: with "iosOn" silent, getStatus answers false
// until release(). If startFails_ is set, the reply still comes but the status does not change.
void FakeHelper::iosOn(std::string dylib, std::string tls, std::string dnsMode,
                       std::string dnsServer, bool useProxy, std::function<void()> c) {
  handle("iosOn", Json::array({dylib, tls, dnsMode, dnsServer, useProxy}), [this, c] {
    if (!startFails_) status_ = true;
    c();
  });
}
void FakeHelper::iosOff(std::string dylib, std::function<void()> c) {
  handle("iosOff", Json::array({dylib}), [this, c] {
    status_ = false;
    c();
  });
}
// Unlike resetDNS, this reads the value when the reply runs, so a held answer reports the status
// at release.
void FakeHelper::getStatusWithCompletion(std::function<void(bool)> c) {
  handle("getStatus", Json::array(), [this, c] { c(status_.load()); });
}
void FakeHelper::setHive(std::string dylib, std::string ip, std::string port, std::string hive,
                         std::string dnsProtocol, std::string up, std::string down,
                         std::string ipv6, std::function<void()> c) {
  handle("setHive", Json::array({dylib, ip, port, hive, dnsProtocol, up, down, ipv6}), c);
}
void FakeHelper::setToken(std::string dylib, std::string app, std::string uid, std::string token,
                          std::string device, std::string version, std::function<void()> c) {
  handle("setToken", Json::array({dylib, app, uid, token, device, version}), c);
}
void FakeHelper::setForce(std::string dylib, std::string state, std::function<void()> c) {
  handle("setForce", Json::array({dylib, state}), c);
}
void FakeHelper::setSplitRules(std::string dylib, shared::StringMap lists,
                               std::function<void()> c) {
  Json l = Json::object();
  for (const auto& [k, v] : lists) l[k] = v;
  handle("setSplitRules", Json::array({dylib, l}), c);
}
// Only logs the path and pid and reports no error; nothing is installed.
void FakeHelper::inAppUpdateWithPath(std::string path, std::int32_t pid,
                                     std::function<void(std::optional<shared::HelperError>)> c) {
  handle("inAppUpdate", Json::array({path, pid}), [c] { c(std::nullopt); });
}

}  // namespace hosttest
