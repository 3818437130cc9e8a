#pragma once
// The settings (configuration file, platform/config) and preferences (app/core/pref.h) of the
// backend access, each with its type, built-in value and whether it is sensitive. Nothing else
// spells these keys. The
// built-in hosts are placeholders under ".invalid": a client reaches a backend only through a
// configuration such as the development stack's client.json.

#include "app/core/json.h"
#include "app/core/pref.h"

#include "platform/config/settings.h"

#include <QString>
#include <QStringList>

namespace app {

// The built-in values too long for a line.
QStringList builtInHubList();
QStringList builtInNeedleList();
QString builtInTrustedRoot();

namespace settings {

using platform::Setting;

// The built-in hub list ("default app hub domains"): https://host[:port] or tcp://host:port.
inline const Setting<QStringList> kHubHosts{"backend.hub_hosts", builtInHubList()};
// Channel to its built-in hub list ("channel default app hub domains").
inline const Setting<Json> kChannelHubHosts{
    "backend.channel_hub_hosts",
    Json{{"seo",
          {"https://seo1.plenvik.invalid", "https://seo2.plenvik.invalid",
           "https://seo3.plenvik.invalid"}}}};
// The built-in needle pages ("default app needles").
inline const Setting<QStringList> kNeedlePages{"backend.needle_pages", builtInNeedleList()};
// PEM of the root certificate added to the process's TLS trust at start-up.
inline const Setting<QString> kTrustedRoot{"backend.trusted_root", builtInTrustedRoot()};
// The signing constant of the map form and the substitution table of the query form (11
// characters: the replacements of "&", then of "0" to "9"); both must equal the server's.
inline const Setting<QString> kSignConstant{
    "backend.sign_constant", QStringLiteral("9b86d56fa3c04c98fa789ba4fc72946a8deb19ed"), true};
inline const Setting<QString> kSignSubstitutions{"backend.sign_substitutions",
                                                 QStringLiteral("~!@#$^*()-_"), true};
// The local proxy that the calls asking for it go through.
inline const Setting<QString> kLocalProxy{"backend.local_proxy", QStringLiteral("127.0.0.1:9876")};
// The largest socket-message reply accepted, in bytes.
inline const Setting<qint64> kSocketReplyLimit{"backend.socket_reply_limit", 64LL * 1024 * 1024};
// The largest HTTP answer accepted (API calls, hub answers, needle pages), in bytes; past it
// the exchange fails and nothing more is read.
inline const Setting<qint64> kHttpAnswerLimit{"backend.http_answer_limit", 32LL * 1024 * 1024};

}  // namespace settings

namespace pref {

// When the configuration is fetched next (UTC, ISO form with a closing "Z").
inline const Pref<QString> kNextConfig{QStringLiteral("nextConfig")};
// The host and needle lists where the secure store holds none (an older installation).
inline const Pref<QStringList> kHostList{QStringLiteral("hostList")};
inline const Pref<QStringList> kNeedleList{QStringLiteral("needleList")};

}  // namespace pref
}  // namespace app
