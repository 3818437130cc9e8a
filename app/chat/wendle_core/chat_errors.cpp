/*
 * Builds the text forms of the chat's failures and reads the service's error bodies. Each
 * constructor passes its finished text to ChatFailure, from which chatFailureText gets it back for
 * any caught failure. chatFailureLogText builds on that and cuts quoted records out of parse
 * failures, so log lines should use it rather than chatFailureText.
 */
#include "chat_errors.h"

#include "app/core/errors.h"

namespace app {

ChatTransportError::ChatTransportError(QString message)
    : ChatFailure(QStringLiteral("NetworkException: ") + message), message_(std::move(message)) {}

// Code 409, "X" and "no" give "HttpException(409) [X]: no". Code and message go into one arg call,
// so a "%3" inside the code is not taken for a placeholder.
ChatApiError::ChatApiError(int status, QString message, std::optional<QString> code)
    : ChatFailure(QStringLiteral("HttpException(%1) [%2]: %3")
                      .arg(status)
                      .arg(code.value_or(QStringLiteral("null")), message)),
      status_(status),
      message_(std::move(message)),
      code_(std::move(code)) {}

ChatParseError::ChatParseError(QString message)
    : ChatFailure(QStringLiteral("ParseException: ") + message), message_(std::move(message)) {}

namespace {
QString jsonTypeName(const Json& value) {
  if (value.is_null()) return QStringLiteral("null");
  if (value.is_boolean()) return QStringLiteral("truth value");
  // Must come before is_number, which is also true for integers.
  if (value.is_number_integer()) return QStringLiteral("integer");
  if (value.is_number()) return QStringLiteral("number");
  if (value.is_string()) return QStringLiteral("text");
  if (value.is_array()) return QStringLiteral("list");
  return QStringLiteral("object");
}
}  // namespace

// Names only the type found, as in "id" is text, not integer; the value itself stays out of the
// message.
ChatTypeError::ChatTypeError(const char* key, const char* expected, const Json& value)
    : ChatFailure(
          QStringLiteral("TypeError: \"%1\" is %2, not %3")
              .arg(QString::fromLatin1(key), jsonTypeName(value), QString::fromLatin1(expected))) {}

QString chatFailureText(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const ChatFailure& e) {
    return e.text();
  } catch (...) {
  }
  return errorText(failure);
}

QString chatFailureLogText(const std::exception_ptr& failure) {
  QString text = chatFailureText(failure);
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ChatParseError&) {
    // The readers quote the whole record after their own words ("Malformed message JSON: {...}").
    const qsizetype object = text.indexOf(QLatin1Char('{'));
    const qsizetype list = text.indexOf(QLatin1Char('['));
    // indexOf gives -1 for a character not found, so a plain minimum would lose the one that was.
    // With "{" at 40 and no "[", the cut is 40; with neither, it is -1 and the text stays whole.
    qsizetype cut = object < 0 ? list : (list < 0 ? object : qMin(object, list));
    if (cut >= 0) text = text.left(cut) + QStringLiteral("(record left out)");
  } catch (...) {
  }
  return text;
}

std::optional<ParsedChatError> parseChatError(const QByteArray& body) {
  const Json parsed = parseJson(body);
  if (!parsed.is_object()) return std::nullopt;
  ParsedChatError out;
  auto textOf = [&](const char* key) -> std::optional<QString> {
    auto it = parsed.find(key);
    // A null field counts as absent.
    if (it == parsed.end() || it->is_null()) return std::nullopt;
    return toQString(*it);
  };
  out.code = textOf("code");
  out.message = textOf("message");
  if (auto details = parsed.find("details"); details != parsed.end()) readErrorDetails(*details);
  return out;
}

// Anything but an object gives an empty map.
QHash<QString, QString> readErrorDetails(const Json& value) {
  QHash<QString, QString> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    out.insert(QString::fromStdString(it.key()), toQString(it.value()));
  return out;
}

}  // namespace app
