/*
 * Loads small views built on the shell's components and looks at what they show: the page frame,
 * its scroll line and host buttons, icon tiles, marquee texts, the home header and the start-up
 * error screen. Most views are written as text into a temporary folder by loadQml and found again
 * through the object names of their items, where a null from shown means that the item is not on
 * view. Brand themes and settings are applied before a view is loaded, while host state is changed
 * under a loaded page to see it follow.
 */
#include "shell_world.h"

#include "app/core/service_locator.h"
#include "app/shell/icons.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

namespace {

using app::Milliseconds;

// A small PNG (4 by 4, green) as Base64.
QString greenPngBase64() {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(QColor(0, 200, 0));
  QByteArray png;
  // The buffer writes into png, which has to outlive it and holds the whole picture once save
  // returns.
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QString::fromLatin1(png.toBase64());
}

class PageFrameTest : public shelltest::ShellWorld {
 protected:
  // Loads a view written here, in the test's own folder.
  QQuickItem* loadQml(const QString& name, const QString& text,
                      const QVariantMap& properties = {}) {
    // A test may use the same name again: opening for writing empties the old file, and the new
    // text replaces it.
    const QString path = dir.filePath(name + QStringLiteral(".qml"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    // Closed before loading, so that the text is on the disk when the view is read.
    f.close();
    return load(QUrl::fromLocalFile(path).toString(), properties);
  }
  QQuickItem* loadPage(const QString& extra = {}) {
    // The page has a column taller than the window and, inside it, a list that scrolls sideways,
    // so that the two directions can be told apart. The %1 takes further properties for the
    // scaffold, on lines of their own.
    return loadQml(QStringLiteral("Page"), QStringLiteral(R"(import QtQuick
import Plenvik.Shell
PageScaffold {
    id: page
    titleText: "Settings"
    %1
    Flickable {
        objectName: "vertical"
        anchors.fill: parent
        contentHeight: 2000
        Column {
            x: 20
            y: 20
            spacing: 12
            Repeater {
                model: 12
                delegate: Rectangle { width: 380; height: 44; radius: 8; color: Theme.defaultButtonColour }
            }
        }
        Flickable {
            objectName: "carousel"
            y: 600
            width: 380
            height: 60
            contentWidth: 1200
            contentHeight: 60
            flickableDirection: Flickable.HorizontalFlick
        }
    }
    AppButton {
        objectName: "primaryButton"
        x: 20
        y: 560
        width: 380
        styleName: "primary"
        text: "Connect"
        bold: true
    }
}
)")
                                               .arg(extra));
  }
  // Looks the line up at each call, so a wait sees the colour as it fades. A page with its top bar
  // has to be loaded, or there is no item to ask.
  QColor lineColour() { return shown("pageScrollLine")->property("color").value<QColor>(); }
  // The folder is deleted together with the fixture, so the views written into it last as long as
  // the test.
  QTemporaryDir dir;
};

TEST_F(PageFrameTest, ThePageFrameInEachThemeAsPng) {
  struct Case {
    const char* brand;
    QRgb corner;  // the page background at the bottom corner
  };
  for (const Case& c : std::vector<Case>{
           {"quorvane", 0xFF0E1A2B}, {"tivara", 0xFFF2F2F7}, {"plenvik", 0xFFF2F2F7}}) {
    SCOPED_TRACE(c.brand);
    // Comes before the load, so that the page is built with the colours of this brand.
    app::applyBrandTheme(QString::fromLatin1(c.brand));
    QQuickItem* page = loadPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(textOf("pageTitleText"), "Settings");
    EXPECT_EQ(shown("pageTitleText")->property("color").value<QColor>(),
              app::AppTheme::current().mainColour());
    const auto png = app::renderWidgetToPng(page);
    ASSERT_TRUE(png.has_value());
    const QImage image = QImage::fromData(*png, "PNG");
    ASSERT_EQ(image.size(), QSize(420, 720) * image.devicePixelRatio());
    // Two pixels in from the left and bottom edges, clear of the rows and the button, so the
    // background itself is read.
    EXPECT_EQ(image.pixel(2, image.height() - 2), c.corner);
    // One picture for each brand, for example page-frame-tivara.png, is left in the output folder
    // to look at.
    QFile out(QDir(testsupport::testOutputDir("app.shell"))
                  .filePath(QStringLiteral("page-frame-%1.png").arg(c.brand)));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(*png);
  }
  // Without an item there is neither a picture nor a box, and asking for one does no harm.
  EXPECT_FALSE(app::renderWidgetToPng(nullptr).has_value());
  EXPECT_FALSE(app::renderBoxOf(nullptr).has_value());
  // The box is given relative to the whole page: the button's y of 560 counts from the body, which
  // starts 51 further down, so the box begins at 611. The height is left to the button's style and
  // therefore read from it.
  EXPECT_EQ(app::renderBoxOf(shown("primaryButton")),
            QRectF(20, 560 + 51, 380, shown("primaryButton")->height()));
}

TEST_F(PageFrameTest, TheLineUnderTheBarShowsWhileTheContentIsScrolled) {
  ASSERT_NE(loadPage(), nullptr);
  settle();
  auto* page = harness->root();
  QQuickItem* vertical = shown("vertical");
  QQuickItem* carousel = shown("carousel");
  ASSERT_TRUE(vertical && carousel);
  EXPECT_FALSE(page->property("scrolled").toBool());
  carousel->setProperty("contentX", 50);
  EXPECT_FALSE(page->property("scrolled").toBool()) << "sideways scrolling changes nothing";
  // A single pixel is enough to count as scrolled.
  vertical->setProperty("contentY", 1);
  EXPECT_TRUE(page->property("scrolled").toBool());
  // The line fades in over 200 ms.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        // The comparison is exact, so it holds when the fade has reached its final grey at half
        // opacity and not on the way there.
        return lineColour() == QColor::fromRgbF(0x9E / 255.0, 0x9E / 255.0, 0x9E / 255.0, 0.5);
      },
      3000))
      << lineColour().name(QColor::HexArgb).toStdString();
  vertical->setProperty("contentY", 0);
  // The property changes at once; just the colour takes time, which is why the next check waits
  // for it.
  EXPECT_FALSE(page->property("scrolled").toBool());
  EXPECT_TRUE(testsupport::waitFor([&] { return lineColour().alpha() == 0; }, 3000));
}

TEST_F(PageFrameTest, TheTitleIsTheGivenViewTheTextOrTheBrandIcon) {
  ASSERT_NE(
      loadPage(QStringLiteral("titleWidget: Text { objectName: \"customTitle\"; text: \"Mine\" }")),
      nullptr);
  EXPECT_EQ(textOf("customTitle"), "Mine");
  // loadPage also sets a title text, so this shows that a given view wins over the text.
  EXPECT_EQ(shown("pageTitleText"), nullptr);
  // With neither a view nor a text, the brand's icon stands in as the title.
  ASSERT_NE(loadQml(QStringLiteral("Plain"),
                    QStringLiteral("import QtQuick\nimport Plenvik.Shell\nPageScaffold {}\n")),
            nullptr);
  ASSERT_NE(shown("pageBrandIcon"), nullptr);
  EXPECT_TRUE(shown("pageBrandIcon")->property("source").toString().endsWith("/icon.png"));
  EXPECT_EQ(shown("pageBrandIcon")->height(), 33);
  // Without a top bar.
  ASSERT_NE(
      loadQml(QStringLiteral("Bare"),
              QStringLiteral(
                  "import QtQuick\nimport Plenvik.Shell\nPageScaffold { hideAppBar: true }\n")),
      nullptr);
  EXPECT_EQ(shown("pageBar"), nullptr);
  // Without the bar the body moves up to the top edge.
  EXPECT_EQ(shown("pageBody")->y(), 0);
}

TEST_F(PageFrameTest, TheHostButtonsFollowTheHostState) {
  QList<std::pair<bool, bool>> refreshes;
  // Stands in for the refresh and notes its two arguments, so the clicks below can be told apart.
  app::backendView().refreshHubHostsHook = [&](bool silent, bool hostCheck) {
    refreshes.append({silent, hostCheck});
  };
  ASSERT_NE(loadPage(), nullptr);
  EXPECT_NE(shown("test_hub_sign"), nullptr);
  EXPECT_EQ(shown("host_check_warning"), nullptr) << "no host chosen yet";
  app::service<app::HostState>().chosenHost = QStringLiteral("https://hub1.example");
  // The field alone tells the views nothing; this call makes them read the host state again.
  app::backendView().notifyHostState();
  ASSERT_NE(shown("host_check_warning"), nullptr);
  EXPECT_EQ(shown("host_check_warning")->childItems().isEmpty(), false);
  ASSERT_TRUE(clickShown("host_check_warning"));
  ASSERT_TRUE(clickShown("test_hub_sign"));
  // Neither button refreshes silently. The warning asks for a host check, the sign for a plain
  // refresh.
  EXPECT_EQ(refreshes, (QList<std::pair<bool, bool>>{{false, true}, {false, false}}));
  // The views learn of a resolved host at their next look.
  app::service<app::HostState>().domainsResolved = true;
  // No notification is sent this time, so the warning has to go by the views' own repeated look.
  settle(Milliseconds(1000));
  EXPECT_EQ(shown("host_check_warning"), nullptr);
  app::service<app::HostState>().hubConfirmed = true;
  app::backendView().notifyHostState();
  EXPECT_EQ(shown("test_hub_sign"), nullptr);
}

TEST_F(PageFrameTest, IconTilesShowTheirPicture) {
  const QString tile =
      QStringLiteral("import QtQuick\nimport Plenvik.Shell\nItem { IconTile { %1 } }\n");
  struct Case {
    const char* name;
    QString properties;
    const char* visible;
  };
  // The order of precedence: loading hides even a valid image, a picture that can be decoded comes
  // next, data that cannot be decoded has a fallback of its own, and the default is for a tile
  // without an image.
  const std::vector<Case> cases = {
      {"loading over an image",
       QStringLiteral("loading: true; image: \"data:image/png;base64,%1\"").arg(greenPngBase64()),
       "iconTileProgress"},
      {"data image", QStringLiteral("image: \"data:image/png;base64,%1\"").arg(greenPngBase64()),
       "assetIconImage"},
      {"invalid data", QStringLiteral("image: \"data:image/png;base64,***\""),
       "iconTileDataFallback"},
      {"no image", QStringLiteral("label: \"Plans\""), "iconTileDefault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(loadQml(QStringLiteral("Tile"), tile.arg(c.properties)), nullptr);
    EXPECT_NE(shown(QString::fromLatin1(c.visible)), nullptr);
    // The four are exclusive, so the others must be gone and not merely covered.
    for (const char* other :
         {"iconTileProgress", "assetIconImage", "iconTileDataFallback", "iconTileDefault"}) {
      if (QLatin1String(other) != QLatin1String(c.visible)) {
        EXPECT_EQ(shown(QString::fromLatin1(other)), nullptr) << other;
      }
    }
  }
  // Reads the tile of the last case, which is still loaded, so the case without an image has to
  // stay at the end of the table.
  EXPECT_EQ(textOf("iconTileDefault"), app::iconText(0xE4F0));
  EXPECT_EQ(textOf("iconTileLabel"), "Plans");
  ASSERT_NE(loadQml(QStringLiteral("Tile"), tile.arg(QStringLiteral("icon: 0xE318"))), nullptr);
  // A given icon replaces the default one in the same item.
  EXPECT_EQ(textOf("iconTileDefault"), app::iconText(0xE318));
}

TEST_F(PageFrameTest, AMarqueeScrollsOnlyTextThatDoesNotFit) {
  const QString view = QStringLiteral(
      "import QtQuick\nimport Plenvik.Shell\nItem { MarqueeText { width: %1; text: \"%2\" } }\n");
  // A width of 0, as before the first layout, shows neither form, since there is nothing yet to
  // measure the text against.
  ASSERT_NE(loadQml(QStringLiteral("Marquee"), view.arg(0).arg(QStringLiteral("hello"))), nullptr);
  EXPECT_EQ(shown("marqueeStatic"), nullptr);
  EXPECT_EQ(shown("marqueeTicker"), nullptr);
  ASSERT_NE(loadQml(QStringLiteral("Marquee"), view.arg(300).arg(QStringLiteral("hello"))),
            nullptr);
  EXPECT_NE(shown("marqueeStatic"), nullptr);
  EXPECT_EQ(shown("marqueeTicker"), nullptr);
  ASSERT_NE(
      loadQml(QStringLiteral("Marquee"),
              view.arg(60).arg(QStringLiteral("a notice that is much longer than sixty pixels"))),
      nullptr);
  EXPECT_EQ(shown("marqueeStatic"), nullptr);
  ASSERT_NE(shown("marqueeTicker"), nullptr);
  // The text runs to the left, so its x has to fall by more than 5 from where it was first seen.
  const double start = shown("marqueeTicker")->x();
  EXPECT_TRUE(testsupport::waitFor([&] { return shown("marqueeTicker")->x() < start - 5; }, 3000))
      << "it moves";
}

TEST_F(PageFrameTest, DataImagesAreDecodedOnceAndTheCacheHoldsAtMost128) {
  auto& cache = app::service<app::DataImageCache>();
  const QString data = QStringLiteral("data:image/png;base64,") + greenPngBase64();
  const auto bytes = app::decodeDataImage(data);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(QImage::fromData(*bytes).isNull());
  // Text with and without the prefix gives the same bytes, but the cache goes by the text, which
  // makes two entries. The broken one adds none.
  EXPECT_EQ(app::decodeDataImage(greenPngBase64()), bytes) << "without a prefix";
  EXPECT_FALSE(app::decodeDataImage(QStringLiteral("data:x,not base64!")).has_value());
  EXPECT_EQ(cache.size(), 2) << "invalid data is not kept";
  cache.clear();
  // Any valid Base64 will do to fill the cache; the bytes need not form a picture.
  for (int i = 0; i < 128; ++i)
    app::decodeDataImage(QString::fromLatin1(QByteArray::number(i).toBase64()));
  EXPECT_EQ(cache.size(), 128);
  app::decodeDataImage(QString::fromLatin1(QByteArray::number(0).toBase64()));
  EXPECT_EQ(cache.size(), 128) << "a known text is served from the cache";
  app::decodeDataImage(QString::fromLatin1(QByteArray("another").toBase64()));
  // At the limit the cache is emptied as a whole before the new entry goes in: 128 and one more
  // make 1, not 128 with the oldest replaced.
  EXPECT_EQ(cache.size(), 1);
}

TEST_F(PageFrameTest, TheTivaraFamilyHasAHomeHeaderWithTheAddressBar) {
  const QString bar = dir.filePath(QStringLiteral("Bar.qml"));
  QFile f(bar);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(
      "import QtQuick\nRectangle { objectName: \"addressBar\"; height: 40; color: \"white\" }\n");
  f.close();
  // The header gets its address bar through this name, so the view has to be registered before the
  // header is loaded.
  router().registerView(QStringLiteral("HomeAddressBar"), QUrl::fromLocalFile(bar));
  const QString view =
      QStringLiteral("import QtQuick\nimport Plenvik.Shell\nItem { HomeHeader { width: 400 } }\n");
  struct Case {
    const char* brand;
    std::optional<QString> status;
    bool header, addressBar;
  };
  // The brand alone decides on the header. The address bar needs the header and is on unless the
  // setting turns it off: an absent setting counts as on, "false" leaves the header without its
  // bar.
  const std::vector<Case> cases = {{"tivara", std::nullopt, true, true},
                                   {"plenvik", QStringLiteral("on"), true, true},
                                   {"tivara", QStringLiteral("false"), true, false},
                                   {"quorvane", std::nullopt, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    app::applyBrandTheme(QString::fromLatin1(c.brand));
    // An absent status must really be absent, so the value of the previous case is removed first.
    app::service<app::RemoteConfig>().keyMap.remove(QStringLiteral("search_bar_status"));
    if (c.status)
      app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("search_bar_status"),
                                                      *c.status);
    ASSERT_NE(loadQml(QStringLiteral("Header"), view), nullptr);
    EXPECT_EQ(shown("homeHeader") != nullptr, c.header);
    EXPECT_EQ(shown("addressBar") != nullptr, c.addressBar);
  }
}

TEST_F(PageFrameTest, TheStartUpErrorScreenAsPng) {
  // Loaded from the application's resources, with the message handed over as a property when the
  // view is created.
  ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Core/StartupErrorScreen.qml"),
                 {{"message", "startup timeout at step 9.5"}}),
            nullptr);
  EXPECT_EQ(harness->root()->property("color").value<QColor>(), QColor::fromRgba(0xFFF2F2F7));
  harness->savePng("app.shell", "startup-error-screen");
}

}  // namespace
