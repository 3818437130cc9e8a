#pragma once
// A chat service in miniature for the component's own tests: requests are recorded and
// answered by a function of the test (by default 200 with "{}"); sends can be held until the
// test releases them. Virtual time throughout.

#include "app/backend/api_errors.h"
#include "app/chat/wendle_core/chat_api.h"
#include "app/chat/wendle_core/chat_errors.h"
#include "app/core/async.h"
#include "app/core/clock.h"

#include "../core/core_fixture.h"
#include "test_env.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace chattest {

using app::HttpRequest;
using app::HttpResponse;

inline HttpResponse answer(int status, const QByteArray& body = "{}",
                           const QByteArray& type = "application/json; charset=utf-8") {
  HttpResponse r;
  r.statusCode = status;
  r.body = body;
  if (!type.isEmpty()) r.headers.append({"Content-Type", type});
  return r;
}
inline HttpResponse data(const Json& value, int status = 200) {
  return answer(status, QByteArray::fromStdString(Json{{"data", value}}.dump()));
}

inline QByteArray header(const HttpRequest& r, const QByteArray& name) {
  for (const auto& [n, v] : r.headers)
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}
// The request's path after the users base, with its query.
inline QString route(const HttpRequest& r) {
  QString s = r.url.path();
  const qsizetype at = s.indexOf(QStringLiteral("/api/v1/users"));
  if (at >= 0) s = s.mid(at + 13);
  if (r.url.hasQuery()) s += QLatin1Char('?') + r.url.query();
  return s;
}
inline Json bodyOf(const HttpRequest& r) { return app::parseJson(r.body.value_or(QByteArray())); }

class FakeChatHttp : public app::ChatHttpClient {
 public:
  // Answers by the method and route; a thrown failure is the transport's.
  std::function<HttpResponse(const HttpRequest&)> respond = [](const HttpRequest&) {
    return answer(200);
  };
  std::vector<HttpRequest> requests;
  bool hold = false;  // new sends wait for release()

  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    requests.push_back(request);
    if (hold) {
      auto gate = std::make_shared<app::AsyncEvent>();
      gates_.push_back(gate);
      co_await gate->wait();
    }
    if (request.abort && request.abort->isSet())
      throw app::HttpClientError(QStringLiteral("Operation canceled"), request.url);
    co_return respond(request);
  }
  // Lets the oldest held send go on.
  bool releaseOne() {
    if (gates_.empty()) return false;
    auto gate = gates_.front();
    gates_.pop_front();
    gate->set();
    return true;
  }
  int held() const { return static_cast<int>(gates_.size()); }
  std::vector<QString> routes() const {
    std::vector<QString> out;
    for (const auto& r : requests) out.push_back(QString::fromLatin1(r.method) + ' ' + route(r));
    return out;
  }

 private:
  std::deque<std::shared_ptr<app::AsyncEvent>> gates_;
};

// The token provider of the tests: "tok-1", "tok-2", ... one more after each clear.
struct TokenCounter {
  int issued = 0;
  int cleared = 0;
  bool valid = false;
  QCoro::Task<QString> fetch() {
    if (!valid) {
      ++issued;
      valid = true;
    }
    co_return QStringLiteral("tok-%1").arg(issued);
  }
  void clear() {
    ++cleared;
    valid = false;
  }
};

inline app::ChatClientConfig configFor(std::shared_ptr<FakeChatHttp> http,
                                       std::shared_ptr<TokenCounter> tokens) {
  app::ChatClientConfig c;
  c.usersBase = [] { return QStringLiteral("https://chat.test/api/v1/users"); };
  c.tokenProvider = [tokens] { return tokens->fetch(); };
  c.onUnauthorized = [tokens] { tokens->clear(); };
  c.identity = {QStringLiteral("u-7"), app::WendleLoginState::guest, QStringLiteral("Ann"),
                QString()};
  c.language = QStringLiteral("en");
  c.httpClient = http;
  return c;
}

// A message row as the service writes it.
inline Json row(qint64 id, qint64 session, const char* author = "agent", const char* content = "hi",
                const char* created = "2026-01-05T08:00:00Z") {
  return Json{{"id", id},
              {"chat_id", 1},
              {"chat_session_id", session},
              {"author_type", author},
              {"content", content},
              {"created_at", created}};
}
inline Json rows(qint64 from, qint64 to, qint64 session) {
  Json out = Json::array();
  for (qint64 id = from; id <= to; ++id) out.push_back(row(id, session));
  return out;
}

// Starts a task; its outcome fills in as it runs (virtual time moves only when told).
template <typename T>
using Outcome = coretest::detail::Outcome<T>;
template <typename T>
std::shared_ptr<Outcome<T>> run(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  coretest::detail::keep(std::move(task), out);
  return out;
}
inline std::shared_ptr<Outcome<coretest::detail::Done>> run(QCoro::Task<> task) {
  return run(coretest::detail::asDone(std::move(task)));
}

// The text of the failure a task ended with (empty when it succeeded or is still running).
template <typename T>
QString failureOf(const std::shared_ptr<Outcome<T>>& out) {
  return out->error ? app::chatFailureText(out->error) : QString();
}

}  // namespace chattest
