#pragma once
// The local port check of the about page: whether anything on this machine accepts TCP
// connections on 127.0.0.1 at the two ports of the tunnel core's local proxies (setting
// "diagnostics.local_check_ports", 1234 and 9876), shown in a small dialog. Its texts are
// fixed English texts.

#include "app/core/clock.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <utility>

#include <qcoro/qcorotask.h>

namespace app {

inline const QUrl kPortCheckDialogUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Diagnostics/PortCheckDialog.qml")};

// True when a TCP connection to the address and port is set up within `limit`; the
// connection is closed at once and nothing is sent. A refusal, a time-out or any other error
// answers false.
QCoro::Task<bool> isPortOpen(QHostAddress address, quint16 port,
                             Milliseconds limit = Milliseconds(300));
QCoro::Task<bool> isLocalPortOpen(quint16 port);

// One line per port, in order: the port, ": " and "OPEN" or "closed"; joined with "\n".
QString portCheckText(const QList<std::pair<bool, int>>& results);

// Both probes at once; when the context is still there, the dialog with the lines.
QCoro::Task<> checkLocalPorts(QPointer<QObject> context);
// The modal dialog "Port check (127.0.0.1)" with the text; completes when it closes.
QCoro::Task<> showPortCheckDialog(QString text, QPointer<QObject> context);

// The entry's state: a press starts an independent check with its own dialog, shown only
// while the entry is still mounted.
class PortCheckEntryState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
 public:
  using ScreenState::ScreenState;
  Q_INVOKABLE void check();
};

}  // namespace app
