// The test controls of the chat service, over plain HTTP on loopback. Every answer is JSON; a
// change answers {"ok": true, ...}, a bad request 400 with {"error": text}. Members "service"
// ("production", the default, or "test") choose the deployment.
//
//   GET  /control/state      both deployments (customers, tokens, chats), the script, the faults
//   GET  /control/requests   the request log (?since=SEQ: entries after SEQ)
//   POST /control/reset      everything as started, the log emptied
//   POST /control/script     members set in the script (reset takes back the built-in ones):
//                            token_ttl_s, start_prompt (null: sent as null), welcome
//                            ({"author_type", "content"}, null: none), poll_interval (any JSON
//                            value, sent as it is; null: no policy), reply_delay_ms, replies
//                            ([{"author_type", "content" with {content} for the customer's text,
//                            "delay_ms"?}]), agent_id, max_files, max_file_bytes
//   POST /control/fault      a fault (chat_service.h), a list of them, or {"kind": "none"}
//   POST /control/tokens     {"external_id"?: only this customer's, "expire": true}
//   POST /control/seed       {"external_id", "ended": [counts], "active": count | null}
//   POST /control/message    {"external_id" | "chat_id", "author_type", "content",
//                             "reply_to_message_id", "is_system"}
//   POST /control/edit       {"message_id", "content"}
//   POST /control/delete     {"message_id"}
//   POST /control/feedback   {"message_id" | "session_id", "rating": "up" | "down" | null,
//                             "reason"}
//   POST /control/session    {"external_id" | "chat_id", "action": "end" | "start",
//                             "ended_by_type": "agent"}

#include "chat_server.h"
#include "control_helpers.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QUrlQuery>

namespace devstack::chat {

using namespace devstack::control;

namespace {

// What chatOf found. A set chat implies a set d, so handlers test only chat and answer with error
// when it is null. Both pointers refer to the service's own objects, so changes made through them
// are changes to the live state.
struct Target {
  Deployment* d = nullptr;
  Chat* chat = nullptr;
  QString error;
};

// Gives null for a service name that has no deployment, which callers have to test before use.
Deployment* deploymentOf(ChatService& service, const Json& body) {
  return service.deployment(textOf(body, "service", QStringLiteral("production")));
}

// The chat a control names by its customer's external id (made when missing) or its id.
Target chatOf(ChatService& service, const Json& body) {
  Target t;
  t.d = deploymentOf(service, body);
  if (!t.d) {
    t.error = QStringLiteral("service is production or test");
  } else if (body.contains("chat_id")) {
    // chat_id wins when both members are sent, and it only looks up: an unknown id is an error.
    // The external_id branch below makes the chat instead, so a test can post a message for a
    // customer who has not written yet.
    t.chat = t.d->chatById(body.value("chat_id", qint64(0)));
    if (!t.chat) t.error = QStringLiteral("no chat ") + textOf(body, "chat_id");
  } else if (!textOf(body, "external_id").isEmpty()) {
    t.chat = &t.d->chatFor(textOf(body, "external_id"));
  } else {
    t.error = QStringLiteral("external_id or chat_id is needed");
  }
  return t;
}

// Registers one POST control. The handler is copied into the route, so it may be a temporary
// lambda, but whatever it captures by reference has to outlive the server. Arrays are let through
// as well as objects because the fault control takes a list; a handler that needs an object checks
// for that itself.
template <typename Handler>
void post(QHttpServer& server, const char* path, Handler handler) {
  server.route(QString::fromLatin1(path), QHttpServerRequest::Method::Post,
               guarded([handler](const QHttpServerRequest& request) -> QHttpServerResponse {
                 const Json body = bodyOf(request);
                 if (!body.is_object() && !body.is_array())
                   return bad(QStringLiteral("the body must be JSON"));
                 return handler(body);
               }));
}

}  // namespace

// Each route holds the service by reference, so the service has to live as long as the server can
// still call its routes.
void addChatControls(QHttpServer& server, ChatService& service) {
  server.route(QStringLiteral("/control/state"), QHttpServerRequest::Method::Get,
               guarded([&service](const QHttpServerRequest&) -> QHttpServerResponse {
                 // Both names are dereferenced without a test, so the service must keep a
                 // deployment under each of them. "requests" is only the length of the log; its
                 // entries come from /control/requests.
                 return json(Json{{"production", service.deployment("production")->describe()},
                                  {"test", service.deployment("test")->describe()},
                                  {"script", service.script()},
                                  {"faults", service.faults()},
                                  {"requests", service.requests().size()}});
               }));

  server.route(QStringLiteral("/control/requests"), QHttpServerRequest::Method::Get,
               guarded([&service](const QHttpServerRequest& request) -> QHttpServerResponse {
                 // A missing or non-numeric "since" converts to 0, which returns every entry
                 // numbered from 1 up. The comparison is strict, so a test passes the last seq it
                 // saw: since=5 returns 6 and later.
                 const qint64 since =
                     request.query().queryItemValue(QStringLiteral("since")).toLongLong();
                 Json out = Json::array();
                 for (const Json& r : service.requests())
                   if (r.value("seq", qint64(0)) > since) out.push_back(r);
                 return json(out);
               }));

  post(server, "/control/reset", [&service](const Json&) {
    service.reset();
    return json(Json{{"ok", true}});
  });

  post(server, "/control/script", [&service](const Json& body) {
    // post() also admits arrays, while a script change is a set of named members.
    if (!body.is_object()) return bad(QStringLiteral("the body must be a JSON object"));
    service.updateScript(body);
    return json(Json{{"ok", true}, {"script", service.script()}});
  });

  post(server, "/control/fault", [&service](const Json& body) {
    // "none" clears the faults only as a single object. Inside a list it is handed to
    // Fault::fromJson like any other entry.
    if (body.is_object() && textOf(body, "kind") == QLatin1String("none")) {
      service.clearFaults();
      return json(Json{{"ok", true}, {"faults", service.faults()}});
    }
    // The whole list is parsed before the first fault is added, so one bad entry answers 400 and
    // leaves the existing faults as they were.
    std::vector<Fault> added;
    // A single object is wrapped in a one-element array, so both forms of the body run through the
    // same loop.
    for (const Json& f : body.is_array() ? body : Json::array({body})) {
      QString error;
      auto fault = Fault::fromJson(f, &error);
      if (!fault) return bad(error);
      added.push_back(*fault);
    }
    for (Fault& f : added) service.addFault(std::move(f));
    return json(Json{{"ok", true}, {"faults", service.faults()}});
  });

  post(server, "/control/tokens", [&service](const Json& body) {
    Deployment* d = deploymentOf(service, body);
    if (!d || !body.is_object()) return bad(QStringLiteral("service is production or test"));
    // An empty external_id means the tokens of all customers in this deployment.
    const QString only = textOf(body, "external_id");
    int expired = 0;
    // Without "expire": true nothing changes and the answer reports 0 expired.
    if (body.value("expire", false))
      for (auto& [bearer, t] : d->tokens)
        if (only.isEmpty() || t.externalId == only) {
          // The token stays in the table with an expiry one second in the past, so /control/state
          // goes on listing it. A token that had already expired is stamped and counted again.
          t.expiresAt = service.now().addSecs(-1);
          ++expired;
        }
    return json(Json{{"ok", true}, {"expired", expired}});
  });

  post(server, "/control/seed", [&service](const Json& body) {
    Deployment* d = deploymentOf(service, body);
    const QString externalId = textOf(body, "external_id");
    if (!d || externalId.isEmpty()) return bad(QStringLiteral("external_id is needed"));
    // Seeding is only for a customer without a chat. chatOf merely looks, so this test does not
    // make one; a second seed for the same customer needs a reset first.
    if (d->chatOf(externalId)) return bad(QStringLiteral("the customer has a chat already"));
    std::vector<int> ended;
    for (const Json& n : body.value("ended", Json::array())) ended.push_back(n.get<int>());
    // A missing or null "active" is passed on as no value, which is different from 0: {"ended":
    // [2, 3], "active": 0} hands over two ended counts and an active count of zero.
    const Json active = body.value("active", Json());
    Chat& chat =
        service.seed(*d, externalId, ended,
                     active.is_null() ? std::nullopt : std::optional<int>(active.get<int>()));
    Json sessions = Json::array();
    for (qint64 id : chat.sessions) sessions.push_back(id);
    return json(Json{{"ok", true}, {"chat_id", chat.id}, {"sessions", sessions}});
  });

  post(server, "/control/message", [&service](const Json& body) {
    const Target t = chatOf(service, body);
    if (!t.chat) return bad(t.error);
    const QString author = textOf(body, "author_type", QStringLiteral("agent"));
    std::optional<qint64> replyTo;
    // The body is const, and indexing a const object by a missing key is undefined in
    // nlohmann::json, hence the contains() test before each index.
    if (body.contains("reply_to_message_id")) replyTo = body["reply_to_message_id"].get<qint64>();
    // Content that is absent or not a string becomes no content at all, whereas "" stays an empty
    // text. messageJson shows the first as null and the second as "".
    Message& m = service.postMessage(*t.d, *t.chat, author,
                                     body.contains("content") && body["content"].is_string()
                                         ? std::optional<QString>(textOf(body, "content"))
                                         : std::nullopt,
                                     replyTo, body.value("is_system", false));
    return json(Json{{"ok", true}, {"message", t.d->messageJson(m)}});
  });

  // Finds a message by id and hands its deployment back through d, which the handlers need for
  // recording the event and writing the answer. Null covers both an unknown service and an unknown
  // id, so d may be used only after the message was found. The handlers below copy this lambda,
  // since the local one ends with addChatControls.
  auto messageOf = [&service](const Json& body, Deployment*& d) -> Message* {
    d = deploymentOf(service, body);
    if (!d) return nullptr;
    const auto it = d->messages.find(body.value("message_id", qint64(0)));
    return it == d->messages.end() ? nullptr : &it->second;
  };

  post(server, "/control/edit", [&service, messageOf](const Json& body) {
    Deployment* d = nullptr;
    Message* m = messageOf(body, d);
    if (!m) return bad(QStringLiteral("no message ") + textOf(body, "message_id"));
    m->content = textOf(body, "content");
    // The edit time is set along with the text, and the event is what moves the chat's cursor. The
    // event stores ids and a kind but no text, so it does not preserve the earlier wording.
    m->editedAt = service.now();
    d->recordEvent(*m, QStringLiteral("edit"));
    return json(Json{{"ok", true}, {"message", d->messageJson(*m)}});
  });

  post(server, "/control/delete", [&service, messageOf](const Json& body) {
    Deployment* d = nullptr;
    Message* m = messageOf(body, d);
    if (!m) return bad(QStringLiteral("no message ") + textOf(body, "message_id"));
    // Deletion is only a time stamp: the message stays in the table and can still be found by id,
    // while messageJson withholds its text and files. Deleting it again renews the time and
    // records another event.
    m->deletedAt = service.now();
    d->recordEvent(*m, QStringLiteral("delete"));
    return json(Json{{"ok", true}, {"message", d->messageJson(*m)}});
  });

  post(server, "/control/feedback", [&service, messageOf](const Json& body) {
    // Stays null when "rating" is null or missing, and storing that null takes earlier feedback
    // back. A reason sent without a rating is dropped.
    Json feedback;
    if (!body.value("rating", Json()).is_null()) {
      feedback = Json{{"rating", body["rating"]}};
      if (body.contains("reason")) feedback["reason"] = body["reason"];
    }
    // session_id takes precedence over message_id. Feedback on a session records no event, so
    // unlike message feedback it leaves the chat's cursor where it was.
    if (body.contains("session_id")) {
      Deployment* d = deploymentOf(service, body);
      if (!d) return bad(QStringLiteral("service is production or test"));
      const auto s = d->sessions.find(body.value("session_id", qint64(0)));
      if (s == d->sessions.end())
        return bad(QStringLiteral("no session ") + textOf(body, "session_id"));
      s->second.feedback = feedback;
      return json(Json{{"ok", true}, {"session", d->sessionJson(s->second)}});
    }
    Deployment* d = nullptr;
    Message* m = messageOf(body, d);
    if (!m) return bad(QStringLiteral("no message ") + textOf(body, "message_id"));
    m->feedback = feedback;
    d->recordEvent(*m, QStringLiteral("feedback"));
    return json(Json{{"ok", true}, {"message", d->messageJson(*m)}});
  });

  post(server, "/control/session", [&service](const Json& body) {
    const Target t = chatOf(service, body);
    if (!t.chat) return bad(t.error);
    const QString action = textOf(body, "action");
    // This is the newest session, which may already have ended, or null when the chat has had
    // none; both actions therefore test the pointer and isActive().
    Session* current = t.d->currentSession(*t.chat);
    if (action == QLatin1String("end")) {
      if (!current || !current->isActive()) return bad(QStringLiteral("no active session"));
      t.d->endSession(*current, textOf(body, "ended_by_type", QStringLiteral("agent")),
                      body.value("ended_by", Json()), service.now());
    } else if (action == QLatin1String("start")) {
      // startSession does not close the session before it, so an active one is ended here first.
      // Otherwise it would stay active behind the new one, where currentSession no longer reaches
      // it.
      if (current && current->isActive())
        t.d->endSession(*current, textOf(body, "ended_by_type", QStringLiteral("agent")),
                        body.value("ended_by", Json()), service.now());
      // current is pointed at the new session so that the answer describes it and not the one just
      // ended.
      current = &t.d->startSession(*t.chat, service.now());
    } else {
      return bad(QStringLiteral("action is end or start"));
    }
    return json(
        Json{{"ok", true}, {"chat_id", t.chat->id}, {"session", t.d->sessionJson(*current)}});
  });
}

}  // namespace devstack::chat
