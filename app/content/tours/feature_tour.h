#pragma once
// `FeatureTour`: the short picture tours the backend serves (web contents of kind "tour"), per
// language and page, shown once on the device over the page they introduce. A page asks for
// its tour when it comes up (`startTour("home")`, "nodes", "setting", "contact", ...); the
// preference "tours" remembers which tours were shown, and the tours-reset action of the menu
// removes it. At most one tour runs at a time, none while a pop-up ad is open, and only over the
// page that is on screen.

#include "app/core/async.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/shell/shell_services.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// One tour: every field the server sent, "field_medias" (step pictures), "field_app_page",
// "field_target" as lists, the texts and extra configuration normalised.
using TourRecord = std::shared_ptr<Json>;

std::optional<Json> tourRecordFromItem(const Json& item);

// The tour of one page for the current user: its pending tours' node ids ("nids"), their
// configurations ("configs"), for each step the index of its tour's configuration
// ("configIndexList"), the step pictures ("medias"), and the other fields of the tours, a later
// tour's value replacing an earlier one's.
struct PageTour {
  QString page;
  Json tour = Json::object();
  QStringList medias() const;
};

class FeatureTour : public QObject, public FeatureTourService {
  Q_OBJECT
 public:
  // startTour, not awaited (the shell's interface).
  void requestTour(QString page) override;
  // Loads the tours of the language (the current one by default) when due: at most once a day
  // unless the server announces newer ones. True when the current language's catalogue was
  // rebuilt; the first such load makes the tours ready.
  QCoro::Task<bool> load(std::optional<Milliseconds> timeout = std::nullopt,
                         std::optional<QString> language = std::nullopt);
  // Shows the page's pending tour (after the first load), unless another tour runs, a pop-up ad
  // is open or the page is not the one on screen.
  QCoro::Task<> startTour(QString page);

  QList<TourRecord> eligibleTours(const QString& page) const;
  // The page's tour; also starts the download of its pictures.
  PageTour tourFor(const QString& page);
  bool hasPendingSteps(const QString& page);
  // The tour's node ids join the page's list in "tours".
  void markSeen(const PageTour& tour);
  void prefetchAllMedia();

  bool tourRunning() const { return running_; }
  bool isReady() const { return ready_->isSet(); }
  const QHash<QString, QHash<QString, QList<TourRecord>>>& catalogue() const { return catalogue_; }

 private:
  QHash<QString, QHash<QString, QList<TourRecord>>> catalogue_;
  QHash<QString, QStringList> pageOrder_;
  std::shared_ptr<AsyncEvent> ready_ = std::make_shared<AsyncEvent>();
  bool running_ = false;
};

// The process's tours, from the service locator.
FeatureTour& featureTour();
// Asks for the page's tour; nothing without the content folder's tours (a test world).
void requestFeatureTour(const QString& page);

}  // namespace app
