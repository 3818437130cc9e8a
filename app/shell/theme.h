#pragma once
// The three brand themes and the current one: colours, the font, the page background and the
// shared button styles. `QuorvaneTheme` is the default; `PlenvikTheme` derives from
// `TivaraTheme`, and a rule written for "the Tivara family" applies to both.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QMarginsF>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace app {

struct BorderSide {
  QColor color = Qt::transparent;
  double width = 0;
};

// How a button's outline is shaped: a rectangle with a corner radius, or a stadium (fully
// rounded ends).
struct ButtonShape {
  double radius = 0;
  bool stadium = false;
  BorderSide border;  // the shape's own border line (none by default)
};

// The state a button is drawn in.
struct ButtonState {
  bool focused = false;
  bool disabled = false;
};

// What one button looks like in one state.
struct ButtonLook {
  QColor background, foreground;
  BorderSide side;
  ButtonShape shape;
  QSizeF minimumSize;  // a width below 0 means the full width
  QMarginsF insets;
  QVariantMap toVariant() const;
};

// A button style: the look resolved per state.
struct ButtonStyle {
  std::function<QColor(ButtonState)> background, foreground;
  std::function<BorderSide(ButtonState)> side;
  ButtonShape shape;
  QSizeF minimumSize;
  QMarginsF insets;
  ButtonLook look(ButtonState state) const;
};

// The page background: a gradient (top to bottom) when it has two or more stops, else a colour.
struct BackgroundDecoration {
  QColor color;
  QList<QColor> gradient;
  bool isGradient() const { return gradient.size() >= 2; }
};

inline constexpr double kFullWidth = -1;

class AppTheme {
 public:
  virtual ~AppTheme() = default;

  // "quorvane", "tivara" or "plenvik": the theme word of the brand assets.
  virtual QString word() const = 0;
  virtual bool isTivaraFamily() const { return false; }

  virtual QColor mainColour() const = 0;
  virtual QColor actionColour() const = 0;
  virtual QColor pageTextColour() const = 0;
  virtual QColor dialogBackground() const = 0;
  // The corner radius of buttons: 0 for square corners.
  virtual double buttonRadius() const = 0;
  virtual bool hasBottomNavigationBar() const = 0;
  virtual QColor defaultButtonColour() const = 0;
  virtual QColor defaultButtonTextColour() const = 0;
  virtual QColor vipColour() const = 0;
  // Server content (HTML): links (also the ".text-primary" text, the ".alert" border and the FAQ
  // category titles), and the text and background of an ".alert" box.
  virtual QColor linkColour() const { return mainColour(); }
  virtual QColor alertTextColour() const { return QColor::fromRgba(0xFF1F3044); }
  virtual QColor alertBackgroundColour() const { return QColor::fromRgba(0xFFE7F7EF); }
  virtual BackgroundDecoration background() const = 0;
  // What a control with the keyboard focus shows under its content (the connect control's
  // ring): a shade apart from both accents (the mode colours) and from the unfocused
  // background, so that what the control draws in an accent stays visible.
  virtual QColor focusColour() const = 0;
  // Error dialogs: the resolved image of this asset (tinted red) in place of the error badge;
  // empty for the badge itself.
  virtual QString errorImageAsset() const { return {}; }

  // The font family of every text (setting "theme.font_family").
  static QString fontFamily();
  // Registers the font substitutes of the setting "theme.font_substitutes" with Qt, so that a
  // family the machine lacks is drawn with its free substitute.
  static void installFontSubstitutes();

  // The process's theme: on first use the theme of the brand word; replaced by applyBrandTheme.
  static AppTheme& current();
  static void setCurrent(std::unique_ptr<AppTheme> theme);

  BackgroundDecoration backgroundDecoration(
      const std::optional<BackgroundDecoration>& override = std::nullopt) const;

  ButtonStyle buttonStyle(QColor background, QColor foreground, BorderSide side, QSizeF minimumSize,
                          ButtonShape shape, QMarginsF insets = {}) const;
  ButtonStyle outlinedButtonStyle(QSizeF minimumSize, ButtonShape shape, QMarginsF insets = {},
                                  std::optional<QColor> background = std::nullopt,
                                  std::optional<QColor> foreground = std::nullopt) const;
  ButtonStyle primaryButtonStyle() const;
  // The theme's corners: radius 8 in the Tivara family, square (no border) otherwise.
  ButtonShape cornerShape() const;
};

class QuorvaneTheme : public AppTheme {
 public:
  QString word() const override { return QStringLiteral("quorvane"); }
  QColor mainColour() const override { return QColor::fromRgba(0xFF0EBA6C); }
  QColor actionColour() const override { return QColor::fromRgba(0xFFF76525); }
  QColor pageTextColour() const override { return Qt::white; }
  QColor dialogBackground() const override { return QColor::fromRgba(0xFF313F53); }
  double buttonRadius() const override { return 0; }
  bool hasBottomNavigationBar() const override { return false; }
  QColor defaultButtonColour() const override { return QColor::fromRgba(0xFF1F3044); }
  QColor defaultButtonTextColour() const override { return Qt::white; }
  QColor vipColour() const override { return QColor::fromRgba(0xFFFFC107); }
  BackgroundDecoration background() const override;
  QColor focusColour() const override { return QColor::fromRgba(0xFF2C4A6E); }
  QString errorImageAsset() const override {
    return QStringLiteral("assets/images/themes/quorvane/error.png");
  }
};

class TivaraTheme : public AppTheme {
 public:
  QString word() const override { return QStringLiteral("tivara"); }
  bool isTivaraFamily() const override { return true; }
  QColor mainColour() const override { return QColor::fromRgba(0xFFF8B500); }
  QColor actionColour() const override { return QColor::fromRgba(0xFFEB363A); }
  // The accent is too light for text on the light pages; links take a darker shade of it.
  QColor linkColour() const override { return QColor::fromRgba(0xFFA86F00); }
  QColor alertTextColour() const override { return Qt::black; }
  QColor alertBackgroundColour() const override { return QColor::fromRgba(0xFFFFF6DD); }
  QColor pageTextColour() const override { return Qt::black; }
  QColor dialogBackground() const override { return Qt::white; }
  double buttonRadius() const override { return 8; }
  bool hasBottomNavigationBar() const override { return true; }
  QColor defaultButtonColour() const override { return QColor::fromRgba(0xFFE8E8ED); }
  QColor defaultButtonTextColour() const override { return mainColour(); }
  QColor vipColour() const override { return QColor::fromRgba(0xFFD4A017); }
  BackgroundDecoration background() const override;
  QColor focusColour() const override { return QColor::fromRgba(0xFFD6DAE6); }
};

class PlenvikTheme : public TivaraTheme {
 public:
  QString word() const override { return QStringLiteral("plenvik"); }
  QColor mainColour() const override { return QColor::fromRgba(0xFFE65100); }
  QColor actionColour() const override { return QColor::fromRgba(0xFFC9A227); }
  QColor linkColour() const override { return mainColour(); }
  QColor alertBackgroundColour() const override { return QColor::fromRgba(0xFFFFEEE3); }
};

// "tivara" gives TivaraTheme, "plenvik" PlenvikTheme (exact comparison), anything else
// QuorvaneTheme.
std::unique_ptr<AppTheme> themeForBrand(const QString& brand);
// Makes the theme of a (changed) brand word the current theme.
void applyBrandTheme(const QString& brand);

// The full-width outlined buttons of panels: the theme's outlined style, full width by 50, with
// the theme's corners.
ButtonStyle panelDecoration(const AppTheme& theme);
// The outlined button of the toolkit theme (a button without a style of its own): the panel
// style with the text white (black in TivaraTheme) while not focused, and, while focused, the
// main colour in the Tivara family and black in QuorvaneTheme.
ButtonStyle themeOutlinedButtonStyle(const AppTheme& theme);
// A solid border side, 1 wide, in 0xFF0EBA6C (the large outlined buttons of the account centre).
BorderSide thinBorderSide();
// The button of IconTile and the edit button of the account page.
ButtonStyle iconTileButtonStyle(const AppTheme& theme);
ButtonStyle accountEditButtonStyle(const AppTheme& theme);

// The language and country of a language code ("zh_hans" gives "zh" and "hans"); "en" for a
// code that cannot be split.
struct LocaleParts {
  QString language;
  QString country;
  bool operator==(const LocaleParts&) const = default;
};
LocaleParts localeFor(const QString& code);

// The current theme for QML views: its colours, font and button looks, notified when the brand
// theme changes.
class ThemeState : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Theme)
  QML_SINGLETON
  Q_PROPERTY(QString word READ word NOTIFY changed)
  Q_PROPERTY(bool tivaraFamily READ tivaraFamily NOTIFY changed)
  Q_PROPERTY(bool quorvane READ quorvane NOTIFY changed)
  Q_PROPERTY(QColor mainColour READ mainColour NOTIFY changed)
  Q_PROPERTY(QColor actionColour READ actionColour NOTIFY changed)
  Q_PROPERTY(QColor linkColour READ linkColour NOTIFY changed)
  Q_PROPERTY(QColor pageTextColour READ pageTextColour NOTIFY changed)
  Q_PROPERTY(QColor dialogBackground READ dialogBackground NOTIFY changed)
  Q_PROPERTY(QColor defaultButtonColour READ defaultButtonColour NOTIFY changed)
  Q_PROPERTY(QColor vipColour READ vipColour NOTIFY changed)
  Q_PROPERTY(QColor focusColour READ focusColour NOTIFY changed)
  Q_PROPERTY(double buttonRadius READ buttonRadius NOTIFY changed)
  Q_PROPERTY(bool bottomNavigationBar READ bottomNavigationBar NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily NOTIFY changed)
  Q_PROPERTY(QColor backgroundColour READ backgroundColour NOTIFY changed)
  Q_PROPERTY(QVariantList backgroundGradient READ backgroundGradient NOTIFY changed)
  Q_PROPERTY(QString errorImageAsset READ errorImageAsset NOTIFY changed)
  // The colour of cautions (slow latencies, the diagnostics panel's channel): Material orange
  // in every theme.
  Q_PROPERTY(QColor warningColour READ warningColour CONSTANT)
  // The toolkit styles every screen shares: cards, dialogs, switches, tab bars.
  Q_PROPERTY(QColor cardColour READ cardColour CONSTANT)
  Q_PROPERTY(double cornerRadius READ cornerRadius CONSTANT)
  Q_PROPERTY(QColor switchThumbOn READ mainColour NOTIFY changed)
  Q_PROPERTY(QColor switchThumbOff READ switchThumbOff CONSTANT)
  Q_PROPERTY(QColor switchTrackOn READ switchTrackOn NOTIFY changed)
  Q_PROPERTY(QColor switchTrackOff READ switchTrackOff CONSTANT)
  Q_PROPERTY(double tabIndicatorHeight READ tabIndicatorHeight CONSTANT)
  Q_PROPERTY(double tabLabelSize READ tabLabelSize CONSTANT)
  // The home page's own top for the Tivara family (the address bar when the remote
  // "search_bar_status" allows it); Quorvane builds its own.
  Q_PROPERTY(bool hasHomeHeader READ tivaraFamily NOTIFY changed)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  ThemeState() = default;

 public:
  static ThemeState* create(QQmlEngine*, QJSEngine*);

  QString word() const { return AppTheme::current().word(); }
  bool tivaraFamily() const { return AppTheme::current().isTivaraFamily(); }
  bool quorvane() const { return !tivaraFamily(); }
  QColor mainColour() const { return AppTheme::current().mainColour(); }
  QColor actionColour() const { return AppTheme::current().actionColour(); }
  QColor linkColour() const { return AppTheme::current().linkColour(); }
  QColor pageTextColour() const { return AppTheme::current().pageTextColour(); }
  QColor dialogBackground() const { return AppTheme::current().dialogBackground(); }
  QColor defaultButtonColour() const { return AppTheme::current().defaultButtonColour(); }
  QColor vipColour() const { return AppTheme::current().vipColour(); }
  QColor focusColour() const { return AppTheme::current().focusColour(); }
  double buttonRadius() const { return AppTheme::current().buttonRadius(); }
  bool bottomNavigationBar() const { return AppTheme::current().hasBottomNavigationBar(); }
  QString fontFamily() const { return AppTheme::fontFamily(); }
  QColor backgroundColour() const;
  QVariantList backgroundGradient() const;
  QString errorImageAsset() const { return AppTheme::current().errorImageAsset(); }
  QColor cardColour() const { return Qt::white; }
  QColor warningColour() const { return QColor::fromRgba(0xFFFF9800); }
  double cornerRadius() const { return 12; }
  QColor switchThumbOff() const { return QColor::fromRgba(0xFF9E9E9E); }
  QColor switchTrackOn() const {
    QColor c = mainColour();
    c.setAlpha(77);
    return c;
  }
  QColor switchTrackOff() const { return Qt::transparent; }
  double tabIndicatorHeight() const { return 4; }
  double tabLabelSize() const { return 16; }

  // The look of a shared button style in one state: "primary", "outlined", "panel",
  // "iconTile", "accountEdit" or "default" (the toolkit theme's outlined button). Keys: background,
  // foreground, sideColour, sideWidth, radius, stadium, borderColour, borderWidth, minimumWidth
  // (-1: full width), minimumHeight, insets.
  Q_INVOKABLE QVariantMap buttonLook(const QString& style, bool focused = false,
                                     bool enabled = true) const;

  void notifyChanged() { Q_EMIT changed(); }

 Q_SIGNALS:
  void changed();
};

}  // namespace app
