#pragma once
// The pieces every control of the development backend answers with: JSON answers, a 400 with
// {"error": text} for a bad request, and a guard that turns a value of the wrong type in a
// control's body into such a 400 instead of ending the stack.

#include "json.h"

#include <QDateTime>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>

#include <exception>

namespace devstack {

namespace control {

using Status = QHttpServerResponse::StatusCode;

inline QHttpServerResponse json(const Json& value, Status status = Status::Ok) {
  return QHttpServerResponse(QByteArrayLiteral("application/json; charset=utf-8"), compact(value),
                             status);
}

inline QHttpServerResponse bad(const QString& text) {
  return json(Json{{"error", ss(text)}}, Status::BadRequest);
}

template <typename Handler>
auto guarded(Handler handler) {
  return [handler = std::move(handler)](const QHttpServerRequest& request) -> QHttpServerResponse {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return bad(QString::fromUtf8(e.what()));
    }
  };
}

inline Json bodyOf(const QHttpServerRequest& request) {
  const QByteArray b = request.body();
  if (b.trimmed().isEmpty()) return Json::object();
  return Json::parse(b.begin(), b.end(), nullptr, false);
}

// A stamp as a control gives it: "now" is the current time.
inline Json stampValue(const Json& given) {
  if (given.is_string() && given.get<std::string>() == "now")
    return Json(QDateTime::currentMSecsSinceEpoch());
  return given;
}

}  // namespace control
}  // namespace devstack
