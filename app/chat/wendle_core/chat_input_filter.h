#pragma once
// The chat input limit for QML text fields: a field hands over its text after each edit and
// takes back what the limit keeps.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantMap>

namespace app {

class ChatInputFilter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  using QObject::QObject;

  // {"text", "cursor", "changed"}: the text the field keeps and where its cursor goes; changed
  // is false (and the field left alone, composing included) while the text is within the limit.
  Q_INVOKABLE QVariantMap limit(const QString& text, int cursor) const;
  // The number of code points of a text.
  Q_INVOKABLE int codePoints(const QString& text) const;
};

}  // namespace app
