/*
 * Computes MD5 signatures for outgoing requests in two forms. The map form writes the timestamp
 * into the params, serialises them in key order and digests that text with the constant appended.
 * The query form digests a rewritten copy of the path and hands back a suffix, so the caller's
 * text is never changed.
 */
#include "signing.h"

#include "backend_settings.h"

#include "app/core/clock.h"

#include <QCryptographicHash>

#include <algorithm>

namespace app {

namespace {

QByteArray signingConstant() { return read(settings::kSignConstant).toUtf8(); }

QString substitutionTable() {
  const QString table = read(settings::kSignSubstitutions);
  // signQuery reads indexes 0 to 10 without a check, so a table of another length gives way to the
  // fallback.
  return table.size() == 11 ? table : settings::kSignSubstitutions.fallback;
}

QString md5Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

}  // namespace

QString md5Hex(const std::optional<QString>& text) {
  if (!text) return {};
  return md5Of(text->toUtf8());
}

qint64 requestTimestampMs() { return clock().nowMs(); }

QString querySeparator(const QString& text) {
  return text.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
}

QByteArray mapSignedText(const Json& params) {
  // Keys ordered by their UTF-16 code units (QString's order), not by their UTF-8 bytes.
  std::vector<std::pair<QString, const Json*>> entries;
  entries.reserve(params.size());
  for (auto it = params.begin(); it != params.end(); ++it)
    entries.emplace_back(QString::fromStdString(it.key()), &it.value());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json ordered = Json::object();
  for (const auto& [key, value] : entries) ordered[key.toStdString()] = *value;
  return QByteArray::fromStdString(ordered.dump());
}

QString signRequest(Json& params, qint64 timestamp) {
  // Anything but an object stays untouched and gives an empty digest.
  if (!params.is_object()) return {};
  // Set before serialising, so that the digest covers the timestamp.
  params["timestamp"] = timestamp;
  return md5Of(mapSignedText(params) + signingConstant());
}

QString signRequest(Json& params) { return signRequest(params, requestTimestampMs()); }

QString signQuery(const QString& encodedPathAndQuery, qint64 timestamp) {
  const QString suffix = querySeparator(encodedPathAndQuery) + QStringLiteral("timestamp=") +
                         QString::number(timestamp);
  // The digest covers the timestamp too, while the returned suffix keeps its plain characters.
  QString text = encodedPathAndQuery + suffix;
  const QString table = substitutionTable();
  text.replace(QLatin1Char('&'), table[0]);
  // The passes run one after another over the same text: were "0" replaced by "3", the later pass
  // for "3" would replace it again. The order is therefore part of the result.
  for (int digit = 0; digit < 10; ++digit)
    text.replace(QLatin1Char(char('0' + digit)), table[digit + 1]);
  return suffix + QStringLiteral("&sign=") + md5Of(text.toUtf8());
}

QString signQuery(const QString& encodedPathAndQuery) {
  return signQuery(encodedPathAndQuery, requestTimestampMs());
}

std::vector<std::pair<QString, QString>> buildTagSlots() {
  return {{QStringLiteral("ds1"), QString()},
          {QStringLiteral("ds2"), QString()},
          {QStringLiteral("ds3"), QString()},
          {QStringLiteral("ds4"), QString()}};
}

Json buildTagDigests() {
  Json digests = Json::object();
  for (const auto& [key, text] : buildTagSlots())
    if (!text.isEmpty()) digests[key.toStdString()] = md5Hex(text).toStdString();
  return digests;
}

}  // namespace app
