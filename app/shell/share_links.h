#pragma once
// The links a user passes on: a configured link with a query added (`linkWithQuery`), the
// referral link of a share code and the share link of a store-credit code. Each is the remote
// value as configured plus the query, never with placeholders filled, so what is shown, drawn as
// a QR code or copied carries no login token.

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace app {

using QueryItems = QList<QPair<QString, QString>>;

// The remote value of `key`, then "?" (or "&" when the value holds a "?"), then the items in
// their order as name "=" value joined by "&", both sides encoded as URL query components
// (UTF-8, a space as "+"). Empty when the key is absent or there are no items; a configured
// empty value gives the query alone.
QString linkWithQuery(const QString& key, const QueryItems& query);
// One URL query component: the unreserved characters as they are, a space as "+", every other
// byte of its UTF-8 form as "%XX".
QString encodeQueryComponent(const QString& text);

// The invite link of a share code (the uid): "referral_link" with "u"; empty without a code.
QString referralLink(const std::optional<QString>& uid);
// The share link of a store-credit code: "store_credit_link" with "sc" and, when the uid is not
// empty, "u"; empty without a code.
QString storeCreditShareLink(const QString& code, const QString& uid);

}  // namespace app
