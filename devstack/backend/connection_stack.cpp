/*
 * Brings up the STUN servers and the node fleet, keeps the token file in step with the accounts,
 * and publishes the resulting ports and addresses in the backend state. start must run first,
 * since reset, describe and publish use the fleet it creates without a null check. Both start and
 * reset end in publish, which rebuilds the node list and the remote keys from the configuration
 * and the servers. The client settings are read from the same servers and hosts.
 */
#include "connection_stack.h"

#include "host.h"
#include "node_fleet.h"
#include "stack.h"
#include "stun_server.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace devstack {

ConnectionStack::ConnectionStack(BackendStack& stack, QObject* parent)
    : QObject(parent), stack_(stack) {}

ConnectionStack::~ConnectionStack() = default;

bool ConnectionStack::start(const TlsMaterial& tls, const ConnectionOptions& options,
                            QString* error) {
  const Json& config = stack_.configuration();
  BackendState& state = stack_.state();
  // Kept as a pointer so that each STUN server reads the public address at the time of a request,
  // and a change by the control endpoint shows without a restart. The state must therefore be
  // reloaded in place, not moved.
  const ConnectionAreas* areas = &state.connection;
  for (const Json& s : config.value("stun", Json::object()).value("servers", Json::array())) {
    const QHostAddress address(qs(s.value("address", std::string())));
    const QString name = qs(s.value("name", std::string()));
    // Text that does not parse gives a null address and is refused too. The loopback rule keeps
    // these servers reachable from this machine only.
    if (name.isEmpty() || address.isNull() || !address.isLoopback()) {
      if (error)
        *error = QStringLiteral("every STUN server needs a name and a loopback address: %1")
                     .arg(qs(s.dump()));
      return false;
    }
    auto* server = new StunServer(
        name, address, s.value("port", 0),
        [areas](QAbstractSocket::NetworkLayerProtocol family) {
          return family == QAbstractSocket::IPv6Protocol ? areas->publicIp6 : areas->publicIp;
        },
        this);
    QString why;
    if (!server->start(&why)) {
      // Deleted before it could enter the list, so the list holds just servers that started.
      delete server;
      // An optional server (IPv6 where the machine may have none) is left out.
      if (s.value("optional", false)) continue;
      if (error) *error = why;
      return false;
    }
    stun_.push_back(server);
  }

  // Created even when no node servers are to run, because describing, resetting and publishing all
  // ask the fleet.
  fleet_ = new NodeFleet(this);
  if (!options.nodeDir.isEmpty()) {
    QDir().mkpath(options.nodeDir);
    // Narrowed to the owner before the token file is written into it.
    QFile::setPermissions(options.nodeDir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    tokenFile_ = QDir(options.nodeDir).filePath(QStringLiteral("tokens"));
    // From here on each token change rewrites the file. The callback holds `this`, so the account
    // store must not call it once this object is gone.
    state.accounts.onTokensChanged = [this] { writeTokenFile(nullptr); };
    // Written before the fleet starts, because the node servers read it.
    if (!writeTokenFile(error)) return false;
    if (!options.hiveProgram.isEmpty()) {
      const Json nodes = config.value("catalogue", Json::object()).value("nodes", Json::array());
      if (!fleet_->start(nodes, tls, options.nodeDir, options.hiveProgram, error)) return false;
    }
  }
  // Comes last, since the node ports are asked from the fleet.
  publish();
  return true;
}

bool ConnectionStack::writeTokenFile(QString* error) const {
  if (tokenFile_.isEmpty()) return true;
  // Digests only: the file never holds a token that works anywhere.
  // The client's hello names the account by its sign-in name when it has one, else by its
  // number: each token is listed under both.
  QByteArray text = "# uid sha256:digest of every login token the development backend accepts\n";
  for (const auto& entry : stack_.state().accounts.activeTokenDigests()) {
    // The rest of the line is shared: uid 7 with the name "demo" gives "7 sha256:..." and "demo
    // sha256:..." with the same digest.
    const QByteArray line = " sha256:" + entry.digest.toHex() + '\n';
    text += QByteArray::number(entry.uid) + line;
    // A space separates the fields and a newline ends the entry, so a name containing one would
    // break the format; such an account is listed by number alone.
    const QByteArray name = entry.name.toUtf8();
    if (!name.isEmpty() && !name.contains(' ') && !name.contains('\t') && !name.contains('\n'))
      text += name + line;
  }
  // QSaveFile writes to a temporary file and puts it in place on commit, so a reader finds either
  // the old list or the new one. After a short write commit is not reached and the old file stays.
  QSaveFile f(tokenFile_);
  if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit()) {
    if (error) *error = QStringLiteral("cannot write the token file %1").arg(tokenFile_);
    return false;
  }
  QFile::setPermissions(tokenFile_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return true;
}

void ConnectionStack::reset() {
  for (StunServer* s : stun_) s->reset();
  fleet_->reset();
  publish();
}

void ConnectionStack::publish() {
  BackendState& state = stack_.state();
  const Json& config = stack_.configuration();
  // The ports must be stored before the list is set, because setNodeList reads them to fill in
  // "auto" and 0.
  state.connection.nodePorts = fleet_->ports();
  setNodeList(state.connection,
              config.value("catalogue", Json::object()).value("nodes", Json::array()));

  // The remote keys that lead a client to the stack's servers, unless the configuration names
  // values of its own.
  const Json configured =
      config.value("remote_config", Json::object()).value("keys", Json::object());
  // Tested by presence, so even an empty configured value keeps the stack from writing its own.
  // The values are stored as JSON text, hence the dump.
  if (!configured.contains("stun_servers")) {
    Json entries = Json::array();
    for (StunServer* s : stun_) entries.push_back(ss(s->entry()));
    state.configKeys["stun_servers"] = entries.dump();
  }
  if (!configured.contains("internet_test_status")) {
    const Json test = config.value("internet_test", Json::object());
    const QString path = qs(test.value("path", std::string("/generate_204")));
    Json domains = Json::array();
    for (BackendHost* h : stack_.hosts())
      if (h->spec().service == QLatin1String("nettest"))
        domains.push_back(ss(h->httpsUrl() + path));
    state.configKeys["internet_test_status"] =
        Json{{"status", test.value("status", std::string("true"))},
             {"domains", domains},
             {"on_fail_action", test.value("on_fail_action", std::string("none"))}}
            .dump();
  }
}

// Gives the first host that has both the service and the address family, or empty text when there
// is none.
QString ConnectionStack::serviceUrl(const QString& service, bool ipv6) const {
  for (BackendHost* h : stack_.hosts())
    if (h->spec().service == service &&
        (h->spec().address.protocol() == QAbstractSocket::IPv6Protocol) == ipv6)
      return h->httpsUrl();
  return {};
}

Json ConnectionStack::clientSettings() const {
  Json settings = Json::object();
  Json stun = Json::array();
  for (StunServer* s : stun_) stun.push_back(ss(s->entry()));
  settings["stun_servers"] = stun;
  // Only the IP information service is offered for both families; the other two are looked up on
  // IPv4 hosts alone.
  const std::pair<const char*, QString> urls[] = {
      {"ip_info_url", serviceUrl(QStringLiteral("ipinfo"), false)},
      {"ip_info_v6_url", serviceUrl(QStringLiteral("ipinfo"), true)},
      {"ip_country_url", serviceUrl(QStringLiteral("country"), false)},
      {"public_ip_url", serviceUrl(QStringLiteral("public_ip"), false)}};
  // A service the stack does not run keeps the client's built-in address.
  for (const auto& [key, url] : urls)
    if (!url.isEmpty()) settings[key] = ss(url);
  return settings;
}

Json ConnectionStack::describe() const {
  Json stun = Json::array();
  for (StunServer* s : stun_) stun.push_back(s->describe());
  return Json{{"stun", stun}, {"nodes", fleet_->describe()}, {"token_file", ss(tokenFile_)}};
}

// The first match in configuration order wins, and null means that no running server has this name
// or entry.
StunServer* ConnectionStack::stunServer(const QString& name) const {
  for (StunServer* s : stun_)
    if (s->name() == name || s->entry() == name) return s;
  return nullptr;
}

}  // namespace devstack
