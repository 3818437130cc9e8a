#pragma once
// The connection side of the development stack beside the hub hosts: the STUN servers, the node
// servers and the token file they read (kept current from the account store), the remote keys that
// point a client at them
// ("stun_servers", "internet_test_status"), and the client settings of client.json's
// "connection" group (the built-in STUN servers and the addresses of the outside web services).

#include "json.h"

#include <QObject>
#include <QString>

#include <vector>

namespace devstack {

class BackendStack;
class NodeFleet;
class StunServer;
struct TlsMaterial;

struct ConnectionOptions {
  QString nodeDir;      // where the token file and the node servers' files go; empty: none
  QString hiveProgram;  // the node server program; empty: no node servers run
};

class ConnectionStack : public QObject {
  Q_OBJECT
 public:
  ConnectionStack(BackendStack& stack, QObject* parent = nullptr);
  ~ConnectionStack() override;

  // Runs after the hosts listen.
  bool start(const TlsMaterial& tls, const ConnectionOptions& options, QString* error);
  // After the stack's state was loaded again: every server as started, the remote keys and the
  // node ports published again.
  void reset();

  Json describe() const;
  Json clientSettings() const;

  StunServer* stunServer(const QString& name) const;
  const std::vector<StunServer*>& stunServers() const { return stun_; }
  NodeFleet* fleet() const { return fleet_; }

 private:
  void publish();
  // The node servers' token file: "uid sha256:<hex digest>" for every token the backend takes.
  bool writeTokenFile(QString* error) const;
  QString serviceUrl(const QString& service, bool ipv6) const;

  BackendStack& stack_;
  std::vector<StunServer*> stun_;
  NodeFleet* fleet_ = nullptr;
  QString tokenFile_;
};

}  // namespace devstack
