/*
 * Feeds the start-up views their stage, locale and font, and runs a ticker whose text is worked
 * out on each read.
 */
#include "startup_views.h"

#include "core_settings.h"

#include "startup.h"

namespace app {

QString appFontFamily() { return read(settings::kFontFamily); }

bool StartupInfo::chinese() const { return systemLocaleIsChinese(); }

QString StartupInfo::stage() const { return startupStageText(); }

StageTickerState::StageTickerState(QObject* parent)
    : QObject(parent), createdNs_(clock().monotonicNs()) {
  timer_ = repeating(Milliseconds(1000), this, [this] { Q_EMIT textChanged(); });
}

void StageTickerState::setLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  Q_EMIT textChanged();
}

QString StageTickerState::text() const {
  // Integer division drops the fraction, so 2.9 seconds after creation shows as 2s; a new label
  // does not restart the count.
  const qint64 seconds = (clock().monotonicNs() - createdNs_) / 1000000000LL;
  return QStringLiteral("%1 %2 · %3s").arg(label_, startupStageText()).arg(seconds);
}

}  // namespace app
