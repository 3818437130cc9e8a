#pragma once
// C++ state of the start-up views: the stage ticker and the facts the views show.

#include "clock.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

namespace app {

// The font family of every text of the application (setting "theme.font_family").
QString appFontFamily();

// Facts for the still-starting and start-up error views.
class StartupInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool chinese READ chinese CONSTANT)
  Q_PROPERTY(QString stage READ stage CONSTANT)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
 public:
  using QObject::QObject;
  bool chinese() const;
  QString stage() const;
  QString fontFamily() const { return appFontFamily(); }
};

// "<label> <stage> · <seconds>s", rebuilt every second from the time the state was created.
class StageTickerState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY textChanged)
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
 public:
  explicit StageTickerState(QObject* parent = nullptr);

  QString label() const { return label_; }
  void setLabel(const QString& label);
  QString text() const;

 Q_SIGNALS:
  void textChanged();

 private:
  QString label_;
  qint64 createdNs_;
  QPointer<ClockTimer> timer_;
};

}  // namespace app
