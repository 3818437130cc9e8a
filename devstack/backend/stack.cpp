/*
 * Brings up the whole development backend from one configuration and describes it to clients and
 * tools. startHosts() merges the built-in JSON with the caller's overlay, loads it into state_,
 * then starts the hosts, the connection part, the optional chat program and last the control
 * server. Routers and hosts refer to the same state_, so a change there shows in the next answer
 * without a restart. reset() relies on this: it loads state_ again from the kept config_ while the
 * hosts go on running. clientConfig() and info() read the running parts, so they belong after a
 * successful start.
 */
#include "stack.h"

#include "chat_runner.h"
#include "control.h"
#include "host.h"
#include "hub_forwarder.h"
#include "routes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

namespace devstack {

namespace {

Json readJsonResource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return Json::object();
  const QByteArray bytes = f.readAll();
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object;
  // startHosts() tests for that. A missing resource gives an empty object instead.
  return Json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

// QSaveFile writes beside the target and replaces it on commit, so a reader never meets half a
// file and a failed write leaves the old one in place.
bool writeAtomically(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
    if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return false;
  }
  return true;
}

const QStringList kModes = {QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("get"),
                            QStringLiteral("zelt")};

}  // namespace

BackendStack::BackendStack(QObject* parent) : QObject(parent) {}
BackendStack::~BackendStack() = default;

Json BackendStack::builtInConfiguration() {
  return readJsonResource(QStringLiteral(":/devstack/backend/backend.json"));
}

// Runs at the start and again on every reset, so what a control may have changed has to be set
// back here, including the fields that simply become empty.
void BackendStack::loadState() {
  const Json& c = config_;
  state_.signing.constant =
      QByteArray::fromStdString(c["signing"].value("constant", std::string()));
  state_.signing.substitutions = qs(c["signing"].value("substitutions", std::string()));
  state_.aesKey =
      QByteArray::fromBase64(QByteArray::fromStdString(c["app"].value("aes_key", std::string())));
  state_.apiMode = qs(c.value("api_mode", std::string("3")));

  const Json rc = c.value("remote_config", Json::object());
  state_.configKeys = rc.value("keys", Json::object());
  // Filled in only when the configuration does not name it: mode "zelt" reports "3", the other
  // modes report themselves.
  if (!state_.configKeys.contains("api_version"))
    state_.configKeys["api_version"] =
        state_.apiMode == QLatin1String("zelt") ? "3" : ss(state_.apiMode);
  // The chat service's client id, as the client sends it back in its token requests.
  const QString chatClientId = textOf(c.value("chat", Json::object()), "client_id");
  if (!state_.configKeys.contains("wendle_client_id") && !chatClientId.isEmpty())
    state_.configKeys["wendle_client_id"] = ss(chatClientId);
  state_.appUpdate = rc.value("app_update", Json::object());
  // The default is 256 * 1024 = 262144 bytes.
  state_.updatePackage = makeUpdatePackage(rc.value("update_package_bytes", qint64(256 * 1024)));
  state_.configForm = QStringLiteral("auto");
  state_.configRefusal.clear();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Without a configured stamp the load time serves, so a reset also gives the configuration a new
  // stamp.
  state_.configStamp = rc.contains("stamp") ? rc["stamp"] : Json(now);
  state_.translations = c.value("translations", Json::object());
  state_.translationStamp = Json(now);
  state_.reportHubs = Json();
  state_.reportNeedles = Json();
  state_.reportRefusal.clear();
  state_.countryCode = qs(c.value("ping", Json::object()).value("country_code", std::string()));
  state_.needlePages = c.value("needle_pages", Json::object());
  const Json socket = c.value("socket", Json::object());
  state_.socketMaxRequestBytes = socket.value("max_request_bytes", qint64(16 * 1024 * 1024));
  state_.socketIdleTimeoutMs = socket.value("idle_timeout_ms", 30000);
  state_.accounts.load(c.value("accounts", Json::object()));
  loadAccountAreas(state_, c);
  loadStoreAreas(state_, c);
  // At the first start the pages host is not up yet, so startHosts() calls this again once its URL
  // is known; on a reset the URL is already there.
  fillPagesLinks(state_);
  loadConnectionState(state_, c);
  loadWebContents(state_, c);
}

// Reading a setting as the wrong type throws deep inside the start; this turns it into an ordinary
// failure with a message.
bool BackendStack::start(const StackOptions& options, QString* error) {
  try {
    return startHosts(options, error);
  } catch (const std::exception& e) {
    // A setting of the wrong type in the configuration.
    if (error) *error = QStringLiteral("configuration: ") + QString::fromUtf8(e.what());
    return false;
  }
}

bool BackendStack::startHosts(const StackOptions& options, QString* error) {
  config_ = builtInConfiguration();
  if (!config_.is_object()) {
    if (error) *error = QStringLiteral("the built-in configuration does not parse");
    return false;
  }
  // A merge patch joins objects member by member and removes a member set to null, but replaces
  // arrays whole: an overlay that names "hosts" has to list all the hosts it wants.
  config_.merge_patch(options.overlay);
  // Applied after the overlay, so the option wins over both sources.
  if (!options.apiMode.isEmpty()) config_["api_mode"] = ss(options.apiMode);
  if (!kModes.contains(qs(config_.value("api_mode", std::string())))) {
    if (error)
      *error = QStringLiteral("api_mode must be one of %1").arg(kModes.join(QStringLiteral(", ")));
    return false;
  }
  loadState();
  // Checked after loadState() because the lengths are those of the decoded values; the AES key
  // must have 32 bytes once its base64 is undone.
  if (state_.signing.constant.size() != 40 || state_.signing.substitutions.size() != 11 ||
      state_.aesKey.size() != 32) {
    if (error)
      *error = QStringLiteral(
          "signing.constant needs 40 characters, signing.substitutions 11, app.aes_key 32 bytes");
    return false;
  }
  // These callbacks read hosts_ and pages_ when they are called, so they can be set before a host
  // exists; until then they give empty results.
  state_.baseUrlOf = [this](const QString& name) { return baseUrlOf(name); };
  state_.hubUrls = [this] {
    QStringList urls;
    for (BackendHost* h : hosts_)
      if (h->spec().role == QLatin1String("hub")) urls << baseUrlOf(h->name());
    return urls;
  };
  state_.needlePageUrls = [this] {
    QStringList urls;
    if (!pages_) return urls;
    for (auto it = state_.needlePages.begin(); it != state_.needlePages.end(); ++it)
      urls << pages_->httpsUrl() + needlePagePath(qs(it.key()));
    return urls;
  };

  // Every host is read and checked before the first one starts, since the certificate needs the
  // full list of addresses and a bad entry should stop the start early.
  std::vector<HostSpec> specs;
  QStringList addresses{QStringLiteral("127.0.0.1")};
  for (const Json& h : config_.value("hosts", Json::array())) {
    HostSpec s;
    s.name = qs(h.value("name", std::string()));
    s.role = qs(h.value("role", std::string("hub")));
    s.channel = qs(h.value("channel", std::string()));
    s.service = qs(h.value("service", std::string()));
    s.address = QHostAddress(qs(h.value("address", std::string())));
    s.httpsPort = h.value("https_port", 0);
    s.httpPort = h.value("http_port", 0);
    s.tcpPort = h.value("tcp_port", 0);
    // An address that does not parse is null and is refused here; the loopback rule keeps the
    // hosts out of reach of other machines.
    if (s.name.isEmpty() || s.address.isNull() || !s.address.isLoopback()) {
      if (error)
        *error =
            QStringLiteral("every host needs a name and a loopback address: %1").arg(qs(h.dump()));
      return false;
    }
    addresses << s.address.toString();
    specs.push_back(s);
  }
  auto material = makeTlsMaterial(addresses, {QStringLiteral("localhost")},
                                  config_.value("certificate_days", 30), error);
  if (!material) return false;
  tls_ = *material;

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(QSslCertificate(tls_.serverCertificatePem));
  // The key is read as an elliptic-curve key, so makeTlsMaterial has to supply one of that kind.
  tls.setPrivateKey(QSslKey(tls_.serverKeyPem, QSsl::Ec));
  // On the server side this means that clients are not asked for a certificate of their own.
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);

  // Made before the hosts, because each of them is given this pointer.
  forwarder_ = new HubForwarder(QSslCertificate::fromData(tls_.caCertificatePem), this);
  // Routes are added once per stack and hold on to state_, so reset() does not have to touch the
  // routers.
  addApiRoutes(apiRouter_, state_);
  addNeedlePageRoutes(pagesRouter_, state_);
  addDownloadRoutes(pagesRouter_, state_);
  addGatewayPageRoutes(pagesRouter_, state_);

  // Runs parallel to `specs`: each entry either added one spec or ended the start, so index i
  // means the same host in both.
  const Json hostList = config_.value("hosts", Json::array());
  for (size_t i = 0; i < specs.size(); ++i) {
    const HostSpec& s = specs[i];
    const bool pages = s.role == QLatin1String("pages");
    Router* router = pages ? &pagesRouter_ : &apiRouter_;
    // The count is taken before the subscript creates the entry, so several hosts with the same
    // service share one router and its routes are added once.
    if (s.role == QLatin1String("web") && !webRouters_.count(s.service))
      addWebServiceRoutes(webRouters_[s.service], s.service, state_);
    if (s.role == QLatin1String("web")) router = &webRouters_[s.service];
    auto* host = new BackendHost(s, router, &state_, tls, forwarder_, this);
    if (!host->start(error)) {
      delete host;
      // An optional host (IPv6 where the machine may have none) is left out.
      if (hostList[i].value("optional", false)) {
        // The message of a host that was left out must not remain after a start that succeeds.
        if (error) error->clear();
        continue;
      }
      return false;
    }
    // The pages host stays out of hosts_, so hubUrls and baseUrlOf() pass it over; findHost() and
    // reset() add it themselves.
    if (pages) {
      pages_ = host;
      state_.pagesUrl = host->httpUrl();
      fillPagesLinks(state_);
    } else
      hosts_.push_back(host);
  }

  connection_ = new ConnectionStack(*this, this);
  if (!connection_->start(tls_, options.connection, error)) return false;

  if (!options.chatProgram.isEmpty()) {
    chat_ = new ChatRunner(this);
    if (!chat_->start(config_.value("chat", Json::object()), tls_, options.chatProgram, error))
      return false;
    // Possible only now, as the chat's URL is asked for once its program has started.
    forwarder_->setChatUpstream(chat_->productionUrl());
  }

  // Comes last, so the control answers only when all it can steer is running.
  control_ = new ControlServer(*this, this);
  const Json control = config_.value("control", Json::object());
  return control_->start(QHostAddress(qs(control.value("address", std::string("127.0.0.1")))),
                         control.value("port", 0), error);
}

// In "zelt" mode clients talk over the socket transport, so the TCP URL is their base; otherwise
// it is the HTTPS one. An unknown name gives an empty string, and so does the pages host.
QString BackendStack::baseUrlOf(const QString& name) const {
  for (BackendHost* h : hosts_)
    if (h->name() == name)
      return state_.apiMode == QLatin1String("zelt") ? h->tcpUrl() : h->httpsUrl();
  return {};
}

// Accepts a name, an address or one of the URLs. The first match wins, so of two hosts on one
// address the address finds the one configured earlier.
BackendHost* BackendStack::findHost(const QString& key) const {
  std::vector<BackendHost*> all = hosts_;
  if (pages_) all.push_back(pages_);
  for (BackendHost* h : all) {
    // The isEmpty() test keeps an empty key from matching a host that has no TCP URL.
    if (h->name() == key || h->spec().address.toString() == key || h->httpsUrl() == key ||
        h->httpUrl() == key || (!h->tcpUrl().isEmpty() && h->tcpUrl() == key))
      return h;
  }
  return nullptr;
}

QString BackendStack::controlUrl() const { return control_ ? control_->url() : QString(); }

Json BackendStack::clientConfig() const {
  Json hubs = Json::array();
  Json channels = Json::object();
  for (BackendHost* h : hosts_) {
    const QString url = baseUrlOf(h->name());
    if (h->spec().role == QLatin1String("hub")) hubs.push_back(ss(url));
    if (h->spec().role == QLatin1String("channel")) {
      Json& list = channels[ss(h->spec().channel)];
      // The first host of a channel finds a null that the subscript has just created; it becomes
      // the list that later hosts of the channel extend.
      if (!list.is_array()) list = Json::array();
      list.push_back(ss(url));
    }
  }
  Json needles = Json::array();
  for (const QString& u : state_.needlePageUrls()) needles.push_back(ss(u));
  Json client = {{"backend",
                  {{"hub_hosts", hubs},
                   {"channel_hub_hosts", channels},
                   {"needle_pages", needles},
                   {"trusted_root", tls_.caCertificatePem.toStdString()},
                   {"sign_constant", state_.signing.constant.toStdString()},
                   {"sign_substitutions", ss(state_.signing.substitutions)}}},
                 {"app", {{"aes_key", config_["app"].value("aes_key", std::string())}}},
                 {"connection", connection_ ? connection_->clientSettings() : Json::object()}};
  if (chat_)
    client["chat"] = {{"base_url", ss(chat_->productionUrl())},
                      {"test_base_url", ss(chat_->testUrl())}};
  return client;
}

Json BackendStack::info() const {
  Json hosts = Json::array();
  for (BackendHost* h : hosts_) hosts.push_back(h->describe());
  Json needles = Json::array();
  for (const QString& u : state_.needlePageUrls()) needles.push_back(ss(u));
  Json info = {{"pid", QCoreApplication::applicationPid()},
               {"api_mode", ss(state_.apiMode)},
               {"control", ss(controlUrl())},
               {"hosts", hosts},
               {"pages", pages_ ? pages_->describe() : Json()},
               {"needle_pages", needles},
               {"ca", tls_.caCertificatePem.toStdString()},
               {"demo_account", state_.accounts.demoAccount()},
               {"connection", connection_ ? connection_->describe() : Json::object()}};
  if (chat_) info["chat"] = chat_->describe();
  // The paths are known only after writeFiles() has set dir_; before that the members are absent.
  if (!dir_.isEmpty()) {
    info["ca_file"] = ss(QDir(dir_).filePath(QStringLiteral("ca.pem")));
    info["client_config"] = ss(QDir(dir_).filePath(QStringLiteral("client.json")));
  }
  return info;
}

bool BackendStack::writeFiles(const QString& dir, QString* error) {
  // Set before info() is called below, so that devstack.json names the two other files.
  dir_ = QDir(dir).absolutePath();
  // The result is not looked at: if the directory cannot be made, opening the first file fails and
  // reports it.
  QDir().mkpath(dir_);
  const QDir d(dir_);
  // The chain stops at the first failure, and devstack.json comes last, so the files it points to
  // are already written when it appears.
  return writeAtomically(d.filePath(QStringLiteral("ca.pem")), tls_.caCertificatePem, error) &&
         writeAtomically(d.filePath(QStringLiteral("client.json")),
                         QByteArray::fromStdString(clientConfig().dump(2)) + '\n', error) &&
         writeAtomically(d.filePath(QStringLiteral("devstack.json")),
                         QByteArray::fromStdString(info().dump(2)) + '\n', error);
}

// Goes back to the configuration as merged at the start, overlay included; hosts, ports and
// certificates stay as they are. Hosts taken down by a control come up again, and the recorded
// requests are cleared last.
void BackendStack::reset() {
  std::vector<BackendHost*> all = hosts_;
  if (pages_) all.push_back(pages_);
  for (BackendHost* h : all) {
    h->clearFaults();
    h->setDown(false);
  }
  loadState();
  if (connection_) connection_->reset();
  state_.clearRequests();
}

}  // namespace devstack
