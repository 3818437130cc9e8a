#pragma once
// The chat component's own texts, apart from the app's translation table: one JSON object of
// texts per language in the component's resources (":/chat/l10n/<language>.json"), English
// under the chosen language, looked up with named placeholders ("{{name}}").

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace app {

using ChatStrings = QHash<QString, QString>;
using ChatTextValues = QList<QPair<QString, QString>>;

// A text file that cannot be read, is not a JSON object, or holds a value that is not a text.
class ChatStringsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The English table with the language's laid over it ("en" and "zh_hans"; any other language
// loads English only). Throws ChatStringsError.
ChatStrings readChatStrings(const QString& language,
                            const QString& folder = QStringLiteral(":/chat/l10n"));
QCoro::Task<ChatStrings> loadChatStrings(QString language,
                                         QString folder = QStringLiteral(":/chat/l10n"));

// The key's text (the key itself when the table has none) with each value's placeholder
// replaced, in order; placeholders without a value stay.
QString chatText(const ChatStrings& texts, const QString& key, const ChatTextValues& values = {});

}  // namespace app
