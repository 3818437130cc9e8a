/*
 * Turns an image template into the path of an image the application ships. prepare() settles
 * theme, language and source, from the context or else from the services, and the filled template
 * becomes the cache key. On a cache miss search() builds an ordered list of candidates and takes
 * the first that assetExists() confirms. The answer is kept in the cache of RemoteConfig, even
 * when nothing was found.
 */
#include "brand_assets.h"

#include "app_config.h"
#include "clock.h"
#include "service_locator.h"

#include <QFile>
#include <QObject>
#include <QRegularExpression>

namespace app {

const QString kDefaultIcon = QStringLiteral("assets/images/icon.png");

namespace {
const QString kSource = QStringLiteral("{{source}}");
const QString kLang = QStringLiteral("{{lang}}");
const QString kTheme = QStringLiteral("{{theme}}");
const QString kDefaultSource = QStringLiteral("plenvik");

// The word of the theme the shell applied; none until it applies one.
struct AppliedThemeWord {
  std::optional<QString> word;
};

// A piece that may stand in a path: lower-case letters, digits, "_" and "-".
bool isSafePiece(const QString& piece) {
  // The "+" makes an empty piece fail too, so an empty source is not put into a path.
  static const QRegularExpression safe(QStringLiteral("^[a-z0-9_-]+$"));
  return safe.match(piece).hasMatch();
}

struct Filler {
  QString theme;
  QString language;  // "_" + code
  // Works on a copy, as replace() edits in place. The language carries its own underscore, so an
  // empty `lang` removes the separator with it: "logo{{lang}}.png" gives "logo_en.png" or
  // "logo.png".
  QString fill(const QString& tmpl, const QString& source, const QString& lang) const {
    return QString(tmpl).replace(kSource, source).replace(kLang, lang).replace(kTheme, theme);
  }
};

QString cacheKey(const QString& tmpl, const Filler& f, const QString& source) {
  return f.fill(tmpl, source, f.language);
}

struct Resolved {
  QString key;
  Filler filler;
  QString source;
};

// The key contains the filled-in values, so a change of theme, language or source that the
// template uses leads to another entry and needs no clearing of the cache.
Resolved prepare(const QString& tmpl, const AssetContext& context) {
  Filler f;
  f.theme = context.theme.value_or(currentThemeWord());
  f.language = QLatin1Char('_') + context.language.value_or(service<RemoteConfig>().language);
  const QString source = context.source.value_or(service<AppConfigService>().source());
  return {cacheKey(tmpl, f, source), f, source};
}

// For "assets/images/alias/{{source}}/logo{{lang}}.png" with source "abc" and language "_en" the
// order is alias/abc/logo_en.png, alias/abc/logo.png, alias/abc/icon.png, alias/abc.png, the same
// four for "plenvik", then logo_en.png and logo.png directly under assets/images.
std::optional<QString> search(const QString& tmpl, const Filler& f, const QString& source,
                              const QString& key) {
  const bool hasLang = tmpl.contains(kLang);
  const bool hasSource = tmpl.contains(kSource);
  QStringList candidates;
  const bool sourceSafe = isSafePiece(source);
  if (!hasSource || sourceSafe) candidates << key;
  if (hasLang && (!hasSource || sourceSafe)) candidates << f.fill(tmpl, source, QString());
  if (hasSource) {
    if (sourceSafe)
      candidates << QStringLiteral("assets/images/alias/") + source + QStringLiteral("/icon.png")
                 << QStringLiteral("assets/images/alias/") + source + QStringLiteral(".png");
    QStringList others;
    // A source such as "abc|def" fails isSafePiece() as a whole because of the bar, but its parts
    // are tried one by one, with the default source last. A part equal to the whole source was
    // covered above, and repeats are dropped.
    QStringList pieces = source.split(QLatin1Char('|'));
    pieces << kDefaultSource;
    for (const QString& piece : pieces)
      if (piece != source && !others.contains(piece) && isSafePiece(piece)) others << piece;
    for (const QString& c : others) {
      candidates << f.fill(tmpl, c, f.language);
      if (hasLang) candidates << f.fill(tmpl, c, QString());
      candidates << QStringLiteral("assets/images/alias/") + c + QStringLiteral("/icon.png")
                 << QStringLiteral("assets/images/alias/") + c + QStringLiteral(".png");
    }
  }
  const QString lastSegment = tmpl.section(QLatin1Char('/'), -1);
  const QString segment = QString(lastSegment).replace(kTheme, f.theme);
  candidates << QStringLiteral("assets/images/") + QString(segment).replace(kLang, f.language);
  if (hasLang)
    candidates << QStringLiteral("assets/images/") + QString(segment).replace(kLang, QString());
  for (const QString& c : candidates)
    if (assetExists(c)) return c;
  return std::nullopt;
}
}  // namespace

QString themeWordForBrand(const QString& brand) {
  if (brand == QLatin1String("tivara")) return QStringLiteral("tivara");
  if (brand == QLatin1String("plenvik")) return QStringLiteral("plenvik");
  return QStringLiteral("quorvane");
}

QString currentThemeWord() {
  return service<AppliedThemeWord>().word.value_or(
      themeWordForBrand(service<AppConfigService>().brand()));
}
void setCurrentThemeWord(std::optional<QString> word) {
  service<AppliedThemeWord>().word = std::move(word);
}

bool assetExists(const QString& path) {
  // Only names inside the application's own resources, never a way out of them.
  if (!path.startsWith(QLatin1String("assets/")) || path.contains(QLatin1String("..")) ||
      path.contains(QLatin1String("//")))
    return false;
  return QFile::exists(QStringLiteral(":/") + path);
}

QString assetUrl(const QString& path) { return QStringLiteral("qrc:/") + path; }

std::optional<QString> resolveAssetFor(const QString& tmpl, const AssetContext& context) {
  const Resolved r = prepare(tmpl, context);
  auto& cache = service<RemoteConfig>().assetPathCache;
  // An entry that holds no path counts as a hit, so a failed search is not repeated.
  if (auto it = cache.constFind(r.key); it != cache.constEnd()) return *it;
  std::optional<QString> found = search(tmpl, r.filler, r.source, r.key);
  cache.insert(r.key, found);
  return found;
}

std::optional<QString> resolveAsset(const QString& tmpl) { return resolveAssetFor(tmpl); }

QString resolveAssetOrIcon(const QString& tmpl, const AssetContext& context) {
  return resolveAssetFor(tmpl, context).value_or(kDefaultIcon);
}

QString cachedAssetPath(const QString& tmpl) {
  const Resolved r = prepare(tmpl, {});
  auto& cache = service<RemoteConfig>().assetPathCache;
  if (auto it = cache.constFind(r.key); it != cache.constEnd()) return it->value_or(kDefaultIcon);
  // Runs the whole search now, only to fill the cache; the next call with the same key returns the
  // path found.
  resolveAssetOrIcon(tmpl);
  return kDefaultIcon;
}

}  // namespace app
