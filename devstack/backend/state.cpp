/*
 * Builds the "last_modified" object from the state's stamps and keeps the log of API requests.
 * record() turns a request and its reply into one JSON entry, passing parameters and target
 * through the password helpers first, and appends it to requests_. The log is bounded from the
 * front, so the newest entry is at the back.
 */
#include "state.h"

namespace devstack {

namespace {

// Passwords never reach the request log: a parameter whose name holds "password" keeps only
// whether it was empty, in the parameters and in a request target's query.
bool isPasswordName(QByteArrayView name) {
  return name.toByteArray().toLower().contains("password");
}

// Works on its own copy, so the request being answered keeps the real values. An empty string
// stays visible as empty; a value of another type, such as a number, is hidden too.
Json withoutPasswords(Json params) {
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it)
      if (isPasswordName(QByteArrayView(it.key())) &&
          !(it->is_string() && it->get<std::string>().empty()))
        *it = "(hidden)";
  return params;
}

// Names are percent-decoded for the test only: "/x?a=1&pass%77ord=k" becomes
// "/x?a=1&pass%77ord=(hidden)". Pieces without "=" or with nothing after it stay as they came.
QByteArray targetWithoutPasswords(const QByteArray& target) {
  const qsizetype q = target.indexOf('?');
  if (q < 0) return target;
  QList<QByteArray> pieces = target.mid(q + 1).split('&');
  for (QByteArray& piece : pieces) {
    const qsizetype eq = piece.indexOf('=');
    if (eq > 0 && eq + 1 < piece.size() &&
        isPasswordName(QByteArray::fromPercentEncoding(piece.left(eq))))
      piece = piece.left(eq + 1) + "(hidden)";
  }
  return target.left(q + 1) + pieces.join('&');
}

}  // namespace

Json BackendState::lastModified() const {
  Json out = Json::object();
  if (!configStamp.is_null()) out["config"] = configStamp;
  if (!translationStamp.is_null()) out["translation"] = translationStamp;
  for (auto it = stamps.begin(); it != stamps.end(); ++it)
    if (!it.value().is_null()) out[it.key()] = it.value();
  return out;
}

void BackendState::record(const ApiRequest& request, const ApiReply& reply, const Json& extra) {
  Json entry = {{"seq", nextSeq_++},
                {"host", ss(request.host)},
                {"transport", ss(request.transport)},
                {"method", ss(request.method)},
                {"path", ss(request.path)},
                {"cmd", ss(request.cmd)},
                {"target", targetWithoutPasswords(request.target).toStdString()},
                {"params", withoutPasswords(request.params)},
                {"sign", signStatusName(request.sign)},
                {"status", reply.status}};
  // Merged last, so an extra field replaces a standard one of the same name.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
  requests_.push_back(std::move(entry));
  // A long-running stack keeps the most recent requests only.
  constexpr size_t kKept = 2000;
  // With 2001 entries the oldest one goes; "seq" keeps counting, even across clearRequests().
  if (requests_.size() > kKept)
    requests_.erase(requests_.begin(), requests_.begin() + (requests_.size() - kKept));
}

}  // namespace devstack
