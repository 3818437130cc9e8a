#pragma once
// The views built on store credits (prepaid plan cards, gift cards): the redeem-code form and the
// card tile of the coupon centre's store-credit tab, and the values of the gift-code card that
// the gift-code poster draws.
//
// The form's code comes from the user: it is tested for the invalid-input characters as typed,
// sent trimmed, and never logged. A shared link on the clipboard ("sc" the code and "u" the
// sharer's uid) only fills the field; the redemption always waits for the user's press.

#include "app/core/models/store_credit.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The state of RedeemCodeForm.
class RedeemCodeFormState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // The code the form opens with; none (or empty) lets a shared link on the clipboard fill it.
  Q_PROPERTY(QString initialCode READ initialCode WRITE setInitialCode NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // "placeholder_redeem_code", empty when the table has none.
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  // "redeem_desc" is shown: a signed-in user whose access type is "vip" or "regular".
  Q_PROPERTY(bool descriptionShown READ descriptionShown NOTIFY changed)
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)

 public:
  explicit RedeemCodeFormState(QObject* parent = nullptr);
  ~RedeemCodeFormState() override;

  QString initialCode() const { return initialCode_; }
  void setInitialCode(const QString& code);
  QString code() const { return code_; }
  void setCode(const QString& code);
  bool busy() const { return busy_; }
  QString hint() const;
  bool descriptionShown() const;
  QObject* view() const { return view_; }
  void setView(QObject* view);

  // The redeem button and the field's submit: signed out, the account prompt; a code with an
  // invalid character, the invalid-code dialog; while busy, nothing; else the redemption.
  Q_INVOKABLE void redeem();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> prefillFromClipboard();
  QCoro::Task<> runRedeem(QString code);

  QString initialCode_;
  QString code_;
  bool codeSet_ = false;
  bool busy_ = false;
  QPointer<QObject> view_;
};

// What a store-credit tile shows.
struct StoreCreditTileTexts {
  QString number;
  QString planName;     // in the current language
  QString date;         // "yyyy-MM-dd": the redeem time of a used card, else the expiration date
  QString dateLine;     // the date in its label; empty without a date
  QString chip;         // the state's label
  bool unused = false;  // state "enable": the chip in the main colour
};
StoreCreditTileTexts storeCreditTileTexts(const StoreCredit& credit);

// The state of StoreCreditCardTile: one card of the user's store credits; activating it opens
// the card's gift-code page.
class StoreCreditTileState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant credit READ credit WRITE setCredit NOTIFY changed)
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  Q_PROPERTY(QString number READ number NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(QString dateLine READ dateLine NOTIFY changed)
  Q_PROPERTY(QString chip READ chip NOTIFY changed)
  Q_PROPERTY(bool unused READ unused NOTIFY changed)
 public:
  explicit StoreCreditTileState(QObject* parent = nullptr);

  QVariant credit() const { return QVariant::fromValue(credit_); }
  void setCredit(const QVariant& credit);
  QObject* view() const { return view_; }
  void setView(QObject* view);
  QString number() const { return texts_.number; }
  QString planName() const { return texts_.planName; }
  QString dateLine() const { return texts_.dateLine; }
  QString chip() const { return texts_.chip; }
  bool unused() const { return texts_.unused; }

  // Pushes "giftCode" with {"card": the credit}.
  Q_INVOKABLE void open();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void update();

  StoreCredit credit_;
  StoreCreditTileTexts texts_;
  QPointer<QObject> view_;
};

// What the gift-code card hands to the poster canvas.
struct GiftCodeCardValues {
  QString linkText;    // the given link, else the code's share link for the current user
  QString posterLink;  // the QR code's link: "store_credit_poster_link" when there is nothing
  QString stateLabel;  // the state's label; empty without a state
  bool stateLabelShown = false;     // not empty and the state is not "enable"
  bool alternativeCaption = false;  // the link text is empty
};
GiftCodeCardValues giftCodeCardValues(const QString& code, const std::optional<QString>& link,
                                      const std::optional<QString>& state);

// The gift-code card's values for views: the code, the optional link and the card's state in,
// the values out; they follow the current user and the language.
class GiftCodeCardState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  // Undefined or null: no link given.
  Q_PROPERTY(QVariant link READ link WRITE setLink NOTIFY changed)
  Q_PROPERTY(QVariant cardState READ cardState WRITE setCardState NOTIFY changed)
  Q_PROPERTY(QString linkText READ linkText NOTIFY changed)
  Q_PROPERTY(QString posterLink READ posterLink NOTIFY changed)
  Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed)
  Q_PROPERTY(bool stateLabelShown READ stateLabelShown NOTIFY changed)
  Q_PROPERTY(bool alternativeCaption READ alternativeCaption NOTIFY changed)
 public:
  explicit GiftCodeCardState(QObject* parent = nullptr);

  QString code() const { return code_; }
  void setCode(const QString& code);
  QVariant link() const { return link_ ? QVariant(*link_) : QVariant(); }
  void setLink(const QVariant& link);
  QVariant cardState() const { return state_ ? QVariant(*state_) : QVariant(); }
  void setCardState(const QVariant& state);
  QString linkText() const { return values().linkText; }
  QString posterLink() const { return values().posterLink; }
  QString stateLabel() const { return values().stateLabel; }
  bool stateLabelShown() const { return values().stateLabelShown; }
  bool alternativeCaption() const { return values().alternativeCaption; }
  GiftCodeCardValues values() const;

 Q_SIGNALS:
  void changed();

 private:
  QString code_;
  std::optional<QString> link_, state_;
};

}  // namespace app
