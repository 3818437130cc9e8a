#pragma once
// What the host's local sockets (the single-instance and the automation socket) and the links it
// takes share: the folder a socket is made in, and which links count as the application's.

#include <QString>
#include <QtGlobal>

namespace host {

// Makes the folder of a per-user socket. A folder it creates is made private (0700); one that
// exists already is used as it is: the host never changes the mode of a folder it did not make
// (run as root with a socket in /tmp, that would close /tmp to everyone). The sockets serve only
// peers of the same user either way.
bool makeSocketFolder(const QString& folder);

// Whether the peer of a connected local socket runs as this process's user (its kernel
// credentials).
bool peerIsSameUser(qintptr fd);

// Whether a link may open the application: a "plenvik:" link, or an "https://" link to a host of
// the service's own domains (setting "host.app_link_domains", each with its subdomains).
bool isApplicationLink(const QString& link);

}  // namespace host
