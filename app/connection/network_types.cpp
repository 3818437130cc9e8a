/*
 * Turns Qt's reachability and transport medium into the type names the network facts read, and
 * sends them on as a signal. start() subscribes to both Qt properties and then reports once
 * itself, while each report reads the status afresh. A listener therefore has to be connected
 * through feed() before start() to receive that first report.
 */
#include "network_types.h"

#include "network_facts.h"

#include <QPointer>

namespace app {

QStringList networkTypesOf(QNetworkInformation::Reachability reachability,
                           QNetworkInformation::TransportMedium medium) {
  using R = QNetworkInformation::Reachability;
  using M = QNetworkInformation::TransportMedium;
  // Reachability decides first, so a disconnected machine gives "none" whatever medium is still
  // set.
  if (reachability == R::Disconnected) return {QStringLiteral("none")};
  switch (medium) {
    case M::Ethernet:
      return {QStringLiteral("ethernet")};
    case M::WiFi:
      return {QStringLiteral("wifi")};
    case M::Cellular:
      return {QStringLiteral("mobile")};
    case M::Bluetooth:
      return {QStringLiteral("bluetooth")};
    default:
      return {QStringLiteral("other")};
  }
}

bool NetworkTypeMonitor::start() {
  if (running_) return true;
  if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) return false;
  QNetworkInformation* info = QNetworkInformation::instance();
  if (!info) return false;
  // Set before connecting, so that a second start() returns early and does not connect the signals
  // twice, which would double each report.
  running_ = true;
  connect(info, &QNetworkInformation::reachabilityChanged, this, &NetworkTypeMonitor::report);
  connect(info, &QNetworkInformation::transportMediumChanged, this, &NetworkTypeMonitor::report);
  report();
  return true;
}

QStringList NetworkTypeMonitor::currentTypes() const {
  QNetworkInformation* info = QNetworkInformation::instance();
  if (!info) return {};
  return networkTypesOf(info->reachability(), info->transportMedium());
}

void NetworkTypeMonitor::report() { Q_EMIT typesChanged(currentTypes()); }

void NetworkTypeMonitor::feed(NetworkFacts& facts) {
  QPointer<NetworkFacts> target(&facts);
  connect(this, &NetworkTypeMonitor::typesChanged, &facts, [target](const QStringList& types) {
    if (target) target->onNetworkChanged(types);
  });
}

}  // namespace app
