#pragma once
// Images that depend on the brand, the install source or the language are named by templates
// ("assets/images/alias/{{source}}/logo{{lang}}.png",
// "assets/images/themes/{{theme}}/loading.png"). The resolver fills a template with the install
// source, the language and the theme word, checks which image the application ships, walks fixed
// fallbacks when it does not, and remembers the answer per filled template for the process.
//
// The source comes from outside (clipboard, remote configuration), so only pieces made of
// [a-z0-9_-] ever become part of a path, and paths resolve only inside the application's
// resources (":/assets/images/...").

#include <QString>

#include <optional>

namespace app {

// The default icon, "assets/images/icon.png".
extern const QString kDefaultIcon;

// The theme word of a brand word: "tivara", "plenvik", else "quorvane".
QString themeWordForBrand(const QString& brand);
// The current theme's word: set by the shell when it applies a theme; until then the brand's.
QString currentThemeWord();
void setCurrentThemeWord(std::optional<QString> word);

// Whether an asset path is shipped with the application.
bool assetExists(const QString& path);
// The URL QML loads an asset path from.
QString assetUrl(const QString& path);

struct AssetContext {
  std::optional<QString> theme, language, source;
};
std::optional<QString> resolveAssetFor(const QString& assetTemplate,
                                       const AssetContext& context = {});
std::optional<QString> resolveAsset(const QString& assetTemplate);
// The resolved path, or the default icon.
QString resolveAssetOrIcon(const QString& assetTemplate, const AssetContext& context = {});
// For views that cannot wait: the cached answer (the default icon for none); without one the
// resolution starts and the default icon is the answer this time.
QString cachedAssetPath(const QString& assetTemplate);

}  // namespace app
