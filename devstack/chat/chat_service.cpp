/*
 * Answers the chat API from memory, with one Deployment of customers, tokens, chats and events for
 * production and one for test. A request enters through handle, which reads the bearer and the
 * body, takes a planned fault if one matches, lets dispatch choose the handler and logs the
 * outcome. Handlers check their input before they change the deployment, and each new message is
 * followed by recordEvent, which is how poll finds it. The script steers the welcome, replies,
 * limits and token life. Scripted replies come later from a timer and are dropped when reset has
 * raised the generation count meanwhile.
 */
#include "chat_service.h"

#include "multipart.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

namespace devstack::chat {

namespace {

const QString kUsers = QStringLiteral("/api/v1/users/");
const QString kToken = QStringLiteral("/api/v1/client/customers/token");
const QByteArray kJsonType = QByteArrayLiteral("application/json; charset=utf-8");

// The log keeps the most recent requests only.
constexpr size_t kLogKept = 2000;
// Pages and poll answers carry at most this many rows.
constexpr qint64 kPageLimit = 100;

const QStringList kLoginStates = {QStringLiteral("logged_in"), QStringLiteral("logged_out"),
                                  QStringLiteral("guest")};

const QStringList kFaultKinds = {
    QStringLiteral("unauthorized"), QStringLiteral("inactive"),   QStringLiteral("blocked"),
    QStringLiteral("status"),       QStringLiteral("reset"),      QStringLiteral("empty"),
    QStringLiteral("bad_json"),     QStringLiteral("bad_rows"),   QStringLiteral("no_cursor"),
    QStringLiteral("delay"),        QStringLiteral("slow_upload")};

// Faults that stand in for the answer: the request is not carried out.
bool replacesAnswer(const QString& kind) {
  // The kinds not listed here let the request run and then alter or delay its answer, so a send
  // under "empty" is still stored.
  return kind == QLatin1String("unauthorized") || kind == QLatin1String("inactive") ||
         kind == QLatin1String("blocked") || kind == QLatin1String("status") ||
         kind == QLatin1String("reset");
}

Json readResource(const QString& path) {
  QFile f(path);
  // A missing resource gives an empty object, so callers fall back on the defaults in their value
  // calls.
  if (!f.open(QIODevice::ReadOnly)) return Json::object();
  const QByteArray bytes = f.readAll();
  return Json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

// bytes has to be a multiple of 4, since the buffer is filled in whole 32-bit words: 24 bytes take
// six words and give 48 hex digits.
QString randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
  return QString::fromLatin1(raw.toHex());
}

// The operation a request names, for the log and for matching faults.
QString operationOf(const QString& method, const QString& path) {
  if (path == kToken) return QStringLiteral("token");
  if (path.startsWith(QLatin1String("/files/"))) return QStringLiteral("file");
  if (!path.startsWith(kUsers)) return QStringLiteral("unknown");
  // "/api/v1/users/chats/7/messages" splits into "chats", "7" and "messages", so the chat id is
  // s[1] and the resource s[2].
  const QStringList s = path.mid(kUsers.size()).split(QLatin1Char('/'));
  if (s.size() == 1 &&
      (s[0] == QLatin1String("session-status") || s[0] == QLatin1String("connect")))
    return s[0];
  // dispatch relies on these size checks: a known chat operation has three segments, or five for
  // feedback, so it reads s[1] and s[3] without testing the size again.
  if (s.size() < 3 || s[0] != QLatin1String("chats")) return QStringLiteral("unknown");
  if (s.size() == 3) {
    if (s[2] == QLatin1String("messages"))
      return method == QLatin1String("POST") ? QStringLiteral("send") : QStringLiteral("messages");
    if (s[2] == QLatin1String("sessions") || s[2] == QLatin1String("poll") ||
        s[2] == QLatin1String("end-session"))
      return s[2];
  }
  if (s.size() == 5 && s[4] == QLatin1String("feedback") &&
      (s[2] == QLatin1String("sessions") || s[2] == QLatin1String("messages")))
    return QStringLiteral("feedback");
  return QStringLiteral("unknown");
}

// The whole text has to be a number that fits: "12" gives 12, while an empty text, "12a" or an
// overflowing number gives none.
std::optional<qint64> integerOf(const QString& text) {
  bool ok = false;
  const qint64 v = text.toLongLong(&ok);
  return ok ? std::optional<qint64>(v) : std::nullopt;
}

ChatReply methodNotAllowed() {
  return ChatReply::error(405, QStringLiteral("METHOD_NOT_ALLOWED"),
                          QStringLiteral("Method not allowed"));
}

ChatReply invalid(const QString& field, const QString& message, int status = 400) {
  return ChatReply::error(status, QStringLiteral("VALIDATION_ERROR"), message,
                          Json{{"field", ss(field)}});
}

ChatReply notAnObject() {
  return ChatReply::error(400, QStringLiteral("INVALID_REQUEST"),
                          QStringLiteral("The body must be a JSON object"));
}

ChatReply badLoginState() {
  return invalid(QStringLiteral("login_state"),
                 QStringLiteral("login_state is logged_in, logged_out or guest"));
}

ChatReply notFound(const QString& what) {
  return ChatReply::error(404, QStringLiteral("NOT_FOUND"), what + QStringLiteral(" not found"));
}

// A text member: absent gives the fallback; present with another type gives none.
std::optional<QString> optionalText(const Json& object, const char* key, QString fallback = {}) {
  const auto it = object.find(key);
  // A null counts as absent. Callers can so tell a wrong type, which gives none, from a missing
  // text, which gives the fallback.
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return qs(it->get<std::string>());
}

// A feedback body: {"rating": "up" | "down", "reason"?: text}.
std::optional<Json> feedbackOf(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const QString rating = textOf(body, "rating");
  if (!body.contains("rating") || !body["rating"].is_string() ||
      (rating != QLatin1String("up") && rating != QLatin1String("down")))
    return std::nullopt;
  // Built anew instead of copied from the body, so unknown members are dropped: {"rating": "up",
  // "x": 1} is stored as {"rating": "up"}. A null reason is left out as well.
  Json feedback = {{"rating", ss(rating)}};
  if (body.contains("reason") && !body["reason"].is_null()) {
    if (!body["reason"].is_string()) return std::nullopt;
    feedback["reason"] = body["reason"];
  }
  return feedback;
}

// Malformed rows that a "bad_rows" fault puts among the good ones: an id that is a text, and an
// attachment without its address.
Json badRows(const Json& sample, qint64 chatId, const QDateTime& now) {
  // Copies a real row when there is one, so that nothing but its id is wrong; without rows a small
  // one is built.
  Json textId =
      sample.is_object() ? sample : Json{{"chat_id", chatId}, {"created_at", timeJson(now)}};
  textId["id"] = "not-a-number";
  Json noUrl = {{"id", 999999},
                {"chat_id", chatId},
                {"author_type", "agent"},
                {"content", "a file"},
                {"created_at", timeJson(now)},
                {"attachments", Json::array({Json{{"id", 999999},
                                                  {"message_id", 999999},
                                                  {"file_type", "image"},
                                                  {"created_at", timeJson(now)}}})}};
  return Json::array({textId, noUrl});
}

}  // namespace

// Gives the first header of that name, whatever its case. An absent header and an empty one look
// alike to the caller.
QByteArray ChatRequest::header(const QByteArray& name) const {
  for (const auto& [n, v] : headers)
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

ChatReply ChatReply::json(int status, const Json& value) {
  ChatReply r;
  r.status = status;
  r.contentType = kJsonType;
  r.body = compact(value);
  return r;
}

ChatReply ChatReply::error(int status, const QString& code, const QString& message,
                           const Json& details) {
  return json(status, Json{{"code", ss(code)}, {"message", ss(message)}, {"details", details}});
}

std::optional<Fault> Fault::fromJson(const Json& j, QString* error) {
  if (!j.is_object()) {
    if (error) *error = QStringLiteral("a fault is a JSON object");
    return std::nullopt;
  }
  Fault f;
  f.kind = textOf(j, "kind");
  if (!kFaultKinds.contains(f.kind)) {
    if (error) *error = QStringLiteral("kind is one of ") + kFaultKinds.join(QStringLiteral(", "));
    return std::nullopt;
  }
  f.op = textOf(j, "op", f.op);
  f.service = textOf(j, "service", f.service);
  // A negative number passes the check below and is not counted down by takeFault, so such a fault
  // does not wear out. 0 is refused because takeFault would not count it down either.
  f.times = j.value("times", 1);
  // "empty" defaults to 200, so the client sees a success without a body; the other kinds default
  // to 500.
  f.status = j.value("status", f.kind == QLatin1String("empty") ? 200 : 500);
  f.body = j.value("body", Json());
  f.delayMs = j.value("delay_ms", f.kind == QLatin1String("slow_upload") ? 5000 : 1000);
  if (f.status < 100 || f.status > 599 || f.times == 0 || f.delayMs < 0) {
    if (error) *error = QStringLiteral("status is 100-599, times not 0, delay_ms not negative");
    return std::nullopt;
  }
  return f;
}

Json Fault::toJson() const {
  return Json{{"kind", ss(kind)}, {"op", ss(op)}, {"service", ss(service)}, {"times", times},
              {"status", status}, {"body", body}, {"delay_ms", delayMs}};
}

// What is learned about one request, passed from handle through dispatch and the handlers to
// record. It keeps a reference to the request and must not outlive it.
struct ChatService::Call {
  explicit Call(const ChatRequest& r) : request(r) {}
  const ChatRequest& request;
  Deployment* d = nullptr;
  QString op;
  QString bearer;
  QString bearerState = QStringLiteral("missing");  // "valid", "expired", "unknown", "missing"
  QString customer;                                 // the external id of a valid bearer
  Json body;                                        // the JSON body, null when none
  bool multipart = false;
  // None both for a body that is not multipart and for one that did not parse; the multipart flag
  // tells the two apart.
  std::optional<std::vector<FormPart>> parts;
  // Members that a handler adds to the log entry of its request; record copies them in.
  Json extra = Json::object();
  QString fault = QStringLiteral("none");
};

ChatService::ChatService(Json settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
  // The deployments have to exist before reset, which clears each of them. A request's service is
  // looked up among these two names.
  for (const char* name : {"production", "test"})
    deployments_[QString::fromLatin1(name)] =
        std::make_unique<Deployment>(QString::fromLatin1(name));
  reset();
}

ChatService::~ChatService() = default;

Json ChatService::builtInSettings() {
  return readResource(QStringLiteral(":/devstack/chat/chat.json"));
}

void ChatService::setFilesBase(const QString& service, const QString& base) {
  if (Deployment* d = deployment(service)) d->filesBase = base;
}

Deployment* ChatService::deployment(const QString& service) {
  const auto it = deployments_.find(service);
  return it == deployments_.end() ? nullptr : it->second.get();
}

void ChatService::reset() {
  // Replies still waiting on a timer compare this count with the one they captured and drop out,
  // so none lands in a chat made after the reset.
  ++generation_;
  for (auto& [name, d] : deployments_) d->clear();
  faults_.clear();
  script_ = builtInSettings().value("script", Json::object());
  // A merge patch goes into nested objects, and a null removes a member, so the settings need to
  // name just what differs from the built-in script. Changes made through updateScript are gone
  // after this.
  script_.merge_patch(settings_.value("script", Json::object()));
  // The entries go but nextLogSeq_ counts on, so a number is not used twice across a reset.
  log_.clear();
}

void ChatService::updateScript(const Json& changes) {
  // Replaces whole top-level members, unlike the merge in reset: a "welcome" that holds just
  // "content" drops the old "author_type".
  for (auto it = changes.begin(); it != changes.end(); ++it) script_[it.key()] = *it;
}

Json ChatService::faults() const {
  Json out = Json::array();
  for (const Fault& f : faults_) out.push_back(f.toJson());
  return out;
}

// Null when the script sets no interval; connectCustomer and poll then leave "policy" out of their
// data.
Json ChatService::policy() const {
  const Json interval = script_.value("poll_interval", Json());
  if (interval.is_null()) return Json();
  return Json{{"poll_interval", interval}};
}

// The first match in the list wins. Its use is counted here, before the request runs, whether or
// not the request then succeeds.
std::optional<Fault> ChatService::takeFault(const QString& service, const QString& op,
                                            bool multipart) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != QLatin1String("*") && it->op != op) continue;
    if (it->service != QLatin1String("*") && it->service != service) continue;
    // These two rewrite a poll answer. Other operations pass over them without using up a count,
    // so one with op "*" waits for the next poll.
    if ((it->kind == QLatin1String("bad_rows") || it->kind == QLatin1String("no_cursor")) &&
        op != QLatin1String("poll"))
      continue;
    // A JSON send passes over this fault and leaves it in place for a multipart one.
    if (it->kind == QLatin1String("slow_upload") && !(op == QLatin1String("send") && multipart))
      continue;
    // Copied first, because the erase below ends the element's life. With times at 2, the first
    // request leaves 1 and the second removes the fault.
    Fault taken = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

ChatReply ChatService::handle(const ChatRequest& request) {
  Call call(request);
  // request.service has to name a deployment, since the bearer lookup and the handlers work
  // through this pointer.
  call.d = deployment(request.service);
  call.op = operationOf(request.method, request.path);

  const QByteArray authorization = request.header("Authorization");
  if (!authorization.isEmpty()) {
    // "missing" is kept for requests without the header. Another scheme than Bearer stays
    // "unknown", as does a bearer that is not in the map.
    call.bearerState = QStringLiteral("unknown");
    if (authorization.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0) {
      call.bearer = QString::fromUtf8(authorization.mid(7).trimmed());
      const auto it = call.d->tokens.find(call.bearer);
      if (it != call.d->tokens.end()) {
        // Set for an expired bearer too, so its log entry still names the customer. dispatch goes
        // by bearerState, not by this field.
        call.customer = it->second.externalId;
        call.bearerState =
            now() < it->second.expiresAt ? QStringLiteral("valid") : QStringLiteral("expired");
      }
    }
  }

  const auto boundary = formBoundary(request.header("Content-Type"));
  call.multipart = boundary.has_value();
  // The JSON parse does not throw: a broken body becomes a discarded value. That is no object, so
  // handlers that need one refuse it, and record logs the raw text instead.
  if (boundary)
    call.parts = parseForm(request.body, *boundary);
  else if (!request.body.trimmed().isEmpty())
    call.body = Json::parse(request.body.begin(), request.body.end(), nullptr, false);

  ChatReply reply;
  const std::optional<Fault> fault = takeFault(request.service, call.op, call.multipart);
  if (fault) call.fault = fault->kind;
  // dispatch is skipped on this branch, so a send leaves no message behind. A "status" fault sends
  // a text body as plain text and another body as JSON; without a body, 500 and above get the
  // usual error form and lower statuses just a "message".
  if (fault && replacesAnswer(fault->kind)) {
    if (fault->kind == QLatin1String("unauthorized"))
      reply = ChatReply::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Unauthorized"));
    else if (fault->kind == QLatin1String("inactive"))
      reply = ChatReply::error(403, QStringLiteral("CUSTOMER_INACTIVE"),
                               QStringLiteral("The customer is inactive"));
    else if (fault->kind == QLatin1String("blocked"))
      reply = ChatReply::error(403, QStringLiteral("CHAT_BLOCKED"),
                               QStringLiteral("This chat is blocked"));
    else if (fault->kind == QLatin1String("reset"))
      reply.reset = true;
    else if (fault->body.is_string())
      reply = ChatReply{fault->status, "text/plain; charset=utf-8",
                        QByteArray::fromStdString(fault->body.get<std::string>())};
    else if (!fault->body.is_null())
      reply = ChatReply::json(fault->status, fault->body);
    else if (fault->status >= 500)
      reply = ChatReply::error(fault->status, QStringLiteral("INTERNAL_ERROR"),
                               QStringLiteral("Internal server error"));
    else
      reply = ChatReply::json(fault->status,
                              Json{{"message", reasonPhrase(fault->status).toStdString()}});
  } else {
    try {
      reply = dispatch(call);
    } catch (const std::exception& e) {
      // A value of an unexpected type that a handler did not check.
      reply = ChatReply::error(500, QStringLiteral("INTERNAL_ERROR"), QString::fromUtf8(e.what()));
    }
    // The request has been carried out by now and just its answer changes. After "empty" on an
    // accepted send the message is stored, and a repeat with the same client id gets it back.
    if (fault) {
      const QString& kind = fault->kind;
      if (kind == QLatin1String("empty")) {
        reply.status = fault->status;
        reply.body.clear();
      } else if (kind == QLatin1String("bad_json")) {
        // Cuts the body in half so that it no longer parses: {"data":[]} has 11 bytes and keeps
        // the first 5, {"dat.
        reply.body = reply.body.left(qMax<qsizetype>(1, reply.body.size() / 2));
        if (reply.body == "{") reply.body = "{\"data\":";
      } else if (kind == QLatin1String("delay") || kind == QLatin1String("slow_upload")) {
        reply.delayMs = fault->delayMs;
      } else if (reply.status == 200) {
        // The kinds left are bad_rows and no_cursor, and takeFault gives those to polls alone, so
        // "data" is the object that poll built. Answers other than 200 do not come here and stay
        // as they are.
        Json answer = Json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
        if (answer.is_object() && answer["data"].is_object()) {
          Json& data = answer["data"];
          if (kind == QLatin1String("no_cursor")) {
            data.erase("cursor");
          } else {
            Json rows = data.value("messages", Json::array());
            const qint64 chatId = rows.empty() ? 0 : rows[0].value("chat_id", qint64(0));
            Json mixed = badRows(rows.empty() ? Json() : rows[0], chatId, now());
            // Puts the good rows between the bad ones: rows A and B become text id, A, B, no
            // address. A reader that gives up at the first bad row misses A and B.
            mixed.insert(mixed.begin() + 1, rows.begin(), rows.end());
            data["messages"] = mixed;
          }
          reply.body = compact(answer);
        }
      }
    }
  }
  // Comes after the fault has changed the reply, so the entry shows the status that is sent.
  record(call, reply);
  return reply;
}

ChatReply ChatService::dispatch(Call& call) {
  const ChatRequest& r = call.request;
  // Token and file requests are answered ahead of the bearer check: the first is how a bearer is
  // obtained, and the second goes by attachment id and file name.
  if (call.op == QLatin1String("token")) return token(call);
  if (call.op == QLatin1String("file"))
    return file(call, r.path.mid(QStringLiteral("/files/").size()).split(QLatin1Char('/')));
  if (!r.path.startsWith(kUsers)) return notFound(QStringLiteral("Path"));

  // Stands before the test for unknown operations, so a wrong path under the users prefix gives
  // 401 without a valid bearer and 404 with one.
  if (call.bearerState != QLatin1String("valid")) {
    static const std::map<QString, QString> why = {
        {QStringLiteral("missing"), QStringLiteral("Missing bearer token")},
        {QStringLiteral("unknown"), QStringLiteral("Invalid token")},
        {QStringLiteral("expired"), QStringLiteral("Token expired")}};
    return ChatReply::error(401, QStringLiteral("UNAUTHORIZED"), why.at(call.bearerState));
  }
  const QStringList s = r.path.mid(kUsers.size()).split(QLatin1Char('/'));
  const QString& m = r.method;
  const bool get = m == QLatin1String("GET");
  const bool post = m == QLatin1String("POST");
  if (call.op == QLatin1String("session-status"))
    return get ? sessionStatus(call) : methodNotAllowed();
  if (call.op == QLatin1String("connect")) return post ? connectCustomer(call) : methodNotAllowed();
  if (call.op == QLatin1String("unknown")) return notFound(QStringLiteral("Path"));

  const auto chatId = integerOf(s[1]);
  Chat* chat = chatId ? call.d->chatById(*chatId) : nullptr;
  // Another customer's chat gets the same 404 as a chat that does not exist. The handlers below
  // can take it that the chat belongs to the caller.
  if (!chat || chat->externalId != call.customer) return notFound(QStringLiteral("Chat"));
  if (call.op == QLatin1String("messages"))
    return get ? listMessages(call, *chat) : methodNotAllowed();
  // Needs no method check: operationOf says "send" for POST alone, and other methods on that path
  // become "messages".
  if (call.op == QLatin1String("send")) return send(call, *chat);
  if (call.op == QLatin1String("sessions"))
    return get ? listSessions(call, *chat) : methodNotAllowed();
  if (call.op == QLatin1String("poll")) return get ? poll(call, *chat) : methodNotAllowed();
  if (call.op == QLatin1String("end-session"))
    return post ? endSession(call, *chat) : methodNotAllowed();
  // Feedback on a session or a message.
  if (m != QLatin1String("PUT") && m != QLatin1String("DELETE")) return methodNotAllowed();
  const auto target = integerOf(s[3]);
  if (!target)
    return notFound(s[2] == QLatin1String("sessions") ? QStringLiteral("Session")
                                                      : QStringLiteral("Message"));
  return s[2] == QLatin1String("sessions") ? sessionFeedback(call, *chat, *target)
                                           : messageFeedback(call, *chat, *target);
}

ChatReply ChatService::token(Call& call) {
  if (call.request.method != QLatin1String("POST")) return methodNotAllowed();
  const QString expected = textOf(settings_, "client_id");
  const QString given = QString::fromUtf8(call.request.header("X-Wendle-Client-Id"));
  // Noted ahead of the checks, so the log shows the id of a refused request too. The customer
  // token and external id below are noted early for the same reason.
  call.extra["client_id"] = ss(given);
  // Without a client_id in the settings, any id is accepted.
  if (!expected.isEmpty() && given != expected)
    return ChatReply::error(401, QStringLiteral("UNAUTHORIZED"),
                            QStringLiteral("Unknown client id"));
  const Json& b = call.body;
  if (!b.is_object()) return notAnObject();
  const auto token = optionalText(b, "token");
  const auto externalId = optionalText(b, "external_id");
  const auto loginState = optionalText(b, "login_state");
  const auto name = optionalText(b, "name");
  const auto device = optionalText(b, "device");
  const auto platform = optionalText(b, "platform");
  const auto brand = optionalText(b, "brand");
  if (token) call.extra["customer_token"] = ss(*token);
  if (externalId) call.extra["external_id"] = ss(*externalId);
  if (!token || token->isEmpty())
    return invalid(QStringLiteral("token"), QStringLiteral("token is required"));
  if (!externalId || externalId->isEmpty())
    return invalid(QStringLiteral("external_id"), QStringLiteral("external_id is required"));
  if (!loginState || !kLoginStates.contains(*loginState)) return badLoginState();
  if (!name || !device || !platform || !brand)
    return invalid(QStringLiteral("name"),
                   QStringLiteral("name, device, platform and brand are texts"));

  // Adds the customer or updates a known one in place. Email and metadata are left alone here, as
  // they come from connectCustomer.
  Customer& c = call.d->customers[*externalId];
  c.externalId = *externalId;
  c.customerToken = *token;
  c.loginState = *loginState;
  c.name = *name;
  c.device = *device;
  c.platform = *platform;
  c.brand = *brand;

  const QString bearer = QStringLiteral("wt_") + randomHex(24);
  // At least one second, so a script value of 0 or less still gives a bearer that can be used
  // briefly before it expires.
  const qint64 ttl = qMax<qint64>(1, script_.value("token_ttl_s", qint64(3600)));
  const QDateTime expires = now().addSecs(ttl);
  // Adds to the map without removing the customer's earlier bearers, which go on working until
  // their own expiry.
  call.d->tokens[bearer] = Token{*externalId, expires};
  return ChatReply::json(200, Json{{"token", ss(bearer)}, {"expires_at", timeJson(expires)}});
}

ChatReply ChatService::sessionStatus(Call& call) {
  // chatOf is used and not chatFor, because asking for the status must not create a chat. A
  // customer without one is reported as not active.
  Chat* chat = call.d->chatOf(call.customer);
  Session* current = chat ? call.d->currentSession(*chat) : nullptr;
  return ChatReply::json(200, Json{{"data",
                                    {{"active", current && current->isActive()},
                                     {"start_prompt", script_.value("start_prompt", Json())}}}});
}

Session& ChatService::openSession(Deployment& d, Chat& chat) {
  // Started before the welcome, because postMessage writes into the chat's current session and
  // would otherwise use an earlier one.
  Session& session = d.startSession(chat, now());
  const Json welcome = script_.value("welcome", Json());
  // A script without a welcome text opens the session silently, and welcomeSent keeps its false.
  if (welcome.is_object() && welcome.contains("content")) {
    const qint64 sessionId = session.id;
    postMessage(d, chat, textOf(welcome, "author_type", QStringLiteral("ai")),
                textOf(welcome, "content"), std::nullopt, welcome.value("is_system", false));
    d.sessions.at(sessionId).welcomeSent = true;
  }
  return d.sessions.at(session.id);
}

ChatReply ChatService::connectCustomer(Call& call) {
  const Json& b = call.body;
  if (!b.is_object()) return notAnObject();
  const auto sub = optionalText(b, "sub");
  const auto loginState = optionalText(b, "login_state");
  const auto name = optionalText(b, "name");
  const auto email = optionalText(b, "email");
  if (!sub || sub->isEmpty())
    return invalid(QStringLiteral("sub"), QStringLiteral("sub is required"));
  // The bearer decides who is connected; sub just has to agree with it.
  if (*sub != call.customer)
    return ChatReply::error(403, QStringLiteral("FORBIDDEN"),
                            QStringLiteral("sub does not match the token"));
  if (!loginState || !kLoginStates.contains(*loginState)) return badLoginState();
  if (!name || !email)
    return invalid(QStringLiteral("name"), QStringLiteral("name and email are texts"));
  const Json metadata = b.value("metadata", Json::object());
  if (!metadata.is_object())
    return invalid(QStringLiteral("metadata"), QStringLiteral("metadata is an object"));

  Customer& c = call.d->customers[call.customer];
  c.externalId = call.customer;
  c.loginState = *loginState;
  c.name = *name;
  c.email = *email;
  c.metadata = metadata;

  Chat& chat = call.d->chatFor(call.customer);
  Session* current = call.d->currentSession(chat);
  // An active session is resumed, and a missing or ended one is followed by a new one. Connecting
  // twice in a row gives the same session_id, the second time with is_new_session false.
  const bool isNew = !current || !current->isActive();
  const qint64 sessionId = isNew ? openSession(*call.d, chat).id : current->id;
  // Built after openSession, so chat.sessions already counts the current session: a size of 1 on
  // the first connect means nothing older, and 2 means one older session.
  Json data = {{"chat_id", chat.id},
               {"session_id", sessionId},
               {"is_new_session", isNew},
               {"has_older_sessions", chat.sessions.size() > 1}};
  if (const Json p = policy(); !p.is_null()) data["policy"] = p;
  return ChatReply::json(200, Json{{"data", data}});
}

ChatReply ChatService::listMessages(Call& call, Chat& chat) {
  const QUrlQuery q(QString::fromUtf8(call.request.query));
  const auto sessionId = integerOf(q.queryItemValue(QStringLiteral("session_id")));
  if (!sessionId)
    return invalid(QStringLiteral("session_id"), QStringLiteral("session_id is required"));
  const auto s = call.d->sessions.find(*sessionId);
  if (s == call.d->sessions.end() || s->second.chatId != chat.id)
    return notFound(QStringLiteral("Session"));
  qint64 page = 1;
  qint64 limit = kPageLimit;
  if (q.hasQueryItem(QStringLiteral("page"))) {
    const auto p = integerOf(q.queryItemValue(QStringLiteral("page")));
    if (!p || *p < 1) return invalid(QStringLiteral("page"), QStringLiteral("page is 1 or more"));
    page = *p;
  }
  if (q.hasQueryItem(QStringLiteral("limit"))) {
    const auto l = integerOf(q.queryItemValue(QStringLiteral("limit")));
    if (!l || *l < 1) return invalid(QStringLiteral("limit"), QStringLiteral("limit is 1 or more"));
    // A limit above 100 is lowered, not refused, so a client has to go by the rows it receives and
    // not by the limit it asked for.
    limit = qMin(*l, kPageLimit);
  }
  // Page 1 holds the newest messages; each page is in the order they were sent.
  const auto all = call.d->sessionMessages(*sessionId);
  const qint64 n = static_cast<qint64>(all.size());
  // With 250 messages and a limit of 100, page 1 covers indexes 150 to 249 and page 3 covers 0 to
  // 49. Page 4 gets an end of -50, so the loop does not run and the answer is an empty list.
  const qint64 end = n - (page - 1) * limit;
  Json rows = Json::array();
  for (qint64 i = qMax<qint64>(0, end - limit); i < end; ++i)
    rows.push_back(call.d->messageJson(*all[static_cast<size_t>(i)]));
  return ChatReply::json(200, Json{{"data", rows}});
}

ChatReply ChatService::listSessions(Call& call, Chat& chat) {
  Json rows = Json::array();
  // The chat's list and the sessions map have to agree: at throws on an id that is in the list
  // alone, and handle turns that into a 500.
  for (qint64 id : chat.sessions) rows.push_back(call.d->sessionJson(call.d->sessions.at(id)));
  return ChatReply::json(200, Json{{"data", rows}});
}

ChatReply ChatService::poll(Call& call, Chat& chat) {
  const QUrlQuery q(QString::fromUtf8(call.request.query));
  Deployment& d = *call.d;
  Json rows = Json::array();
  // The cursor of the answer unless a batch of events replaces it below. Event numbers are shared
  // by the deployment's chats, so those of one chat can have gaps; cursors are for comparing, not
  // for counting rows.
  qint64 cursor = d.latestSeq(chat.id);
  if (q.hasQueryItem(QStringLiteral("after_cursor"))) {
    const auto after = integerOf(q.queryItemValue(QStringLiteral("after_cursor")));
    if (!after || *after < 0)
      return invalid(QStringLiteral("after_cursor"), QStringLiteral("after_cursor is a cursor"));
    qint64 last = 0;
    for (const Event& e : d.events) {
      // An event holds just the message's id, so its row shows the message as it is now. A message
      // created and then rated since the cursor comes twice, both times in its present state.
      if (e.chatId != chat.id || e.seq <= *after) continue;
      // Stops ahead of the 101st row. last then holds the number of the 100th, and the next poll
      // goes on after it.
      if (static_cast<qint64>(rows.size()) == kPageLimit) break;
      rows.push_back(d.messageJson(d.messages.at(e.messageId), e.kind));
      last = e.seq;
    }
    // Replaces the newest number with the last one sent: of 150 new events this answer carries
    // 100, and a cursor past all 150 would lose the other 50.
    if (last) cursor = last;
  } else {
    // Without a cursor: the newest rows of the session named (else of the current one).
    qint64 sessionId = chat.sessions.empty() ? 0 : chat.sessions.back();
    if (q.hasQueryItem(QStringLiteral("session_id"))) {
      const auto given = integerOf(q.queryItemValue(QStringLiteral("session_id")));
      const auto s = given ? d.sessions.find(*given) : d.sessions.end();
      if (s == d.sessions.end() || s->second.chatId != chat.id)
        return notFound(QStringLiteral("Session"));
      sessionId = *given;
    }
    const auto all = d.sessionMessages(sessionId);
    // Keeps the newest rows when there are too many: of 130 messages, indexes 30 to 129 are sent.
    // They are plain messages without an event kind.
    const size_t from = all.size() > size_t(kPageLimit) ? all.size() - size_t(kPageLimit) : 0;
    for (size_t i = from; i < all.size(); ++i) rows.push_back(d.messageJson(*all[i]));
  }
  Json data = {{"messages", rows}, {"session", d.sessionBlock(chat)}, {"cursor", cursor}};
  if (const Json p = policy(); !p.is_null()) data["policy"] = p;
  return ChatReply::json(200, Json{{"data", data}});
}

ChatReply ChatService::send(Call& call, Chat& chat) {
  Deployment& d = *call.d;
  QString content;
  QString clientId;
  std::optional<qint64> replyTo;
  // Points into call.parts, which lives as long as the call, so no file bytes are copied while the
  // request is still being checked.
  std::vector<const FormPart*> files;
  if (call.multipart) {
    if (!call.parts)
      return ChatReply::error(400, QStringLiteral("INVALID_REQUEST"),
                              QStringLiteral("The multipart body does not parse"));
    for (const FormPart& p : *call.parts) {
      // A part with a file name is taken as a file under "files" and ignored under another name,
      // even if that name is "content".
      if (p.fileName) {
        if (p.name == QLatin1String("files")) files.push_back(&p);
      } else if (p.name == QLatin1String("content")) {
        content = QString::fromUtf8(p.data);
      } else if (p.name == QLatin1String("client_id")) {
        clientId = QString::fromUtf8(p.data);
      } else if (p.name == QLatin1String("reply_to_message_id")) {
        replyTo = integerOf(QString::fromUtf8(p.data));
        if (!replyTo) return invalid(p.name, QStringLiteral("reply_to_message_id is a message id"));
      }
    }
    // Both limits are tested before anything is stored, so one file too many or too large refuses
    // the whole send.
    const qsizetype maxFiles = script_.value("max_files", 5);
    if (static_cast<qsizetype>(files.size()) > maxFiles)
      return ChatReply::error(400, QStringLiteral("TOO_MANY_FILES"),
                              QStringLiteral("At most %1 files").arg(maxFiles));
    const qint64 maxBytes = script_.value("max_file_bytes", qint64(52428800));
    for (const FormPart* f : files)
      if (f->data.size() > maxBytes)
        return ChatReply::error(413, QStringLiteral("FILE_TOO_LARGE"),
                                QStringLiteral("%1 is larger than %2 bytes")
                                    .arg(f->fileName.value_or(QString()))
                                    .arg(maxBytes));
  } else {
    const Json& b = call.body;
    if (!b.is_object()) return notAnObject();
    const auto c = optionalText(b, "content");
    const auto id = optionalText(b, "client_id");
    if (!c) return invalid(QStringLiteral("content"), QStringLiteral("content is a text"));
    if (!id) return invalid(QStringLiteral("client_id"), QStringLiteral("client_id is a text"));
    content = *c;
    clientId = *id;
    if (b.contains("reply_to_message_id") && !b["reply_to_message_id"].is_null()) {
      // The JSON form wants a real integer: "7" as a text is refused here, while the form field
      // above is read from text.
      if (!b["reply_to_message_id"].is_number_integer())
        return invalid(QStringLiteral("reply_to_message_id"),
                       QStringLiteral("reply_to_message_id is a message id"));
      replyTo = b["reply_to_message_id"].get<qint64>();
    }
  }
  // Content of spaces alone counts as empty from here on, so it needs a file beside it.
  content = content.trimmed();
  if (clientId.isEmpty())
    return invalid(QStringLiteral("client_id"), QStringLiteral("client_id is required"));
  if (content.isEmpty() && files.empty())
    return invalid(QStringLiteral("content"), QStringLiteral("content or files are required"));

  // A send repeated with the same client id (its first answer was lost) is the same message.
  if (const Message* earlier = d.findByClientId(chat.id, clientId))
    return ChatReply::json(201, Json{{"data", d.messageJson(*earlier)}});
  // Comes after the lookup of a repeated send, so a repeat still gets its message back when the
  // quoted one has been deleted in between.
  if (replyTo) {
    const auto quoted = d.messages.find(*replyTo);
    if (quoted == d.messages.end() || quoted->second.chatId != chat.id)
      return notFound(QStringLiteral("Quoted message"));
    if (quoted->second.deletedAt.isValid())
      return ChatReply::error(409, QStringLiteral("REPLY_TARGET_DELETED"),
                              QStringLiteral("The quoted message was deleted"));
  }

  Session* current = d.currentSession(chat);
  // Without an active session one is opened first, and openSession posts the welcome, so the
  // welcome precedes the customer's message in the new session.
  const qint64 sessionId = current && current->isActive() ? current->id : openSession(d, chat).id;
  // The reference stays good while more is stored, because std::map does not move its elements. A
  // send of files alone has no content at all, not an empty text.
  Message& m =
      d.addMessage(chat, d.sessions.at(sessionId), QStringLiteral("customer"), Json(),
                   content.isEmpty() ? std::nullopt : std::optional<QString>(content), now());
  m.clientId = clientId;
  m.replyTo = replyTo;
  for (const FormPart* f : files) {
    const QString name = f->fileName.value_or(QString());
    QByteArray type = f->contentType;
    // The generic type says nothing about the file, so the name decides instead. startsWith also
    // catches the type when parameters follow it.
    if (type.isEmpty() || type.startsWith("application/octet-stream")) type = contentTypeOf(name);
    d.addAttachment(m, name, type, f->data, now());
  }
  d.recordEvent(m, QStringLiteral("create"));
  const Json answer = d.messageJson(m);
  // Gets the trimmed content, which is empty for a send of files alone. The reply is posted from
  // the event loop, so even without a delay it comes after this answer is built.
  scheduleReply(d, chat.id, sessionId, content);
  return ChatReply::json(201, Json{{"data", answer}});
}

ChatReply ChatService::endSession(Call& call, Chat& chat) {
  Session* current = call.d->currentSession(chat);
  // A second request to end the same session gets 409, and the first end time stays.
  if (!current || !current->isActive())
    return ChatReply::error(409, QStringLiteral("NO_ACTIVE_SESSION"),
                            QStringLiteral("There is no active session"));
  call.d->endSession(*current, QStringLiteral("customer"), Json(), now());
  return ChatReply::json(
      200, Json{{"data", {{"session_id", current->id}, {"ended_at", timeJson(current->endedAt)}}}});
}

ChatReply ChatService::sessionFeedback(Call& call, Chat& chat, qint64 sessionId) {
  const auto s = call.d->sessions.find(sessionId);
  if (s == call.d->sessions.end() || s->second.chatId != chat.id)
    return notFound(QStringLiteral("Session"));
  if (call.request.method == QLatin1String("DELETE")) {
    // Records no event, unlike messageFeedback, so no message is sent again for it. Removing
    // feedback that was not there also answers 204.
    s->second.feedback = Json();
    return ChatReply{204, {}, {}};
  }
  const auto feedback = feedbackOf(call.body);
  if (!feedback)
    return invalid(QStringLiteral("rating"), QStringLiteral("rating is up or down, reason a text"),
                   422);
  s->second.feedback = *feedback;
  return ChatReply::json(200, Json{{"data", *feedback}});
}

ChatReply ChatService::messageFeedback(Call& call, Chat& chat, qint64 messageId) {
  const auto it = call.d->messages.find(messageId);
  if (it == call.d->messages.end() || it->second.chatId != chat.id)
    return notFound(QStringLiteral("Message"));
  Message& m = it->second;
  // Tested before the method, so a DELETE on a customer's message is refused as well.
  if (m.authorType == QLatin1String("customer"))
    return invalid(QStringLiteral("message"), QStringLiteral("Only replies take feedback"), 422);
  if (call.request.method == QLatin1String("DELETE")) {
    m.feedback = Json();
    // The event gives the message a new number, so a poll with an older cursor brings it again
    // without its feedback.
    call.d->recordEvent(m, QStringLiteral("feedback"));
    return ChatReply{204, {}, {}};
  }
  const auto feedback = feedbackOf(call.body);
  if (!feedback)
    return invalid(QStringLiteral("rating"), QStringLiteral("rating is up or down, reason a text"),
                   422);
  m.feedback = *feedback;
  // Changed feedback reaches other readers in the same way, as a further row for the message in
  // their next poll.
  call.d->recordEvent(m, QStringLiteral("feedback"));
  return ChatReply::json(200, Json{{"data", *feedback}});
}

ChatReply ChatService::file(Call& call, const QStringList& parts) {
  if (call.request.method != QLatin1String("GET")) return methodNotAllowed();
  // "/files/5001/a.png" arrives as "5001" and "a.png". With another number of segments id stays
  // empty and it is the end, so the test below stops before it reads parts[1].
  const auto id = parts.size() == 2 ? integerOf(parts[0]) : std::nullopt;
  const auto it = id ? call.d->attachments.find(*id) : call.d->attachments.end();
  if (it == call.d->attachments.end() || it->second.fileName != parts[1])
    return notFound(QStringLiteral("File"));
  return ChatReply{200, it->second.contentType, it->second.bytes};
}

Message& ChatService::postMessage(Deployment& d, Chat& chat, const QString& authorType,
                                  std::optional<QString> content, std::optional<qint64> replyTo,
                                  bool isSystem) {
  // Writes into the current session without asking whether it is active, so callers that care test
  // that first, as scheduleReply does. A chat without a session gets one here, with no welcome.
  Session* current = d.currentSession(chat);
  const qint64 sessionId = current ? current->id : d.startSession(chat, now()).id;
  // Replies of an agent carry the script's agent_id, 9001 if it sets none; other authors have a
  // null id.
  const Json authorId =
      authorType == QLatin1String("agent") ? script_.value("agent_id", Json(9001)) : Json();
  Message& m =
      d.addMessage(chat, d.sessions.at(sessionId), authorType, authorId, std::move(content), now());
  m.replyTo = replyTo;
  m.isSystem = isSystem;
  d.recordEvent(m, QStringLiteral("create"));
  return m;
}

Chat& ChatService::seed(Deployment& d, const QString& externalId, const std::vector<int>& counts,
                        std::optional<int> activeMessages) {
  Chat& chat = d.chatFor(externalId);
  // With counts of {2} and 3 active messages, total is 5 and the history starts six minutes ago.
  // The messages fall at 6, 5, 4, 3 and 2 minutes before now, and the first session ends at 4,
  // where the second starts.
  int total = activeMessages.value_or(0);
  for (int n : counts) total += n;
  // The history ends now: one message a minute before it.
  QDateTime t = now().addSecs(-60LL * (total + 1));
  // The active session comes last. It is made even for 0 messages, since what counts is that
  // activeMessages has a value; without one, each session made here is ended.
  const int sessionCount = static_cast<int>(counts.size()) + (activeMessages ? 1 : 0);
  for (int i = 0; i < sessionCount; ++i) {
    const bool active = activeMessages && i == sessionCount - 1;
    const int n = active ? *activeMessages : counts[static_cast<size_t>(i)];
    const qint64 sessionId = d.startSession(chat, t).id;
    for (int k = 1; k <= n; ++k) {
      // The customer speaks first and the ai answers, so an odd n ends with a customer's message.
      const bool customer = k % 2 == 1;
      Message& m =
          d.addMessage(chat, d.sessions.at(sessionId),
                       customer ? QStringLiteral("customer") : QStringLiteral("ai"), Json(),
                       QStringLiteral("Session %1, message %2").arg(sessionId).arg(k), t);
      // Customer messages carry a client id as sent ones do; built on the message id, "seed-1001"
      // cannot occur twice among seeded messages.
      if (customer) m.clientId = QStringLiteral("seed-%1").arg(m.id);
      d.recordEvent(m, QStringLiteral("create"));
      t = t.addSecs(60);
    }
    if (!active) d.endSession(d.sessions.at(sessionId), QStringLiteral("agent"), Json(), t);
  }
  return chat;
}

void ChatService::scheduleReply(Deployment& d, qint64 chatId, qint64 sessionId,
                                const QString& customerText) {
  const Json replies = script_.value("replies", Json::array());
  if (!replies.is_array() || replies.empty()) return;
  Chat* chat = d.chatById(chatId);
  // The turn goes up with each send and wraps round: with three replies, turns 0 to 3 pick the
  // steps 0, 1, 2 and 0. A step that is no object posts nothing but still uses its turn.
  const Json step = replies[static_cast<size_t>(chat->replyTurn++) % replies.size()];
  if (!step.is_object()) return;
  // The step's own delay comes first, then the script's reply_delay_ms, then 800.
  const int delay = step.value("delay_ms", script_.value("reply_delay_ms", 800));
  QString text = textOf(step, "content");
  // "You said {content}" with the customer text "hi" becomes "You said hi", at each place where
  // the mark stands.
  text.replace(QStringLiteral("{content}"), customerText);
  const QString author = textOf(step, "author_type", QStringLiteral("ai"));
  // The timer keeps the name and the ids and looks the objects up again when it fires, as a reset
  // may have removed them by then. With the service as its context, it does not fire once the
  // service is destroyed.
  const QString service = d.name;
  QTimer::singleShot(qMax(0, delay), this,
                     [this, service, chatId, sessionId, text, author, g = generation_] {
                       if (g != generation_) return;
                       Deployment* dep = deployment(service);
                       Chat* c = dep->chatById(chatId);
                       const auto s = dep->sessions.find(sessionId);
                       // A reply goes only to the session it answers, while it lasts.
                       if (!c || s == dep->sessions.end() || !s->second.isActive() ||
                           c->sessions.back() != sessionId)
                         return;
                       postMessage(*dep, *c, author, text, std::nullopt, false);
                     });
}

void ChatService::record(const Call& call, const ChatReply& reply) {
  const ChatRequest& r = call.request;
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) {
    const std::string key = name.toStdString();
    // A repeated header is joined into one text: two Via lines "a" and "b" are logged as "a, b".
    // Spellings that differ in case stay separate members.
    if (headers.contains(key))
      headers[key] = headers[key].get<std::string>() + ", " + value.toStdString();
    else
      headers[key] = value.toStdString();
  }
  Json entry = {{"seq", nextLogSeq_++},
                {"time", timeJson(now())},
                {"service", ss(r.service)},
                {"transport", ss(r.transport)},
                {"peer", ss(r.peer)},
                {"via", r.header("Via").isEmpty() ? Json() : Json(r.header("Via").toStdString())},
                {"method", ss(r.method)},
                {"path", ss(r.path)},
                {"query", r.query.toStdString()},
                {"op", ss(call.op)},
                {"headers", headers},
                {"bearer", call.bearer.isEmpty() ? Json() : Json(ss(call.bearer))},
                {"bearer_state", ss(call.bearerState)},
                {"customer", call.customer.isEmpty() ? Json() : Json(ss(call.customer))}};
  // Added after the request's own members, so an equal key replaces one of those; body, status and
  // fault are written later and win.
  for (auto it = call.extra.begin(); it != call.extra.end(); ++it) entry[it.key()] = *it;
  // A discarded value marks JSON that did not parse, and the raw text takes its place. For a
  // multipart request this is null and the parts follow below.
  entry["body"] = call.body.is_discarded() ? Json(r.body.toStdString()) : call.body;
  if (call.multipart) {
    Json fields = Json::object();
    Json files = Json::array();
    // Files are logged by name, type and size without their bytes, and plain fields with their
    // text. A form that did not parse shows "parsed" false and no parts.
    if (call.parts)
      for (const FormPart& p : *call.parts) {
        if (p.fileName)
          files.push_back(Json{{"field", ss(p.name)},
                               {"file_name", ss(*p.fileName)},
                               {"content_type", p.contentType.toStdString()},
                               {"size", p.data.size()}});
        else
          fields[ss(p.name)] = p.data.toStdString();
      }
    entry["multipart"] =
        Json{{"parsed", call.parts.has_value()}, {"fields", fields}, {"files", files}};
  }
  // 0 marks a connection that is reset, where the client gets no status at all.
  entry["status"] = reply.reset ? 0 : reply.status;
  entry["fault"] = ss(call.fault);
  log_.push_back(std::move(entry));
  while (log_.size() > kLogKept) log_.pop_front();
}

}  // namespace devstack::chat
