#pragma once
// The limit of the feedback reason field: at most 500 code points (a surrogate pair is one),
// cut only between user-perceived characters, so that an emoji or a flag is kept or left out
// whole.

#include <QString>

#include <optional>

namespace app {

// A field value: the text, the selection (base and extent, as cursor positions in UTF-16
// units) and the composing range of an input method (none when nothing is composed).
struct ChatInputValue {
  QString text;
  int selectionBase = 0;
  int selectionExtent = 0;
  std::optional<std::pair<int, int>> composing;
  bool operator==(const ChatInputValue&) const = default;
};

// The value the field takes after an edit: the new value itself while its text has at most
// 500 code points; otherwise its leading user-perceived characters that fit, with the cursor
// collapsed at their end and nothing composed. The old value is not used.
ChatInputValue limitChatInput(const ChatInputValue& oldValue, const ChatInputValue& newValue);

// The number of code points of a text (a surrogate pair counts once).
int chatCodePointCount(const QString& text);

class ChatInputLimiter {
 public:
  static constexpr int kLimit = 500;
  int limit = kLimit;
  ChatInputValue apply(const ChatInputValue& oldValue, const ChatInputValue& newValue) const {
    return limitChatInput(oldValue, newValue);
  }
};

}  // namespace app
