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

SecureStoreFactory& factory() {
  static SecureStoreFactory f;
  return f;
}
}  // namespace

QString defaultAccount() {
  return Settings::instance().text(QStringLiteral("keychain.default_account"),
                                   QStringLiteral("com.plenvik424.mac"));
}

bool secretServiceAvailable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(kSecretService);
  if (registered.isValid() && registered.value()) return true;
  const QDBusReply<QStringList> activatable =
      bus.interface()->call(QStringLiteral("ListActivatableNames"));
  return activatable.isValid() && activatable.value().contains(kSecretService);
}

void setSecureStoreFactory(SecureStoreFactory f) { factory() = std::move(f); }

std::shared_ptr<SecureKeyValueStore> openSecureStore(const KeychainOptions& options) {
  KeychainOptions opened = options;
  if (opened.account.isEmpty()) opened.account = defaultAccount();
  if (factory()) return factory()(opened);

  const QString choice =
      Settings::instance().text(QStringLiteral("keychain.backend"), QStringLiteral("auto"));
  bool useKeychain = choice == QLatin1String("keychain");
  if (choice == QLatin1String("auto")) {
    // The bus is asked once per process: the answer does not change while the session lasts.
    static const bool keychainAnswers = secretServiceAvailable();
    useKeychain = keychainAnswers;
  }
  if (useKeychain) return std::make_shared<QtKeychainStore>(opened.account);
  const QString dir =
      Settings::instance().text(QStringLiteral("keychain.file_store_dir"),
                                QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                    QStringLiteral("/keystore"));
  return std::make_shared<EncryptedFileStore>(dir, opened.account);
}

}  // namespace platform
