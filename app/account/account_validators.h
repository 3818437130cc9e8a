#pragma once
// The account-input checks that every request carrying an account name shares: e-mail and
// phone tests, phone normalisation, the invalid-character test and the account rule that turns
// a typed text into the kind and the name sent to the backend. Each reads its pattern or prefix
// from the remote configuration on every call and falls back to its built-in default when the
// key is missing.
//
// Remote patterns are compiled once per distinct text and kept; a pattern longer than
// kMaxRemotePatternLength characters, or one that does not compile, is replaced by the
// built-in default (a broken configuration never turns every sign-in into a failure).

#include <QString>

#include <optional>

namespace app {

inline constexpr qsizetype kMaxRemotePatternLength = 512;

// The built-in patterns (ECMAScript syntax; searched, not matched whole).
inline const QString kDefaultEmailPattern =
    QStringLiteral(R"(^\w+(?:[-+.]\w+)*@\w+(?:[-.]\w+)*\.\w+(?:[-.]\w+)*$)");
inline const QString kDefaultPhonePattern = QStringLiteral(R"(^(?:\+\s*)?(?:\d\s*){1,16}$)");
inline const QString kDefaultPhoneFormattingPattern = QStringLiteral(R"(^(?:\D*8\D*6)|\D)");
inline const QString kDefaultPhonePrepend = QStringLiteral("86");
inline const QString kDefaultInvalidInputPattern = QStringLiteral("[#&;]");

bool isValidEmail(const std::optional<QString>& text);
bool isValidPhoneNumber(const std::optional<QString>& text);
// Removes every match of "phone_formatting_regex" (default: a leading 86 and every non-digit).
QString normalizePhoneNumber(const QString& text);
// "phone_prepend" (default "86"; a configured empty text prefixes nothing) + the normalised text.
QString canonicalPhoneNumber(const QString& text);
// True when the text is not empty and "invalid_input_regex" (default "[#&;]") finds a match.
bool hasInvalidCharacters(const QString& text);

// The account rule: kind "phone", "email" or "username", the name to send, and the typed text
// when it differs from the name (sent as "original_username").
struct ClassifiedAccount {
  QString kind;
  QString name;
  std::optional<QString> originalUsername;
};
ClassifiedAccount classifyAccount(const QString& typed);

// The kind reported to analytics after a sign-in: "email", else "phone", else "unknown".
QString analyticsAccountKind(const std::optional<QString>& name);

// How many distinct remote patterns were compiled (tests).
int compiledAccountPatternCount();

}  // namespace app
