#pragma once
// The poster pages' states. Both pages show a poster over the personalisation card (the
// message and the signature the user edits) and the actions card (save, share, e-mail, copy);
// `PosterTextsState` holds what they share: the two texts, the poster's inputs and the title,
// following the current user and the language.
//
// `SharePosterPageState` (route "sharePoster", {uid, referral_link}): the invitation poster of
// the user's uid with the referral link; the texts live on this device only (preferences
// "share_poster_msg" and "poster_sender_name").
//
// `GiftPosterPageState` (route "giftCode", {card, card_no, gift_link}): the poster of one store
// credit with its code and share link. Its texts are the credit's, stored on the server by Save
// (and first by the picture's save and share); a credit without texts of its own keeps the typed
// ones in the preferences "store_credit_poster_msg" and "poster_sender_name". A code that the
// user's list does not hold yet shows a placeholder until the list, loaded then, brings it.

#include "app/core/models/store_credit.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class PosterTextsState : public app::ScreenState {
  Q_OBJECT
  QML_ANONYMOUS
  // The two fields' texts (what the user typed).
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString sender READ sender NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // The code in the code box and the e-mail and code sections; empty hides them.
  Q_PROPERTY(QString code READ code NOTIFY changed)
  // The link section's link; empty hides it.
  Q_PROPERTY(QString link READ link NOTIFY changed)
  // The poster: its message, QR link (empty: no QR row) and which QR label it takes.
  Q_PROPERTY(QString posterMessage READ posterMessage NOTIFY changed)
  Q_PROPERTY(QString qrLink READ qrLink NOTIFY changed)
  Q_PROPERTY(bool qrAlternative READ qrAlternative NOTIFY changed)
  Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
  // The personalisation card's Save is enabled (the texts differ from what is stored).
  Q_PROPERTY(bool modified READ modified NOTIFY changed)
  // The saved-picture message of the snack bar.
  Q_PROPERTY(QString savedMessage READ savedMessage NOTIFY changed)
 public:
  explicit PosterTextsState(QObject* parent = nullptr);

  QString message() const { return message_; }
  QString sender() const { return sender_; }
  virtual QString title() const = 0;
  virtual QString code() const = 0;
  virtual QString link() const = 0;
  virtual QString posterMessage() const = 0;
  virtual QString qrLink() const = 0;
  virtual bool qrAlternative() const = 0;
  virtual QString fileName() const = 0;
  virtual bool modified() const { return true; }
  QString savedMessage() const;

  // A field was edited or cleared: both texts as they are now.
  Q_INVOKABLE void edit(const QString& message, const QString& sender);
  // Back to the default texts.
  Q_INVOKABLE virtual void reset() = 0;

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;
  virtual void edited() = 0;
  void setTexts(const QString& message, const QString& sender);

  QString message_, sender_;
};

class SharePosterPageState : public app::PosterTextsState {
  Q_OBJECT
  QML_ELEMENT
  // The route's "uid" and "referral_link"; undefined or null: not given.
  Q_PROPERTY(QVariant routeCode READ routeCode WRITE setRouteCode NOTIFY changed)
  Q_PROPERTY(QVariant routeLink READ routeLink WRITE setRouteLink NOTIFY changed)
 public:
  explicit SharePosterPageState(QObject* parent = nullptr);

  QVariant routeCode() const { return routeCode_ ? QVariant(*routeCode_) : QVariant(); }
  void setRouteCode(const QVariant& code);
  QVariant routeLink() const { return routeLink_ ? QVariant(*routeLink_) : QVariant(); }
  void setRouteLink(const QVariant& link);

  QString title() const override;
  // The route's code, else the current user's uid, else empty.
  QString code() const override;
  // The route's link, else the code's referral link.
  QString link() const override;
  // The message, else the translated default.
  QString posterMessage() const override;
  // The referral link; without code, link and route link, the remote "share_poster_link".
  QString qrLink() const override;
  // The referral link is empty.
  bool qrAlternative() const override;
  QString fileName() const override;

  void reset() override;

 protected:
  void init() override;
  void edited() override;

 private:
  // The poster's link: the link, or the route's own (possibly none) when code and link are
  // both empty; then the referral link of the code when none.
  QString referral() const;

  std::optional<QString> routeCode_, routeLink_;
};

class GiftPosterPageState : public app::PosterTextsState {
  Q_OBJECT
  QML_ELEMENT
  // The route's "card" (a StoreCredit), "card_no" and "gift_link"; undefined or null: not given.
  Q_PROPERTY(QVariant routeCredit READ routeCredit WRITE setRouteCredit NOTIFY changed)
  Q_PROPERTY(QVariant routeCode READ routeCode WRITE setRouteCode NOTIFY changed)
  Q_PROPERTY(QVariant routeLink READ routeLink WRITE setRouteLink NOTIFY changed)
  // The credit is usable ("enable": the two cards show) or used ("used").
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool used READ used NOTIFY changed)
  // The state's label under the code ("" for none).
  Q_PROPERTY(QString extraLabel READ extraLabel NOTIFY changed)
  // The details card: shown, and its rows ({"kind": "expiry" | "used" | "redeemer" |
  // "redeemed" | "created", "title", "subtitle", "value"}).
  Q_PROPERTY(bool detailsShown READ detailsShown NOTIFY changed)
  Q_PROPERTY(QVariantList details READ details NOTIFY changed)
  Q_PROPERTY(QString linkTitle READ linkTitle NOTIFY changed)
  Q_PROPERTY(QString codeTitle READ codeTitle NOTIFY changed)
  // An update of the texts is on its way (tests).
  Q_PROPERTY(int updatesRunning READ updatesRunning NOTIFY changed)
 public:
  explicit GiftPosterPageState(QObject* parent = nullptr);

  QVariant routeCredit() const;
  void setRouteCredit(const QVariant& credit);
  QVariant routeCode() const { return routeCode_ ? QVariant(*routeCode_) : QVariant(); }
  void setRouteCode(const QVariant& code);
  QVariant routeLink() const { return routeLink_ ? QVariant(*routeLink_) : QVariant(); }
  void setRouteLink(const QVariant& link);

  const std::optional<StoreCredit>& credit() const { return credit_; }
  QString title() const override;
  // The credit's number, else the route's code, else empty.
  QString code() const override;
  // The route's link, else the credit's share link for the current user.
  QString link() const override;
  QString posterMessage() const override { return message_; }
  QString qrLink() const override;
  bool qrAlternative() const override;
  // "plenvik_gift_" + the code as a clean file name + ".png".
  QString fileName() const override;
  // The texts differ from the credit's stored ones (a credit without them counts as changed).
  bool modified() const override;
  bool enabled() const;
  bool used() const;
  QString extraLabel() const;
  bool detailsShown() const;
  QVariantList details() const;
  QString linkTitle() const;
  QString codeTitle() const;
  int updatesRunning() const { return updatesRunning_; }

  void reset() override;
  // Stores the texts on the server (not waited for); the picture's save and share run it first.
  Q_INVOKABLE void save();

  // The default texts: "gift_poster_msg" (else "store_credit_poster_msg") with the plan's name,
  // and "poster_sender_name".
  QString defaultMessage() const;

 protected:
  void init() override;
  void edited() override;

 private:
  void takeCredit(const StoreCredit& credit, bool withTexts);
  static QCoro::Task<> lookUpLater(QPointer<GiftPosterPageState> self, QString code);
  static QCoro::Task<> runUpdate(QPointer<GiftPosterPageState> self, QString code, QString message,
                                 QString sender);
  // The link the poster is given: the share link, or the route's own (possibly none) when code
  // and share link are both empty.
  std::optional<QString> posterLink() const;

  std::optional<StoreCredit> routeCredit_, credit_;
  std::optional<QString> routeCode_, routeLink_;
  int updatesRunning_ = 0;
};

// The default texts of the share poster: the translations of "share_poster_msg" and
// "poster_sender_name" (empty without them).
QString defaultSharePosterMessage();
QString defaultPosterSender();

}  // namespace app
