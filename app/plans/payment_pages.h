#pragma once
// The views of the store and the payments, and what more than one of them shows.

#include <QUrl>

#include <exception>

namespace app {

inline const QUrl kStorePageUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Plans/StorePage.qml")};
inline const QUrl kMethodPickerUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentMethodPicker.qml")};
inline const QUrl kPaymentPendingPageUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentPendingPage.qml")};
inline const QUrl kPaymentResultPageUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentResultPage.qml")};

// The checkout-failure dialog (the store and the plan upgrade): the theme's error picture, the
// title "checkout_failed" in red, the failure's text (empty when it has none).
void showCheckoutFailure(std::exception_ptr error);

}  // namespace app
