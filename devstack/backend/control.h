#pragma once
// The test controls of the development backend, over plain HTTP on loopback. Every answer is
// JSON; a change answers {"ok": true, ...} and a bad request 400 with {"error": text}.
//
//   GET  /control/state          hosts (with their faults), configuration, hub report, pages
//   GET  /control/requests       the request log (?since=SEQ: entries after SEQ)
//   POST /control/host           {"host", "down", "delay_ms", "fault": "none" | {"kind", "status",
//   "body", "times"}} POST /control/config         {"stamp": value | "now", "keys": {key: text |
//   null}, "app_update",
//                                 "form": "auto" | "current" | "legacy", "refusal": text}
//   POST /control/translations   {"lang", "table", "merge": bool, "stamp": value | "now"}
//   POST /control/hub-report     {"hub": [...] | null, "needle": [...] | null, "refusal": text}
//   POST /control/needle         {"page", "hosts": [...], "variant": "plain" | "wrapped" |
//   "broken"} POST /control/reset          everything back as started, the request log emptied ANY
//   /control/echo           the request as received (?status=N answers with that status) GET
//   /control/accounts       accounts with their tokens and orders, plans, device registrations POST
//   /control/accounts/ACTION  "add", "change", "orders", "revoke", "register" (accounts.cpp) nodes,
//   regions, node servers, network facts, guests, STUN: connection_control.h; codes, refusals, QR,
//   user-name recovery and site logos: account_control.h; orders, plans and the store's lists:
//   store_control.h
//   GET  /control/web-contents   the records by kind and language, the answer form, failures,
//                                pictures and stamps
//   POST /control/web-contents   {"kind": "faq" | "top-sites" | "tour" | "ads", "language",
//                                "records": [...] | null (the built-in ones), "form": "content" |
//                                "array_text" | "array_text_lines" | "no_content" | "not_list" |
//                                "garbage", "hyphen_not_found": bool, "failure": {"status",
//                                "message"} | null, "stamp": value | "now",
//                                "pictures": {path: {"width", "height", "seed", "delay_ms",
//                                "fail": status} | null}}

#include <QHostAddress>
#include <QHttpServer>
#include <QObject>
#include <QString>

namespace devstack {

class BackendStack;

class ControlServer : public QObject {
  Q_OBJECT
 public:
  ControlServer(BackendStack& stack, QObject* parent = nullptr);
  bool start(const QHostAddress& address, quint16 port, QString* error);
  QString url() const;

 private:
  BackendStack& stack_;
  QHttpServer server_;
  QHostAddress address_;
  quint16 port_ = 0;
};

}  // namespace devstack
