/*
 * Checks the path from a brand word to what the views draw: the word picks a theme, the theme
 * gives colours and button styles, and a style resolves to a concrete look for a given state.
 * ThemeState hands the same values to QML and signals when another theme is applied. Further tests
 * cover activation keys, locale codes, the font setting, the icon table and the rules for links.
 * Tests that depend on settings or registered services use the ShellWorld fixture; the key, icon
 * and external address tests call free functions and run without it.
 */
#include "shell_world.h"

#include "app/core/brand_assets.h"
#include "app/core/models/user_record.h"
#include "app/core/service_locator.h"
#include "app/core/user_state.h"
#include "app/shell/icons.h"
#include "app/shell/link_policy.h"
#include "app/shell/shell_support.h"

#include <QKeyEvent>

#include <QFontInfo>
#include <QRawFont>
#include <QSet>

namespace {

// The fresh locator and settings of ShellWorld matter here, because tests set the brand, apply
// themes, change settings and replace the user state, none of which may reach the next test.
class ThemeTest : public shelltest::ShellWorld {};

TEST_F(ThemeTest, TheBrandWordChoosesTheTheme) {
  struct Case {
    const char* brand;
    const char* word;
    // These values are 0xAARRGGBB. They go through QColor::fromRgba, which keeps the alpha byte,
    // whereas constructing a QColor from a QRgb ignores it.
    QRgb main, action;
    QColor pageText, dialog;
    double radius;
    bool bottomBar, tivaraFamily;
  };
  // The word has to match exactly. "Tivara" with a capital, "plenvik " with a trailing space and
  // the empty word all end at quorvane, the fallback.
  const std::vector<Case> cases = {
      {"tivara", "tivara", 0xFFF8B500, 0xFFEB363A, Qt::black, Qt::white, 8, true, true},
      {"plenvik", "plenvik", 0xFFE65100, 0xFFC9A227, Qt::black, Qt::white, 8, true, true},
      {"quorvane", "quorvane", 0xFF0EBA6C, 0xFFF76525, Qt::white, QColor::fromRgba(0xFF313F53), 0,
       false, false},
      {"Tivara", "quorvane", 0xFF0EBA6C, 0xFFF76525, Qt::white, QColor::fromRgba(0xFF313F53), 0,
       false, false},
      {"", "quorvane", 0xFF0EBA6C, 0xFFF76525, Qt::white, QColor::fromRgba(0xFF313F53), 0, false,
       false},
      {"plenvik ", "quorvane", 0xFF0EBA6C, 0xFFF76525, Qt::white, QColor::fromRgba(0xFF313F53), 0,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    const auto theme = app::themeForBrand(QString::fromLatin1(c.brand));
    EXPECT_EQ(theme->word(), QString::fromLatin1(c.word));
    EXPECT_EQ(theme->mainColour(), QColor::fromRgba(c.main));
    EXPECT_EQ(theme->actionColour(), QColor::fromRgba(c.action));
    EXPECT_EQ(theme->pageTextColour(), c.pageText);
    EXPECT_EQ(theme->dialogBackground(), c.dialog);
    EXPECT_EQ(theme->buttonRadius(), c.radius);
    EXPECT_EQ(theme->hasBottomNavigationBar(), c.bottomBar);
    EXPECT_EQ(theme->isTivaraFamily(), c.tivaraFamily);
  }
}

TEST_F(ThemeTest, TheCurrentThemeFollowsTheBrandUntilAnotherIsApplied) {
  app::service<app::AppConfigService>().setBrand(QStringLiteral("tivara"));
  EXPECT_EQ(app::AppTheme::current().word(), "tivara");
  int notified = 0;
  // Connected after the brand is set and the theme first read, so the count covers just the
  // applyBrandTheme() call below.
  QObject::connect(&app::service<app::ThemeState>(), &app::ThemeState::changed, &context,
                   [&] { ++notified; });
  // The configured brand is still "tivara"; a theme applied explicitly takes precedence over it.
  app::applyBrandTheme(QStringLiteral("quorvane"));
  EXPECT_EQ(app::AppTheme::current().word(), "quorvane");
  EXPECT_EQ(app::currentThemeWord(), "quorvane");
  EXPECT_EQ(app::service<app::ThemeState>().mainColour(), QColor::fromRgba(0xFF0EBA6C));
  EXPECT_EQ(notified, 1);
  // The background: a gradient for Quorvane, a colour for the Tivara family.
  EXPECT_TRUE(app::AppTheme::current().backgroundDecoration().isGradient());
  app::applyBrandTheme(QStringLiteral("plenvik"));
  EXPECT_FALSE(app::AppTheme::current().backgroundDecoration().isGradient());
  // Plenvik's own background is a plain colour, so the gradient reported here must come from the
  // two colours in the override.
  const app::BackgroundDecoration override{Qt::red, {Qt::red, Qt::blue}};
  EXPECT_TRUE(app::AppTheme::current().backgroundDecoration(override).isGradient());
}

TEST_F(ThemeTest, ButtonsFollowFocusAndTheEnabledState) {
  const QColor grey = QColor::fromRgba(0xFF9E9E9E);
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    const auto theme = app::themeForBrand(QString::fromLatin1(brand));
    // True for both tivara and plenvik. The checks below that compare the brand string instead
    // single out tivara alone, where plenvik differs from it.
    const bool tivara = theme->isTivaraFamily();
    const app::ButtonStyle outlined =
        theme->outlinedButtonStyle(QSizeF(0, 40), theme->cornerShape());
    // Focus turns the background white, so the foreground has to change as well: quorvane's white
    // text becomes black. The side also widens to 1.7.
    const app::ButtonLook focused = outlined.look({.focused = true});
    EXPECT_EQ(focused.background, QColor(Qt::white));
    EXPECT_EQ(focused.foreground, tivara ? theme->mainColour() : QColor(Qt::black));
    EXPECT_EQ(focused.side.width, 1.7);
    const app::ButtonLook disabled = outlined.look({.focused = false, .disabled = true});
    EXPECT_EQ(disabled.side.color, grey);
    EXPECT_EQ(disabled.side.width, 1);
    // An empty state means neither focused nor disabled. Quorvane then shows its outline in the
    // main colour, while the Tivara family keeps the outline transparent.
    const app::ButtonLook plain = outlined.look({});
    EXPECT_EQ(plain.side.color, tivara ? QColor(Qt::transparent) : theme->mainColour());
    EXPECT_EQ(plain.foreground, tivara ? theme->mainColour() : QColor(Qt::white));
    EXPECT_EQ(plain.background, theme->defaultButtonColour());

    const app::ButtonStyle primary = theme->primaryButtonStyle();
    const app::ButtonLook p = primary.look({});
    EXPECT_EQ(p.background, theme->actionColour());
    // The text on the action colour is black for tivara but white for plenvik, although both
    // belong to the same family.
    EXPECT_EQ(p.foreground,
              QString::fromLatin1(brand) == "tivara" ? QColor(Qt::black) : QColor(Qt::white));
    EXPECT_EQ(p.side.color, QColor(Qt::transparent));
    EXPECT_EQ(p.shape.radius, tivara ? 8 : 0);
    EXPECT_EQ(p.minimumSize, QSizeF(app::kFullWidth, 50));
    EXPECT_EQ(primary.look({.focused = true}).side.color, theme->mainColour());
    EXPECT_EQ(primary.look({.focused = true}).background, QColor(Qt::white));

    const app::ButtonLook tile = app::iconTileButtonStyle(*theme).look({});
    EXPECT_EQ(tile.background, tivara ? QColor(Qt::white) : QColor::fromRgba(0xFF1F3044));
    EXPECT_EQ(tile.shape.radius, 12);
    EXPECT_EQ(tile.minimumSize, QSizeF(0, 42));
    const app::ButtonLook edit = app::accountEditButtonStyle(*theme).look({});
    // Quorvane draws this button as a stadium with a border of width 1; the Tivara family has
    // neither the stadium shape nor the border.
    EXPECT_EQ(edit.shape.stadium, !tivara);
    EXPECT_EQ(edit.shape.border.width, tivara ? 0 : 1);
    EXPECT_EQ(app::panelDecoration(*theme).look({}).minimumSize, QSizeF(app::kFullWidth, 50));
    const app::ButtonStyle plainOutlined = app::themeOutlinedButtonStyle(*theme);
    EXPECT_EQ(plainOutlined.look({}).foreground,
              QString::fromLatin1(brand) == "tivara" ? QColor(Qt::black) : QColor(Qt::white));
    EXPECT_EQ(plainOutlined.look({.focused = true}).foreground,
              tivara ? theme->mainColour() : QColor(Qt::black));
  }
  // The same looks for the views.
  app::applyBrandTheme(QStringLiteral("quorvane"));
  // With both flags false the side is grey, not transparent as in primary.look({}), so this is not
  // the default state. The background stays quorvane's action colour.
  const QVariantMap look =
      app::service<app::ThemeState>().buttonLook(QStringLiteral("primary"), false, false);
  EXPECT_EQ(look.value("sideColour").value<QColor>(), grey);
  EXPECT_EQ(look.value("background").value<QColor>(), QColor::fromRgba(0xFFF76525));
}

TEST_F(ThemeTest, SharedStylesOfTheToolkit) {
  app::applyBrandTheme(QStringLiteral("tivara"));
  auto& t = app::service<app::ThemeState>();
  // The track is tivara's main colour F8B500 with alpha 0x4D, which is 77 of 255 or about 30
  // percent.
  EXPECT_EQ(t.switchTrackOn(), QColor::fromRgba(0x4DF8B500));
  EXPECT_EQ(t.switchThumbOff(), QColor::fromRgba(0xFF9E9E9E));
  EXPECT_EQ(t.switchTrackOff(), QColor(Qt::transparent));
  EXPECT_EQ(t.cornerRadius(), 12);
  EXPECT_EQ(t.cardColour(), QColor(Qt::white));
  // The thin border keeps 0EBA6C, quorvane's main colour, even though tivara is the applied theme.
  EXPECT_EQ(app::thinBorderSide().color, QColor::fromRgba(0xFF0EBA6C));
  EXPECT_EQ(app::thinBorderSide().width, 1);
  EXPECT_EQ(app::shade200(app::Swatch::red), QColor::fromRgba(0xFFEF9A9A));
  EXPECT_EQ(app::shade300(app::Swatch::grey), QColor::fromRgba(0xFFE0E0E0));
}

TEST(ShellKeys, OnlyEnterAndSelectPressesActivate) {
  EXPECT_TRUE(app::isActivateKeyDown(QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier)));
  // Qt reports the Enter key of the number pad as Key_Enter and the main one as Key_Return, so
  // both have to be accepted.
  EXPECT_TRUE(
      app::isActivateKeyDown(QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier)));
  EXPECT_TRUE(app::isActivateKeyDown(QKeyEvent(QEvent::KeyPress, Qt::Key_Select, Qt::NoModifier)));
  // A release must not count, or one stroke of the key would activate twice.
  EXPECT_FALSE(
      app::isActivateKeyDown(QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier)));
  EXPECT_FALSE(app::isActivateKeyDown(QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier)));
}

TEST_F(ThemeTest, TheLanguageCodeGivesTheLocale) {
  EXPECT_EQ(app::localeFor(QStringLiteral("en")), (app::LocaleParts{"en", ""}));
  EXPECT_EQ(app::localeFor(QStringLiteral("zh_hans")), (app::LocaleParts{"zh", "hans"}));
  // The code is split at the underscores and anything after the second part is dropped: "a_b_c"
  // gives "a" and "b". An empty code gives "en".
  EXPECT_EQ(app::localeFor(QStringLiteral("a_b_c")), (app::LocaleParts{"a", "b"}));
  EXPECT_EQ(app::localeFor(QString()), (app::LocaleParts{"en", ""}));
}

TEST_F(ThemeTest, TheFontFamilyIsASettingWithAFreeSubstitute) {
  EXPECT_EQ(app::AppTheme::fontFamily(), "Century Gothic");
  // Qt keeps font substitutes in a table for the whole application. The entry has to be there
  // before the QFontInfo check below, which reports the font really matched, not the one asked
  // for.
  app::AppTheme::installFontSubstitutes();
  EXPECT_TRUE(QFont::substitutes(QStringLiteral("Century Gothic"))
                  .contains("URW Gothic", Qt::CaseInsensitive));
  // Drawn with the free substitute that the installation script installs.
  EXPECT_TRUE(QFontInfo(QFont(QStringLiteral("Century Gothic"))).family().startsWith("URW Gothic"));
  // The family is read from the settings when asked for, so a change made after the theme is in
  // use still shows.
  platform::Settings::instance().set(QStringLiteral("theme.font_family"), "DejaVu Sans");
  EXPECT_EQ(app::service<app::ThemeState>().fontFamily(), "DejaVu Sans");
}

TEST(Icons, EveryMappedGlyphIsInTheIconFont) {
  // Loads the font file directly, without the font database, so no installed font can stand in for
  // a missing glyph.
  const QRawFont font(app::iconFontFile(), 24);
  ASSERT_TRUE(font.isValid()) << app::iconFontFile().toStdString();
  EXPECT_EQ(font.familyName(), app::kIconFontFamily);
  QSet<char32_t> named;
  for (const app::IconMapping& m : app::iconTable()) {
    SCOPED_TRACE(m.role);
    EXPECT_TRUE(font.supportsCharacter(static_cast<uint>(m.glyph))) << m.glyphName;
    // `named` is the code that callers look up, so a second entry with the same code would make
    // its glyph ambiguous.
    EXPECT_FALSE(named.contains(m.named)) << "named twice";
    named.insert(m.named);
  }
  // A code that the table does not name gives an empty text, while a named one is translated:
  // 0xE33C is drawn with the glyph at 0xE88E.
  EXPECT_TRUE(app::iconText(0x1234).isEmpty());
  EXPECT_EQ(app::iconText(0xE33C), QString(QChar(0xE88E)));
}

TEST(Icons, MenuIconsFollowTheThemeFamily) {
  struct Case {
    const char* text;
    int quorvane, tivara;
    bool mirroredTivara;
  };
  // A menu text may be a name or a number. "0xe5f9" is read as hexadecimal and "58780" as decimal,
  // which is 0xE59C, the same code that "store" gives for quorvane. The numbers give the same icon
  // in both families.
  const std::vector<Case> cases = {
      {"store", 0xE59C, 0xF37D, false},     {"storevip", 0xE59C, 0xF37D, false},
      {"menu", 0xE3DC, 0xE669, true},       {"share", 0xE593, 0xE45C, true},
      {"myPlans", 0xE0A5, 0xE0A5, true},    {"about", 0xE33C, 0xE33D, false},
      {"nodes-vip", 0xE3AC, 0xE3AC, false}, {"0xe5f9", 0xE5F9, 0xE5F9, false},
      {"58780", 0xE59C, 0xE59C, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto q = app::menuIconFor(QString::fromLatin1(c.text), false);
    const auto t = app::menuIconFor(QString::fromLatin1(c.text), true);
    // Stops the test here if either result is empty, since both are dereferenced below.
    ASSERT_TRUE(q && t);
    EXPECT_EQ(q->codePoint, c.quorvane);
    EXPECT_EQ(t->codePoint, c.tivara);
    EXPECT_EQ(t->mirrored, c.mirroredTivara);
    EXPECT_EQ(q->glyph, app::iconText(static_cast<char32_t>(c.quorvane)));
  }
  EXPECT_FALSE(app::menuIconFor(QStringLiteral("nonsense"), false));
  EXPECT_FALSE(app::menuIconFor(QString(), false));
  // Well formed as a hexadecimal number, but far above 0x10FFFF, the last Unicode code point, so
  // it gives no icon.
  EXPECT_FALSE(app::menuIconFor(QStringLiteral("0x12345678"), false));
}

// A user who is permanently signed in, with known values for the token, uid and name placeholders.
// The pointer from currentUser() aims at the member, so it lives as long as this object.
class SignedInState : public app::UserStateView {
 public:
  SignedInState() {
    record.token = QStringLiteral("TOKEN");
    record.uid = QStringLiteral("42");
    record.name = QStringLiteral("ann");
  }
  const app::UserRecord* currentUser() const override { return &record; }
  bool isSignedIn() const override { return true; }
  app::UserRecord record;
};

TEST_F(ThemeTest, SecretsAreFilledOnlyIntoLinksToTheServicesOwnHosts) {
  app::ServiceLocator::instance().registerSingleton<app::UserStateView>(
      std::make_shared<SignedInState>());
  // Hub entries are full addresses, here one with a tcp scheme and a port, yet links are matched
  // by host: hub2.example is accepted over https without the port.
  platform::Settings::instance().set(
      QStringLiteral("backend.hub_hosts"),
      Json::array({"https://hub1.example", "tcp://hub2.example:637"}));
  platform::Settings::instance().set(QStringLiteral("links.service_hosts"),
                                     Json::array({"help.example"}));
  app::service<app::HostState>().chosenHost = QStringLiteral("https://api.example:8443");
  app::service<app::RemoteConfig>().officialWebDomain =
      QStringLiteral("https://www.plenvik.example");
  // The user's values are filled for https links to a known host or its subdomain. Otherwise they
  // become empty text, as for plain http, mailto or a host that merely begins with a known name.
  // {{platform}} is filled even for a foreign host. A placeholder inside the host itself is
  // emptied too.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://hub1.example/x?t={{token}}&u={{uid}}", "https://hub1.example/x?t=TOKEN&u=42"},
      {"https://deep.hub1.example/x?t={{token}}", "https://deep.hub1.example/x?t=TOKEN"},
      {"https://hub2.example/{{uid}}", "https://hub2.example/42"},
      {"https://api.example:8443/{{name}}", "https://api.example:8443/ann"},
      {"https://www.plenvik.example/me?u={{uid}}", "https://www.plenvik.example/me?u=42"},
      {"https://help.example/?u={{uid}}&p={{platform}}", "https://help.example/?u=42&p=macos"},
      {"https://evil.example/?t={{token}}&u={{uid}}&p={{platform}}",
       "https://evil.example/?t=&u=&p=macos"},
      {"https://hub1.example.evil.example/?t={{token}}", "https://hub1.example.evil.example/?t="},
      {"http://hub1.example/x?t={{token}}&u={{uid}}", "http://hub1.example/x?t=&u="},
      {"https://{{token}}hub1.example/", "https://hub1.example/"},
      {"mailto:help@hub1.example?body={{token}}", "mailto:help@hub1.example?body="},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& [link, expected] : cases) {
    SCOPED_TRACE(link);
    EXPECT_EQ(app::fillLinkPlaceholders(QString::fromLatin1(link)), QString::fromLatin1(expected));
  }
  // Host names are compared without regard to case, and an empty host matches nothing.
  EXPECT_TRUE(app::isServiceHost(QStringLiteral("HUB1.example")));
  EXPECT_FALSE(app::isServiceHost(QString()));
}

TEST(LinkPolicy, ExternalAddressesOpenOnlyWithWebOrMailSchemes) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://example.org/x", true},
      {"HTTP://example.org", true},
      {"mailto:a@example.org", true},
      {"mailto:", false},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"store", false},
      {"plenvik://open/store", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(app::isAllowedExternalUrl(QUrl(QString::fromLatin1(url))), allowed) << url;
}

}  // namespace
