#pragma once
// The node servers of the development stack: one `plenvik-hive` process per node of the node
// list that has an address and a host name and is neither disabled nor offline. Each listens on
// the node's own loopback address (a port of its choosing), with a certificate for its host
// name from the stack's authority, accepts the tokens of the backend's token file and answers
// the probe; its probe file changes the answer for tests. The processes end with the backend
// (and with it when it is killed).
//
// The files live in the node folder (mode 0700): <id>.crt, <id>.key (0600), <id>.probe.json,
// <id>.port (written by the server once it listens) and <id>.log.

#include "certificates.h"
#include "json.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QProcess;

namespace devstack {

class NodeFleet : public QObject {
  Q_OBJECT
 public:
  explicit NodeFleet(QObject* parent = nullptr);
  ~NodeFleet() override;

  // Starts a server for every node of `nodes` (the configured list) that runs one, and returns
  // once each listens (or with `error` when one does not within 15 s).
  bool start(const Json& nodes, const TlsMaterial& tls, const QString& dir, const QString& program,
             QString* error);

  QHash<QString, quint16> ports() const;
  bool has(const QString& id) const;
  // A node that is down has no process (connections to it are refused); up again, it listens on
  // its old port.
  bool setDown(const QString& id, bool down, QString* error);
  // The probe file: {"answer": {members laid over the answer}, "hold_ms": N, "close": bool};
  // null: the answer as the server makes it.
  bool setProbe(const QString& id, const Json& probe, QString* error);
  // Every node up with its configured probe file.
  void reset();
  Json describe() const;

 private:
  struct Node;
  bool launch(Node& node, QString* error);
  bool writeProbe(const Node& node, const Json& probe, QString* error) const;
  bool waitUntilListening(Node& node, QString* error);
  void stop(Node& node);
  Node* find(const QString& id) const;

  std::vector<std::unique_ptr<Node>> nodes_;
  QString dir_;
  QString program_;
};

}  // namespace devstack
