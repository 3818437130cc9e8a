/*
 * Cuts text that exceeds kLimit code points at a grapheme boundary and puts the cursor at the end;
 * shorter text comes back with its selection unchanged.
 */
#include "chat_input_limit.h"

#include <QTextBoundaryFinder>

namespace app {

namespace {
constexpr int kLimit = ChatInputLimiter::kLimit;

int codePointsIn(const QString& text, qsizetype from, qsizetype to) {
  int count = 0;
  for (qsizetype i = from; i < to; ++i) {
    // A surrogate pair counts once; so does a lone surrogate.
    if (text.at(i).isHighSurrogate() && i + 1 < to && text.at(i + 1).isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}
}  // namespace

int chatCodePointCount(const QString& text) { return codePointsIn(text, 0, text.size()); }

ChatInputValue limitChatInput(const ChatInputValue& oldValue, const ChatInputValue& newValue) {
  Q_UNUSED(oldValue);
  if (chatCodePointCount(newValue.text) <= kLimit) return newValue;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, newValue.text);
  qsizetype start = 0;
  qsizetype kept = 0;
  int total = 0;
  for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
    total += codePointsIn(newValue.text, start, end);
    // `kept` has not moved yet, so a grapheme of five code points with room for three is dropped
    // whole.
    if (total > kLimit) break;
    kept = end;
    start = end;
  }
  ChatInputValue out;
  out.text = newValue.text.left(kept);
  out.selectionBase = out.selectionExtent = static_cast<int>(kept);
  return out;
}

}  // namespace app
