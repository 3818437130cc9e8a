/*
 * Drives the tunnel through reload, which loads the saved profiles, picks the application's own
 * and hands it to the handler of the command that asked. setHive, setToken and setForce store
 * their values in fields_ under the lock first and then send them as a provider message, which
 * leaves only while connected_ is set; start reads the stored values back through startOptions.
 * connected_ is written by access and by the status observer, which is installed once. The core
 * calls go straight to core_ and need no profile.
 */
#include "vpn_manager.h"

#include "host_strings.h"
#include "main_queue.h"
#include "zelt_xpc.h"

#include <QUuid>

namespace host {

namespace {

using platform::networkextension::VPNStatus;
using Json = nlohmann::json;

std::string orEmpty(const OptText& t) { return t.value_or(std::string()); }

// The server address is the mark by which a profile is known as the application's; a profile
// without a tunnel configuration never matches.
bool isQuorvane(const std::optional<platform::networkextension::TunnelProviderProtocol>& p) {
  return p && p->serverAddress == VPNManager::kServerAddress;
}

NEError stunError(std::int64_t code, std::string text) {
  return NEError{"StunRequest", code, std::move(text)};
}

// Json's dump throws on text that is not UTF-8, which serves as the test here. sendStunRequest
// uses it to keep unreadable bytes of a reply out of its error text.
bool validUtf8(const std::string& s) {
  try {
    (void)Json(s).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

VPNManager::VPNManager(std::shared_ptr<platform::networkextension::TunnelProviderSystem> system,
                       std::string dylib)
    : system_(std::move(system)), core_(std::move(dylib)) {}

// The values are stored as well as passed to the core, because startOptions later sends the same
// device details to the extension. The lock is released before the core is called.
void VPNManager::tunnelInit(OptText app, OptText deviceName, OptText deviceBrand,
                            OptText deviceModel, OptText deviceOsVersion) {
  {
    std::lock_guard lock(mutex_);
    fields_.deviceApp = app;
    fields_.deviceName = deviceName;
    fields_.deviceBrand = deviceBrand;
    fields_.deviceModel = deviceModel;
    fields_.deviceOsVersion = deviceOsVersion;
  }
  core_.init(orEmpty(app), orEmpty(deviceName), orEmpty(deviceBrand), orEmpty(deviceModel),
             orEmpty(deviceOsVersion));
}

OptText VPNManager::getTunnelVersion() { return core_.version(); }
OptText VPNManager::tunnelProperty(OptText key) { return core_.property(orEmpty(key)); }
void VPNManager::closeTunnel() { core_.close(); }

// Finds the profile for one command and calls the handler with it, with an error, or with both: a
// failed save passes the profile along with its error. Handlers therefore test the error before
// they use the profile.
void VPNManager::reload(std::string command, ReloadHandler handler) {
  system_->loadAllFromPreferences([this, command, handler](std::vector<Profile> profiles,
                                                           std::optional<NEError> error) {
    if (error) {
      handler(std::nullopt, error);
      return;
    }
    // Other commands, such as "stop" or "sethive", end with an error instead of changing the saved
    // profiles.
    const bool mayCreate = command == "access" || command == "start";
    for (auto& profile : profiles) {
      if (!isQuorvane(profile.protocolConfiguration)) continue;
      if (profile.enabled) {
        handler(profile, std::nullopt);
      } else if (mayCreate) {
        profile.enabled = true;
        // The callback holds this copy, so it outlives the loop's profile, which ends when this
        // function returns.
        auto saved = std::make_shared<Profile>(profile);
        system_->saveToPreferences(
            *saved, [saved, handler](std::optional<NEError> e) { handler(*saved, e); });
      } else {
        // Only "access" and "start" may enable it; this command gets no profile.
        handler(std::nullopt,
                NEError{infoDictionaryValue("CFBundleIdentifier"), -1, "VPN Manager is disabled"});
      }
      // The first matching profile decides; later ones with the same address are not looked at.
      return;
    }
    if (!mayCreate) {
      NEError e{infoDictionaryValue("CFBundleIdentifier"), -1, "VPN Manager not found"};
      consoleLine("[vpn] reload init " + e.description);
      handler(std::nullopt, e);
      return;
    }
    auto created = std::make_shared<Profile>();
    created->protocolConfiguration =
        platform::networkextension::TunnelProviderProtocol{kServerAddress, false};
    created->enabled = true;
    created->localizedDescription = localizedString("Quorvane").toStdString();
    system_->saveToPreferences(*created,
                               [this, created, command, handler](std::optional<NEError> e) {
                                 // The first profile created before the observer exists takes this
                                 // path. For "start" the profiles are then loaded again, so that
                                 // the tunnel starts from the stored profile and not from the
                                 // local copy. The repeat cannot go round endlessly: the observer
                                 // flag is set by now, so even a second creation would end in the
                                 // handler call below.
                                 if (!e && !observerInstalled_.load()) {
                                   statusChangeObserverInit();
                                   if (command == "start") {
                                     reload(command, handler);
                                     return;
                                   }
                                   handler(*created, std::nullopt);
                                   return;
                                 }
                                 if (!e) statusChangeObserverInit();
                                 handler(*created, e);
                               });
  });
}

void VPNManager::access(ErrorCompletion completion) {
  reload("access",
         [this, completion](std::optional<Profile> profile, std::optional<NEError> error) {
           if (error || !profile) {
             completion(error);
             return;
           }
           // The observer is installed before the status is read, so a change that falls between
           // the two is still reported. Reading the status here also finds a tunnel that was up
           // already, with no change to wait for.
           statusChangeObserverInit();
           connected_ = system_->status(profile->identifier) == VPNStatus::Connected;
           completion(std::nullopt);
         });
}

// Builds the options from one copy of the fields, so a setter on another thread cannot mix old and
// new values. The defaults replace only unset values: an unset dnsProtocol becomes "tls", while an
// empty one stays empty. The stored state travels under the key "force".
TextMap VPNManager::startOptions(VPNStatus status) const {
  const Fields f = fields();
  TextMap o{{"app", orEmpty(f.app)},
            {"ip", orEmpty(f.ip)},
            {"port", orEmpty(f.port)},
            {"hive", orEmpty(f.hive)},
            {"dnsProtocol", f.dnsProtocol.value_or("tls")},
            {"uploadSpeedLimit", f.uploadSpeedLimit.value_or("6400")},
            {"downloadSpeedLimit", f.downloadSpeedLimit.value_or("0")},
            {"ipv6Enable", f.ipv6Enable.value_or("off")},
            {"uid", orEmpty(f.uid)},
            {"token", orEmpty(f.token)},
            {"device", orEmpty(f.device)},
            {"version", orEmpty(f.version)},
            {"force", orEmpty(f.state)},
            {"deviceApp", orEmpty(f.deviceApp)},
            {"deviceName", orEmpty(f.deviceName)},
            {"deviceBrand", orEmpty(f.deviceBrand)},
            {"deviceModel", orEmpty(f.deviceModel)},
            {"deviceOsVersion", orEmpty(f.deviceOsVersion)}};
  // Only these four keys are taken over, and an empty list is left out as if it had not been set.
  if (f.splitRules) {
    for (const char* key :
         {"domainWhitelist", "domainBlacklist", "cidrWhitelist", "cidrBlacklist"}) {
      auto it = f.splitRules->find(key);
      if (it != f.splitRules->end() && !it->second.empty()) o[key] = it->second;
    }
  }
  if (f.dnsServer && !f.dnsServer->empty()) o["dnsServer"] = *f.dnsServer;
  // tlsMode goes along only when the tunnel is fully down; in any other status the key is absent.
  if (status == VPNStatus::Disconnected) o["tlsMode"] = f.tlsMode.value_or("31");
  return o;
}

// Needs nine stored values: five from setToken, three from setHive and one from setForce, so all
// three must have been called with values before. The test is for unset values; an empty string
// passes. When one is unset, the completion gets no error and no tunnel is started.
void VPNManager::start(OptText tlsMode, ErrorCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    Fields& f = fields_;
    for (const OptText* required :
         {&f.app, &f.token, &f.uid, &f.device, &f.version, &f.ip, &f.hive, &f.port, &f.state})
      if (!*required) {
        completion(std::nullopt);
        return;
      }
    // A mode given here is kept for later starts: after a start with "x", a start without a mode
    // uses "x" again. "31" applies only while none was ever given.
    if (tlsMode) f.tlsMode = tlsMode;
    if (!f.tlsMode) f.tlsMode = "31";
    // startOptions repeats these defaults because it runs after reload, and a setHive in between
    // may have unset the values again.
    if (!f.dnsProtocol) f.dnsProtocol = "tls";
    if (!f.uploadSpeedLimit) f.uploadSpeedLimit = "6400";
    if (!f.downloadSpeedLimit) f.downloadSpeedLimit = "0";
    if (!f.ipv6Enable) f.ipv6Enable = "off";
  }
  reload("start", [this, completion](std::optional<Profile> profile, std::optional<NEError> error) {
    if (error || !profile) {
      completion(error);
      return;
    }
    completion(
        system_->startVPNTunnel(*profile, startOptions(system_->status(profile->identifier))));
  });
}

// A disabled or missing profile makes reload answer with an error, which is passed on without
// touching the tunnel.
void VPNManager::stop(ErrorCompletion completion) {
  reload("stop", [this, completion](std::optional<Profile> profile, std::optional<NEError> error) {
    if (!error && profile) system_->stopVPNTunnel(profile->identifier);
    completion(error);
  });
}

// Sends one setting to the running extension, with the command name added to the payload. If no
// profile exists the completion gets reload's error, but the values the setter stored beforehand
// remain for the next start.
void VPNManager::sendCommand(std::string cmd, Json payload, ErrorCompletion completion) {
  reload(cmd, [this, cmd, payload, completion](std::optional<Profile> profile,
                                               std::optional<NEError> error) {
    if (error || !profile) {
      completion(error);
      return;
    }
    // With no connection nothing is sent and that is no error: the values are already in fields_
    // and go out with the next start options.
    if (!connected_.load()) {
      completion(std::nullopt);
      return;
    }
    Json message = payload;
    message["cmd"] = cmd;
    std::string data;
    // dump throws when a value is not valid UTF-8; the exception becomes an error for the
    // completion.
    try {
      data = message.dump();
    } catch (const Json::exception& e) {
      completion(NEError{"JSONSerialization", e.id, e.what()});
      return;
    }
    // A send that fails at once leaves the completion to the bridge's time-out.
    system_->sendProviderMessage(
        profile->identifier, data,
        [completion](std::optional<std::string>) { completion(std::nullopt); });
  });
}

// Replaces all seven values, so an unset argument erases what an earlier call stored. The message
// carries an unset value as an empty string, whereas startOptions puts its defaults in place of
// those that have one.
void VPNManager::setHive(OptText ip, OptText port, OptText hive, OptText dnsProtocol,
                         OptText uploadSpeedLimit, OptText downloadSpeedLimit, OptText ipv6Enable,
                         ErrorCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    fields_.ip = ip;
    fields_.port = port;
    fields_.hive = hive;
    fields_.dnsProtocol = dnsProtocol;
    fields_.uploadSpeedLimit = uploadSpeedLimit;
    fields_.downloadSpeedLimit = downloadSpeedLimit;
    fields_.ipv6Enable = ipv6Enable;
  }
  sendCommand("sethive",
              Json{{"ip", orEmpty(ip)},
                   {"port", orEmpty(port)},
                   {"hive", orEmpty(hive)},
                   {"dnsProtocol", orEmpty(dnsProtocol)},
                   {"uploadSpeedLimit", orEmpty(uploadSpeedLimit)},
                   {"downloadSpeedLimit", orEmpty(downloadSpeedLimit)},
                   {"ipv6Enable", orEmpty(ipv6Enable)}},
              std::move(completion));
}

void VPNManager::setToken(OptText app, OptText uid, OptText token, OptText device, OptText version,
                          ErrorCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    fields_.app = app;
    fields_.uid = uid;
    fields_.token = token;
    fields_.device = device;
    fields_.version = version;
  }
  sendCommand("settoken",
              Json{{"app", orEmpty(app)},
                   {"uid", orEmpty(uid)},
                   {"token", orEmpty(token)},
                   {"device", orEmpty(device)},
                   {"version", orEmpty(version)}},
              std::move(completion));
}

// The message names the value "state"; the start options name the same value "force".
void VPNManager::setForce(OptText state, ErrorCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    fields_.state = state;
  }
  sendCommand("setforce", Json{{"state", orEmpty(state)}}, std::move(completion));
}

// Only stored, with no message to a running tunnel, so a new value counts from the next start; the
// same holds for setSplitRules.
void VPNManager::setDnsServer(OptText value) {
  std::lock_guard lock(mutex_);
  fields_.dnsServer = std::move(value);
}

void VPNManager::setSplitRules(std::optional<TextMap> value) {
  std::lock_guard lock(mutex_);
  fields_.splitRules = std::move(value);
}

// Sends a request marked with a fresh random id and accepts only a reply that repeats it. Unlike
// sendCommand it does not look at connected_, so the send is tried whenever reload yields an
// enabled profile.
void VPNManager::sendStunRequest(
    OptText server, OptText port, bool preferIPv6,
    std::function<void(std::optional<Json>, std::optional<NEError>)> completion) {
  reload("sendStunRequest", [this, server, port, preferIPv6, completion](
                                std::optional<Profile> profile, std::optional<NEError> error) {
    if (error || !profile) {
      completion(std::nullopt, error);
      return;
    }
    const std::string id =
        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    std::string data;
    try {
      data = Json{{"cmd", "stun"},
                  {"id", id},
                  {"server", orEmpty(server)},
                  {"port", orEmpty(port)},
                  {"prefer_ipv6", preferIPv6}}
                 .dump();
    } catch (const Json::exception& e) {
      completion(std::nullopt, NEError{"JSONSerialization", e.id, e.what()});
      return;
    }
    auto sent = system_->sendProviderMessage(
        profile->identifier, data, [id, completion](std::optional<std::string> reply) {
          if (!reply || reply->empty()) {
            completion(std::nullopt, stunError(-3, "No response data"));
            return;
          }
          Json parsed;
          try {
            parsed = Json::parse(*reply);
          } catch (const Json::parse_error& e) {
            std::string what = e.what();
            if (what.empty()) what = "(no description)";
            completion(
                std::nullopt,
                NEError{"JSONParser", e.id,
                        what + ", raw response received: " +
                            (validUtf8(*reply) ? *reply : std::string("(unreadable response)"))});
            return;
          }
          // A reply that is valid JSON but no object, such as a list, is refused here as well.
          if (!parsed.is_object() || !parsed.contains("id") || parsed["id"] != id) {
            completion(std::nullopt, stunError(-4, "Mismatched response id"));
            return;
          }
          // A text error is passed on as it is, anything else as its JSON: "timeout" gives the
          // text timeout, and {"c":1} gives {"c":1}.
          if (parsed.contains("error")) {
            completion(std::nullopt, stunError(-5, parsed["error"].is_string()
                                                       ? parsed["error"].get<std::string>()
                                                       : parsed["error"].dump()));
            return;
          }
          completion(parsed, std::nullopt);
        });
    // An error returned at once by the send goes to the caller from here, since it does not depend
    // on a reply.
    if (sent) completion(std::nullopt, *sent);
  });
}

void VPNManager::statusChangeObserverInit() {
  // The atomic exchange lets one caller through, even when access and a profile creation arrive
  // together on different threads; a second observer would handle each change twice.
  if (observerInstalled_.exchange(true)) return;
  system_->addStatusObserver([this](const Profile& profile, VPNStatus status) {
    onMain([this, profile, status] {
      if (!isQuorvane(profile.protocolConfiguration)) return;
      // The old value of connected_ must be tested before it is overwritten below, as it tells a
      // lost connection from a tunnel that was not up. On a loss, access loads the profile again
      // and reads its status; it may also enable or recreate the profile.
      if (status != VPNStatus::Connected && connected_.load())
        access([](std::optional<NEError>) {});
      connected_ = status == VPNStatus::Connected;
    });
  });
}

}  // namespace host
