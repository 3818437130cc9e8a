/*
 * Decides which secure store a caller gets. An installed factory comes first; without one the
 * backend setting picks the system keychain or the encrypted file store, and the session bus is
 * asked only for "auto". The account is resolved before either path, so a factory sees the default
 * account too, not an empty one.
 */
#include "secure_store.h"

#include "file_store.h"
#include "qtkeychain_store.h"

#include "platform/config/settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStandardPaths>

namespace platform {

namespace {
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");

// A function-local static is built on first use, so the factory can be set while other files'
// statics are still being initialised.
SecureStoreFactory& factory() {
  static SecureStoreFactory f;
  return f;
}
// The settings of the secure store; an empty folder is the one in the application-support
// folder.
const Setting<QString> kDefaultAccount{"keychain.default_account",
                                       QStringLiteral("com.plenvik424.mac")};
const Setting<QString> kBackend{"keychain.backend", QStringLiteral("auto")};
const Setting<QString> kFileStoreFolder{"keychain.file_store_dir", {}};

}  // namespace

QString defaultAccount() { return read(kDefaultAccount); }

bool secretServiceAvailable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(kSecretService);
  if (registered.isValid() && registered.value()) return true;
  // A service that is not running but that the bus can start on demand counts as available too.
  const QDBusReply<QStringList> activatable =
      bus.interface()->call(QStringLiteral("ListActivatableNames"));
  return activatable.isValid() && activatable.value().contains(kSecretService);
}

void setSecureStoreFactory(SecureStoreFactory f) { factory() = std::move(f); }

std::shared_ptr<SecureKeyValueStore> openSecureStore(const KeychainOptions& options) {
  KeychainOptions opened = options;
  if (opened.account.isEmpty()) opened.account = defaultAccount();
  if (factory()) return factory()(opened);

  const QString choice = read(kBackend);
  // Any value other than "keychain" and "auto", a misspelt one included, leaves this false and so
  // selects the file store.
  bool useKeychain = choice == QLatin1String("keychain");
  if (choice == QLatin1String("auto")) {
    // The bus is asked once per process: the answer does not change while the session lasts.
    static const bool keychainAnswers = secretServiceAvailable();
    useKeychain = keychainAnswers;
  }
  if (useKeychain) return std::make_shared<QtKeychainStore>(opened.account);
  QString dir = read(kFileStoreFolder);
  if (dir.isEmpty())
    dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
          QStringLiteral("/keystore");
  return std::make_shared<EncryptedFileStore>(dir, opened.account);
}

}  // namespace platform
