/*
 * Serves the host's display texts from a constant table built on the first call; an unlisted key
 * comes back unchanged, so it shows as raw text and not as an empty string.
 */
#include "host_strings.h"

#include <QHash>

namespace host {

QString localizedString(const QString& key) {
  static const QHash<QString, QString> table{
      {QStringLiteral("Quorvane"), QStringLiteral("Quorvane")},
      {QStringLiteral("vpn_helper_unavailable_title"),
       QStringLiteral("VPN connection interrupted")},
      {QStringLiteral("vpn_helper_unavailable_body"),
       QStringLiteral("The VPN helper stopped and could not be restored. Connect again to protect "
                      "your traffic.")},
  };
  return table.value(key, key);
}

}  // namespace host
