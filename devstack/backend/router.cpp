/*
 * Maps a request to the handler registered for its path and answers for the router itself when
 * there is none or when the handler throws. dispatch() tries an exact route, then the prefixes,
 * then the fallback, and checks the signature before it calls the handler. The ApiReply functions
 * build the reply shapes that handlers and router share.
 */
#include "router.h"

#include <exception>

namespace devstack {

ApiReply ApiReply::ok(Json data) {
  ApiReply r;
  r.data = std::move(data);
  return r;
}

// Built on ok(), so a refusal keeps status 200 and the client finds the reason in the data.
ApiReply ApiReply::refusal(const QString& reason) {
  return ok(Json{{"status", "fail"}, {"ok", "fail"}, {"reason", ss(reason)}});
}

ApiReply ApiReply::failure(int status, const QString& message) {
  ApiReply r;
  r.status = status;
  r.error = Json{{"code", status}, {"message", ss(message)}, {"reason", ss(message)}};
  return r;
}

ApiReply ApiReply::page(QByteArray body, QByteArray contentType, int status) {
  ApiReply r;
  r.status = status;
  r.rawBody = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Gives the same form that add() takes as its route: "/light/dispatch/v2" with "const" becomes
// "/light/dispatch/v2?cmd=const".
QString Router::keyOf(const QString& path, const QString& cmd) {
  return cmd.isEmpty() ? path : path + QStringLiteral("?cmd=") + cmd;
}

// A second add() of the same route replaces the first handler.
void Router::add(const QString& route, Handler handler, Options options) {
  routes_.insert(route, Entry{std::move(handler), options});
}

void Router::addPrefix(const QString& prefix, Handler handler, Options options) {
  prefixes_.emplace_back(prefix, Entry{std::move(handler), options});
}

void Router::setFallback(Handler handler, Options options) {
  fallback_ = Entry{std::move(handler), options};
}

bool Router::has(const QString& path, const QString& cmd) const {
  return routes_.contains(keyOf(path, cmd));
}

ApiReply Router::dispatch(const ApiRequest& request) const {
  auto it = routes_.constFind(keyOf(request.path, request.cmd));
  const Entry* entry = it != routes_.constEnd() ? &*it : nullptr;
  // The first registered prefix that fits wins, not the longest, so a narrower prefix has to be
  // added before a wider one.
  for (const auto& [prefix, e] : prefixes_)
    if (!entry && request.path.startsWith(prefix)) entry = &e;
  if (!entry && fallback_) entry = &*fallback_;
  // Decided before the signature check, so an unknown path gets 404 whether or not it is signed.
  if (!entry) return ApiReply::failure(404, QStringLiteral("not found"));
  if (entry->options.requireSign && request.sign != SignStatus::Ok)
    return ApiReply::refusal(request.sign == SignStatus::Missing ? QStringLiteral("missing sign")
                                                                 : QStringLiteral("invalid sign"));
  try {
    return entry->handler(request);
  } catch (const std::exception& e) {
    // A value of an unexpected type in the request or in a control's setting.
    return ApiReply::failure(500, QStringLiteral("internal error: ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace devstack
