#include "socket_message.h"

// What comes back over the socket-message transport, read without anything of the session: the
// unscrambling and the reply's parsing (kept apart so that a fuzz target builds only this).

#include <QStringDecoder>

namespace app {

QByteArray unscrambleReplyBytes(QByteArray bytes) {
  const auto k = static_cast<unsigned char>(bytes.size() % 256);
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  for (qsizetype i = 1, n = bytes.size(); i < n; ++i)
    p[i] = static_cast<unsigned char>(p[i] ^ k ^ p[i - 1]);
  return bytes;
}

Json MessageReply::dataMap() const {
  Json map = Json::object();
  if (data) map["data"] = *data;
  if (error) map["error"] = *error;
  return map;
}

MessageReply MessageReply::failure(const QString& message, const QString& code,
                                   const QString& type) {
  MessageReply reply;
  reply.error = Json{{"message", toStd(message)}, {"code", toStd(code)}, {"type", toStd(type)}};
  return reply;
}

MessageReply MessageReply::fromBytes(const QByteArray& unscrambled) {
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(unscrambled);
  if (decoder.hasError())
    return failure(QStringLiteral("FormatException: the reply is not valid UTF-8"),
                   QStringLiteral("6006"), QStringLiteral("FormatException"));
  if (!platform::jsonNestsWithin(
          std::string_view(unscrambled.constData(), static_cast<std::size_t>(unscrambled.size())),
          kMaxJsonNesting))
    return failure(QStringLiteral("FormatException: the reply nests deeper than ") +
                       QString::number(kMaxJsonNesting) + QStringLiteral(" levels"),
                   QStringLiteral("6007"), QStringLiteral("FormatException"));
  try {
    MessageReply reply;
    Json value = parseJson(unscrambled);
    // A reply that is no JSON is read once more by the reference parser for its error text.
    if (value.is_discarded()) value = Json::parse(unscrambled.constBegin(), unscrambled.constEnd());
    if (!value.is_null()) reply.data = std::move(value);
    return reply;
  } catch (const Json::exception& e) {
    return failure(text + QStringLiteral(" - FormatException: ") + QString::fromUtf8(e.what()),
                   QStringLiteral("6007"), QStringLiteral("FormatException"));
  }
}

}  // namespace app
