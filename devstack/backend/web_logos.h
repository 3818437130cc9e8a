#pragma once
// The site logos that "/api/v3/web-logo" answers: one entry per test site (backend.json's
// "web_logos", by host name), each a made image of a size and format, bytes that are no image,
// or an answer held back for a while. The control endpoint changes the table.

#include "json.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace devstack {

struct WebLogoArea {
  // host -> {"image": "png" | "jpeg" | "garbage", "width", "height", "noise_rows", "delay_ms"}
  Json sites = Json::object();
  // The encoded logos by host, made at the first request.
  QHash<QString, QByteArray> made;

  // Checks one entry; throws std::invalid_argument naming what is wrong.
  static void check(const QString& host, const Json& spec);
  // The logo's bytes for an entry.
  QByteArray bytesOf(const QString& host);
};

// The host a logo request names: "url" may be a web address or a bare host name; a leading
// "www." is not part of it.
QString logoHostOf(const QString& url);

}  // namespace devstack
