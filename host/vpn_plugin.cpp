/*
 * Turns calls from the method channel into requests to the packet-tunnel manager or to the XPC
 * helper, and turns the outcomes into replies or short numeric codes. A known call first has its
 * arguments stored in member fields, then a switch picks the handler, which mostly reads those
 * fields rather than the call. On the helper path a handler needs a connection first, then a proxy
 * carrying an error handler, then it sends the request and starts a timer. Reply, error and timer
 * share one guard: the first to claim it answers, and the later ones do nothing.
 */
#include "vpn_plugin.h"

#include "main_queue.h"

#include "platform/config/settings.h"
#include "platform/config/tunnel_carrier.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QVariantMap>

#include <chrono>

namespace host {

namespace {

using namespace std::chrono_literals;
using platform::MethodCall;
using platform::MethodResult;

const QString kXpcConnectionError = QStringLiteral("xpc_connection_error");
const QString kNoProxy = QStringLiteral("Failed to get XPC proxy");

// Keeps a missing argument apart from an empty one: a missing key gives nullopt, while a key sent
// with no text gives an empty string. Handlers that test for required fields rely on this, since
// an empty string passes their check.
OptText arg(const MethodCall& call, const char* key) {
  const QString k = QString::fromLatin1(key);
  if (!call.arguments.contains(k)) return std::nullopt;
  return call.arguments.value(k).toStdString();
}

std::string orEmpty(const OptText& t) { return t.value_or(std::string()); }

QVariant code(const char* c) { return QString::fromLatin1(c); }

// Converts recursively, so nested objects and arrays become nested QVariantMap and QVariantList
// values. A JSON null matches none of the tests and ends as an invalid QVariant.
QVariant toVariant(const nlohmann::json& j) {
  if (j.is_object()) {
    QVariantMap map;
    for (const auto& [k, v] : j.items()) map.insert(QString::fromStdString(k), toVariant(v));
    return map;
  }
  if (j.is_array()) {
    QVariantList list;
    for (const auto& v : j) list.append(toVariant(v));
    return list;
  }
  if (j.is_string()) return QString::fromStdString(j.get<std::string>());
  if (j.is_boolean()) return j.get<bool>();
  // Integers must be tested before is_number, which is true for them as well. With this order 3
  // becomes a qlonglong and 3.0 a double; reversed, both would become doubles.
  if (j.is_number_integer()) return QVariant::fromValue<qlonglong>(j.get<qlonglong>());
  if (j.is_number()) return j.get<double>();
  return {};
}

std::string settingPath(const char* key, const QString& fallback) {
  return platform::Settings::instance().text(QString::fromLatin1(key), fallback).toStdString();
}

}  // namespace

VPNPluginOptions VPNPluginOptions::fromSettings() {
  // The default library path is built from the executable's folder, not the working directory, and
  // keeps its "..": from /opt/x/bin it reads /opt/x/bin/../lib/libcore.so.
  const QDir appDir(QCoreApplication::applicationDirPath());
  // Default construction also builds o.xpcService, whose default constructor reads the helper
  // endpoint from the settings. That is why the member is not assigned below.
  VPNPluginOptions o;
  o.dylib =
      settingPath("host.core_path", appDir.absoluteFilePath(QStringLiteral("../lib/libcore.so")));
  const std::string extension = platform::packetTunnelExtensionPath().toStdString();
  o.hasPacketTunnel = platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension;
  platform::networkextension::ProviderConfig pc;
  pc.profileStorePath =
      settingPath("networkextension.profiles_file",
                  QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                      QStringLiteral("/com.plenvik424.mac/vpn_profiles.json"));
  pc.extensionPath = extension;
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Qt returns an empty path when no runtime location is available; without the temporary-folder
  // fallback the default directory would sit directly under the root.
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  pc.runtimeDirectory =
      settingPath("networkextension.runtime_dir", runtime + QStringLiteral("/com.plenvik424.mac"));
  for (const QString& e : platform::Settings::instance().list(
           QStringLiteral("networkextension.extension_environment")))
    pc.extensionEnvironment.push_back(e.toStdString());
  o.provider = std::make_shared<platform::networkextension::TunnelProviderSystem>(std::move(pc));
  o.notifications = std::make_shared<platform::notifications::DesktopNotificationCenter>(
      QStringLiteral("Plenvik"));
  return o;
}

// Members are initialised in the order the class declares them, not in the order listed here. vpn_
// comes before dylib_, so it has to take options.dylib; reading dylib_ at that point would use a
// string not yet constructed.
VPNPlugin::VPNPlugin(VPNPluginOptions options)
    : vpn_(options.provider, options.dylib),
      xpcService_(options.xpcService),
      dylib_(options.dylib),
      hasPacketTunnel_(options.hasPacketTunnel),
      notifications_(options.notifications) {}

// Callbacks hold their own copy of the alive_ pointer, so the flag can still be read after the
// object is gone. They must test it before touching a member through this.
VPNPlugin::~VPNPlugin() { alive_->store(false); }

VPNPlugin& VPNPlugin::shared() {
  // Holding a raw pointer means no destructor runs at process exit, so callbacks that arrive
  // during shutdown still find the object. The static local also makes the first creation
  // thread-safe.
  static VPNPlugin* instance = new VPNPlugin(VPNPluginOptions::fromSettings());  // never released
  return *instance;
}

void VPNPlugin::registerWithRegistrar(platform::ChannelRegistry* registry, VPNPlugin* plugin) {
  VPNPlugin* target = plugin ? plugin : &shared();
  platform::MethodChannel* channel = registry->hostChannel(QStringLiteral("com.quorvane.app/vpn"));
  target->methodChannel_ = channel;
  // The handler captures a bare pointer, so a plugin passed in by the caller must outlive the
  // handler installed on the channel.
  channel->setMethodCallHandler([target](const MethodCall& call, MethodResult result) {
    target->handleMethodCall(call, std::move(result));
  });
}

// An unknown name and a known field that was never set both give nullopt, so a caller cannot tell
// them apart. useProxy_ and splitRules_ have other types and are reached through their own
// accessors.
OptText VPNPlugin::keptSetting(const std::string& name) const {
  const std::pair<const char*, const OptText*> table[] = {
      {"tlsMode", &tlsMode_},
      {"dnsMode", &dnsMode_},
      {"dnsServer", &dnsServer_},
      {"ip", &ip_},
      {"port", &port_},
      {"hive", &hive_},
      {"dnsProtocol", &dnsProtocol_},
      {"uploadSpeedLimit", &uploadSpeedLimit_},
      {"downloadSpeedLimit", &downloadSpeedLimit_},
      {"ipv6Enable", &ipv6Enable_},
      {"app", &app_},
      {"uid", &uid_},
      {"token", &token_},
      {"device", &device_},
      {"version", &version_},
      {"state", &state_},
      {"deviceApp", &deviceApp_},
      {"deviceName", &deviceName_},
      {"deviceBrand", &deviceBrand_},
      {"deviceModel", &deviceModel_},
      {"deviceOsVersion", &deviceOsVersion_},
      {"property", &property_}};
  for (const auto& [key, field] : table)
    if (name == key) return *field;
  return std::nullopt;
}

// A call replaces its whole group of fields, so an argument left out clears the value kept from an
// earlier call. For example, "set_hive" with only ip, port and hive resets ipv6Enable_ to nullopt,
// even if it was "on" before. Methods without a branch here leave the fields as they were.
void VPNPlugin::writeKeptFields(const MethodCall& call) {
  const QString& m = call.method;
  if (m == QLatin1String("on")) {
    tlsMode_ = arg(call, "tlsMode");
    dnsMode_ = arg(call, "dnsMode");
    dnsServer_ = arg(call, "dnsServer");
    // The flag depends on whether there is text, not on what it says: "1" and "0" both set it, and
    // only an empty value clears it.
    useProxy_ = !call.argument(QStringLiteral("useProxy")).isEmpty();
  } else if (m == QLatin1String("set_hive")) {
    ip_ = arg(call, "ip");
    port_ = arg(call, "port");
    hive_ = arg(call, "hive");
    dnsProtocol_ = arg(call, "dnsProtocol");
    uploadSpeedLimit_ = arg(call, "uploadSpeedLimit");
    downloadSpeedLimit_ = arg(call, "downloadSpeedLimit");
    ipv6Enable_ = arg(call, "ipv6Enable");
  } else if (m == QLatin1String("set_token")) {
    app_ = arg(call, "app");
    uid_ = arg(call, "uid");
    token_ = arg(call, "token");
    device_ = arg(call, "device");
    version_ = arg(call, "version");
  } else if (m == QLatin1String("set_force_routing")) {
    state_ = arg(call, "state");
  } else if (m == QLatin1String("init")) {
    // The "app" argument of init has its own field, because set_token also carries an "app" and
    // the two must not overwrite each other.
    deviceApp_ = arg(call, "app");
    deviceName_ = arg(call, "device_name");
    deviceBrand_ = arg(call, "device_brand");
    deviceModel_ = arg(call, "device_model");
    deviceOsVersion_ = arg(call, "device_os_version");
  } else if (m == QLatin1String("tunnel_property")) {
    property_ = arg(call, "key");
  } else if (m == QLatin1String("set_split_rules")) {
    // The argument map as a whole is the rule set, with no fixed keys. It is built aside and then
    // moved in, so rules from an earlier call do not linger. A call without arguments stores an
    // empty map, which differs from never having been set.
    TextMap rules;
    for (auto it = call.arguments.cbegin(); it != call.arguments.cend(); ++it)
      rules[it.key().toStdString()] = it.value().toStdString();
    splitRules_ = std::move(rules);
  }
}

void VPNPlugin::handleMethodCall(const MethodCall& call, MethodResult result) {
  // A name's position here is its case number in the switch below. Adding or moving a name means
  // changing the cases too, and the loop bound of 14 has to follow the length of the array.
  static const char* const kMethods[] = {"print",
                                         "access",
                                         "init",
                                         "get_tunnel_version",
                                         "get_status",
                                         "on",
                                         "off",
                                         "tunnel_property",
                                         "set_hive",
                                         "set_token",
                                         "set_force_routing",
                                         "set_split_rules",
                                         "get_stun_ip",
                                         "repair_network"};
  int index = -1;
  for (int i = 0; i < 14; ++i)
    if (call.method == QLatin1String(kMethods[i])) {
      index = i;
      break;
    }
  if (index < 0) {
    result.notImplemented();
    return;
  }
  // This has to run before the switch, because the handlers take their values from the fields. It
  // comes after the unknown-method exit, so a call that is not implemented changes no state.
  writeKeptFields(call);
  switch (index) {
    case 0:
      consoleLine(call.argument(QStringLiteral("message")).toStdString());
      result.success();
      return;
    case 1:
      return handleAccess(std::move(result));
    case 2:
      return handleInit(std::move(result));
    case 3: {
      const OptText v = vpn_.getTunnelVersion();
      result.success(v ? QVariant(QString::fromStdString(*v)) : QVariant());
      return;
    }
    case 4:
      return handleGetStatus(std::move(result));
    case 5:
      return handleOn(std::move(result));
    case 6:
      return handleOff(std::move(result));
    case 7: {
      const OptText v = vpn_.tunnelProperty(property_.value_or(std::string()));
      result.success(v ? QVariant(QString::fromStdString(*v)) : QVariant());
      return;
    }
    case 8:
      return handleSetHive(std::move(result));
    case 9:
      return handleSetToken(std::move(result));
    case 10:
      return handleSetForceRouting(std::move(result));
    case 11:
      return handleSetSplitRules(std::move(result));
    case 12:
      return handleGetStunIp(call, std::move(result));
    case 13:
      return handleRepairNetwork(std::move(result));
  }
}

// Answers with a code as a success value, not as a channel error: "0" for access granted, "2000"
// for refused, "1000" for no usable connection and "3000" for no reply in five seconds. The
// packet-tunnel path answers null on completion, whether or not an error came with it.
void VPNPlugin::handleAccess(MethodResult result) {
  const AttemptGuard guard;
  auto answer = [guard, result](QVariant v) {
    if (guard.claim()) result.success(v);
  };
  if (hasPacketTunnel_) {
    vpn_.access([answer](std::optional<NEError>) { answer(QVariant()); });
    afterOnMain(5s, [answer] { answer(code("3000")); });
    return;
  }
  if (!ensureHelperConnection(nullptr)) {
    result.success(code("1000"));
    return;
  }
  if (!hasUpdate_) {
    // An empty optional means that no check was started yet. Storing false before sending keeps a
    // second access call from starting another check while the first is still open.
    hasUpdate_ = false;
    auto alive = alive_;
    xpcService_.checkHelperVersion(xpcConnection_, [this, alive](std::optional<bool> outdated) {
      // The version result can arrive on the connection's queue, so it moves to the main queue
      // before link state is touched. alive is tested there, after the hop, because the object may
      // go away while the task waits.
      onMain([this, alive, outdated] {
        if (*alive) applyVersionCheckResult(outdated);
      });
    });
  }
  // A true result from ensureHelperConnection is not taken as proof of a connection; the pointer
  // itself is tested before a proxy is built on it.
  if (!xpcConnection_) {
    result.success(code("1000"));
    return;
  }
  const Proxy proxy =
      proxyWithErrorHandler([answer](const platform::xpc::Error&) { answer(code("1000")); });
  proxy->access(dylib_,
                [answer](bool ok, std::string, std::string) { answer(code(ok ? "0" : "2000")); });
  afterOnMain(5s, [answer] { answer(code("3000")); });
}

void VPNPlugin::handleInit(MethodResult result) {
  // The manager receives the device details on both paths; only the helper path goes on to send
  // them over XPC as well.
  vpn_.tunnelInit(deviceApp_, deviceName_, deviceBrand_, deviceModel_, deviceOsVersion_);
  if (hasPacketTunnel_) {
    result.success();
    return;
  }
  const AttemptGuard guard;
  // With &result passed, a false return means that answering was left to ensureHelperConnection,
  // so this method must not answer again. Handlers that pass nullptr answer the failure
  // themselves.
  if (!ensureHelperConnection(&result)) return;
  if (!xpcConnection_) {
    result.error(kXpcConnectionError, kNoProxy);
    return;
  }
  const Proxy proxy = proxyWithErrorHandler([guard, result](const platform::xpc::Error& e) {
    if (guard.claim()) result.error(kXpcConnectionError, QString::fromStdString(e.text()));
  });
  auto alive = alive_;
  // Remembers which connection the request went out on, so that a late reply from a replaced
  // connection cannot mark the new one ready. If the old one is gone and none has taken its place,
  // both sides of the comparison are null and equal, which is why xpcConnection_ is tested for
  // null as well.
  std::weak_ptr<platform::xpc::Connection> sentOn = xpcConnection_;
  proxy->tunnelInit(dylib_, orEmpty(deviceApp_), orEmpty(deviceName_), orEmpty(deviceBrand_),
                    orEmpty(deviceModel_), orEmpty(deviceOsVersion_),
                    [this, alive, guard, result, proxy, sentOn] {
                      onMain([this, alive, proxy, sentOn] {
                        // The reply counts for the connection it came on only.
                        if (!*alive || sentOn.lock() != xpcConnection_ || !xpcConnection_) return;
                        // exchange gives the former value while setting the flag, so only the
                        // change from not ready to ready can send the settings; a repeated init
                        // does not send them again from here.
                        const bool wasReady = helperReady_.exchange(true);
                        // Readiness reached this way gets the kept settings too; an attempt under
                        // way sends them itself.
                        if (!wasReady && !helperInitializing_) sendKeptSettings(proxy, {});
                      });
                      // The call is answered straight from the reply, without waiting for the task
                      // queued above. The caller may therefore get its answer before helperReady_
                      // turns true.
                      if (guard.claim()) result.success();
                    });
  afterOnMain(5s, [guard, result] {
    if (guard.claim())
      result.error(QStringLiteral("timeout"), QStringLiteral("Helper did not respond in time"));
  });
}

// The two paths report failure differently. With the packet tunnel a silent back end reads as
// false after one second; with the helper, a missing connection, an XPC error or a time-out gives
// null, so the caller can tell "unknown" from "off".
void VPNPlugin::handleGetStatus(MethodResult result) {
  const AttemptGuard guard;
  if (hasPacketTunnel_) {
    vpn_.status([guard, result](bool on) {
      if (guard.claim()) result.success(on);
    });
    afterOnMain(1s, [guard, result] {
      if (guard.claim()) result.success(false);
    });
    return;
  }
  if (!ensureHelperConnection(nullptr) || !xpcConnection_) {
    result.success();
    return;
  }
  const Proxy proxy = proxyWithErrorHandler([guard, result](const platform::xpc::Error&) {
    if (guard.claim()) result.success();
  });
  proxy->getStatusWithCompletion([guard, result](bool on) {
    if (guard.claim()) result.success(on);
  });
  afterOnMain(1s, [guard, result] {
    if (guard.claim()) result.success();
  });
}

void VPNPlugin::sendSwitchOn(const Proxy& proxy, std::function<void()> replied) {
  // The fields are read at the moment of sending, so a switch-on that waited for readiness uses
  // the latest kept values. An unset tlsMode_ is sent as "31", the other unset texts as empty
  // strings.
  proxy->iosOn(dylib_, tlsMode_.value_or("31"), orEmpty(dnsMode_), orEmpty(dnsServer_), useProxy_,
               [replied = std::move(replied)] {
                 // Callers may pass an empty function, and calling an empty std::function would
                 // throw.
                 if (replied) replied();
               });
}

// On the helper path this is a chain: wait for readiness, send iosOn, ask for the status, then
// answer. "0" needs a status of on, "2000" means the helper replied but the status is off, "1000"
// is a connection error and "3000" a time-out. A readiness failure passes its own code through.
void VPNPlugin::handleOn(MethodResult result) {
  const AttemptGuard guard;
  auto answer = [guard, result](QVariant v) {
    if (guard.claim()) result.success(v);
  };
  if (hasPacketTunnel_) {
    // The DNS server is handed over before start, so that the value is in the manager when the
    // tunnel comes up.
    vpn_.setDnsServer(dnsServer_);
    vpn_.start(tlsMode_, [answer](std::optional<NEError> e) { answer(tunnelStartResultCode(e)); });
    afterOnMain(5s, [answer] { answer(code("3000")); });
    return;
  }
  if (!ensureHelperConnection(nullptr) || !xpcConnection_) {
    result.success(code("1000"));
    return;
  }
  const Proxy proxy =
      proxyWithErrorHandler([answer](const platform::xpc::Error&) { answer(code("1000")); });
  auto alive = alive_;
  ensureHelperReady(
      proxy,
      [this, alive, guard, result, proxy] {
        // If the timer or an error has already answered, the tunnel must not be started for a call
        // that was reported as failed. isSet only looks; claiming here would block the real answer
        // further down the chain.
        if (guard.isSet()) return;
        sendSwitchOn(proxy, [this, alive, guard, result, proxy] {
          if (guard.isSet()) return;
          // The helper replies once the core tried to start; whether the mode runs is its
          // status (a start that failed in the core reads as off).
          proxy->getStatusWithCompletion([this, alive, guard, result](bool on) {
            if (!guard.claim()) return;  // answered already: vpnOn stays as it is
            if (!on) {
              result.success(code("2000"));
              return;
            }
            if (*alive) vpnOn_ = true;
            result.success(code("0"));
          });
        });
      },
      [answer](const QString& failure) { answer(failure); });
  // The wait is longer while the helper is not ready, because readiness has to fit into the same
  // limit as the switch-on and the status query: 15 seconds instead of 8.
  afterOnMain(helperReady_ ? 8s : 15s, [answer] { answer(code("3000")); });
}

void VPNPlugin::handleOff(MethodResult result) {
  // Cleared before anything is sent, so the tunnel counts as off even when the request fails or
  // times out.
  vpnOn_ = false;
  const AttemptGuard guard;
  // Completion and time-out share this answer, so a stop that takes longer than five seconds still
  // reports success. On the helper path only connection trouble is reported as an error.
  auto nothing = [guard, result] {
    if (guard.claim()) result.success();
  };
  if (hasPacketTunnel_) {
    vpn_.stop([nothing](std::optional<NEError>) { nothing(); });
    afterOnMain(5s, nothing);
    return;
  }
  if (!ensureHelperConnection(&result)) return;
  if (!xpcConnection_) {
    result.error(kXpcConnectionError, kNoProxy);
    return;
  }
  const Proxy proxy = proxyWithErrorHandler([guard, result](const platform::xpc::Error& e) {
    if (guard.claim()) result.error(kXpcConnectionError, QString::fromStdString(e.text()));
  });
  proxy->iosOff(dylib_, nothing);
  afterOnMain(5s, nothing);
}

void VPNPlugin::handleSetHive(MethodResult result) {
  // The helper action dereferences these three, so they are required. If one is missing, the call
  // succeeds without sending anything; the other four are optional.
  if (!ip_ || !port_ || !hive_) {
    result.success();
    return;
  }
  runOnBackend(
      std::move(result),
      [this](Done done) {
        vpn_.setHive(ip_, port_, hive_, dnsProtocol_, uploadSpeedLimit_, downloadSpeedLimit_,
                     ipv6Enable_, [done](std::optional<NEError>) { done(); });
      },
      [this](const Proxy& proxy, Done done) {
        proxy->setHive(dylib_, *ip_, *port_, *hive_, dnsProtocol_.value_or("tls"),
                       uploadSpeedLimit_.value_or("6400"), downloadSpeedLimit_.value_or("0"),
                       ipv6Enable_.value_or("off"), done);
      });
}

void VPNPlugin::handleSetToken(MethodResult result) {
  // All five values are required, since the helper action dereferences them; with one missing,
  // nothing is sent and the call still succeeds.
  if (!app_ || !uid_ || !token_ || !device_ || !version_) {
    result.success();
    return;
  }
  runOnBackend(
      std::move(result),
      [this](Done done) {
        vpn_.setToken(app_, uid_, token_, device_, version_,
                      [done](std::optional<NEError>) { done(); });
      },
      [this](const Proxy& proxy, Done done) {
        proxy->setToken(dylib_, *app_, *uid_, *token_, *device_, *version_, done);
      });
}

void VPNPlugin::handleSetForceRouting(MethodResult result) {
  if (!state_) {
    result.success();
    return;
  }
  runOnBackend(
      std::move(result),
      [this](Done done) { vpn_.setForce(state_, [done](std::optional<NEError>) { done(); }); },
      [this](const Proxy& proxy, Done done) { proxy->setForce(dylib_, *state_, done); });
}

void VPNPlugin::handleSetSplitRules(MethodResult result) {
  runOnBackend(
      std::move(result),
      [this](Done done) {
        vpn_.setSplitRules(splitRules_);
        // Setting the rules on the manager takes no callback, so done is called at once. Without
        // it the call would not be completed by this action.
        done();
      },
      [this](const Proxy& proxy, Done done) {
        proxy->setSplitRules(dylib_, splitRules_.value_or(TextMap{}), done);
      });
}

// Works on the packet-tunnel path only; with the helper the answer is null. The arguments belong
// to this one request and are not kept. Null is also the answer after five seconds, or when
// neither a reply nor an error is delivered.
void VPNPlugin::handleGetStunIp(const MethodCall& call, MethodResult result) {
  const OptText server = arg(call, "server");
  const OptText port = arg(call, "port");
  // Only the exact text "true" selects IPv6; "1" or "True" count as false.
  const bool preferIPv6 = call.argument(QStringLiteral("prefer_ipv6")) == QLatin1String("true");
  if (!hasPacketTunnel_) {
    result.success();
    return;
  }
  const AttemptGuard guard;
  vpn_.sendStunRequest(
      server, port, preferIPv6,
      [guard, result](std::optional<nlohmann::json> reply, std::optional<NEError> error) {
        if (!guard.claim()) return;
        if (error)
          result.error(QStringLiteral("STUN_ERROR"), QString::fromStdString(error->description));
        else
          result.success(reply ? toVariant(*reply) : QVariant());
      });
  afterOnMain(5s, [guard, result] {
    if (guard.claim()) result.success();
  });
}

void VPNPlugin::handleRepairNetwork(MethodResult result) {
  if (hasPacketTunnel_) {
    result.success(code("0"));
    return;
  }
  const AttemptGuard guard;
  if (!ensureHelperConnection(&result)) return;
  if (!xpcConnection_) {
    result.error(kXpcConnectionError, kNoProxy);
    return;
  }
  const Proxy proxy = proxyWithErrorHandler([guard, result](const platform::xpc::Error& e) {
    if (guard.claim()) result.error(kXpcConnectionError, QString::fromStdString(e.text()));
  });
  // The helper's flag is the outcome: a reset that failed for some service is no success.
  proxy->resetDNSWithCompletion([guard, result](bool reset) {
    if (!guard.claim()) return;
    if (reset)
      result.success(code("0"));
    else
      result.error(QStringLiteral("dns_reset_failed"),
                   QStringLiteral("The helper could not reset the DNS of every network service"));
  });
  // A time-out is a success carrying "3000", unlike a failed reset, which is a channel error.
  // Callers have to look at the value, not only at whether the call succeeded.
  afterOnMain(10s, [guard, result] {
    if (guard.claim()) result.success(code("3000"));
  });
}

void VPNPlugin::stopAndExitHelper(std::shared_ptr<platform::dispatch::Semaphore> done) {
  vpnOn_ = false;
  const AttemptGuard guard;
  // Completion, XPC error and timer can all fire, and the semaphore counts its signals. The guard
  // keeps the count at one, so a later wait cannot pass on a left-over signal.
  auto signal = [guard, done] {
    if (guard.claim()) done->signal();
  };
  if (hasPacketTunnel_) {
    vpn_.stop([signal](std::optional<NEError>) { signal(); });
    return;
  }
  // Quitting never installs a helper: an installation would block the quit beyond its bound,
  // and a helper that is not there has nothing to stop.
  if ((!xpcConnection_ && !xpcService_.helperFileExists()) || !ensureHelperConnection(nullptr) ||
      !xpcConnection_) {
    // The tests above run in order: without a connection and without a helper file,
    // ensureHelperConnection is not reached. This exit still has to signal, or whoever waits on
    // the semaphore would stay blocked.
    signal();
    return;
  }
  const Proxy proxy = proxyWithErrorHandler([signal](const platform::xpc::Error&) { signal(); });
  proxy->exitHelperWithCompletion(signal);
  afterOnMain(10s, signal);
}

// The domain is compared before the number, since the same number means something else in another
// domain. Code 2 in kVPNErrorDomain gives "2005", but code 2 elsewhere gives "2006", as does code
// 6 in this domain.
QString VPNPlugin::tunnelStartResultCode(const std::optional<NEError>& error) {
  if (!error) return QStringLiteral("0");
  if (error->domain == platform::networkextension::kVPNErrorDomain) {
    switch (error->code) {
      case 1:
        return QStringLiteral("2008");
      case 2:
        return QStringLiteral("2005");
      case 3:
        return QStringLiteral("2009");
      case 4:
        return QStringLiteral("2010");
      case 5:
        return QStringLiteral("2011");
      default:
        break;
    }
  }
  return QStringLiteral("2006");
}

}  // namespace host
