/*
 * Answers typed reads and writes from one source: the platform backend when it opened, otherwise
 * an in-memory JSON map saved whole as one secure value. Reads pass through lookup() and a type
 * check. Writes pass through setIfChanged() or remove() and, without a backend, on to persist(),
 * which joins its callers to one scheduledSave(). A failed load() makes the session read-only and
 * starts retryLoad(), which calls load() again until it succeeds or the delays run out. The store
 * must be owned by a shared pointer, because saves and retries take weak references to it.
 */
#include "preference_store.h"

#include "app_status.h"
#include "async.h"
#include "clock.h"
#include "logging.h"
#include "prod_log.h"
#include "service_locator.h"
#include "startup.h"

namespace app {

const QString PreferenceStore::kFallbackKey = QStringLiteral("SharedPreferences");

namespace {
std::shared_ptr<PreferenceStore>& processStore() { return service<ProcessPreferenceStore>().store; }

// Each delay is counted from the end of the previous attempt, so with quick loads the retries fall
// at about 15, 75 and 255 seconds after the failure.
constexpr Milliseconds kRetryDelays[] = {Milliseconds(15000), Milliseconds(60000),
                                         Milliseconds(180000)};

[[noreturn]] void wrongType(const QString& key, const char* wanted) {
  throw PreferenceTypeError(
      QStringLiteral("preference %1 is not %2").arg(key, QLatin1String(wanted)));
}
}  // namespace

// One pending save, shared by the persist() calls that wait for it. The result has to be stored
// before the event is set, because the waiters read it as soon as they wake.
struct PreferenceStore::SaveInFlight {
  AsyncEvent done;
  bool result = false;
};

PreferenceStore::PreferenceStore(std::unique_ptr<platform::PreferenceBackend> platformStore,
                                 SecureStorePtr fallbackStore)
    : platform_(std::move(platformStore)),
      fallbackStore_(std::move(fallbackStore)),
      timers_(std::make_unique<QObject>()) {}

PreferenceStore::~PreferenceStore() = default;

std::unique_ptr<platform::PreferenceBackend> PreferenceSources::openPlatformStore() {
  QString error, damaged;
  auto opened = platform::openUserPreferences(&error, &damaged);
  if (!opened) qCWarning(lcCore).noquote() << "Preferences kept in the secure store:" << error;
  // Said once: the damaged file is out of the way and the next start opens the fresh one.
  if (!damaged.isEmpty()) qCInfo(lcCore).noquote() << damaged;
  return opened;
}

QCoro::Task<std::shared_ptr<PreferenceStore>> PreferenceStore::create() {
  const std::shared_ptr<PreferenceSources> sources = registeredOrDefault<PreferenceSources>();
  std::unique_ptr<platform::PreferenceBackend> opened;
  try {
    opened = sources->openPlatformStore();
  } catch (...) {
    opened.reset();
  }
  if (!processStore()) {
    processStore() = std::make_shared<PreferenceStore>(std::move(opened), sources->fallbackStore());
    // Runs after the store is in its process-wide slot, because load() signals readiness only for
    // the store found there. It is not awaited, so create() can return before the fallback values
    // have arrived.
    processStore()->load(true);
  }
  // A copy: the process keeps its own reference.
  std::shared_ptr<PreferenceStore> store = processStore();
  co_return store;
}

SecureStorePtr PreferenceStore::fallbackStore() {
  // Loaded and saved under one keychain account, the default one: the brand word that names
  // the service locator's account is itself a preference, unknown before this load.
  if (!fallbackStore_) fallbackStore_ = platform::openSecureStore({});
  return fallbackStore_;
}

// The map is consulted only when there is no platform backend; the two are never merged.
std::optional<Json> PreferenceStore::lookup(const QString& key) const {
  if (platform_) return platform_->get(key);
  auto it = fallback_.find(toStd(key));
  if (it == fallback_.end()) return std::nullopt;
  return *it;
}

std::optional<QString> PreferenceStore::getString(const QString& key) const {
  auto v = lookup(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a text");
  return toQString(*v);
}

std::optional<bool> PreferenceStore::getBool(const QString& key) const {
  auto v = lookup(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(key, "a truth value");
  return v->get<bool>();
}

std::optional<qint64> PreferenceStore::getInt(const QString& key) const {
  auto v = lookup(key);
  if (!v) return std::nullopt;
  // A number held as a float, such as 3.0, is not an integer to the JSON library and throws here.
  if (!v->is_number_integer()) wrongType(key, "an integer");
  return v->get<qint64>();
}

std::optional<QStringList> PreferenceStore::getStringList(const QString& key) const {
  auto v = lookup(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongType(key, "a list of texts");
  QStringList out;
  for (const Json& item : *v) {
    // A single item that is not a text rejects the whole list instead of being skipped.
    if (!item.is_string()) wrongType(key, "a list of texts");
    out << toQString(item);
  }
  return out;
}

bool PreferenceStore::containsKey(const QString& key) const {
  if (platform_) return platform_->contains(key);
  return fallback_.contains(toStd(key));
}

QSet<QString> PreferenceStore::getKeys() const {
  QSet<QString> keys;
  if (platform_) {
    for (const QString& k : platform_->keys()) keys.insert(k);
  } else {
    for (auto it = fallback_.begin(); it != fallback_.end(); ++it)
      keys.insert(QString::fromStdString(it.key()));
  }
  return keys;
}

QCoro::Task<bool> PreferenceStore::setString(QString key, QString value) {
  return setIfChanged(std::move(key), toStd(value));
}
QCoro::Task<bool> PreferenceStore::setBool(QString key, bool value) {
  return setIfChanged(std::move(key), value);
}
QCoro::Task<bool> PreferenceStore::setInt(QString key, qint64 value) {
  return setIfChanged(std::move(key), value);
}
QCoro::Task<bool> PreferenceStore::setStringList(QString key, QStringList value) {
  Json list = Json::array();
  for (const QString& s : value) list.push_back(toStd(s));
  return setIfChanged(std::move(key), std::move(list));
}

QCoro::Task<bool> PreferenceStore::setIfChanged(QString key, Json value) {
  const std::optional<Json> current = lookup(key);
  if (current && *current == value) co_return true;
  if (platform_) co_return platform_->set(key, value);
  // Memory changes before the save, so a read sees the new value at once and keeps it even when
  // the save fails or the session is read-only.
  fallback_[toStd(key)] = std::move(value);
  const bool saved = co_await persist();
  co_return saved;
}

QCoro::Task<bool> PreferenceStore::remove(QString key) {
  if (platform_) co_return platform_->remove(key);
  fallback_.erase(toStd(key));
  const bool saved = co_await persist();
  co_return saved;
}

// Joins the writes of one event-loop turn. If three values are set in a row, the first call
// creates the pending save and its zero-delay timer, the other two find it and wait, and the map
// is written once with all three changes.
QCoro::Task<bool> PreferenceStore::persist() {
  if (readOnly_) {
    if (!readOnlySaveReported_) {
      readOnlySaveReported_ = true;
      qCInfo(lcCore).noquote() << QStringLiteral("pss");
    }
    co_return false;
  }
  if (!saveInFlight_) {
    saveInFlight_ = std::make_shared<SaveInFlight>();
    std::weak_ptr<PreferenceStore> weak = weak_from_this();
    singleShot(Milliseconds(0), timers_.get(), [weak] {
      if (auto self = weak.lock()) self->scheduledSave();
    });
  }
  // A local reference is needed because scheduledSave() empties the member before the waiters
  // wake.
  auto inFlight = saveInFlight_;
  co_await inFlight->done.wait();
  co_return inFlight->result;
}

QCoro::Task<> PreferenceStore::scheduledSave() {
  // Detached before the map is serialised: a change made while the write is under way finds no
  // pending save and schedules another, so it is not mistaken for part of this one.
  auto inFlight = std::exchange(saveInFlight_, nullptr);
  if (!inFlight) co_return;
  auto keepAlive = shared_from_this();
  const std::shared_ptr<AppStatusNotifier> status = heldService<AppStatusNotifier>();
  std::optional<QString> blob = QString::fromStdString(fallback_.dump());
  const bool saved = co_await secureStoreWrite(kFallbackKey, std::move(blob), fallbackStore());
  if (!saved) status->setPrefsSaveFailed();
  inFlight->result = saved;
  inFlight->done.set();
}

// Loads the values, moves the session into or out of read-only mode and signals readiness. An
// absent secure value counts as a successful load of an empty map, while a failed read or a value
// that is not an object counts as a failure and leaves the map as it was.
QCoro::Task<> PreferenceStore::load(bool initial) {
  auto keepAlive = weak_from_this().lock();
  const std::shared_ptr<AppStatusNotifier> status = heldService<AppStatusNotifier>();
  const bool wasReadOnly = readOnly_;
  if (platform_) {
    // The initial load skips this, since the backend has only just been opened.
    if (!initial) platform_->reload();
  } else {
    bool loaded = false;
    try {
      const std::optional<Json> blob =
          co_await secureStoreReadJson(kFallbackKey, fallbackStore(), true);
      const Json values = blob.value_or(Json::object());
      if (!values.is_object()) throw AppError("the saved preferences are not an object");
      // Values set while read-only are laid over the loaded ones.
      const Json meanwhile = wasReadOnly ? fallback_ : Json::object();
      fallback_ = values;
      for (auto it = meanwhile.begin(); it != meanwhile.end(); ++it)
        fallback_[it.key()] = it.value();
      // Has to be cleared before the persist() below, which refuses to save while it is set.
      readOnly_ = false;
      loaded = true;
    } catch (...) {
      loaded = false;
    }
    if (loaded && wasReadOnly) {
      qCInfo(lcCore).noquote() << QStringLiteral("psrr");
      status->clearPrefsReadOnly();
      co_await persist();
    } else if (!loaded && !wasReadOnly) {
      // Reached only on the change into read-only mode, so a load that fails during the retries
      // does not start a second retry loop.
      readOnly_ = true;
      qCInfo(lcCore).noquote() << QStringLiteral("psro");
      status->setPrefsReadOnly();
      retryLoad(weak_from_this());
    }
  }
  // Signalled after a failed load too, so code waiting for the store gets a read-only one instead
  // of waiting through the retries.
  if (processStore().get() == this) ServiceLocator::instance().signalReady<PreferenceStore>();
}

// Holds only a weak reference while it sleeps, so a waiting retry does not keep the store alive.
// It ends early once the store is gone or some other load has succeeded; after the last delay it
// gives up.
QCoro::Task<> PreferenceStore::retryLoad(std::weak_ptr<PreferenceStore> weak) {
  const std::shared_ptr<AppStatusNotifier> status = heldService<AppStatusNotifier>();
  bool first = true;
  for (Milliseconds delay : kRetryDelays) {
    co_await sleepFor(delay);
    auto self = weak.lock();
    if (!self || !self->readOnly_) co_return;
    co_await self->load();
    if (first && self->readOnly_) {
      qCInfo(lcCore).noquote() << QStringLiteral("psrf");
      status->releaseReadOnlyNotice();
    }
    first = false;
  }
}

QCoro::Task<> initPreferenceStore() {
  auto& locator = ServiceLocator::instance();
  if (!locator.isRegistered<PreferenceStore>()) {
    locator.registerSignalling<PreferenceStore>(&PreferenceStore::create);
    setStartupStage(3.0);
    co_return;
  }
  setStartupStage(4.0);
  auto store = co_await locator.getAsync<PreferenceStore>();
  QString line = QStringLiteral("Ir:S");
  co_await writeProdLog(line);
  setStartupStage(5.0);
  // If the initial load failed, this is an immediate further attempt; when it succeeds, the
  // waiting retry loop sees that the session is no longer read-only and stops.
  co_await store->load();
  line = QStringLiteral("Irc:S");
  co_await writeProdLog(line);
  setStartupStage(6.0);
}

}  // namespace app
