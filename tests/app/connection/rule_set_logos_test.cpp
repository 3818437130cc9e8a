// Rule-set logos: the small-PNG check from the header alone, the target size, the conversion
// with its limits, and the backend's logos of the development stack's test sites reaching the
// editor's popular and added sets.

#include "connection_world.h"

#include "app/connection/routing_mode_page.h"
#include "app/shell/site_logos.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

using namespace connectiontest;
using app::Milliseconds;

namespace {

// The image is saved through a QBuffer, so no file is written. The prefix is put in front of the
// finished base64 text and is not encoded itself, which lets a test add a data-URL head to a valid
// picture.
QString encoded(int width, int height, const char* format, const QString& prefix = {}) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(QColor(20, 140, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return prefix + QString::fromLatin1(bytes.toBase64());
}

// A failed load leaves a null image of size 0x0, so the size checks below also fail when the text
// does not decode.
QImage decoded(const QString& base64) {
  QImage image;
  image.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "PNG");
  return image;
}

TEST(SiteLogos, SmallPngIsJudgedByItsHeader) {
  // The 65x10 case shows that each side is limited by itself: its 650 pixels are far fewer than
  // the 4,096 of the accepted 64x64 picture. The prefixed case is a valid small PNG that is
  // refused only for the text in front of it.
  const struct {
    QString text;
    bool small;
  } cases[] = {
      {encoded(32, 32, "PNG"), true},
      {encoded(64, 64, "PNG"), true},
      {encoded(128, 128, "PNG"), false},
      {encoded(65, 10, "PNG"), false},
      {encoded(32, 32, "PNG", QStringLiteral("data:image/png;base64,")), false},
      {encoded(32, 32, "JPEG"), false},
      {QStringLiteral("iVBORw0KGgo"), false},
      {QStringLiteral("iVBORw0KGgo!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"), false},
      {QString(), false},
  };
  for (const auto& c : cases) {
    // Only the first 30 characters go into the trace, so a failure does not print a whole picture.
    SCOPED_TRACE(c.text.left(30).toStdString());
    EXPECT_EQ(app::isSmallPng(c.text), c.small);
  }
  // The text starts with a complete small PNG, so its header alone would pass. Only the length
  // limit can turn it down.
  EXPECT_FALSE(app::isSmallPng(encoded(32, 32, "PNG") + QString(20000, QLatin1Char('A'))))
      << "over 16,384 characters";
}

TEST(SiteLogos, TheTargetSizeScalesDownOnly) {
  // The longer side becomes 64 and the other follows the ratio: 100 * 64 / 200 = 32.
  EXPECT_EQ(app::logoTargetSize(200, 100), QSize(64, 32));
  EXPECT_EQ(app::logoTargetSize(100, 200), QSize(32, 64));
  EXPECT_EQ(app::logoTargetSize(20, 10), QSize(20, 10));
  EXPECT_EQ(app::logoTargetSize(64, 64), QSize(64, 64));
  // Here 1 * 64 / 4096 would round to 0; the short side must stay at least 1, or the picture would
  // be empty.
  EXPECT_EQ(app::logoTargetSize(4096, 1), QSize(64, 1));
}

TEST(SiteLogos, ConversionGivesSmallPngsAndNothingForWhatDoesNotDecode) {
  const QString small = encoded(32, 32, "PNG");
  // Equal text, not just an equal picture, shows that a logo already fit for use is passed through
  // without being encoded again.
  EXPECT_EQ(app::normalizeLogo(small), small) << "a small PNG stays as it is";
  const QImage wide = decoded(app::normalizeLogo(encoded(200, 100, "PNG")));
  EXPECT_EQ(wide.size(), QSize(64, 32));
  const QString jpeg =
      app::normalizeLogo(encoded(20, 10, "JPEG", QStringLiteral("data:x;base64,")));
  EXPECT_TRUE(jpeg.startsWith(QLatin1String("iVBORw0KGgo"))) << "stored without the prefix";
  EXPECT_EQ(decoded(jpeg).size(), QSize(20, 10)) << "re-encoded, not scaled up";
  EXPECT_EQ(app::normalizeLogo(QStringLiteral("not base64 !")), QString());
  // This text is valid base64, unlike the one before it, so the refusal has to come from the
  // picture decoder.
  EXPECT_EQ(app::normalizeLogo(QString::fromLatin1(QByteArray("GIF89a garbage").toBase64())),
            QString());
  // A header that claims a huge picture is refused before it is decoded.
  QByteArray bomb = QByteArray::fromBase64(encoded(1, 1, "PNG").toLatin1());
  // In a PNG the width sits at bytes 16 to 19 and the height at 20 to 23, both big-endian, after
  // the 8-byte signature and the 8 bytes of chunk length and type. 0x7530 is 30,000, so the
  // picture would have 900 million pixels.
  bomb[16] = 0x00, bomb[17] = 0x00, bomb[18] = char(0x75), bomb[19] = 0x30;  // 30000 wide
  bomb[20] = 0x00, bomb[21] = 0x00, bomb[22] = char(0x75), bomb[23] = 0x30;  // 30000 high
  EXPECT_EQ(app::normalizeLogo(QString::fromLatin1(bomb.toBase64())), QString());
  EXPECT_EQ(app::normalizeLogo(QString(app::kLogoTextLimit + 4, QLatin1Char('A'))), QString())
      << "over the text limit";
}

class RuleSetLogos : public ConnectionWorld {
 protected:
  void SetUp() override {
    ConnectionWorld::SetUp();
    startStack();
    useHost(hub(0));
  }
  // The editor goes first so that it does not outlive the world it works in.
  void TearDown() override {
    editor.reset();
    ConnectionWorld::TearDown();
  }
  // Turns the callback form of the fetch into a plain return value. The callback writes to locals
  // of this method, so the wait has to outlast the fetch's own 3-second limit. The index 7 is
  // arbitrary and must come back unchanged.
  QString siteLogo(const char* site) {
    QString got;
    bool answered = false;
    runGuarded(app::fetchSiteLogo(7, QString::fromLatin1(site), [&](QString logo, int index) {
      EXPECT_EQ(index, 7);
      EXPECT_FALSE(answered) << "one answer";
      answered = true;
      got = logo;
    }));
    EXPECT_TRUE(until([&] { return answered; }, Milliseconds(20), 8000)) << site;
    return got;
  }
  static void runGuarded(QCoro::Task<> task) { app::runGuarded(std::move(task)); }
  std::unique_ptr<app::SplitRulesEditorState> editor;
};

TEST_F(RuleSetLogos, EachTestSiteGivesASmallPngOrNoLogo) {
  const struct {
    const char* site;
    QSize size;  // empty: no logo
  } cases[] = {
      {"white.test", {32, 32}}, {"https://www.wide.test/x", {64, 32}},
      {"photo.test", {64, 64}}, {"broken.test", {}},
      {"huge.test", {}},        {"nothing.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    const QString logo = siteLogo(c.site);
    // A case written as {} holds a default QSize of -1x-1, which counts as empty.
    if (c.size.isEmpty()) {
      EXPECT_TRUE(logo.isEmpty());
      continue;
    }
    EXPECT_TRUE(app::isSmallPng(logo));
    EXPECT_EQ(decoded(logo).size(), c.size);
  }
  // The late answer (3.5 s) passes the 3-second limit: no logo.
  const qint64 start = app::clock().monotonicMs();
  EXPECT_TRUE(siteLogo("slow.test").isEmpty());
  // The bound is the delay of the late answer itself. Finishing earlier proves that the limit
  // ended the wait, not an empty answer that arrived.
  EXPECT_LT(app::clock().monotonicMs() - start, 3500);
}

TEST_F(RuleSetLogos, TheEditorFetchesMissingPopularLogosAndTheLogoOfAnAddedSet) {
  // Of the four entries only 0 and 3 have an address and no logo. Entry 1 already has a logo and
  // entry 2 has no address to ask, so the loading set is {0, 3}.
  app::service<app::RemoteConfig>().popularSites =
      Json::array({Json{{"name", "Photo"}, {"aliasURL", {"photo.test"}}},
                   Json{{"name", "Kept"}, {"aliasURL", {"kept.test"}}, {"logo", "iVBORw0KGgoKEPT"}},
                   Json{{"name", "Bare"}, {"aliasURL", Json::array()}},
                   Json{{"name", "Nothing"}, {"aliasURL", {"nothing.test"}}}});
  editor = std::make_unique<app::SplitRulesEditorState>();
  editor->setRulesKey(QStringLiteral("split_proxy_domain_included"));
  editor->changedAction = [] { app::saveRulesAfterEdit({}); };
  // The test creates the editor itself, not through QML, so it makes the two parser-status calls
  // by hand, after the key and the action are set.
  editor->classBegin();
  editor->componentComplete();
  EXPECT_EQ(editor->logosLoadingByIndex(), (QSet<int>{0, 3}));
  ASSERT_TRUE(until([&] { return !editor->refreshingLogos(); }, Milliseconds(20), 8000));
  const Json& popular = app::service<app::RemoteConfig>().popularSites;
  EXPECT_TRUE(app::isSmallPng(app::toQString(popular[0]["logo"])));
  EXPECT_EQ(popular[1]["logo"], "iVBORw0KGgoKEPT");
  // A fetch without a result adds no key at all, not even an empty text.
  EXPECT_FALSE(popular[3].contains("logo")) << "no logo found";
  EXPECT_TRUE(editor->logosLoadingByIndex().isEmpty());

  editor->setInputText(QStringLiteral("white.test"));
  editor->addRule();
  // A set the user adds is tracked by its name, while popular entries are tracked by their index.
  EXPECT_TRUE(editor->logosLoadingByName().contains("white.test"));
  ASSERT_TRUE(until([&] { return editor->logosLoadingByName().isEmpty(); }));
  const Json& set = app::savedRuleSets()["split_proxy_domain_included"][0];
  EXPECT_EQ(set["name"], "white.test");
  EXPECT_EQ(decoded(app::toQString(set["logo"])).size(), QSize(32, 32));
  // The save runs on after the logo has arrived, so pending work must finish before the preference
  // is read.
  settle();
  EXPECT_EQ(
      app::parseJson(
          prefs->getString("splitRouteRules")->toUtf8())["split_proxy_domain_included"][0]["logo"],
      set["logo"])
      << "the logo is saved";
}

}  // namespace
