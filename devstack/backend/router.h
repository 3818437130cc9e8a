#pragma once
// A small router: each area of the backend adds its paths; the fronts (HTTP, HTTPS and the
// socket-message transport) turn what arrived into an ApiRequest and the ApiReply back into
// their wire form.

#include "json.h"
#include "signature.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace devstack {

struct ApiRequest {
  QString host;       // the stand-in host's name ("hub1")
  QString transport;  // "https", "http" or "tcp"
  QString peer;       // the address the request came from
  QString method;     // "GET", "POST", ...; empty over the socket-message transport
  QString path;       // "/api/v3/ping"
  QString cmd;        // the legacy dispatcher's "cmd", else empty
  QByteArray target;  // HTTP: path and query as received
  Json params =
      Json::object();  // query items (the last of a repeated name) or the JSON body / data
  Json headers = Json::object();
  QByteArray body;
  SignStatus sign = SignStatus::Missing;
};

struct ApiReply {
  int status = 200;
  Json data;           // the answer's "data"
  Json error;          // a server error object instead of "data"
  QByteArray rawBody;  // a page or garbage: sent as it is
  QByteArray contentType;
  QList<QPair<QByteArray, QByteArray>> headers;
  int delayMs = 0;  // held back this long (on top of the host's delay)

  static ApiReply ok(Json data);
  // A refusal: "status" "fail", "ok" "fail" and the reason, as data.
  static ApiReply refusal(const QString& reason);
  static ApiReply failure(int status, const QString& message);
  static ApiReply page(QByteArray body, QByteArray contentType, int status = 200);
};

class Router {
 public:
  using Handler = std::function<ApiReply(const ApiRequest&)>;
  struct Options {
    bool requireSign = true;
  };

  // `route` is a path ("/api/v3/ping") or a legacy dispatcher path with its command
  // ("/light/dispatch/v2?cmd=const"). Every method reaches the handler.
  void add(const QString& route, Handler handler, Options options);
  void add(const QString& route, Handler handler) { add(route, std::move(handler), Options{}); }
  // Every path that starts with `prefix` and that no route names exactly.
  void addPrefix(const QString& prefix, Handler handler, Options options);

  // Answers every path that no route names (services whose paths carry a value).
  void setFallback(Handler handler, Options options);

  ApiReply dispatch(const ApiRequest& request) const;
  bool has(const QString& path, const QString& cmd) const;

 private:
  struct Entry {
    Handler handler;
    Options options;
  };
  static QString keyOf(const QString& path, const QString& cmd);
  QHash<QString, Entry> routes_;
  std::vector<std::pair<QString, Entry>> prefixes_;
  std::optional<Entry> fallback_;
};

}  // namespace devstack
