/*
 * Turns the configured port list into a text of open and closed ports and shows it.
 * checkLocalPorts starts one isPortOpen probe per port, gathers the answers in the order of the
 * setting and passes them through portCheckText to the dialog. The probes share no state; each
 * owns its socket and its deadline.
 */
#include "port_check.h"

#include "diagnostics_settings.h"

#include "app/core/async_later.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/router.h"

#include <QTcpSocket>

#include <memory>

namespace app {

namespace {

// Entries that are no port number are dropped without a message: "abc", "0" and "70000" vanish, "
// 1234 " gives 1234. Order and duplicates stay.
QList<quint16> checkedPorts() {
  QList<quint16> out;
  for (const QString& p : read(settings::kLocalCheckPorts)) {
    bool ok = false;
    const uint port = p.trimmed().toUInt(&ok);
    if (ok && port > 0 && port <= 65535) out << quint16(port);
  }
  return out;
}

}  // namespace

QCoro::Task<bool> isPortOpen(QHostAddress address, quint16 port, Milliseconds limit) {
  auto socket = std::make_unique<QTcpSocket>();
  // Declared after the socket, so it is destroyed first; being the context of the connections, it
  // takes them along before the socket goes.
  AsyncEvent done;
  bool open = false;
  // Deadline, connection and error race; the first to come sets this flag and the others return
  // without touching the result.
  bool decided = false;
  QTcpSocket* s = socket.get();
  singleShot(limit, &done, [&] {
    if (decided) return;
    decided = true;
    setLater(&done);
  });
  QObject::connect(s, &QTcpSocket::connected, &done, [&] {
    if (decided) return;
    decided = true;
    open = true;
    setLater(&done);
  });
  QObject::connect(s, &QTcpSocket::errorOccurred, &done, [&] {
    if (decided) return;
    decided = true;
    setLater(&done);
  });
  // Called last, with the handlers in place and the deadline already running.
  s->connectToHost(address, port);
  co_await done.wait();
  s->abort();
  co_return open;
}

QCoro::Task<bool> isLocalPortOpen(quint16 port) {
  const bool open = co_await isPortOpen(QHostAddress(QHostAddress::LocalHost), port);
  co_return open;
}

// Port 1234 open and 9876 closed give "1234: OPEN" and "9876: closed" on two lines; an empty list
// gives an empty text.
QString portCheckText(const QList<std::pair<bool, int>>& results) {
  QStringList lines;
  for (const auto& [open, port] : results)
    lines << QString::number(port) + QStringLiteral(": ") +
                 (open ? QStringLiteral("OPEN") : QStringLiteral("closed"));
  return lines.join(QLatin1Char('\n'));
}

QCoro::Task<> checkLocalPorts(QPointer<QObject> context) {
  const QList<quint16> ports = checkedPorts();
  std::vector<QCoro::Task<bool>> probes;
  // Each call starts its probe, so two silent ports take about 300 ms together, not 600.
  for (quint16 port : ports) probes.push_back(isLocalPortOpen(port));
  QList<std::pair<bool, int>> results;
  for (int i = 0; i < ports.size(); ++i) {
    const bool open = co_await std::move(probes[size_t(i)]);
    results.push_back({open, int(ports[i])});
  }
  if (!context) co_return;
  // A ScreenState can still exist after it was unmounted, so its mounted flag is asked too; other
  // contexts need only be alive.
  if (auto* state = qobject_cast<ScreenState*>(context.data()); state && !state->isMounted())
    co_return;
  co_await showPortCheckDialog(portCheckText(results), context);
}

QCoro::Task<> showPortCheckDialog(QString text, QPointer<QObject> context) {
  Q_UNUSED(context);
  QVariantMap properties{{QStringLiteral("resultText"), text}};
  co_await service<AppRouter>().showDialogAndWait(kPortCheckDialogUrl, properties);
}

void PortCheckEntryState::check() { runGuarded(checkLocalPorts(QPointer<QObject>(this))); }

}  // namespace app
