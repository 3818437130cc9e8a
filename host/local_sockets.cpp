/*
 * Folder creation, peer credentials and link matching for the local sockets, as free functions
 * that keep no state of their own.
 */
#include "local_sockets.h"

#include "platform/config/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

bool makeSocketFolder(const QString& folder) {
  // cleanPath drops a trailing slash, so path() below gives the real parent: "/run/a/" becomes
  // "/run/a" with parent "/run".
  const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  if (QFileInfo(absolute).isDir()) return true;
  const QString parent = QFileInfo(absolute).path();
  if (parent != absolute && !QFileInfo(parent).isDir() && !QDir().mkpath(parent)) return false;
  // The second test accepts a folder that another process made after the check above.
  return ::mkdir(QFile::encodeName(absolute).constData(), 0700) == 0 || QFileInfo(absolute).isDir();
}

bool peerIsSameUser(qintptr fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
         cred.uid == ::getuid();
}

bool isApplicationLink(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return false;
  if (url.scheme() == QLatin1String("plenvik")) return true;
  if (url.scheme() != QLatin1String("https")) return false;
  const QString host = url.host().toLower();
  const QStringList domains = platform::Settings::instance().list(
      QStringLiteral("host.app_link_domains"), {QStringLiteral("plenvik.invalid")});
  for (const QString& domain : domains) {
    const QString d = domain.trimmed().toLower();
    // The added dot keeps matches on label borders: for d = "a.example", "x.a.example" passes and
    // "xa.example" does not.
    if (!d.isEmpty() && (host == d || host.endsWith(QLatin1Char('.') + d))) return true;
  }
  return false;
}

}  // namespace host
