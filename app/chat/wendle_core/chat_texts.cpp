/*
 * Builds the chat's text table and fills the placeholders in its texts. The coroutine runs the
 * blocking reader on a pool thread; the reader parses English first, then the chosen language,
 * into one table. Lookups work on the finished table and read no file.
 */
#include "chat_texts.h"

#include "app/core/json.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace app {

namespace {

void readInto(ChatStrings& table, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw ChatStringsError("cannot read the chat texts " + path.toStdString());
  const Json parsed = parseJson(file.readAll());
  if (!parsed.is_object())
    throw ChatStringsError("the chat texts " + path.toStdString() + " are not a JSON object");
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it->is_string())
      throw ChatStringsError("the chat text " + it.key() + " of " + path.toStdString() +
                             " is not a text");
    // Replaces an entry already present, so the file read last wins and a key missing from
    // zh_hans.json keeps its English text.
    table.insert(QString::fromStdString(it.key()), toQString(*it));
  }
}

}  // namespace

ChatStrings readChatStrings(const QString& language, const QString& folder) {
  const QString chosen = language == QLatin1String("zh_hans") ? language : QStringLiteral("en");
  ChatStrings table;
  readInto(table, folder + QStringLiteral("/en.json"));
  if (chosen != QLatin1String("en")) readInto(table, folder + QLatin1Char('/') + chosen + ".json");
  return table;
}

QCoro::Task<ChatStrings> loadChatStrings(QString language, QString folder) {
  // Read off the UI thread, as an asset load is; the read's own failure is thrown here.
  using Outcome = std::pair<ChatStrings, std::exception_ptr>;
  QFuture<Outcome> read = QtConcurrent::run([language, folder]() -> Outcome {
    try {
      return {readChatStrings(language, folder), nullptr};
    } catch (...) {
      // Carried as a value, because QtConcurrent would pass on an exception that is no QException
      // as QUnhandledException, and a handler for ChatStringsError would miss it.
      return {{}, std::current_exception()};
    }
  });
  Outcome outcome = co_await read;
  if (outcome.second) std::rethrow_exception(outcome.second);
  co_return std::move(outcome.first);
}

QString chatText(const ChatStrings& texts, const QString& key, const ChatTextValues& values) {
  auto it = texts.constFind(key);
  QString text = it == texts.constEnd() ? key : *it;
  // Each pass also searches the values put in before it: {{a}} filled with "{{b}}" is filled again
  // when b comes later.
  for (const auto& [name, value] : values)
    text.replace(QStringLiteral("{{") + name + QStringLiteral("}}"), value);
  return text;
}

}  // namespace app
