#pragma once
// The views of an ad: `AdSlotState` runs one ad of the catalogue as a banner inside a screen or
// as a pop-up over the window: how long it must or may stay (the display countdown: a banner's
// time is "field_display_time" times "ads_banner_time_multiplier" seconds; a pop-up counts
// seconds), when a pop-up closes itself, the region's showing count, the events "ad_display"
// (once per title), "ad_click_custom" and "ad_dismiss", and the ad's link on a click.
// `AdBannerState` is the host of a banner region (the home screen's "home_footer", the
// popular-sites panel's "top_sites_header"): it picks on every change of what the screen shows,
// again when its banner's time is over, and 500 ms later while the region is busy elsewhere.
// `showPopupAd` shows at most one pop-up ad of a region in the root overlay, once its picture
// is in the image cache. QML: AdBanner { region: "home_footer" }, AdSlot { slot: state }.

#include "ad_catalog.h"

#include "app/core/clock.h"

#include "app/shell/overlay.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace app {

class ClockTimer;

class AdSlotState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by AdBannerState and showPopupAd")
  Q_PROPERTY(bool showing READ showing NOTIFY changed)
  Q_PROPERTY(bool popup READ popup CONSTANT)
  Q_PROPERTY(QString region READ region NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // "text", "image" or "" (nothing to show).
  Q_PROPERTY(QString mediaKind READ mediaKind NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  // The picture's address ("" for a text ad); views show it through NetworkImages.source.
  Q_PROPERTY(QString mediaUrl READ mediaUrl NOTIFY changed)
  // How the picture fits: "contain", "cover" or "none" (its own size).
  Q_PROPERTY(QString fit READ fit NOTIFY changed)
  Q_PROPERTY(bool cover READ cover NOTIFY changed)
  Q_PROPERTY(bool anchored READ anchored NOTIFY changed)
  Q_PROPERTY(bool hasLink READ hasLink NOTIFY changed)
  // 0 full-screen, 1 dialog, 2 floating dialog.
  Q_PROPERTY(int mode READ mode NOTIFY changed)
  Q_PROPERTY(int displayCountdown READ displayCountdown NOTIFY changed)
  Q_PROPERTY(int autoDismissCountdown READ autoDismissCountdown NOTIFY changed)
  // The close control: its text ("" for none) and whether the close icon shows.
  Q_PROPERTY(QString closeText READ closeText NOTIFY changed)
  Q_PROPERTY(bool closeIcon READ closeIcon NOTIFY changed)
 public:
  using Finished = std::function<void()>;
  // A banner, or a pop-up (whose overlay entry is set once it is inserted); `finished` is called
  // when a banner's time is over or its ad stops being for the user, and when a pop-up goes.
  AdSlotState(bool popup, Finished finished, QObject* parent = nullptr);
  void setEntry(OverlayEntry* entry) { entry_ = entry; }
  ~AdSlotState() override;

  // Starts showing the pick, or changes to it (the same ad again while its time runs is no
  // change). `held`: a pop-up whose region showPopupAd made busy at the pick.
  void setPick(const AdPick& pick, bool held = false);
  // A banner gives its ad up: its region is released and it shows nothing.
  void clear();
  // The checks of a banner while it shows: a change of language releases the region; an ad
  // that is no longer for the user ends (finished after the current frame).
  void checkLanguage();
  void checkEligibility();

  Q_INVOKABLE void click();
  // Closes the pop-up unless its display countdown still runs; true when it closed.
  Q_INVOKABLE bool close();
  // The picture could not be loaded: the text takes its place.
  Q_INVOKABLE void imageFailed();

  bool showing() const { return ad_ != nullptr; }
  bool popup() const { return popup_; }
  QString region() const { return region_; }
  QString title() const;
  QString mediaKind() const;
  QString body() const;
  QString mediaUrl() const;
  QString fit() const;
  bool cover() const;
  bool anchored() const;
  bool hasLink() const;
  int mode() const { return mode_; }
  int displayCountdown() const { return displayCountdown_; }
  int autoDismissCountdown() const { return autoDismissCountdown_; }
  QString closeText() const;
  bool closeIcon() const;
  bool released() const { return released_; }
  bool displayTimerRunning() const;

  // The pop-up ad slots that exist now; the feature tours do not start while there is one.
  static int openPopupAdCount();

 Q_SIGNALS:
  void changed();

 private:
  void start(bool held);
  void chooseLayout();
  void startDisplayTimer();
  void onDisplayTick();
  void onAutoDismissTick();
  void dismiss(int duration);
  void release();
  void reportDisplay();
  void logEvent(const QString& name, Json parameters);
  static bool sameAd(const AdPick& a, const AdPick& b);

  bool popup_ = false;
  QPointer<OverlayEntry> entry_;
  Finished finished_;
  QString region_;
  AdRecord ad_;
  QString language_;
  bool released_ = false;
  bool imageFailed_ = false;
  int mode_ = 1;
  ClockTimer* displayTimer_ = nullptr;
  ClockTimer* autoDismissTimer_ = nullptr;
  int displayCountdown_ = 0;
  int autoDismissCountdown_ = 0;
  QSet<QString> reportedTitles_;
  qint64 createdMs_ = 0;
  bool countedAsPopup_ = false;
};

class AdBannerState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString region READ region WRITE setRegion NOTIFY regionChanged)
  Q_PROPERTY(app::AdSlotState* slot READ slot CONSTANT)
 public:
  explicit AdBannerState(QObject* parent = nullptr);
  ~AdBannerState() override;

  QString region() const { return region_; }
  void setRegion(const QString& region);
  AdSlotState* slot() const { return slot_; }
  // Picks again (what a rebuild of the host screen does).
  Q_INVOKABLE void refresh();

 Q_SIGNALS:
  void regionChanged();

 private:
  QString region_;
  AdSlotState* slot_ = nullptr;
  ClockTimer* retry_ = nullptr;
};

// Shows at most one pop-up ad of the region (no root view: nothing). The region is busy from the
// pick; a picture that is not in the cache after "ads_cache_attempts" looks a second apart
// (default 4) drops the pop-up.
QCoro::Task<> showPopupAd(QString region);

inline const QUrl kPopupAdUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Content/PopupAd.qml")};

}  // namespace app
