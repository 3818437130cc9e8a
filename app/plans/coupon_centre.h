#pragma once
// The coupon centre (routes "couponCenter" {"tab", "code"} and "redeem" {"code"}): the coupons
// tab with the user's coupons not yet used, then the used ones, each a card whose use button
// opens the store with its code; and the store-credit tab with the redeem-code form and the
// user's cards. The lists are the user state's; the page loads them once for each signed-in
// user it sees, and asks a signed-out user for an account.

#include "app/core/locale_model.h"
#include "app/core/models/coupon.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace app {

// What a coupon card shows: "code", "desc", "minSpend", "dateLine", "label" (the first line),
// "labelRest" (the other lines, joined by line breaks), "multiLine", "used", "useLabel",
// "usedLabel". Fixed amounts and minimum spends keep their fraction (9.5, not 10).
QVariantMap couponCard(const Coupon& coupon);
// The card's discount label by type; empty for another type. `table`: other translations than
// the model's.
QString couponLabel(const Coupon& coupon, const TranslationTables* table = nullptr);

class CouponCentreState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  // Route arguments: the first tab (0 coupons, 1 store credit; any other value the coupons
  // tab) and the code for the redeem form.
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
  Q_PROPERTY(QString code MEMBER code_ NOTIFY changed)
  Q_PROPERTY(QVariantList coupons READ coupons NOTIFY changed)
  Q_PROPERTY(bool couponsLoading READ couponsLoading NOTIFY changed)
  Q_PROPERTY(QVariantList credits READ credits NOTIFY changed)
  Q_PROPERTY(bool creditsLoading READ creditsLoading NOTIFY changed)
  Q_PROPERTY(QString creditsCount READ creditsCount NOTIFY changed)
  // "store_credit_info_msg", empty when the table has none.
  Q_PROPERTY(QString creditInfo READ creditInfo NOTIFY changed)
 public:
  explicit CouponCentreState(QObject* parent = nullptr);
  ~CouponCentreState() override;

  QObject* view() const { return view_; }
  void setView(QObject* view);
  int tab() const { return tab_; }
  void setTab(int tab);
  QVariantList coupons() const;
  bool couponsLoading() const;
  QVariantList credits() const;
  bool creditsLoading() const;
  QString creditsCount() const;
  QString creditInfo() const;
  int loadsStarted() const { return loadsStarted_; }

  // The use button of a coupon not yet used: the store with its code.
  Q_INVOKABLE void useCoupon(const QString& code);

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void dependenciesChanged();

  QPointer<QObject> view_;
  int tab_ = 0;
  QString code_;
  std::optional<QString> loadedUid_;
  bool reload_ = false;
  int loadsStarted_ = 0;
};

}  // namespace app
