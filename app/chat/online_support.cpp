/*
 * Works out the support chat's decisions from values the caller passes in: the base address,
 * whether the login token may go there, the customer, the connect metadata and the colours. The
 * functions keep no state and do not call one another, so they need no order. Two of them are
 * still tied: chatBaseUrlFrom appends the path "/proxy/wendle" and chatBaseTakesLoginToken looks
 * for it, so both must change together.
 */
#include "online_support.h"

#include <QUrl>

namespace app {

QString chatBaseUrlFrom(const ChatBaseFacts& facts) {
  if (facts.viaProxy) {
    QString host = facts.chosenHost;
    if (facts.apiMode == QLatin1String("zelt")) {
      if (facts.hubHttpDomain)
        host = *facts.hubHttpDomain;
      else if (facts.knownHub && facts.knownHubHttpHost)
        host = *facts.knownHubHttpHost;
    }
    if (!host.isEmpty()) return host + QStringLiteral("/proxy/wendle");
  }
  return facts.serviceUrl;
}

bool chatBaseTakesLoginToken(const QString& base, const QString& productionUrl,
                             bool carriedBySocket) {
  const QUrl url(base, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  // Over the socket the scheme is not looked at; the proxy path alone decides.
  if (carriedBySocket) return url.path().endsWith(QLatin1String("/proxy/wendle"));
  if (url.scheme() != QLatin1String("https")) return false;
  if (url.path().endsWith(QLatin1String("/proxy/wendle"))) return true;
  const QUrl production(productionUrl, QUrl::StrictMode);
  // Drops trailing slashes, so that "/chat/" and "/chat" compare equal.
  auto path = [](const QUrl& u) {
    QString p = u.path();
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p;
  };
  return production.scheme() == QLatin1String("https") && url.host() == production.host() &&
         url.port(443) == production.port(443) && path(url) == path(production);
}

ChatCustomer chatCustomerFor(const UserRecord* user, bool signedIn, const QString& deviceId,
                             const QString& source) {
  ChatCustomer c;
  // An empty uid counts as missing. Id and token fall back separately, so a record with a uid but
  // no token sends the uid with the device id as token.
  c.externalId = user && user->uid && !user->uid->isEmpty() ? *user->uid : deviceId;
  c.token = user && !user->token.isEmpty() ? user->token : deviceId;
  c.loginState = signedIn ? WendleLoginState::loggedIn
                          : (user ? WendleLoginState::guest : WendleLoginState::loggedOut);
  c.name = user ? user->name.value_or(QString()) : QString();
  c.email = user ? user->email.value_or(QString()) : QString();
  c.device = deviceId;
  c.brand = source;
  return c;
}

Json chatMetadataFrom(const ChatMetadataFacts& f) {
  // The current IP alone chooses all three values: with an IP but an empty ISP, the empty ISP is
  // sent, not the last one, which may belong to another address.
  const bool current = !f.ip.isEmpty();
  Json m = Json::object();
  m["App"] = toStd(f.brand);
  m["Device Brand"] = "apple";
  m["Version"] = toStd(f.version);
  m["Build"] = toStd(f.build);
  m["Platform"] = "macos";
  m["Device"] = toStd(f.deviceId);
  m["Channel"] = toStd(f.channel);
  m["Source"] = toStd(f.source);
  m["IP"] = toStd(current ? f.ip : f.lastIp);
  m["ISP"] = toStd(current ? f.isp : f.lastIsp);
  m["ISP Keyword"] = toStd(current ? f.ispKeyword : f.lastIspKeyword);
  m["Detected Country"] = toStd(f.detectedCountry);
  return m;
}

// A word other than "tivara" and "plenvik" gets the last value of each choice, such as the accent
// 0xFF0EBA6C.
ChatTheme chatThemeFor(const QString& themeWord, const QColor& appColour, const QString& avatar) {
  // fromRgba keeps the alpha byte; the plain QColor(QRgb) constructor would make 0x61000000
  // opaque.
  auto argb = [](QRgb v) { return QColor::fromRgba(v); };
  ChatTheme t;
  const bool tivara = themeWord == QLatin1String("tivara");
  const bool plenvik = themeWord == QLatin1String("plenvik");
  t.surface = argb(tivara ? 0xFFFFFFFF : 0xFF313F53);
  t.onSurface = argb(tivara ? 0xFF000000 : 0xFFFFFFFF);
  t.fixed = argb(0xFF000000);
  t.subtle = tivara || plenvik ? QColor(0, 0, 0, 179) : QColor(255, 255, 255, 179);
  t.accent = argb(tivara ? 0xFFF8B500 : (plenvik ? 0xFFE65100 : 0xFF0EBA6C));
  t.onAccent = argb(tivara ? 0xFF000000 : 0xFFFFFFFF);
  t.panel = argb(tivara || plenvik ? 0xFFF2F2F7 : 0xFF122439);
  t.white = argb(0xFFFFFFFF);
  t.ink = argb(0xDD000000);
  t.grey = argb(0xFF424242);
  t.hint = argb(0x61000000);
  t.error = {argb(0xFFFF5252), argb(0xFFFF8A80), argb(0xFFFF5252), argb(0xFFFF1744),
             argb(0xFFD50000)};
  // 255 * 0.12 is 30.6, which rounds to alpha 31.
  t.divider = QColor(255, 255, 255, qRound(255 * 0.12));
  t.secondaryAccent = appColour;
  t.shadow = QColor(0, 0, 0, qRound(255 * 0.20));
  t.glass = QColor(255, 255, 255, qRound(255 * 0.90));
  t.avatar = avatar;
  return t;
}

}  // namespace app
