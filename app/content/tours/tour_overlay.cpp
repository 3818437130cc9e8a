/*
 * Converts a tour's server configuration into the maps the QML overlay reads, and holds the state
 * of the overlay while it is shown. `buildTourStep` runs once per picture before the overlay
 * exists; it picks the picture's configuration and replaces missing or unreadable values by
 * defaults. `TourOverlayState` then moves an index over the finished steps. Its end is reached
 * once, guarded by `ended_`, through `next` on the last step or through `skip`, and both remove
 * the overlay entry.
 */
#include "tour_overlay.h"

#include "app/content/web/image_cache.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/overlay.h"

namespace app {

namespace {

std::optional<double> numberOf(const Json& source, const char* key) {
  if (!source.contains(key)) return std::nullopt;
  const Json& v = source[key];
  if (v.is_number()) return v.get<double>();
  bool ok = false;
  const double n = toQString(v).trimmed().toDouble(&ok);
  if (ok && std::isfinite(n)) return n;
  return std::nullopt;
}

QString tr(const char* key) { return service<LocaleModel>().translate(QString::fromLatin1(key)); }

// The index is clamped to the list: 5 in a list of three gives the third entry, -1 the first. An
// empty list gives null.
Json entryAt(const Json& list, qsizetype index) {
  if (!list.is_array() || list.empty()) return Json();
  return list[std::min<size_t>(static_cast<size_t>(std::max<qsizetype>(0, index)),
                               list.size() - 1)];
}

}  // namespace

TourPosition parseTourPosition(const Json& raw, const Json& defaults, bool bottomEdge,
                               bool withAlign) {
  // The configured object replaces the defaults as a whole, without merging. {"left": 10} for the
  // close control therefore drops the default right side and gets its top from the fallback at the
  // end.
  const Json& source = raw.is_object() && !raw.empty() ? raw : defaults;
  TourPosition p;
  p.top = numberOf(source, "top");
  p.bottom = numberOf(source, "bottom");
  p.left = numberOf(source, "left");
  p.right = numberOf(source, "right");
  if (withAlign) {
    if (source.contains("align")) {
      const QString align = toQString(source["align"]);
      p.align = align == QLatin1String("right") ? 1 : align == QLatin1String("center") ? 0 : -1;
    } else if (source.contains("right")) {
      // Compared as numbers, whichever way they were written; a side that is none is left.
      const bool hasLeft = source.contains("left");
      // {"left": 20, "right": 8} aligns right because 20 is larger than 8; equal values stay left.
      if (p.right && (!hasLeft || (p.left && *p.left > *p.right))) p.align = 1;
    }
  }
  if (!p.top && !p.bottom) (bottomEdge ? p.bottom : p.top) = 0.0;
  return p;
}

// Unset sides are left out of the map, so the reader can tell them from an offset of 0.
QVariantMap tourPositionMap(const TourPosition& p) {
  QVariantMap m;
  if (p.top) m.insert(QStringLiteral("top"), *p.top);
  if (p.bottom) m.insert(QStringLiteral("bottom"), *p.bottom);
  if (p.left) m.insert(QStringLiteral("left"), *p.left);
  if (p.right) m.insert(QStringLiteral("right"), *p.right);
  m.insert(QStringLiteral("align"), p.align);
  return m;
}

// The top byte is the alpha: "0x80FF0000" is a half-transparent red, and "4278190080" is opaque
// black. Text above 32 bits is refused.
std::optional<QColor> tourColour(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned())
    return QColor::fromRgba(static_cast<QRgb>(value.get<qint64>()));
  if (!value.is_string()) return std::nullopt;
  const QString text = toQString(value).trimmed();
  bool ok = false;
  const qulonglong n = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                           ? text.mid(2).toULongLong(&ok, 16)
                           : text.toULongLong(&ok, 10);
  if (!ok || n > 0xFFFFFFFFull) return std::nullopt;
  return QColor::fromRgba(static_cast<QRgb>(n));
}

QVariantMap buildTourStep(int index, const QString& picture, const Json& pageTour,
                          const QString& nextStepLabel, bool hasNextPage) {
  const Json indexes = pageTour.value("configIndexList", Json::array());
  // With "configIndexList" [0, 0, 1], step 2 takes the second configuration. A missing index falls
  // back to the first, and a missing configuration to an empty object.
  const Json tourIndex = entryAt(indexes, index);
  const qsizetype configAt = tourIndex.is_number_integer() ? tourIndex.get<qsizetype>() : 0;
  Json config = entryAt(pageTour.value("configs", Json::array()), configAt);
  if (!config.is_object()) config = Json::object();

  const TourPosition picturePosition =
      parseTourPosition(config.value("contentPosition", Json()),
                        Json{{"top", 0}, {"bottom", 0}, {"right", 0}, {"left", 0}}, false, false);
  const TourPosition closePosition = parseTourPosition(config.value("skipPosition", Json()),
                                                       Json{{"top", 0}, {"right", 0}}, false, true);
  const TourPosition rowPosition = parseTourPosition(config.value("controllerPosition", Json()),
                                                     Json{{"bottom", 0}}, true, false);

  static const QStringList fits = {"fill",      "contain", "cover",    "fitWidth",
                                   "fitHeight", "none",    "scaleDown"};
  QString fit = toQString(config.value("fit", Json("")));
  // A large screen shows the whole picture whatever the configuration asks for.
  if (service<AppConfigService>().isLargeScreen)
    fit = QStringLiteral("contain");
  else if (!fits.contains(fit))
    fit = QStringLiteral("cover");

  const int count = static_cast<int>(pageTour.value("medias", Json::array()).size());
  QString mainLabel = tr("tours_next");
  // With three pictures this is index 2. A next page without a label of its own keeps the plain
  // "next" text.
  if (index >= count - 1) {
    if (!hasNextPage)
      mainLabel = tr("tours_close");
    else if (!nextStepLabel.isEmpty())
      mainLabel = nextStepLabel;
  }
  QVariantMap step;
  step.insert(QStringLiteral("pictureUrl"), picture);
  step.insert(QStringLiteral("fit"), fit);
  step.insert(QStringLiteral("picturePosition"), tourPositionMap(picturePosition));
  step.insert(QStringLiteral("closePosition"), tourPositionMap(closePosition));
  step.insert(QStringLiteral("controllerPosition"), tourPositionMap(rowPosition));
  step.insert(QStringLiteral("colour"),
              tourColour(config.value("backgroundColor", Json())).value_or(QColor(Qt::black)));
  step.insert(QStringLiteral("mainLabel"), mainLabel);
  step.insert(QStringLiteral("previousLabel"), tr("tours_prev"));
  step.insert(QStringLiteral("hasPrevious"), index > 0);
  return step;
}

TourOverlayState::TourOverlayState(QVariantList steps, double shadeOpacity,
                                   std::function<void()> onFinish, std::function<bool()> onSkip,
                                   QObject* parent)
    : QObject(parent),
      steps_(std::move(steps)),
      shadeOpacity_(shadeOpacity),
      onFinish_(std::move(onFinish)),
      onSkip_(std::move(onSkip)) {}

// `entry_` becomes null when the entry is deleted, so a deleted entry and a removed one both read
// as not shown.
bool TourOverlayState::isShown() const { return entry_ && !entry_->isRemoved(); }

void TourOverlayState::next() {
  if (ended_) return;
  if (index_ + 1 < count()) {
    ++index_;
    Q_EMIT changed();
    return;
  }
  // Set before the callback, so that a call to `next` or `skip` from inside it returns at once and
  // the tour finishes a single time.
  ended_ = true;
  if (onFinish_) onFinish_();
  end();
}

void TourOverlayState::previous() {
  if (ended_ || index_ == 0) return;
  --index_;
  Q_EMIT changed();
}

void TourOverlayState::skip() {
  if (ended_) return;
  // A callback that returns false keeps the overlay open and usable; without a callback skipping
  // is allowed.
  if (onSkip_ && !onSkip_()) return;
  ended_ = true;
  end();
}

void TourOverlayState::end() {
  if (entry_) entry_->remove();
}

}  // namespace app
