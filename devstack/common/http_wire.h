#pragma once
// HTTP as the stand-ins write it by hand: every answer is composed as bytes, so that faults
// (delays, resets, cut or empty answers) go out as a real peer would send them.

#include <QByteArray>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QList>
#include <QPair>
#include <QString>

class QTcpSocket;

namespace devstack {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

QByteArray reasonPhrase(int status);

// A whole answer: status line, the content type (none when empty), the headers and a
// Content-Length.
QByteArray httpResponse(int status, const QByteArray& contentType, const QByteArray& body,
                        const HeaderList& headers = {});

QString methodName(QHttpServerRequest::Method method);

// The peer's address as text (an IPv4 address mapped into IPv6 in its IPv4 form).
QString peerOf(const QTcpSocket* socket);

// An address as the host part of a URL: IPv6 in brackets.
QString urlHost(const QHostAddress& address);

// Ends the connection at once with a reset (RST, no FIN).
void resetConnection(QTcpSocket* socket);

}  // namespace devstack
