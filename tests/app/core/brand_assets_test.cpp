// The brand asset resolver: the fallback chain, the cache, and the limits on the source.

#include "core_fixture.h"

#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/service_locator.h"

namespace {

using app::AssetContext;

class BrandAssetsTest : public coretest::CoreWorld {};

TEST_F(BrandAssetsTest, TemplatesResolveThroughTheFallbackChain) {
  struct Case {
    const char* name;
    QString tmpl;
    // The context is given in the order theme word, language, source.
    AssetContext context;
    std::optional<QString> expected;
  } cases[] = {
      {"the filled template itself",
       "assets/images/alias/{{source}}/logo{{lang}}.png",
       {{}, QString("en"), QString("plenvik")},
       QString("assets/images/alias/plenvik/logo_en.png")},
      {"without the language suffix",
       "assets/images/alias/{{source}}/logo{{lang}}.png",
       {{}, QString("zh_hans"), QString("plenvik")},
       QString("assets/images/alias/plenvik/logo.png")},
      {"the first word of a two-word source",
       "assets/images/alias/{{source}}/flag.png",
       {{}, QString("en"), QString("newbrand|tivara")},
       QString("assets/images/alias/tivara/flag.png")},
      {"the default source last",
       "assets/images/alias/{{source}}/flag.png",
       {{}, QString("en"), QString("newbrand|other")},
       QString("assets/images/alias/plenvik/flag.png")},
      {"the source's icon before other sources",
       "assets/images/alias/{{source}}/missing.png",
       {{}, QString("en"), QString("quorvane")},
       QString("assets/images/alias/quorvane/icon.png")},
      {"the theme word",
       "assets/images/themes/{{theme}}/vip_badge.png",
       {QString("tivara"), {}, {}},
       QString("assets/images/themes/tivara/vip_badge.png")},
      {"a plain template falls back to its file name",
       "assets/images/nowhere/icon.png",
       {},
       QString("assets/images/icon.png")},
      {"nothing", "assets/images/nowhere/none{{lang}}.png", {}, std::nullopt},
  };
  // The language is filled in with an underscore before it: "en" turns logo{{lang}}.png into
  // logo_en.png. With "zh_hans" the answer is logo.png, the name without the suffix. A source may
  // hold two words parted by a bar, and "newbrand|tivara" is answered from tivara's folder. When
  // neither word gives an image, as with "newbrand|other", plenvik's folder answers.
  for (const auto& c : cases)
    EXPECT_EQ(app::resolveAssetFor(c.tmpl, c.context), c.expected) << c.name;
}

TEST_F(BrandAssetsTest, AnswersAreCachedPerFilledTemplate) {
  const QString tmpl = "assets/images/nowhere/none{{lang}}.png";
  // The language here is "en", so the filled template, and with it the cache key, ends in
  // none_en.png.
  EXPECT_FALSE(app::resolveAsset(tmpl).has_value());
  // A reference to the live cache, so the entry inserted further down is what the resolver sees.
  auto& cache = app::service<app::RemoteConfig>().assetPathCache;
  // A failed search is stored too, as an entry with an empty value. The key has to be checked
  // first, because value() returns the same empty optional for a key that is absent.
  ASSERT_TRUE(cache.contains("assets/images/nowhere/none_en.png"));
  EXPECT_FALSE(cache.value("assets/images/nowhere/none_en.png").has_value());
  // Both calls turn the cached failure into the default icon, where resolveAsset leaves it empty.
  EXPECT_EQ(app::resolveAssetOrIcon(tmpl), app::kDefaultIcon);
  EXPECT_EQ(app::cachedAssetPath(tmpl), app::kDefaultIcon);
  // A cached answer is given without looking again, even a wrong one.
  cache.insert("assets/images/nowhere/none_en.png", QString("assets/images/icon.png"));
  EXPECT_EQ(app::resolveAsset(tmpl), QString("assets/images/icon.png"));
}

TEST_F(BrandAssetsTest, TheFirstCachedPathIsTheDefaultIcon) {
  const QString tmpl = "assets/images/themes/{{theme}}/error.png";
  // The first call answers with the default icon and the second with the real path, so a caller
  // has to ask again to get the image.
  EXPECT_EQ(app::cachedAssetPath(tmpl), app::kDefaultIcon)
      << "the first answer, although the image exists";
  EXPECT_EQ(app::cachedAssetPath(tmpl), "assets/images/themes/plenvik/error.png");
  // A new theme word changes the filled template and therefore the cache key, so the path kept for
  // plenvik is not returned for quorvane.
  app::setCurrentThemeWord(QString("quorvane"));
  EXPECT_EQ(app::resolveAsset(tmpl), QString("assets/images/themes/quorvane/error.png"));
  EXPECT_TRUE(app::assetExists(*app::resolveAsset(tmpl)));
}

TEST_F(BrandAssetsTest, ASourceFromOutsideNeverLeavesTheResources) {
  const QString tmpl = "assets/images/alias/{{source}}/icon.png";
  // Parent steps, a capital letter, a blank, a backslash, a percent sign, a colon and a leading
  // slash: each of these sources is passed over, and the answer comes from the default source's
  // folder.
  const QString hostile[] = {
      "../../themes/tivara", "Plenvik", "tivara/../plenvik", "..", "a b", "x\\y", "%2e%2e", ":/etc",
      "/etc/passwd"};
  for (const QString& source : hostile) {
    const auto found = app::resolveAssetFor(tmpl, {{}, QString("en"), source});
    EXPECT_EQ(found, QString("assets/images/alias/plenvik/icon.png")) << source.toStdString();
  }
  // The existence check has its own rules for whole paths: a parent step, a path outside the
  // assets and an empty segment are all answered with false.
  EXPECT_FALSE(app::assetExists("assets/images/../l10n/en.json"));
  EXPECT_FALSE(app::assetExists("/etc/passwd"));
  EXPECT_FALSE(app::assetExists("assets//images/icon.png"));
  EXPECT_TRUE(app::assetExists("assets/images/icon.png"));
  EXPECT_EQ(app::assetUrl("assets/images/icon.png"), "qrc:/assets/images/icon.png");
}

TEST_F(BrandAssetsTest, ThemeWordsOfBrands) {
  EXPECT_EQ(app::themeWordForBrand("tivara"), "tivara");
  EXPECT_EQ(app::themeWordForBrand("plenvik"), "plenvik");
  EXPECT_EQ(app::themeWordForBrand("quorvane"), "quorvane");
  // An unknown brand gets the word quorvane, unlike an unknown source, which falls back to
  // plenvik.
  EXPECT_EQ(app::themeWordForBrand("anything"), "quorvane");
}

}  // namespace
