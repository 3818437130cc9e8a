#pragma once
// The texts and small figures the chat views show, made from the controller's state: message
// times, the header's title and status, the session-closed notice, the start prompt, quote
// titles, the awaiting-reply label, the error view's action and the typing dots' lift.

#include "chat_texts.h"
#include "chat_view_items.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace app {

// "h:mm" and the am or pm text; hour 0 shows as 12, the hour has no leading zero.
QString formatMessageTime(const ChatStrings& texts, const QDateTime& time);

// The first character in upper case, the rest in lower case; an empty text stays empty.
QString capitalizeFirst(const QString& text);

// The lift of a typing dot at animation value `v` (0 to 1) with phase offset `p`: it grows
// linearly over the first half of each cycle and is 0 for the second half.
double typingDotLift(double v, double p);

// The header: "wendle_header_title_agent" only for a running session answered by an agent;
// the status line by ended state and responder.
QString chatHeaderTitle(const ChatStrings& texts, bool sessionEnded,
                        const std::optional<QString>& responderType);
QString chatHeaderSubtitle(const ChatStrings& texts, bool sessionEnded,
                           const std::optional<QString>& responderType);

// The label above the awaiting-reply bubble: the AI's or the agent's, else none.
QString awaitingReplyLabel(const ChatStrings& texts, const std::optional<QString>& responderType);

// "Session closed by …" with " · ", the date label and the time when the session has an end
// time.
QString sessionClosedText(const ChatStrings& texts, const SessionClosedEntry& entry);

// The start prompt without surrounding white space, else "wendle_start_prompt".
QString startPromptText(const ChatStrings& texts, const std::optional<QString>& prompt);

// The title of a quote: in the composer "wendle_replying_to" with the author, else the author;
// a quote from another session with a time continues with " · " and "wendle_quote_from".
QString quoteTitle(const ChatStrings& texts, const QuotePreview& quote, bool composerMode,
                   const QDateTime& now);

// What the error view offers: retry for a retryable error, else the support link when there is
// one, else nothing.
enum class ChatErrorAction { retry, support, none };
ChatErrorAction chatErrorAction(const ChatError& error, const std::optional<QString>& link);

}  // namespace app
