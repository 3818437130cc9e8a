#pragma once
// The payment method dialog of a checkout: the methods of the remote "payment_methods" (lower
// case, "|"-separated, trimmed, in their order), those of "rec_payment_methods" marked
// recommended, the first one chosen. It closes with the chosen method's name, or without a
// result from its close control. The configuration is read once, when it opens.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace app {

// A remote list setting: lower case, split at "|", each part trimmed; empty when absent.
QStringList remoteMethodList(const QString& key);
// The image of a method ("creditcard" uses "card").
QString methodImagePath(const QString& method);
// Two or more line breaks followed directly by a digit: a numbered list.
bool isNumberedText(const QString& text);

class PaymentMethodPickerState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // One map per method: "name", "label", "image", "recommended".
  Q_PROPERTY(QVariantList methods READ methodItems CONSTANT)
  Q_PROPERTY(int selected READ selected NOTIFY selectedChanged)
  Q_PROPERTY(QString selectedMethod READ selectedMethod NOTIFY selectedChanged)
  Q_PROPERTY(bool descriptionStartAligned READ descriptionStartAligned CONSTANT)

 public:
  explicit PaymentMethodPickerState(QObject* parent = nullptr);

  const QStringList& methods() const { return methods_; }
  const QStringList& recommended() const { return recommended_; }
  QVariantList methodItems() const;
  int selected() const { return selected_; }
  QString selectedMethod() const { return methods_.value(selected_); }
  bool descriptionStartAligned() const;

  Q_INVOKABLE void select(int index);
  // Closes the dialog with the chosen method.
  Q_INVOKABLE void pay();

 Q_SIGNALS:
  void selectedChanged();

 private:
  QStringList methods_, recommended_;
  int selected_ = -1;
};

}  // namespace app
