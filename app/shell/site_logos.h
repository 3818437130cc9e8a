#pragma once
// Site logos as the rule sets and the bookmarks keep them: a web address used as it is, or
// base64 image data (normally a PNG of at most 64 x 64 pixels, optionally behind a prefix that
// ends with ","). The backend's logo of a site ("/api/v3/web-logo"), the check whether a text
// is already a small PNG (read from its header alone), and the conversion of other image data
// into a small PNG. Outside data is size-capped and decoded under an allocation limit.

#include "app/core/json.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;

// The longer side of a converted logo.
inline constexpr int kLogoMaxSide = 64;
// A small PNG stays as it is only up to this many characters.
inline constexpr qsizetype kSmallPngTextLimit = 16384;
// Logo texts longer than this are not decoded at all (they become no logo).
inline constexpr qsizetype kLogoTextLimit = 1024 * 1024;
// The decoder's allocation limit for one logo, in megabytes.
inline constexpr int kLogoAllocationLimitMb = 16;
// How long a site's logo is waited for.
inline constexpr int kSiteLogoLimitMs = 3000;

// Whether a base64 text is a PNG of at most 64 x 64 pixels, at most 16,384 characters long,
// judged by its first 44 characters (the header chunk's width and height).
bool isSmallPng(const QString& text);
// The decoder's target for an image of w x h: the longer side at most 64, the aspect kept,
// never scaled up.
QSize logoTargetSize(int width, int height);
// The logo as standard base64 PNG data of at most 64 pixels on its longer side: the text
// unchanged when it already is a small PNG; none when it is too long, is no base64 or does
// not decode within the allocation limit. The part after the last "," is decoded.
std::optional<QString> convertLogo(const QString& text);
// convertLogo, with no logo (the empty text) for what cannot be converted.
QString normalizeLogo(const QString& text);
// Converts every "logo" of the maps that is base64 image data other than a small PNG (a data
// address "data:...;base64," keeps its prefix form, now for PNG) in place; web addresses, empty
// texts and small PNGs stay. True when any changed; the scan stops at the first logo that
// cannot be converted (it is left as it was), reporting what changed before it.
QCoro::Task<bool> normalizeLogos(std::vector<Json*> maps);

// The site's logo from the backend (POST "/api/v3/web-logo" with "url"): normalised PNG data,
// the empty text when the server's data has no logo or does not decode. Throws on a refusal
// (its reason) or a transport failure (ApiException).
QCoro::Task<QString> fetchWebLogo(std::shared_ptr<BackendApiClient> client, QString url);
// Asks for the site's logo for at most 3 seconds, then answers exactly once with (logo, index):
// the empty logo when there is none, the request failed or the limit passed. A failure goes to
// the user state's error handling (only a rejected session has an effect). Never throws.
QCoro::Task<> fetchSiteLogo(int index, QString site,
                            std::function<void(QString logo, int index)> answer);

}  // namespace app
