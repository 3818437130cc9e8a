#pragma once
// The one typed key-value store for small settings and flags. It works over the platform's
// preference store; when that cannot be opened it keeps every value in memory and saves the
// whole map, encrypted, as the secure value "SharedPreferences". When even that cannot be read
// at start the session runs read-only: values change in memory but are not saved, and loading
// is retried in the background.

#include "errors.h"
#include "json.h"
#include "pref.h"
#include "secure_store.h"

#include "platform/preferences/preferences.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace app {

// A preference read as a type it does not hold.
class PreferenceTypeError : public AppError {
 public:
  using AppError::AppError;
};

// Where create() finds the store's values: the user's preference file, and for the fallback
// values the secure store of the default keychain account. A test registers its own in the
// locator.
class PreferenceSources {
 public:
  virtual ~PreferenceSources() = default;
  // The platform store; none when it cannot be opened.
  virtual std::unique_ptr<platform::PreferenceBackend> openPlatformStore();
  // The secure store of the fallback values; none for the default one.
  virtual SecureStorePtr fallbackStore() { return {}; }
};

// Sources a test gives: `open` makes the platform store (none from it, or no function: no
// platform store) and `fallback` holds the fallback values (none: the default store).
class GivenPreferenceSources final : public PreferenceSources {
 public:
  using Opener = std::function<std::unique_ptr<platform::PreferenceBackend>()>;
  explicit GivenPreferenceSources(Opener open, SecureStorePtr fallback = {})
      : open_(std::move(open)), fallback_(std::move(fallback)) {}
  std::unique_ptr<platform::PreferenceBackend> openPlatformStore() override {
    return open_ ? open_() : nullptr;
  }
  SecureStorePtr fallbackStore() override { return fallback_; }

 private:
  Opener open_;
  SecureStorePtr fallback_;
};

class PreferenceStore;
// The store create() made for the process, held by the locator: a test that forgets it starts
// as a new process would.
struct ProcessPreferenceStore {
  std::shared_ptr<PreferenceStore> store;
};

class PreferenceStore : public std::enable_shared_from_this<PreferenceStore> {
 public:
  static const QString kFallbackKey;  // "SharedPreferences"

  // Over the platform store, or (none) over the fallback values saved through `fallbackStore`
  // (by default the secure store of the default keychain account).
  explicit PreferenceStore(std::unique_ptr<platform::PreferenceBackend> platformStore,
                           SecureStorePtr fallbackStore = {});
  ~PreferenceStore();

  // The factory of the service locator: opens the platform store through the registered
  // PreferenceSources (a failure gives none) and returns the single store of the process,
  // created on first use with its initial load started.
  static QCoro::Task<std::shared_ptr<PreferenceStore>> create();

  // A declared preference: none while unset (find), else its value; get gives the declared
  // value while unset. A value of another type throws PreferenceTypeError.
  template <typename T>
  std::optional<T> find(const Pref<T>& declared) const;
  template <typename T>
  T get(const Pref<T>& declared) const {
    return find(declared).value_or(declared.fallback);
  }
  template <typename T>
  bool contains(const Pref<T>& declared) const {
    return containsKey(declared.key);
  }
  template <typename T>
  QCoro::Task<bool> set(const Pref<T>& declared, T value);
  template <typename T>
  QCoro::Task<bool> remove(const Pref<T>& declared) {
    return remove(declared.key);
  }

  // Typed getters by key (the declared forms above use them; tests read what was stored): none
  // when absent; a value of another type throws PreferenceTypeError.
  std::optional<QString> getString(const QString& key) const;
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;
  bool containsKey(const QString& key) const;
  QSet<QString> getKeys() const;

  QCoro::Task<bool> setString(QString key, QString value);
  QCoro::Task<bool> setBool(QString key, bool value);
  QCoro::Task<bool> setInt(QString key, qint64 value);
  QCoro::Task<bool> setStringList(QString key, QStringList value);
  // Writes nothing (and answers true) when the value is already stored.
  QCoro::Task<bool> setIfChanged(QString key, Json value);
  QCoro::Task<bool> remove(QString key);
  // Saves the fallback values (one save per turn of the event loop); false while read-only.
  QCoro::Task<bool> persist();
  // (Re)loads: the platform store reloads, the fallback values are read again.
  QCoro::Task<> load(bool initial = false);

  bool usesPlatformStore() const { return platform_ != nullptr; }
  bool isReadOnly() const { return readOnly_; }

 private:
  struct SaveInFlight;
  std::optional<Json> lookup(const QString& key) const;
  SecureStorePtr fallbackStore();
  QCoro::Task<> scheduledSave();
  static QCoro::Task<> retryLoad(std::weak_ptr<PreferenceStore> store);

  std::unique_ptr<platform::PreferenceBackend> platform_;
  SecureStorePtr fallbackStore_;
  Json fallback_ = Json::object();
  bool readOnly_ = false;
  bool readOnlySaveReported_ = false;
  std::shared_ptr<SaveInFlight> saveInFlight_;
  std::unique_ptr<QObject> timers_;
};

template <typename T>
std::optional<T> PreferenceStore::find(const Pref<T>& declared) const {
  if constexpr (std::is_same_v<T, QString>)
    return getString(declared.key);
  else if constexpr (std::is_same_v<T, bool>)
    return getBool(declared.key);
  else if constexpr (std::is_same_v<T, qint64>)
    return getInt(declared.key);
  else
    return getStringList(declared.key);
}

template <typename T>
QCoro::Task<bool> PreferenceStore::set(const Pref<T>& declared, T value) {
  if constexpr (std::is_same_v<T, QString>)
    return setString(declared.key, std::move(value));
  else if constexpr (std::is_same_v<T, bool>)
    return setBool(declared.key, value);
  else if constexpr (std::is_same_v<T, qint64>)
    return setInt(declared.key, value);
  else
    return setStringList(declared.key, std::move(value));
}

// The start-up step: registers the store on a first set-up (stage 3.0), or waits for the
// registered one and reloads it (stages 4.0 to 6.0, lines "Ir:S" and "Irc:S").
QCoro::Task<> initPreferenceStore();

}  // namespace app
