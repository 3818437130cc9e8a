#pragma once
// The editorial content of the development backend: "/api/v3/web-contents" answers the records
// of a kind ("faq", "top-sites", "tour", "ads") in a language ("en", "zh-hans"; "zh_hans" is the
// same language), and "/proxy/web-content/[lang/]path" the pictures they name. Controls replace a
// kind's records, choose how the answer is written, make the hyphen form of a language answer
// code 404, announce a stamp, and hold back or fail pictures.

#include "json.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace devstack {

struct WebContentsArea {
  // kind -> language -> array of records, as a server sends them.
  Json records = Json::object();
  // How the answer's data is written: "content" ({"content": [...]}), "array_text" (the records
  // as the one-line text of a JSON array), "array_text_lines" (that text over several lines),
  // "no_content" ({} without "content"), "not_list" ({"content": "..."}), "garbage" (the one-line
  // text "[not json]").
  QString form = QStringLiteral("content");
  // The hyphen form of a language with "_" ("zh-hans") answers HTTP 404 with code 404.
  bool hyphenNotFound = false;
  // A kind whose requests answer this server error: {"status": N, "message": text} (HTTP N with
  // the error object {"code": N, "message", "reason"}).
  Json failures = Json::object();
  // The pictures under /proxy/web-content/: path (without the language) -> {"width", "height",
  // "seed", "delay_ms", "fail": status}. Any other path is answered by a made picture of 320 x
  // 160 unless "fail" is set for "*".
  Json pictures = Json::object();
  QHash<QString, QByteArray> made;

  // The language as the records are kept ("zh-hans" and "zh_hans" are one).
  static QString languageKey(const QString& language);
  QByteArray pictureBytes(const QString& path, const Json& spec);
};

}  // namespace devstack

class QHttpServer;

namespace devstack {

class BackendState;
class BackendStack;

// The area as backend.json's "web_contents" sets it ({"records", "pictures"}).
void loadWebContents(BackendState& state, const Json& config);
// GET and POST /control/web-contents (the list in control.h).
void addWebContentsControls(QHttpServer& server, BackendStack& stack);

}  // namespace devstack
