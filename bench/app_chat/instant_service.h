#pragma once
// The chat service of the chat benchmarks: a scripted stand-in that answers at once, with an
// active session whose first page of messages is `page`.

#include "app/chat/wendle_core/chat_api.h"

#include <QByteArray>

namespace chatbench {

class InstantService : public app::ChatHttpClient {
 public:
  QByteArray page = R"({"data":[]})";
  QCoro::Task<app::HttpResponse> send(app::HttpRequest request) override {
    app::HttpResponse r;
    r.statusCode = 200;
    r.headers.append(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    const QString path = request.url.path();
    if (path.endsWith("/session-status"))
      r.body = R"({"data":{"active":true}})";
    else if (path.endsWith("/connect"))
      r.body =
          R"({"data":{"chat_id":1,"session_id":1,"has_older_sessions":false,"is_new_session":false}})";
    else if (path.endsWith("/messages"))
      r.body = page;
    else
      r.body = R"({"data":{"messages":[],"session":{"is_active":true,"session_id":1},"cursor":1}})";
    co_return r;
  }
};

}  // namespace chatbench
