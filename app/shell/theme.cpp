/*
 * Turns a brand name into a theme, and the theme into button looks and backgrounds for QML. The
 * applied theme lives in one slot of the locator, which current() fills when first needed and
 * setCurrent() replaces. Button styles are built in layers: buttonStyle lays down functions of the
 * button state, and the later builders replace some of them. ThemeState::buttonLook picks a style
 * by its name, resolves it for one state and passes it on as a map.
 */
#include "theme.h"

#include "shell_settings.h"

#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/json.h"
#include "app/core/service_locator.h"
#include "app/core/startup_views.h"

#include <QFont>
#include <QQmlEngine>

namespace app {

namespace {

const QColor kGrey = QColor::fromRgba(0xFF9E9E9E);

// The theme applied in the process, held by the locator.
struct CurrentTheme {
  std::unique_ptr<AppTheme> theme;
};
// Returned by reference, so that current() and setCurrent() can put a theme into the slot.
std::unique_ptr<AppTheme>& currentSlot() { return service<CurrentTheme>().theme; }

}  // namespace

QVariantMap ButtonLook::toVariant() const {
  return {
      {QStringLiteral("background"), background},
      {QStringLiteral("foreground"), foreground},
      {QStringLiteral("sideColour"), side.color},
      {QStringLiteral("sideWidth"), side.width},
      {QStringLiteral("radius"), shape.radius},
      {QStringLiteral("stadium"), shape.stadium},
      {QStringLiteral("borderColour"), shape.border.color},
      {QStringLiteral("borderWidth"), shape.border.width},
      {QStringLiteral("minimumWidth"), minimumSize.width()},
      {QStringLiteral("minimumHeight"), minimumSize.height()},
      {QStringLiteral("insets"),
       QVariantList{insets.left(), insets.top(), insets.right(), insets.bottom()}},
  };
}

// Runs the three state functions once, so the result is fixed for this state and must be asked for
// again when focus or enabling changes.
ButtonLook ButtonStyle::look(ButtonState state) const {
  ButtonLook l;
  l.background = background(state);
  l.foreground = foreground(state);
  l.side = side(state);
  l.shape = shape;
  l.minimumSize = minimumSize;
  l.insets = insets;
  return l;
}

BackgroundDecoration QuorvaneTheme::background() const {
  return {QColor::fromRgba(0xFF0E1A2B),
          {QColor::fromRgba(0xFF1B2A3F), QColor::fromRgba(0xFF0E1A2B)}};
}

BackgroundDecoration TivaraTheme::background() const { return {QColor::fromRgba(0xFFF2F2F7), {}}; }

QString AppTheme::fontFamily() { return appFontFamily(); }

void AppTheme::installFontSubstitutes() {
  const Json table = read(settings::kFontSubstitutes);
  for (auto it = table.begin(); it != table.end(); ++it) {
    QStringList substitutes;
    if (it.value().is_string())
      substitutes << toQString(it.value());
    else if (it.value().is_array())
      for (const Json& s : it.value())
        if (s.is_string()) substitutes << toQString(s);
    const QString family = QString::fromStdString(it.key());
    // An entry of another kind leaves the list empty and is skipped. The first substitute stands
    // for the whole list: when the family already has it, nothing is added.
    if (!substitutes.isEmpty() &&
        !QFont::substitutes(family).contains(substitutes.first(), Qt::CaseInsensitive))
      QFont::insertSubstitutions(family, substitutes);
  }
}

AppTheme& AppTheme::current() {
  // Filling the slot here sends no notice, unlike setCurrent(). The returned reference holds only
  // until the theme is replaced.
  if (!currentSlot()) currentSlot() = themeForBrand(service<AppConfigService>().brand());
  return *currentSlot();
}

void AppTheme::setCurrent(std::unique_ptr<AppTheme> theme) {
  // The slot is filled first, because word() is read from it and listeners that ask current() must
  // find the new theme. The theme must not be null.
  currentSlot() = std::move(theme);
  setCurrentThemeWord(currentSlot()->word());
  service<ThemeState>().notifyChanged();
}

BackgroundDecoration AppTheme::backgroundDecoration(
    const std::optional<BackgroundDecoration>& override) const {
  return override ? *override : background();
}

ButtonShape AppTheme::cornerShape() const {
  ButtonShape s;
  s.radius = isTivaraFamily() ? 8 : 0;
  return s;
}

ButtonStyle AppTheme::buttonStyle(QColor background, QColor foreground, BorderSide side,
                                  QSizeF minimumSize, ButtonShape shape, QMarginsF insets) const {
  const QColor main = mainColour();
  const bool tivara = isTivaraFamily();
  ButtonStyle s;
  // The functions capture copies, so a style can outlive the theme that made it.
  s.background = [background](ButtonState st) {
    return st.focused ? QColor(Qt::white) : background;
  };
  s.foreground = [foreground](ButtonState st) {
    return st.focused ? QColor(Qt::black) : foreground;
  };
  // Focus is tested before disabled, so a button with both states looks focused. The given side
  // appears only under focus; otherwise the outline is grey, transparent or in the main colour.
  s.side = [side, main, tivara](ButtonState st) {
    if (st.focused) return side;
    if (st.disabled) return BorderSide{kGrey, 1};
    return BorderSide{tivara ? QColor(Qt::transparent) : main, 1};
  };
  s.shape = shape;
  s.minimumSize = minimumSize;
  s.insets = insets;
  return s;
}

ButtonStyle AppTheme::outlinedButtonStyle(QSizeF minimumSize, ButtonShape shape, QMarginsF insets,
                                          std::optional<QColor> background,
                                          std::optional<QColor> foreground) const {
  const QColor given = foreground.value_or(defaultButtonTextColour());
  ButtonStyle s = buttonStyle(background.value_or(defaultButtonColour()), given,
                              BorderSide{defaultButtonColour(), 1.7}, minimumSize, shape, insets);
  const bool tivara = isTivaraFamily();
  const QColor main = mainColour();
  // A focused button has a white background, so even a given foreground gives way to the main
  // colour or black there.
  s.foreground = [foreground, tivara, main](ButtonState st) {
    if (st.focused) return tivara ? main : QColor(Qt::black);
    if (foreground) return *foreground;
    return tivara ? main : QColor(Qt::white);
  };
  return s;
}

ButtonStyle AppTheme::primaryButtonStyle() const {
  // The text is black in TivaraTheme itself only, white in the other two.
  const bool blackText = word() == QLatin1String("tivara");
  ButtonStyle s = outlinedButtonStyle(QSizeF(kFullWidth, 50), cornerShape(), {}, actionColour(),
                                      blackText ? QColor(Qt::black) : QColor(Qt::white));
  const QColor main = mainColour();
  // Replaces the side from the outlined style, so that the resting button has no visible outline
  // in any theme.
  s.side = [main](ButtonState st) {
    if (st.focused) return BorderSide{main, 1.7};
    if (st.disabled) return BorderSide{kGrey, 1};
    return BorderSide{Qt::transparent, 1};
  };
  return s;
}

// Brands are compared exactly; an unknown or empty one gets QuorvaneTheme, so the result is never
// null.
std::unique_ptr<AppTheme> themeForBrand(const QString& brand) {
  if (brand == QLatin1String("tivara")) return std::make_unique<TivaraTheme>();
  if (brand == QLatin1String("plenvik")) return std::make_unique<PlenvikTheme>();
  return std::make_unique<QuorvaneTheme>();
}

void applyBrandTheme(const QString& brand) { AppTheme::setCurrent(themeForBrand(brand)); }

ButtonStyle panelDecoration(const AppTheme& theme) {
  return theme.outlinedButtonStyle(QSizeF(kFullWidth, 50), theme.cornerShape());
}

ButtonStyle themeOutlinedButtonStyle(const AppTheme& theme) {
  ButtonStyle s = panelDecoration(theme);
  const bool blackText = theme.word() == QLatin1String("tivara");
  const bool tivara = theme.isTivaraFamily();
  const QColor main = theme.mainColour();
  // Without focus the text is black or white here, where panelDecoration alone would use the main
  // colour in the Tivara family.
  s.foreground = [blackText, tivara, main](ButtonState st) {
    if (st.focused) return tivara ? main : QColor(Qt::black);
    return blackText ? QColor(Qt::black) : QColor(Qt::white);
  };
  return s;
}

BorderSide thinBorderSide() { return BorderSide{QColor::fromRgba(0xFF0EBA6C), 1}; }

ButtonStyle iconTileButtonStyle(const AppTheme& theme) {
  ButtonShape shape;
  shape.radius = 12;
  return theme.outlinedButtonStyle(
      QSizeF(0, 42), shape, QMarginsF(1, 1, 1, 1),
      theme.isTivaraFamily() ? QColor(Qt::white) : QColor::fromRgba(0xFF1F3044));
}

ButtonStyle accountEditButtonStyle(const AppTheme& theme) {
  ButtonShape shape;
  if (theme.isTivaraFamily()) {
    shape.radius = 8;
  } else {
    shape.stadium = true;
    // This border belongs to the shape and stays the same in every state, unlike the side.
    shape.border = BorderSide{QColor::fromRgba(0xFF0EBA6C), 1};
  }
  return theme.outlinedButtonStyle(
      QSizeF(0, 20), shape, QMarginsF(10, 10, 10, 10),
      theme.isTivaraFamily() ? QColor(Qt::white) : QColor::fromRgba(0xFF1F3044));
}

LocaleParts localeFor(const QString& code) {
  // "zh_TW" gives "zh" and "TW", and "de" has no second part. An empty code still splits into one
  // empty part, so it needs the second test to become "en"; parts after the second are ignored.
  const QStringList parts = code.split(QLatin1Char('_'));
  if (parts.isEmpty() || parts.first().isEmpty()) return {QStringLiteral("en"), {}};
  if (parts.size() >= 2) return {parts[0], parts[1]};
  return {parts[0], {}};
}

ThemeState* ThemeState::create(QQmlEngine*, QJSEngine*) {
  ThemeState* s = &service<ThemeState>();
  QQmlEngine::setObjectOwnership(s, QQmlEngine::CppOwnership);
  return s;
}

QColor ThemeState::backgroundColour() const { return AppTheme::current().background().color; }

QVariantList ThemeState::backgroundGradient() const {
  QVariantList out;
  // Naming the member directly keeps the temporary decoration alive for the whole loop.
  for (const QColor& c : AppTheme::current().background().gradient) out << c;
  return out;
}

QVariantMap ThemeState::buttonLook(const QString& style, bool focused, bool enabled) const {
  const AppTheme& theme = AppTheme::current();
  ButtonStyle s;
  if (style == QLatin1String("primary"))
    s = theme.primaryButtonStyle();
  else if (style == QLatin1String("panel"))
    s = panelDecoration(theme);
  else if (style == QLatin1String("iconTile"))
    s = iconTileButtonStyle(theme);
  else if (style == QLatin1String("accountEdit"))
    s = accountEditButtonStyle(theme);
  else if (style == QLatin1String("default"))
    s = themeOutlinedButtonStyle(theme);
  else
    s = theme.outlinedButtonStyle(QSizeF(0, 0), theme.cornerShape());
  // The state holds disabled, not enabled, hence the negation. An unknown style name has fallen
  // back to the plain outlined style without a minimum size.
  return s.look(ButtonState{focused, !enabled}).toVariant();
}

}  // namespace app
