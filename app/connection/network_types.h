#pragma once
// The platform's connectivity status as the network facts read it: the kinds of network in
// use ("wifi", "mobile", "ethernet", "bluetooth", "other", or "none" without a connection),
// from Qt's network-information backend. Where no backend loads, nothing is reported.

#include <QNetworkInformation>
#include <QObject>
#include <QStringList>

namespace app {

class NetworkFacts;

// The network types of one status.
QStringList networkTypesOf(QNetworkInformation::Reachability reachability,
                           QNetworkInformation::TransportMedium medium);

class NetworkTypeMonitor : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Loads the platform backend and reports the current types once, then every change. False
  // when no backend is available.
  bool start();
  bool isRunning() const { return running_; }
  QStringList currentTypes() const;
  // Hands every report to the facts' onNetworkChanged while both live.
  void feed(NetworkFacts& facts);

 Q_SIGNALS:
  void typesChanged(const QStringList& types);

 private:
  void report();
  bool running_ = false;
};

}  // namespace app
