#pragma once
// The development backend as one object: its configuration, its certificate authority, the
// stand-in hosts on their loopback addresses, the pages host, the hub forwarder and the
// control endpoint. `plenvik-devstack-backend` runs one; tests may run one in-process.

#include "certificates.h"
#include "connection_stack.h"
#include "json.h"
#include "router.h"
#include "state.h"

#include <QObject>
#include <QString>

#include <map>
#include <vector>

namespace devstack {

class BackendHost;
class ChatRunner;
class ControlServer;
class HubForwarder;

struct StackOptions {
  QString apiMode;                // "3", "1", "get" or "zelt"; empty: the configuration's
  Json overlay = Json::object();  // merged over the built-in configuration (JSON merge patch)
  ConnectionOptions connection;   // the token file and the node servers
  QString chatProgram;            // the chat service (plenvik-devstack-chat); empty: none runs
};

class BackendStack : public QObject {
  Q_OBJECT
 public:
  explicit BackendStack(QObject* parent = nullptr);
  ~BackendStack() override;

  // The configuration the stack starts from when nothing overrides it.
  static Json builtInConfiguration();

  bool start(const StackOptions& options, QString* error);

  // What runs where (devstack.json) and the client's configuration (client.json).
  Json info() const;
  Json clientConfig() const;
  // Writes ca.pem, client.json and devstack.json into `dir`, each atomically.
  bool writeFiles(const QString& dir, QString* error);

  QString controlUrl() const;
  const QByteArray& caCertificatePem() const { return tls_.caCertificatePem; }
  const Json& configuration() const { return config_; }

  // A host by its name, its address or one of its URLs.
  BackendHost* findHost(const QString& key) const;
  const std::vector<BackendHost*>& hosts() const { return hosts_; }
  BackendState& state() { return state_; }
  ConnectionStack* connection() const { return connection_; }
  ChatRunner* chat() const { return chat_; }

  // Every host up without faults, the state as configured, the request log empty.
  void reset();

 private:
  bool startHosts(const StackOptions& options, QString* error);
  void loadState();
  QString baseUrlOf(const QString& name) const;

  Json config_;
  BackendState state_;
  Router apiRouter_;
  Router pagesRouter_;
  std::map<QString, Router> webRouters_;  // by service
  TlsMaterial tls_;
  std::vector<BackendHost*> hosts_;
  BackendHost* pages_ = nullptr;
  HubForwarder* forwarder_ = nullptr;
  ControlServer* control_ = nullptr;
  ConnectionStack* connection_ = nullptr;
  ChatRunner* chat_ = nullptr;
  QString dir_;
};

}  // namespace devstack
