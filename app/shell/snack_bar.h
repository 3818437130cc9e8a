#pragma once
// The app-wide snack bar: one short message at the bottom of the window for a few seconds (a
// newer message replaces a shown one), and `copyToClipboard`, which confirms a copy with it.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/core/clock.h"

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

class SnackBar : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QColor colour READ colour NOTIFY changed)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  SnackBar() = default;

 public:
  static SnackBar* create(QQmlEngine*, QJSEngine*);

  QString text() const { return text_; }
  QColor colour() const { return colour_; }
  // Shows the text for `duration`, on the given background (dark grey by default).
  void show(const QString& text, Milliseconds duration,
            std::optional<QColor> colour = std::nullopt);
  Q_INVOKABLE void hide();

  // For views: copies the text and confirms it (the label in the message's "text").
  Q_INVOKABLE void copy(const QString& text, const QString& label, QObject* context);

 Q_SIGNALS:
  void changed();

 private:
  QString text_;
  QColor colour_;
  QPointer<ClockTimer> timer_;
};

// Puts the text on the system clipboard; then, while the context is still there (a screen
// state: still mounted), shows "clipboard_copied" for 4 s with its placeholder "text" filled
// with the label (not with the copied text).
QCoro::Task<> copyToClipboard(QPointer<QObject> context, QString text, QString label = {});

}  // namespace app
