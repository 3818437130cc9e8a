/*
 * Turns two remote settings into the state of a payment choice. Both lists are read at
 * construction and the index starts at the first method; select() moves it within the list, and
 * pay() hands the name at that index to the router as the dialog's result.
 */
#include "payment_method_picker.h"

#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"

#include <QRegularExpression>

namespace app {

QStringList remoteMethodList(const QString& key) {
  const std::optional<QString> text = service<RemoteConfig>().value(key);
  if (!text) return {};
  QStringList out;
  // Empty parts are kept, so "a||b" gives three entries. Lower-casing lets an entry match fixed
  // names such as "creditcard".
  for (const QString& part : text->toLower().split(QLatin1Char('|'))) out << part.trimmed();
  return out;
}

QString methodImagePath(const QString& method) {
  const QString name = method == QLatin1String("creditcard") ? QStringLiteral("card") : method;
  return QStringLiteral("assets/images/themes/quorvane/") + name + QStringLiteral(".png");
}

bool isNumberedText(const QString& text) {
  static const QRegularExpression breakThenDigit(QStringLiteral("\\n\\d"));
  // A first item has no line break before it and goes uncounted: lines starting 1 and 2 give one
  // match and fail, while 1, 2 and 3 give two and pass.
  return text.count(breakThenDigit) >= 2;
}

PaymentMethodPickerState::PaymentMethodPickerState(QObject* parent)
    : ScreenState(parent),
      methods_(remoteMethodList(QStringLiteral("payment_methods"))),
      recommended_(remoteMethodList(QStringLiteral("rec_payment_methods"))) {
  // Without methods the index stays -1, which pay() tests before closing.
  if (!methods_.isEmpty()) selected_ = 0;
}

QVariantList PaymentMethodPickerState::methodItems() const {
  QVariantList out;
  const LocaleModel& locale = service<LocaleModel>();
  for (const QString& m : methods_)
    out << QVariantMap{
        {QStringLiteral("name"), m},
        {QStringLiteral("label"), locale.translate(QStringLiteral("payment_method_") + m)},
        {QStringLiteral("image"), methodImagePath(m)},
        {QStringLiteral("recommended"), recommended_.contains(m)}};
  return out;
}

bool PaymentMethodPickerState::descriptionStartAligned() const {
  return isNumberedText(service<LocaleModel>().translate(QStringLiteral("payment_method_desc")));
}

void PaymentMethodPickerState::select(int index) {
  // Refusing the current index too keeps selectedChanged for real changes.
  if (index < 0 || index >= methods_.size() || index == selected_) return;
  selected_ = index;
  Q_EMIT selectedChanged();
}

void PaymentMethodPickerState::pay() {
  if (selected_ < 0) return;
  service<AppRouter>().closeDialog(selectedMethod());
}

}  // namespace app
