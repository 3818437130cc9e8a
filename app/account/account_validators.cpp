#include "account_validators.h"

#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include <QHash>
#include <QRegularExpression>

namespace app {

namespace {

// The remote patterns compiled so far, held by the locator: the texts come from the remote
// configuration, so a reset forgets them with it.
struct PatternCache {
  QHash<QString, std::optional<QRegularExpression>> compiled;  // none: the text did not compile
};

PatternCache& cache() { return service<PatternCache>(); }

// The compiled form of a pattern text; none when it is too long or does not compile.
const std::optional<QRegularExpression>& compiledPattern(const QString& pattern) {
  auto& compiled = cache().compiled;
  auto it = compiled.find(pattern);
  if (it != compiled.end()) return *it;
  std::optional<QRegularExpression> re;
  if (pattern.size() <= kMaxRemotePatternLength) {
    QRegularExpression candidate(pattern);
    if (candidate.isValid()) {
      candidate.optimize();
      re = std::move(candidate);
    }
  }
  return *compiled.insert(pattern, std::move(re));
}

// The configured pattern of a key (none when the key is missing), and its compiled form,
// falling back to the compiled default when the configured text is unusable.
struct Pattern {
  QString text;
  const QRegularExpression* re = nullptr;
};

Pattern patternFor(const QString& key, const QString& fallback) {
  const std::optional<QString> configured = service<RemoteConfig>().value(key);
  Pattern p;
  p.text = configured.value_or(fallback);
  if (p.text.isEmpty()) return p;  // an empty configured pattern: the callers' own rule
  const auto& re = compiledPattern(p.text);
  if (re) {
    p.re = &*re;
  } else {
    p.text = fallback;
    p.re = &*compiledPattern(fallback);
  }
  return p;
}

bool searches(const QString& key, const QString& fallback, const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return false;
  const Pattern p = patternFor(key, fallback);
  if (!p.re) return false;
  return p.re->match(*text).hasMatch();
}

}  // namespace

bool isValidEmail(const std::optional<QString>& text) {
  return searches(QStringLiteral("email_regex"), kDefaultEmailPattern, text);
}

bool isValidPhoneNumber(const std::optional<QString>& text) {
  return searches(QStringLiteral("phone_regex"), kDefaultPhonePattern, text);
}

QString normalizePhoneNumber(const QString& text) {
  if (text.isEmpty()) return text;
  const Pattern p =
      patternFor(QStringLiteral("phone_formatting_regex"), kDefaultPhoneFormattingPattern);
  if (!p.re) return text;
  QString out = text;
  out.remove(*p.re);
  return out;
}

QString canonicalPhoneNumber(const QString& text) {
  const QString prepend =
      service<RemoteConfig>().value(QStringLiteral("phone_prepend")).value_or(kDefaultPhonePrepend);
  return prepend + normalizePhoneNumber(text);
}

bool hasInvalidCharacters(const QString& text) {
  return searches(QStringLiteral("invalid_input_regex"), kDefaultInvalidInputPattern, text);
}

ClassifiedAccount classifyAccount(const QString& typed) {
  ClassifiedAccount out;
  if (isValidPhoneNumber(typed)) {
    out.kind = QStringLiteral("phone");
    out.name = canonicalPhoneNumber(typed);
  } else {
    out.kind = isValidEmail(typed) ? QStringLiteral("email") : QStringLiteral("username");
    out.name = typed;
  }
  if (out.name != typed) out.originalUsername = typed;
  return out;
}

QString analyticsAccountKind(const std::optional<QString>& name) {
  if (isValidEmail(name)) return QStringLiteral("email");
  if (isValidPhoneNumber(name)) return QStringLiteral("phone");
  return QStringLiteral("unknown");
}

int compiledAccountPatternCount() { return static_cast<int>(cache().compiled.size()); }

}  // namespace app
