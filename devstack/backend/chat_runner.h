#pragma once
// The chat service of the development stack (`plenvik-devstack-chat`) as a child of the
// backend: it gets a server certificate for its two addresses from the stack's authority and
// its settings on its standard input (so the key never touches the disk), and ends with the
// backend (also when the backend is killed). The backend's "/proxy/wendle" leads to its
// production deployment.
//
// Its settings come from the "chat" group of backend.json: {"production": {"address",
// "https_port", "http_port"}, "test": {...}, "control": {"address", "port"}, "client_id",
// "script": {...}} (the script's defaults: devstack/chat/chat.json).

#include "json.h"

#include <QObject>
#include <QString>

#include <memory>

class QProcess;

namespace devstack {

struct TlsMaterial;

class ChatRunner : public QObject {
  Q_OBJECT
 public:
  explicit ChatRunner(QObject* parent = nullptr);
  ~ChatRunner() override;

  // Starts `program` and returns once it listens (or with `error`, within 15 s).
  bool start(const Json& settings, const TlsMaterial& tls, const QString& program, QString* error);

  // The HTTPS base URLs of the two deployments.
  QString productionUrl() const;
  QString testUrl() const;
  // {"production": {"https", "http"}, "test": {...}, "control", "pid", "client_id"}
  Json describe() const;

 private:
  std::unique_ptr<QProcess> process_;
  Json urls_ = Json::object();
  QString clientId_;
};

}  // namespace devstack
