/*
 * Runs one ad at a time in a slot, from the pick through its timers and analytics events to the
 * release of its region in the catalogue. A banner host asks the catalogue for a pick and hands it
 * to its slot; when the banner's time ends, the slot gives the region back and calls the host,
 * which picks again. A pop-up reserves its region first, waits for its picture if it has one, and
 * then ties a new slot to an overlay entry. Reservations live in the shared catalogue, so a region
 * has to be released before the next pick is asked for.
 */
#include "ad_slot.h"

#include "content_logging.h"

#include "app/content/web/image_cache.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/overlay.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"

#include "app/core/startup.h"

namespace app {

namespace {

constexpr qint64 kClickGraceMs = 300;
constexpr Milliseconds kBannerRetry{500};

// One count for the whole process: start() raises it once per pop-up slot and the destructor
// lowers it again, with countedAsPopup_ keeping the two in balance.
int& livePopups() {
  static int count = 0;
  return count;
}

std::shared_ptr<AdCatalog> catalog() { return ServiceLocator::instance().find<AdCatalog>(); }

// A remote integer setting; `fallback` when missing or not an integer.
qint64 remoteInteger(const char* key, qint64 fallback) {
  const auto text = service<RemoteConfig>().value(QString::fromLatin1(key));
  if (!text) return fallback;
  bool ok = false;
  const qint64 n = text->trimmed().toLongLong(&ok);
  return ok ? n : fallback;
}

QString field(const Json& ad, const char* key) { return toQString(ad.value(key, Json(""))); }

// Only a JSON integer counts: 5 gives 5, while "5", 5.0 and a missing key all give 0.
qint64 number(const Json& ad, const char* key) {
  const Json& v = ad.contains(key) ? ad[key] : Json();
  return v.is_number_integer() ? v.get<qint64>() : 0;
}

bool isImageType(const QString& type) {
  return type == QLatin1String("image_media") || type == QLatin1String("image");
}

QString currentLanguage() { return service<RemoteConfig>().language; }

}  // namespace

AdSlotState::AdSlotState(bool popup, Finished finished, QObject* parent)
    : QObject(parent),
      popup_(popup),
      finished_(std::move(finished)),
      createdMs_(clock().monotonicMs()) {}

AdSlotState::~AdSlotState() {
  if (ad_ && !released_)
    if (auto c = catalog()) c->releaseRegion(region_);
  if (!countedAsPopup_) return;
  // Lowered before anyone is told, because the listeners read openPopupAdCount() to decide whether
  // they may start.
  --livePopups();
  // Screens that wait for the pop-up to close (the feature tours) look again.
  if (finished_) {
    finished_();
  } else if (LocaleModel::exists()) {
    // Slots from showPopupAd have no finished callback and come this way. The call is deferred
    // with the LocaleModel as its context, since this object is already being destroyed.
    singleShot(Milliseconds(0), &service<LocaleModel>(),
               [] { service<LocaleModel>().notifyListeners(); });
  }
}

int AdSlotState::openPopupAdCount() { return livePopups(); }

void AdSlotState::setPick(const AdPick& pick, bool held) {
  if (!pick.ad) return;
  if (!ad_) {
    region_ = pick.region;
    ad_ = pick.ad;
    language_ = currentLanguage();
    start(held);
    return;
  }
  // The same ad is ignored while a banner's timer runs, so repeated refreshes do not restart its
  // time. Once the timer has stopped, the same ad counts as a new showing and gets its full time
  // again.
  if ((displayTimerRunning() || popup()) && sameAd(AdPick{region_, ad_}, pick)) return;
  auto c = catalog();
  // Must come before region_ is overwritten below, or the old region would stay reserved.
  if (!released_ && c) c->releaseRegion(region_);
  delete displayTimer_;
  displayTimer_ = nullptr;
  language_ = currentLanguage();
  released_ = false;
  imageFailed_ = false;
  region_ = pick.region;
  ad_ = pick.ad;
  if (c) c->markShown(region_);
  chooseLayout();
  startDisplayTimer();
  reportDisplay();
  Q_EMIT changed();
}

void AdSlotState::start(bool held) {
  // For a held pick showPopupAd has already called holdRegion, so advanceRotation takes the place
  // of markShown.
  if (auto c = catalog()) held ? c->advanceRotation(region_) : c->markShown(region_);
  chooseLayout();
  startDisplayTimer();
  autoDismissCountdown_ = static_cast<int>(number(*ad_, "field_auto_dismiss_time"));
  if (popup_) {
    if (!countedAsPopup_) ++livePopups();
    countedAsPopup_ = true;
    if (autoDismissCountdown_ > 0)
      autoDismissTimer_ = repeating(Milliseconds(1000), this, [this] { onAutoDismissTick(); });
  }
  reportDisplay();
  Q_EMIT changed();
}

// Full-screen wins when an ad lists both behaviours. With neither, mode_ keeps its value, which is
// 1 in a new slot.
void AdSlotState::chooseLayout() {
  if (popup_) {
    if (adFieldHolds(*ad_, "field_behavior", QStringLiteral("dialog_fullscreen")))
      mode_ = 0;
    else if (adFieldHolds(*ad_, "field_behavior", QStringLiteral("dialog_float")))
      mode_ = 2;
  }
  // An image ad without a picture is a text ad, in the catalogue too.
  if (isImageType(field(*ad_, "field_type")) && field(*ad_, "field_remote_media").isEmpty())
    (*ad_)["field_type"] = "text";
}

// Sets the countdown and the length of one tick. A banner with a display time of 3 and the default
// multiplier of 60 ticks every 60 seconds and so stays 180 seconds; a pop-up with 3 ticks every
// second and can be closed after 3. A banner without a time still gets one tick.
void AdSlotState::startDisplayTimer() {
  displayCountdown_ = static_cast<int>(number(*ad_, "field_display_time"));
  if (!popup_ && displayCountdown_ < 1) displayCountdown_ = 1;
  if (popup_ && displayCountdown_ < 1) return;  // closable at once
  qint64 period = 1;
  if (!popup_) period = std::max<qint64>(1, remoteInteger("ads_banner_time_multiplier", 60));
  displayTimer_ = repeating(Milliseconds(period * 1000), this, [this] { onDisplayTick(); });
}

bool AdSlotState::displayTimerRunning() const { return displayTimer_ && displayTimer_->isActive(); }

void AdSlotState::onDisplayTick() {
  --displayCountdown_;
  // Only a pop-up shows the remaining time, through closeText(), so a banner's ticks do not
  // notify.
  if (popup_) Q_EMIT changed();
  if (displayCountdown_ >= 1) return;
  displayTimer_->stop();
  // For a pop-up the end of this countdown only makes close() possible; it stays open.
  if (popup_ || released_) return;
  // The banner's time is over: the host picks again, and the rotation has moved on.
  release();
  // Comes after the release, because the host's refresh() asks the catalogue at once and would
  // otherwise find the region still taken by this slot.
  if (finished_) finished_();
}

// Goes straight to dismiss() and so does not wait for the display countdown: with an auto-dismiss
// time of 5 and a display time of 10, the pop-up goes after 5 seconds.
void AdSlotState::onAutoDismissTick() {
  --autoDismissCountdown_;
  Q_EMIT changed();
  if (autoDismissCountdown_ > 0) return;
  autoDismissTimer_->stop();
  dismiss(0);
}

bool AdSlotState::close() {
  if (!popup_ || displayCountdown_ >= 1) return false;
  if (autoDismissTimer_) autoDismissTimer_->stop();
  // The duration logged is the time left before the automatic close, not the time shown: closing
  // after 4 of 10 ticks logs 6. Without an auto-dismiss time it is 0.
  dismiss(std::max(0, autoDismissCountdown_));
  return true;
}

void AdSlotState::dismiss(int duration) {
  logEvent(QStringLiteral("ad_dismiss"),
           Json{{"region", toStd(region_)}, {"title", toStd(title())}, {"duration", duration}});
  // The slot is a child of the entry and is destroyed with it, so the event is logged first and no
  // member may be used after this call, here or in the callers.
  if (entry_) entry_->remove();
}

void AdSlotState::click() {
  // The grace time runs from the creation of the slot, not of the ad, so it does not start again
  // when a banner changes its ad.
  if (!ad_ || clock().monotonicMs() - createdMs_ < kClickGraceMs) return;
  const QString link = field(*ad_, "field_link");
  if (!link.isEmpty()) {
    LinkOptions options;
    options.analyticsEventType = QStringLiteral("launch_url_ad");
    options.extraParameters = Json{{"region", toStd(region_)}, {"title", toStd(title())}};
    // The lambda captures nothing and takes its arguments by value: they are kept in the
    // coroutine's frame, while the closure and click()'s locals are gone before the link has
    // opened.
    auto open = [](QString l, LinkOptions o) -> QCoro::Task<> {
      co_await linkService().openLink(l, o);
    };
    runGuarded(open(link, options));
  }
  logEvent(QStringLiteral("ad_click_custom"),
           Json{{"region", toStd(region_)}, {"title", toStd(title())}});
}

void AdSlotState::imageFailed() {
  if (imageFailed_) return;
  imageFailed_ = true;
  Q_EMIT changed();
}

// Only the reservation ends here. ad_ stays set, so the banner remains visible until setPick() or
// clear() changes it.
void AdSlotState::release() {
  if (released_) return;
  released_ = true;
  if (auto c = catalog()) c->releaseRegion(region_);
}

void AdSlotState::clear() {
  if (!ad_) return;
  delete displayTimer_;
  displayTimer_ = nullptr;
  release();
  ad_.reset();
  Q_EMIT changed();
}

void AdSlotState::checkLanguage() {
  if (popup_ || !ad_ || released_) return;
  // LocaleModel also notifies when the language is unchanged, for instance after a pop-up closes,
  // so only a real difference gives the region up.
  if (language_ != currentLanguage()) release();
}

void AdSlotState::checkEligibility() {
  if (popup_ || !ad_ || released_) return;
  // The audience comes as type, then admin, while isEligible takes admin first.
  const auto [type, admin] = AdCatalog::currentAudience();
  if (AdCatalog::isEligible(*ad_, admin, type)) return;
  if (displayTimer_) displayTimer_->stop();
  release();
  singleShot(Milliseconds(0), this, [this] {
    if (finished_) finished_();
  });
}

void AdSlotState::reportDisplay() {
  const QString t = title();
  // The titles are kept as long as the slot lives, so an ad that comes round again, or another ad
  // with the same title, logs no second event.
  if (reportedTitles_.contains(t)) return;
  reportedTitles_.insert(t);
  logEvent(QStringLiteral("ad_display"), Json{{"region", toStd(region_)}, {"title", toStd(t)}});
}

void AdSlotState::logEvent(const QString& name, Json parameters) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(name, std::move(parameters));
}

// Compares contents when the records differ, so that an equal ad in a new record is recognised.
// The display and auto-dismiss times are not compared: a change in those alone leaves a running ad
// as it is.
bool AdSlotState::sameAd(const AdPick& a, const AdPick& b) {
  if (a.region != b.region || !a.ad || !b.ad) return false;
  if (a.ad == b.ad) return true;
  for (const char* key : {"title", "field_type", "field_remote_media", "field_link", "body"})
    if (field(*a.ad, key) != field(*b.ad, key)) return false;
  auto behaviours = [](const Json& ad) {
    // A set, so the order and repetition of behaviours make no difference.
    QSet<QString> s;
    for (const Json& v : ad.value("field_behavior", Json::array())) s.insert(toQString(v));
    return s;
  };
  return behaviours(*a.ad) == behaviours(*b.ad) &&
         a.ad->value("field_extra_config", Json::object()) ==
             b.ad->value("field_extra_config", Json::object());
}

QString AdSlotState::title() const { return ad_ ? field(*ad_, "title") : QString(); }

QString AdSlotState::mediaKind() const {
  if (!ad_) return {};
  const QString type = field(*ad_, "field_type");
  if (type == QLatin1String("text")) return QStringLiteral("text");
  if (isImageType(type)) return imageFailed_ ? QStringLiteral("text") : QStringLiteral("image");
  return {};
}

QString AdSlotState::body() const { return ad_ ? field(*ad_, "body") : QString(); }

QString AdSlotState::mediaUrl() const {
  if (mediaKind() != QLatin1String("image")) return {};
  return field(*ad_, "field_remote_media");
}

bool AdSlotState::anchored() const {
  return ad_ && adFieldHolds(*ad_, "field_behavior", QStringLiteral("anchor"));
}

bool AdSlotState::cover() const {
  if (!ad_ || !adFieldHolds(*ad_, "field_behavior", QStringLiteral("cover"))) return false;
  // A pop-up covers only in full-screen mode, a banner only when it also holds "anchor".
  return popup_ ? mode_ == 0 : anchored();
}

QString AdSlotState::fit() const {
  if (service<AppConfigService>().isLargeScreen) return QStringLiteral("contain");
  return cover() ? QStringLiteral("cover") : QStringLiteral("none");
}

bool AdSlotState::hasLink() const { return ad_ && !field(*ad_, "field_link").isEmpty(); }

QString AdSlotState::closeText() const {
  auto countdown = [](const char* key, int n) {
    LocaleModel::Lookup lookup;
    lookup.params = {{QStringLiteral("time"), QString::number(n)}};
    lookup.defaultText = QString::number(n);
    return service<LocaleModel>().translate(QString::fromLatin1(key), lookup);
  };
  // The automatic close takes precedence when both countdowns run, since it ends the pop-up
  // whatever the other says.
  if (autoDismissCountdown_ >= 1) return countdown("ads_dismiss_time", autoDismissCountdown_);
  if (displayCountdown_ >= 1) return countdown("ads_display_time", displayCountdown_);
  return {};
}

// The same limit as in close(), so the icon appears just when a pop-up can be closed.
bool AdSlotState::closeIcon() const { return displayCountdown_ < 1; }

AdBannerState::AdBannerState(QObject* parent) : QObject(parent) {
  slot_ = new AdSlotState(
      false, [this] { refresh(); }, this);
  // What the host screen rebuilds on: the texts (a language), the user, the catalogue.
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, [this] {
    // Before refresh(), so that the slot's own reservation does not make the region look busy to
    // the new pick.
    slot_->checkLanguage();
    refresh();
  });
  connect(&userModel(), &UserModel::changed, this, [this] {
    slot_->checkEligibility();
    refresh();
  });
  if (auto c = catalog()) connect(c.get(), &AdCatalog::changed, this, &AdBannerState::refresh);
}

AdBannerState::~AdBannerState() = default;

void AdBannerState::setRegion(const QString& region) {
  if (region == region_) return;
  slot_->clear();
  region_ = region;
  Q_EMIT regionChanged();
  refresh();
}

void AdBannerState::refresh() {
  auto c = catalog();
  if (region_.isEmpty() || !c) return;
  if (std::optional<AdPick> pick = c->pickAd(region_)) {
    slot_->setPick(*pick);
    return;
  }
  if (!c->isRegionBusy(region_)) {
    slot_->clear();  // nothing here for this user (any more)
    return;
  }
  // Busy with another view's banner while this one shows none: a look again shortly.
  if (!slot_->showing() && !(retry_ && retry_->isActive()))
    retry_ = singleShot(kBannerRetry, this, [this] {
      // Cleared first, because refresh() may find the region still busy and then has to store a
      // new timer here.
      retry_ = nullptr;
      refresh();
    });
}

QCoro::Task<> showPopupAd(QString region) {
  // Held as a shared pointer so that the router outlives the waits below.
  const std::shared_ptr<AppRouter> router = heldService<AppRouter>();
  auto c = catalog();
  if (!router->rootContext() || !c) co_return;
  std::optional<AdPick> pick = c->pickAd(region);
  if (!pick) co_return;
  // Busy from now: a second request for the region during the wait below gets nothing.
  c->holdRegion(region);
  const QString type = field(*pick->ad, "field_type");
  const QString media = field(*pick->ad, "field_remote_media");
  if (isImageType(type) && !media.isEmpty()) {
    // With 4 looks the cache is asked at about 0, 1, 2 and 3 seconds; there is no wait after the
    // last. The loop only looks and does not start a download.
    const qint64 looks = std::max<qint64>(1, remoteInteger("ads_cache_attempts", 4));
    bool found = false;
    for (qint64 i = 0; i < looks; ++i) {
      if (networkImageCache().contains(media)) {
        found = true;
        break;
      }
      if (i + 1 < looks) co_await sleepFor(Milliseconds(1000));
    }
    // The root view is checked again because it may have gone during the wait. From holdRegion on,
    // each early exit has to release the region, as no slot exists yet to do it.
    if (!found || !router->rootContext()) {
      if (auto still = catalog()) still->releaseRegion(region);
      co_return;
    }
  } else if (!router->rootContext()) {
    c->releaseRegion(region);
    co_return;
  }
  auto* slot = new AdSlotState(true, {});
  OverlayEntry* entry = OverlayLayer::instance().insert(
      kPopupAdUrl, {{QStringLiteral("slot"), QVariant::fromValue(slot)}});
  slot->setParent(entry);
  slot->setEntry(entry);
  // Comes after setEntry(), because setPick() starts the timers and an automatic close needs the
  // entry to remove. From here the slot's destructor releases the region.
  slot->setPick(*pick, true);
  qCDebug(lcContent) << "pop-up ad" << region;
}

}  // namespace app
