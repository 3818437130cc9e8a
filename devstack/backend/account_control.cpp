/*
 * Registers the /control routes that read and change the account areas of a running stack. Each
 * handler works directly on the BackendState shared with the ordinary routes, so a change applies
 * to the next request. Handlers report bad input either through bad() or by throwing
 * std::invalid_argument out to the guarded wrapper, which surrounds every route here. Times come
 * in and go out in seconds, while the state keeps milliseconds.
 */
#include "account_control.h"

#include "control_helpers.h"
#include "stack.h"

#include <QUrlQuery>

namespace devstack {

using namespace control;

namespace {

using Method = QHttpServerRequest::Method;

// Throwing here lets the handlers use the result as an object without a check of their own.
Json objectBody(const QHttpServerRequest& request) {
  const Json body = bodyOf(request);
  if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
  return body;
}

// Uses the same units as the POST body, so 600000 ms is shown as 600. Both the GET and POST
// answers for codes are built from it.
Json codeSettings(const AccountAreas& a) {
  Json codes = Json::array();
  for (const QString& c : a.invitationCodes) codes.push_back(ss(c));
  return Json{{"ttl_s", a.codes.settings.ttlMs / 1000},
              {"send_limit",
               {{"sends", a.codes.settings.sends}, {"window_s", a.codes.settings.windowMs / 1000}}},
              {"tries", a.codes.settings.tries},
              {"device_limit", a.signupDeviceLimit},
              {"invitation_codes", codes}};
}

// A missing key yields `fallback`, which goes through the same check. 1 passes; 0 and negative
// values throw with the key's name in the message.
int positive(const Json& body, const char* key, int fallback) {
  const int value = body.value(key, fallback);
  if (value < 1) throw std::invalid_argument(std::string(key) + " must be 1 or more");
  return value;
}

// The QR a control action names: its text, else the latest (of a mode).
QrToken& qrOf(AccountAreas& a, const Json& body) {
  const QString text = textOf(body, "qr_token");
  // When a token text is given, "mode" is not looked at. The reference returned points at the
  // store's own token, so actions on it change the stored one.
  QrToken* t = text.isEmpty() ? a.qr.latest(textOf(body, "mode")) : a.qr.find(text);
  if (!t) throw std::invalid_argument("no such QR token");
  return *t;
}

// The account the second device is signed in with.
Account& actingAccount(AccountStore& accounts, const QrToken& t, const Json& body) {
  // A named account comes first. Otherwise a token in "account" mode uses its issuer, a token
  // already scanned uses its scanner, and the rest use the demo account. A lookup that finds
  // nothing ends in the throw below.
  const QString name = textOf(body, "account");
  Account* account = nullptr;
  if (!name.isEmpty())
    account = accounts.findLogin(name, {});
  else if (t.mode == QLatin1String("account"))
    account = accounts.byUid(t.issuerUid);
  else if (t.scannerUid)
    account = accounts.byUid(t.scannerUid);
  else
    account = accounts.findLogin(qs(accounts.demoAccount().value("name", std::string())), {});
  if (!account) throw std::invalid_argument("no account for the second device");
  return *account;
}

// Call it after the action has run, so the token is described in its new state. "token" is left
// out when the store's description no longer lists that text.
QHttpServerResponse qrAnswer(const QrResult& r, const QrStore& store, qint64 now,
                             const QrToken& t) {
  if (!r.refusal.isEmpty()) return bad(r.refusal);
  Json out = {{"ok", true}, {"answer", r.data}};
  const Json all = store.describe(now);
  for (const Json& described : all["tokens"])
    if (described["qr_token"] == ss(t.text)) out["token"] = described;
  return json(out);
}

}  // namespace

void addAccountAreaControls(QHttpServer& server, BackendStack& stack) {
  // The handlers below capture these references, so the stack must outlive the server's routes.
  BackendState& state = stack.state();
  AccountAreas& a = state.accountAreas;

  server.route(QStringLiteral("/control/codes"), Method::Get,
               guarded([&a](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const QUrlQuery query = request.query();
                 // Read once, so that the last code and the full list are described at the same
                 // moment. `last` becomes JSON null when no code matches.
                 const qint64 now = a.now();
                 const CodeStore::Entry* last = a.codes.last(
                     query.queryItemValue(QStringLiteral("purpose"), QUrl::FullyDecoded),
                     query.queryItemValue(QStringLiteral("account"), QUrl::FullyDecoded));
                 return json(Json{{"last", last ? a.codes.describe(*last, now) : Json()},
                                  {"codes", a.codes.describe(now)},
                                  {"settings", codeSettings(a)}});
               }));

  server.route(QStringLiteral("/control/codes"), Method::Post,
               guarded([&a](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const Json body = objectBody(request);
                 CodeStore::Settings& s = a.codes.settings;
                 // Widened to qint64 before multiplying: 3000000 seconds make 3000000000 ms, more
                 // than a 32-bit int holds.
                 if (body.contains("ttl_s")) s.ttlMs = qint64(positive(body, "ttl_s", 1)) * 1000;
                 if (auto limit = body.find("send_limit"); limit != body.end()) {
                   // The current values serve as fallbacks, so a send_limit naming only "sends"
                   // keeps its window.
                   s.sends = positive(*limit, "sends", s.sends);
                   s.windowMs = qint64(positive(*limit, "window_s", int(s.windowMs / 1000))) * 1000;
                 }
                 if (body.contains("tries")) s.tries = positive(body, "tries", 1);
                 if (body.contains("device_limit"))
                   a.signupDeviceLimit = positive(body, "device_limit", 1);
                 if (auto codes = body.find("invitation_codes"); codes != body.end()) {
                   a.invitationCodes.clear();
                   for (const Json& c : *codes) a.invitationCodes << qs(c.get<std::string>());
                 }
                 // Forgetting empties the codes and the sign-up counts per device, but the
                 // accounts linked to a device stay.
                 if (body.value("forget", false)) {
                   a.codes.clear();
                   a.signupsByDevice.clear();
                 }
                 return json(Json{{"ok", true}, {"settings", codeSettings(a)}});
               }));

  server.route(QStringLiteral("/control/refusal"), Method::Post,
               guarded([&a](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const Json body = objectBody(request);
                 // "clear" disarms every path, and the other fields of such a body are not read.
                 if (body.value("clear", false)) {
                   a.refusals.clear();
                   return json(Json{{"ok", true}});
                 }
                 const QString path = textOf(body, "path");
                 // Only current paths are listed, so a legacy path is refused here, although
                 // arming the current path covers both.
                 if (!a.armablePaths.contains(path))
                   return bad(QStringLiteral("no refusal control for %1; one of %2")
                                  .arg(path, a.armablePaths.join(QStringLiteral(", "))));
                 // A missing or null reason disarms just this path, whereas an empty text is an
                 // error.
                 if (!body.contains("reason") || body["reason"].is_null()) {
                   a.refusals.remove(path);
                 } else {
                   const QString reason = textOf(body, "reason");
                   if (reason.isEmpty()) return bad(QStringLiteral("a refusal needs a reason"));
                   // Replaces any refusal already armed for the path. With "times" at 2 the next
                   // two requests are refused; without it the value is -1, which lasts until
                   // cleared.
                   a.refusals.insert(path, AccountAreas::Armed{reason, body.value("times", -1)});
                 }
                 return json(Json{{"ok", true}});
               }));

  server.route(QStringLiteral("/control/qr"), Method::Get,
               guarded([&a](const QHttpServerRequest&) { return json(a.qr.describe(a.now())); }));

  server.route(
      QStringLiteral("/control/qr"), Method::Post,
      guarded([&a, &state](const QHttpServerRequest& request) -> QHttpServerResponse {
        const Json body = objectBody(request);
        const qint64 now = a.now();
        // Applied before the action is looked at, so a body with only "expires_in" changes the
        // lifetime and gets the token list back.
        if (body.contains("expires_in"))
          a.qr.lifetimeMs = qint64(positive(body, "expires_in", 1)) * 1000;
        if (!body.contains("action")) return json(a.qr.describe(now));
        const QString action = textOf(body, "action");
        QrToken& t = qrOf(a, body);
        // "expire" and "login-request" need no account, so they come before actingAccount, which
        // throws when it finds none.
        if (action == QLatin1String("expire")) {
          a.qr.expire(t, now);
          return qrAnswer(QrResult{}, a.qr, now, t);
        }
        if (action == QLatin1String("login-request")) {
          // A "device" in the body replaces this whole default set; the two are not merged.
          const Json facts = body.value("device", Json{{"device", "devstack-second-device"},
                                                       {"platform", "ios"},
                                                       {"device_name", "Second device"},
                                                       {"device_model", "DevPhone 1"},
                                                       {"device_os_version", "17.0"}});
          return qrAnswer(a.qr.loginRequest(t.text, QrDevice::of(facts), now), a.qr, now, t);
        }
        Account& account = actingAccount(state.accounts, t, body);
        if (action == QLatin1String("scan"))
          return qrAnswer(a.qr.scanAs(t, account, now), a.qr, now, t);
        // The action text itself is handed to confirmAs, which is how approving and rejecting
        // share one call.
        if (action == QLatin1String("approve") || action == QLatin1String("reject"))
          return qrAnswer(a.qr.confirmAs(t, account, action, now), a.qr, now, t);
        return bad(QStringLiteral("unknown QR action ") + action);
      }));

  server.route(
      QStringLiteral("/control/contacts"), Method::Post,
      guarded([&a, &state](const QHttpServerRequest& request) -> QHttpServerResponse {
        const Json body = objectBody(request);
        // A list given here replaces the old names, so an empty array unmasks all of them.
        if (auto masked = body.find("masked"); masked != body.end()) {
          a.maskedNames.clear();
          for (const Json& n : *masked) a.maskedNames << qs(n.get<std::string>());
        }
        if (auto rate = body.find("rate_limit"); rate != body.end()) {
          a.contactRateRequests = positive(*rate, "requests", a.contactRateRequests);
          a.contactRateWindowMs =
              qint64(positive(*rate, "window_s", int(a.contactRateWindowMs / 1000))) * 1000;
        }
        if (auto link = body.find("link"); link != body.end()) {
          const QString device = textOf(*link, "device");
          if (device.isEmpty()) return bad(QStringLiteral("link needs a device"));
          for (const Json& n : link->value("accounts", Json::array())) {
            const Account* account = state.accounts.findLogin(qs(n.get<std::string>()), {});
            if (!account) return bad(QStringLiteral("no account ") + qs(n.get<std::string>()));
            // Linked accounts join the same per-device list that sign-ups use, and are added after
            // those already there.
            a.accountsByDevice[device].append(account->uid);
          }
        }
        // Drops the recorded requests, so each device starts again with its full allowance; the
        // limits themselves are kept.
        if (body.value("forget", false)) a.contactRequestsByDevice.clear();
        Json masked = Json::array();
        for (const QString& n : a.maskedNames) masked.push_back(ss(n));
        return json(Json{
            {"ok", true},
            {"masked", masked},
            {"rate_limit",
             {{"requests", a.contactRateRequests}, {"window_s", a.contactRateWindowMs / 1000}}}});
      }));

  server.route(QStringLiteral("/control/web-logo"), Method::Get,
               guarded([&state](const QHttpServerRequest&) {
                 return json(Json{{"sites", state.webLogos.sites}});
               }));

  server.route(QStringLiteral("/control/web-logo"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const Json body = objectBody(request);
                 const Json sites = body.value("sites", Json::object());
                 if (!sites.is_object()) return bad(QStringLiteral("sites is an object of hosts"));
                 // Every site is checked before the first one is stored, so a rejected entry
                 // leaves the current sites as they were. A null value means removal and has
                 // nothing to check.
                 for (auto it = sites.begin(); it != sites.end(); ++it)
                   if (!it->is_null()) WebLogoArea::check(qs(it.key()), *it);
                 for (auto it = sites.begin(); it != sites.end(); ++it) {
                   // What was made for this host under its old entry is dropped in both cases,
                   // removal and replacement.
                   state.webLogos.made.remove(qs(it.key()));
                   if (it->is_null())
                     state.webLogos.sites.erase(it.key());
                   else
                     state.webLogos.sites[it.key()] = *it;
                 }
                 return json(Json{{"ok", true}, {"sites", state.webLogos.sites}});
               }));

  server.route(
      QStringLiteral("/control/in-app-messages"), Method::Get,
      guarded([&state](const QHttpServerRequest&) {
        const InAppMessageArea& a = state.inAppMessages;
        return json(Json{{"guest", a.guest}, {"accounts", a.accounts}, {"refusal", ss(a.refusal)}});
      }));

  server.route(QStringLiteral("/control/in-app-messages"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) -> QHttpServerResponse {
                 // The body is configured into a fresh area that then replaces the old one, so
                 // earlier settings are not merged in, and an exception from configure leaves the
                 // current area unchanged.
                 InAppMessageArea next;
                 next.configure(objectBody(request));
                 state.inAppMessages = next;
                 return json(Json{{"ok", true}});
               }));
}

}  // namespace devstack
