#pragma once
// The views of the store and the payments, and what more than one of them shows.

#include "app/core/json.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace app {

inline const QUrl kStorePageUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Plans/StorePage.qml")};
inline const QUrl kMethodPickerUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentMethodPicker.qml")};
inline const QUrl kPaymentPendingPageUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentPendingPage.qml")};
inline const QUrl kPaymentResultPageUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentResultPage.qml")};
inline const QUrl kPlanUpgradePageUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PlanUpgradePage.qml")};
inline const QUrl kMyPlansPageUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Plans/MyPlansPage.qml")};
inline const QUrl kMyPlansViewUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Plans/MyPlansView.qml")};
inline const QUrl kCouponCentreUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Plans/CouponCentre.qml")};

// The checkout-failure dialog (the store and the plan upgrade): the theme's error picture, the
// title "checkout_failed" in red, the failure's text (empty when it has none).
void showCheckoutFailure(std::exception_ptr error);

// The reaction to a created order (the store and the plan upgrade): nothing without "payurl";
// the chosen method filled in when the order has none; the pay address opened in the browser,
// or for a QR order logged by its scheme and host; then, while the page `view` is mounted, the
// payment pending page. With `fromOid` (an upgrade of that order) the pending page takes the
// page's place, else it is pushed; `extra` adds route arguments (the upgraded order).
void presentOrder(const QString& method, Json order, QObject* view, bool mounted,
                  const std::optional<QString>& fromOid = std::nullopt,
                  const QVariantMap& extra = {});

}  // namespace app
