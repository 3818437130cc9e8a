#pragma once
// One Plenvik per user: the first process listens on a local socket in the user's runtime
// folder; a second launch connects, hands over its link (if it was started with one) and ends.
// The first then brings its window back and passes the link on.

#include <QObject>
#include <QString>

class QLocalServer;

namespace host {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `socketPath` from the setting "host.instance_socket", by default
  // <runtime folder>/com.plenvik424.mac/instance.sock.
  explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultSocketPath();

  // True when this process is the first and now listens; false when another instance took
  // the hand-over (this process should end).
  bool claim(const QString& link);

 Q_SIGNALS:
  // Another launch asked for the window; `link` is its link, empty when it had none.
  void activated(const QString& link);

 private:
  bool handOver(const QString& link);

  QString socketPath_;
  QLocalServer* server_ = nullptr;
};

}  // namespace host
