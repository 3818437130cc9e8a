/*
 * Shows one message at a time: show() replaces text, colour and timer together, and both the timer
 * and a direct call end in hide().
 */
#include "snack_bar.h"

#include "lifecycle.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

namespace app {

namespace {
constexpr QRgb kSnackGrey = 0xFF323232;
}

SnackBar* SnackBar::create(QQmlEngine*, QJSEngine*) {
  SnackBar* bar = &service<SnackBar>();
  // The locator keeps the bar, so the engine must not delete it.
  QQmlEngine::setObjectOwnership(bar, QQmlEngine::CppOwnership);
  return bar;
}

void SnackBar::show(const QString& text, Milliseconds duration, std::optional<QColor> colour) {
  text_ = text;
  colour_ = colour.value_or(QColor::fromRgba(kSnackGrey));
  // The old timer goes first, or it would hide the new message too early.
  delete timer_.data();
  timer_ = singleShot(duration, this, [this] {
    timer_.clear();  // the firing timer deletes itself
    hide();
  });
  Q_EMIT changed();
}

void SnackBar::hide() {
  delete timer_.data();
  // Nothing is shown, so the views get no needless signal.
  if (text_.isEmpty()) return;
  text_.clear();
  Q_EMIT changed();
}

void SnackBar::copy(const QString& text, const QString& label, QObject* context) {
  runGuarded(copyToClipboard(QPointer<QObject>(context), text, label));
}

QCoro::Task<> copyToClipboard(QPointer<QObject> context, QString text, QString label) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  // A context that is null or already destroyed ends here: the text is copied, but no message
  // follows.
  if (!context) co_return;
  if (auto* screen = qobject_cast<ScreenState*>(context.data()); screen && !screen->isMounted())
    co_return;
  LocaleModel::Lookup lookup;
  lookup.params = {{QStringLiteral("text"), label}};
  service<SnackBar>().show(
      service<LocaleModel>().translate(QStringLiteral("clipboard_copied"), lookup),
      Milliseconds(4000));
}

}  // namespace app
