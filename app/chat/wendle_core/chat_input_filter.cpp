/*
 * Hands QML text to the shared chat limit, passing one value as both old and new because
 * limitChatInput() does not use the old one.
 */
#include "chat_input_filter.h"

#include "chat_input_limit.h"

namespace app {

QVariantMap ChatInputFilter::limit(const QString& text, int cursor) const {
  ChatInputValue value;
  value.text = text;
  value.selectionBase = value.selectionExtent = cursor;
  const ChatInputValue kept = limitChatInput(value, value);
  const bool changed = kept.text != text;
  // Cut text takes the cursor to its end.
  return {{QStringLiteral("text"), kept.text},
          {QStringLiteral("cursor"), changed ? kept.selectionExtent : cursor},
          {QStringLiteral("changed"), changed}};
}

int ChatInputFilter::codePoints(const QString& text) const { return chatCodePointCount(text); }

}  // namespace app
