/*
 * Makes the short texts and the dot figure of the chat views from values passed in. The functions
 * keep no state, and the current time is an argument where a text depends on it. Wording comes
 * from the string table, so a key absent from it shows up as the key itself. The session-closed
 * and quote texts build on the time and date helpers.
 */
#include "chat_view_texts.h"

#include <cmath>

namespace app {

// Uses the time as given, without converting it to local time; the caller does that first, as
// sessionClosedText does. 00:05 gives 12:05 with the am text, 13:05 gives 1:05 with the pm text.
QString formatMessageTime(const ChatStrings& texts, const QDateTime& time) {
  const QTime t = time.time();
  const int hour12 = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
  const QString suffix =
      chatText(texts, t.hour() < 12 ? QStringLiteral("wendle_am") : QStringLiteral("wendle_pm"));
  return QStringLiteral("%1:%2 %3")
      .arg(hour12)
      .arg(t.minute(), 2, 10, QLatin1Char('0'))
      .arg(suffix);
}

QString capitalizeFirst(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toUpper() + text.mid(1).toLower();
}

double typingDotLift(double v, double p) {
  // The added 1 brings a negative remainder back into the cycle: v 0.1 with p 0.3 gives -0.2, then
  // 0.8, which is in the resting half, so 0. With v 0.5 and p 0.2 the phase is 0.3 and the lift
  // 0.6.
  const double phase = std::fmod(std::fmod(v - p, 1.0) + 1.0, 1.0);
  return phase < 0.5 ? 1.0 - std::abs(1.0 - 2.0 * phase) : 0.0;
}

QString chatHeaderTitle(const ChatStrings& texts, bool sessionEnded,
                        const std::optional<QString>& responderType) {
  if (!sessionEnded && responderType == QLatin1String("agent"))
    return chatText(texts, QStringLiteral("wendle_header_title_agent"));
  return chatText(texts, QStringLiteral("wendle_header_title"));
}

QString chatHeaderSubtitle(const ChatStrings& texts, bool sessionEnded,
                           const std::optional<QString>& responderType) {
  // The ended state goes first, because a responder type may still be set from the session's
  // messages.
  if (sessionEnded) return chatText(texts, QStringLiteral("wendle_session_ended"));
  if (responderType == QLatin1String("agent"))
    return chatText(texts, QStringLiteral("wendle_connected_to_agent"));
  if (responderType == QLatin1String("ai"))
    return chatText(texts, QStringLiteral("wendle_ai_controls_chat"));
  return chatText(texts, QStringLiteral("wendle_online_now"));
}

QString awaitingReplyLabel(const ChatStrings& texts, const std::optional<QString>& responderType) {
  if (responderType == QLatin1String("ai")) return chatText(texts, QStringLiteral("wendle_ai"));
  if (responderType == QLatin1String("agent"))
    return chatText(texts, QStringLiteral("wendle_agent"));
  return {};
}

QString sessionClosedText(const ChatStrings& texts, const SessionClosedEntry& entry) {
  // The key is put together from the stored type, so each type needs its own text: "agent" looks
  // up wendle_agent, a missing type wendle_unknown.
  const QString byKey =
      QStringLiteral("wendle_") + entry.view.endedByType.value_or(QStringLiteral("unknown"));
  const QString by = capitalizeFirst(chatText(texts, byKey));
  QString text =
      chatText(texts, QStringLiteral("wendle_session_closed_by"), {{QStringLiteral("by"), by}});
  if (entry.view.endedAt) {
    text += QStringLiteral(" · ");
    // The label is set only when the end falls on a later day than the last separator; otherwise
    // the time alone is enough.
    if (entry.dateLabel) text += *entry.dateLabel + QLatin1Char(' ');
    text += formatMessageTime(texts, entry.view.endedAt->toLocalTime());
  }
  return text;
}

QString startPromptText(const ChatStrings& texts, const std::optional<QString>& prompt) {
  const QString trimmed = prompt.value_or(QString()).trimmed();
  return trimmed.isEmpty() ? chatText(texts, QStringLiteral("wendle_start_prompt")) : trimmed;
}

QString quoteTitle(const ChatStrings& texts, const QuotePreview& quote, bool composerMode,
                   const QDateTime& now) {
  QString title = composerMode ? chatText(texts, QStringLiteral("wendle_replying_to"),
                                          {{QStringLiteral("name"), quote.authorLabel}})
                               : quote.authorLabel;
  // Both are needed: without a time there is no date to name, and the title stays as it is.
  if (quote.fromOtherSession && quote.createdAt)
    title += QStringLiteral(" · ") +
             chatText(texts, QStringLiteral("wendle_quote_from"),
                      {{QStringLiteral("date"), chatDateText(texts, *quote.createdAt, now)}});
  return title;
}

ChatErrorAction chatErrorAction(const ChatError& error, const std::optional<QString>& link) {
  // Retry wins even when a support link is given; an empty link counts as none.
  if (error.kind == ChatErrorKind::retryable) return ChatErrorAction::retry;
  if (link && !link->isEmpty()) return ChatErrorAction::support;
  return ChatErrorAction::none;
}

}  // namespace app
