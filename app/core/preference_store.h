#pragma once
// Typed preferences of the application.

#include <QMap>
#include <QString>
#include <QVariant>

#include <memory>

#include <qcoro/qcorotask.h>

namespace app {

class PreferenceStore {
 public:
  bool getBool(const QString& key, bool fallback = false) const;
  void setBool(const QString& key, bool value);
  QString getString(const QString& key, const QString& fallback = {}) const;
  void setString(const QString& key, const QString& value);
  bool contains(const QString& key) const { return values_.contains(key); }
  void remove(const QString& key) { values_.remove(key); }

 private:
  QMap<QString, QVariant> values_;
};

// Registers the preference store in the service locator (stage 3.0 on a first set-up, 4.0 to
// 6.0 when it was registered before) and waits until it is ready.
QCoro::Task<> initPreferenceStore();

}  // namespace app
