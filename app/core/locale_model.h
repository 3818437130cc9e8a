#pragma once
// The current language and its translation table.

#include <QObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;

class LocaleModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
 public:
  // The process's instance, created (with the load of the shipped tables) on first use.
  static LocaleModel& instance();
  static bool exists();

  QString language() const { return language_; }
  // Completes when the shipped translations are loaded.
  QCoro::Task<> ready();

 Q_SIGNALS:
  void languageChanged();

 private:
  LocaleModel();
  QString language_;
  std::unique_ptr<AsyncEvent> loaded_;
};

}  // namespace app
