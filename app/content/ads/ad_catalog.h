#pragma once
// `AdCatalog`: the server's ads of each language (web contents of kind "ads"), filtered for this
// application, brand and channel and indexed by region ("home_footer", "launch", "connect", ...);
// which ad a region shows next (a weighted rotation per region); how many ad views of a region
// are showing; and the prefetch of ad pictures into the network image cache, so that an ad can
// appear without a visible download. The views are AdSlot and showPopupAd (ad_slot.h).

#include "app/core/clock.h"
#include "app/core/json.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// One ad: every field the server sent, the normalised ones replaced ("field_region",
// "field_target" and "field_behavior" become lists of distinct texts, the numbers integers,
// "field_extra_config" an object, the links rebased). One record stands under each of its
// regions and is shared by them.
using AdRecord = std::shared_ptr<Json>;

struct AdPick {
  QString region;
  AdRecord ad;
};

// The record of one server item, or none when it is not for this application (type, version
// range, brand, channel).
std::optional<Json> adRecordFromItem(const Json& item);
// Whether the list field (normalised) holds the text.
bool adFieldHolds(const Json& ad, const char* field, const QString& text);

class AdCatalog : public QObject {
  Q_OBJECT
 public:
  // Loads the ads of the language (the current one by default) when due: at most every 6 hours
  // unless the server announces newer ones. True when that language's catalogue was rebuilt.
  // The in-flight mark "ads" is set while it runs and false after.
  QCoro::Task<bool> load(std::optional<Milliseconds> timeout = std::nullopt,
                         std::optional<QString> language = std::nullopt);

  // The region's ads of the current language that the current user may see, in order.
  QList<AdRecord> eligibleAds(const QString& region) const;
  static bool isEligible(const Json& ad, bool admin, const QString& userType);
  // The user type and admin flag the targeting uses: the root's user, else "free", no admin.
  static std::pair<QString, bool> currentAudience();

  // What the region shows now, none while it is busy (unless forced) or has no eligible ad.
  // Starts the prefetch of the picked ad and of the one after it; changes no counter.
  std::optional<AdPick> pickAd(const QString& region, bool force = false);
  bool isRegionBusy(const QString& region) const { return showing_.value(region) > 0; }
  // A view starts showing an ad of the region: its showing count and rotation counter rise.
  void markShown(const QString& region);
  // A pop-up was picked for the region and waits for its picture: the region is busy from now.
  void holdRegion(const QString& region);
  // The held pop-up starts showing: only the rotation counter rises.
  void advanceRotation(const QString& region);
  // A view of the region went (or a held pop-up was dropped); nothing for a region never shown.
  void releaseRegion(const QString& region);
  int showingCount(const QString& region) const { return showing_.value(region); }
  int rotationCounter(const QString& region) const { return rotation_.value(region); }

  void prefetchMedia(const Json& ad);
  // Picks (forced) in every region of the current language, prefetching each one's next ads.
  // Done after every load and whenever the user's type changes (another audience).
  void prefetchAllMedia();

  // The catalogue: language, then region, then its ads.
  const QHash<QString, QHash<QString, QList<AdRecord>>>& catalogue() const { return catalogue_; }
  QStringList regionsOf(const QString& language) const { return regionOrder_.value(language); }

 Q_SIGNALS:
  // A language's catalogue was replaced.
  void changed();

 private:
  QHash<QString, QHash<QString, QList<AdRecord>>> catalogue_;
  QHash<QString, QStringList> regionOrder_;
  QHash<QString, int> showing_;
  QHash<QString, int> rotation_;
  bool userHooked_ = false;
};

// The process's catalogue, from the service locator.
AdCatalog& adCatalog();

}  // namespace app
