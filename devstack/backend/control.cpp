/*
 * Lets tests read and change the running backend over HTTP. The constructor registers the routes,
 * here and through the add...Controls helpers, on one server, and start() then opens the port that
 * url() reports. The handlers run inside guarded() and work straight on the stack and its
 * BackendState, so a change is visible to the next request that reads that state. In the change
 * routes written out here, a member absent from the body leaves its setting as it was, except for
 * the stamps, which a change can renew by itself.
 */
#include "control.h"

#include "account_control.h"
#include "connection_control.h"
#include "control_helpers.h"
#include "host.h"
#include "json.h"
#include "routes.h"
#include "stack.h"
#include "store_control.h"
#include "web_contents.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QMetaEnum>
#include <QUrlQuery>

namespace devstack {

using namespace control;

ControlServer::ControlServer(BackendStack& stack, QObject* parent)
    : QObject(parent), stack_(stack) {
  // The handlers capture what this reference names, the stack's own object and not a local, so
  // they stay valid after the constructor returns. It is fetched only once: the stack must outlive
  // this server and keep its state in the same object, through a reset too.
  BackendState& state = stack_.state();

  server_.route(
      QStringLiteral("/control/state"), QHttpServerRequest::Method::Get,
      guarded([this, &state](const QHttpServerRequest&) -> QHttpServerResponse {
        Json hosts = Json::array();
        for (BackendHost* h : stack_.hosts()) hosts.push_back(h->describe());
        Json pages = Json::object();
        // The page body is rendered anew for each request from the current settings, so a test
        // sees the text those settings produce. A page without "hosts" or "variant" is reported
        // with an empty list and "plain".
        for (auto it = state.needlePages.begin(); it != state.needlePages.end(); ++it)
          pages[it.key()] = Json{{"hosts", it.value().value("hosts", Json::array())},
                                 {"variant", it.value().value("variant", std::string("plain"))},
                                 {"body", needlePage(state, qs(it.key())).toStdString()}};
        // The request log appears here only as a count; its entries come from /control/requests.
        return json(Json{
            {"api_mode", ss(state.apiMode)},
            {"hosts", hosts},
            {"config",
             {{"keys", state.configKeys},
              {"app_update", state.appUpdate},
              {"stamp", state.configStamp},
              {"form", ss(state.configForm)},
              {"refusal", ss(state.configRefusal)}}},
            {"translations", {{"tables", state.translations}, {"stamp", state.translationStamp}}},
            {"hub_report",
             {{"hub", state.reportHubs},
              {"needle", state.reportNeedles},
              {"refusal", ss(state.reportRefusal)}}},
            {"needle_pages", pages},
            {"requests", state.requests().size()}});
      }));

  server_.route(QStringLiteral("/control/requests"), QHttpServerRequest::Method::Get,
                guarded([&state](const QHttpServerRequest& request) -> QHttpServerResponse {
                  // A missing or non-numeric "since" converts to 0, which returns the entries
                  // numbered from 1 up. The bound itself is left out: since=5 starts at entry 6,
                  // so a caller can pass the last number it has seen.
                  const qint64 since =
                      request.query().queryItemValue(QStringLiteral("since")).toLongLong();
                  Json out = Json::array();
                  for (const Json& r : state.requests())
                    if (r.value("seq", qint64(0)) > since) out.push_back(r);
                  return json(out);
                }));

  server_.route(QStringLiteral("/control/host"), QHttpServerRequest::Method::Post,
                guarded([this](const QHttpServerRequest& request) -> QHttpServerResponse {
                  const Json body = bodyOf(request);
                  if (!body.is_object())
                    return bad(QStringLiteral("the body must be a JSON object"));
                  // Only a host the stack already has can be changed; an unknown name is refused
                  // before any setting is touched.
                  BackendHost* host = stack_.findHost(textOf(body, "host"));
                  if (!host) return bad(QStringLiteral("no host ") + textOf(body, "host"));
                  if (body.contains("delay_ms")) host->setDelayMs(body.value("delay_ms", 0));
                  if (body.contains("fault")) {
                    const Json& f = body["fault"];
                    // A fault given as a bare text sets the kind alone and keeps the other
                    // defaults of HostFault. JSON that is neither text nor object leaves the whole
                    // default, whose kind goes through the same check below.
                    HostFault fault;
                    if (f.is_object()) {
                      fault.kind = qs(f.value("kind", std::string("none")));
                      fault.status = f.value("status", 503);
                      fault.body = f.value("body", Json());
                      // takeFault() counts down only while times is above 0, so the default -1
                      // keeps the fault until it is replaced or cleared. With times 2, the next
                      // two requests get the fault and the third is answered normally.
                      fault.times = f.value("times", -1);
                    } else if (f.is_string()) {
                      fault.kind = qs(f.get<std::string>());
                    }
                    // These are the kinds the host's front ends tell apart. Without the check, a
                    // misspelt kind would fall through to their last branch and be answered like a
                    // "status" fault.
                    static const QStringList kinds = {
                        QStringLiteral("none"),    QStringLiteral("status"),
                        QStringLiteral("garbage"), QStringLiteral("binary"),
                        QStringLiteral("empty"),   QStringLiteral("reset")};
                    if (!kinds.contains(fault.kind))
                      return bad(QStringLiteral("unknown fault ") + fault.kind);
                    host->setFault(fault);
                  }
                  // Comes last, so a host brought back up already has its new delay and fault.
                  // Going up listens on the old ports again and retries a port in use about every
                  // 50 ms for up to a second, which blocks this handler; if that fails, the error
                  // text is the answer.
                  if (body.contains("down")) {
                    QString error;
                    if (!host->setDown(body.value("down", false), &error)) return bad(error);
                  }
                  return json(Json{{"ok", true}, {"host", host->describe()}});
                }));

  server_.route(
      QStringLiteral("/control/config"), QHttpServerRequest::Method::Post,
      guarded([&state](const QHttpServerRequest& request) -> QHttpServerResponse {
        const Json body = bodyOf(request);
        if (!body.is_object()) return bad(QStringLiteral("the body must be a JSON object"));
        // Set by "keys" and "app_update" only: a new form, refusal or package size does not renew
        // the stamp by itself.
        bool changed = false;
        if (auto keys = body.find("keys"); keys != body.end() && keys->is_object()) {
          for (auto it = keys->begin(); it != keys->end(); ++it) {
            // Null removes the key, and removing one that is not there does nothing. Keys the
            // request does not name stay, so this is a merge and not a replacement.
            if (it->is_null())
              state.configKeys.erase(it.key());
            else
              state.configKeys[it.key()] = *it;
          }
          // Reached for an empty "keys" object too, which makes {"keys": {}} a way to renew the
          // stamp without changing a value.
          changed = true;
        }
        if (body.contains("app_update")) {
          state.appUpdate = body["app_update"];
          changed = true;
        }
        if (body.contains("update_package_bytes")) {
          // Only a JSON integer of 0 or more passes; 10.0 is refused, being a floating-point
          // number. The package is built in memory at once, and a size below its heading line
          // gives just the start of that line: 10 yields "plenvik de".
          if (!body["update_package_bytes"].is_number_integer() ||
              body["update_package_bytes"].get<qint64>() < 0)
            return bad(QStringLiteral("update_package_bytes is a byte count"));
          state.updatePackage = makeUpdatePackage(body["update_package_bytes"].get<qint64>());
        }
        if (body.contains("form")) {
          const QString form = textOf(body, "form");
          if (form != QLatin1String("auto") && form != QLatin1String("current") &&
              form != QLatin1String("legacy"))
            return bad(QStringLiteral("form is auto, current or legacy"));
          state.configForm = form;
        }
        if (body.contains("refusal")) state.configRefusal = textOf(body, "refusal");
        // A changed configuration gets a new stamp unless the request names one.
        if (body.contains("stamp"))
          state.configStamp = stampValue(body["stamp"]);
        else if (changed)
          state.configStamp = Json(QDateTime::currentMSecsSinceEpoch());
        return json(Json{{"ok", true}, {"stamp", state.configStamp}, {"keys", state.configKeys}});
      }));

  server_.route(QStringLiteral("/control/translations"), QHttpServerRequest::Method::Post,
                guarded([&state](const QHttpServerRequest& request) -> QHttpServerResponse {
                  const Json body = bodyOf(request);
                  if (!body.is_object() || !body.contains("lang"))
                    return bad(QStringLiteral("lang is needed"));
                  const std::string lang = ss(textOf(body, "lang"));
                  // A table that is missing or no object is passed over, and the request then only
                  // changes the stamp.
                  if (auto table = body.find("table"); table != body.end() && table->is_object()) {
                    // Merging needs an existing table. For a new language the lookup creates a
                    // null entry, which fails the test and is replaced by the given table. A merge
                    // is by top-level key: {"a": 1, "b": 2} with {"b": 3} becomes {"a": 1, "b":
                    // 3}.
                    if (body.value("merge", false) && state.translations[lang].is_object())
                      state.translations[lang].update(*table);
                    else
                      state.translations[lang] = *table;
                  }
                  // Unlike the configuration's stamp, this one is renewed by every accepted
                  // request that names none, even one without a table.
                  state.translationStamp = body.contains("stamp")
                                               ? stampValue(body["stamp"])
                                               : Json(QDateTime::currentMSecsSinceEpoch());
                  return json(Json{{"ok", true}, {"stamp", state.translationStamp}});
                }));

  server_.route(QStringLiteral("/control/hub-report"), QHttpServerRequest::Method::Post,
                guarded([&state](const QHttpServerRequest& request) -> QHttpServerResponse {
                  const Json body = bodyOf(request);
                  if (!body.is_object())
                    return bad(QStringLiteral("the body must be a JSON object"));
                  // Presence is tested, not the value, so an explicit null is stored and differs
                  // from leaving the member out.
                  if (body.contains("hub")) state.reportHubs = body["hub"];
                  if (body.contains("needle")) state.reportNeedles = body["needle"];
                  if (body.contains("refusal")) state.reportRefusal = textOf(body, "refusal");
                  return json(Json{{"ok", true}});
                }));

  server_.route(QStringLiteral("/control/needle"), QHttpServerRequest::Method::Post,
                guarded([&state](const QHttpServerRequest& request) -> QHttpServerResponse {
                  const Json body = bodyOf(request);
                  const std::string page = ss(textOf(body, "page"));
                  // The page must exist already, because the [] lookups below would otherwise add
                  // a new one under a mistyped name.
                  if (!body.is_object() || !state.needlePages.contains(page))
                    return bad(QStringLiteral("no needle page ") + qs(page));
                  if (body.contains("hosts")) state.needlePages[page]["hosts"] = body["hosts"];
                  if (body.contains("variant"))
                    state.needlePages[page]["variant"] = body["variant"];
                  return json(Json{{"ok", true}, {"page", state.needlePages[page]}});
                }));

  // These add their routes to the same server, so one start() opens the port for them as well.
  addConnectionControls(server_, stack_);
  addAccountAreaControls(server_, stack_);
  addWebContentsControls(server_, stack_);
  addStoreControls(server_, stack_);

  server_.route(QStringLiteral("/control/reset"), QHttpServerRequest::Method::Post,
                guarded([this](const QHttpServerRequest&) -> QHttpServerResponse {
                  stack_.reset();
                  return json(Json{{"ok", true}});
                }));

  server_.route(
      QStringLiteral("/control/accounts"), QHttpServerRequest::Method::Get,
      guarded([&state](const QHttpServerRequest&) { return json(state.accounts.describe()); }));
  // The server passes the text matched by <arg> as the first parameter, while guarded() is used
  // with handlers that take the request alone. The wrapper is therefore built for each request and
  // called at once, which keeps the captured reference to action valid.
  server_.route(QStringLiteral("/control/accounts/<arg>"), QHttpServerRequest::Method::Post,
                [&state](const QString& action, const QHttpServerRequest& request) {
                  return guarded([&](const QHttpServerRequest& r) {
                    return json(state.accounts.control(action, bodyOf(r)));
                  })(request);
                });

  // No method is named, so the route answers any of them.
  server_.route(
      QStringLiteral("/control/echo"),
      guarded([](const QHttpServerRequest& request) -> QHttpServerResponse {
        Json headers = Json::object();
        // A header name that comes twice keeps its last value, since each assignment overwrites
        // the one before.
        for (const auto& [name, value] : request.headers())
          headers[name.toStdString()] = value.toStdString();
        const QByteArray body = request.body();
        // The last argument turns exceptions off: a body that is no JSON, an empty one included,
        // gives a discarded value and is echoed below as plain text.
        const Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
        int status = request.query().queryItemValue(QStringLiteral("status")).toInt();
        // A missing or non-numeric status converts to 0 and ends up as 200, as do 99 and 600; 404
        // is used as given.
        if (status < 100 || status > 599) status = 200;
        const QUrl url = request.url();
        return json(
            Json{{"method", QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
                                           int(request.method())))
                                .toUpper()
                                .toStdString()},
                 {"path", ss(url.path())},
                 {"query", ss(url.query(QUrl::FullyEncoded))},
                 {"headers", headers},
                 {"body", parsed.is_discarded() ? Json(body.toStdString()) : parsed}},
            static_cast<Status>(status));
      }));
}

bool ControlServer::start(const QHostAddress& address, quint16 port, QString* error) {
  address_ = address;
  // listen() returns the port really opened, so asking for port 0 picks a free one and url()
  // reports it. A return of 0 means failure.
  port_ = server_.listen(address, port);
  if (port_ == 0) {
    // The caller may pass null when it does not want the text.
    if (error)
      *error = QStringLiteral("control: cannot listen on %1:%2").arg(address.toString()).arg(port);
    return false;
  }
  return true;
}

// Meaningful only after start() has succeeded; until then the port is 0.
QString ControlServer::url() const {
  return QStringLiteral("http://%1:%2").arg(address_.toString()).arg(port_);
}

}  // namespace devstack
