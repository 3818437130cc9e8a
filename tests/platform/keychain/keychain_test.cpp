// The secure key-value stores: the encrypted file store, and the system keychain through
// qtkeychain when a Secret Service answers (ctest runs that part under its own D-Bus session
// with gnome-keyring).

#include "test_env.h"

#include "platform/config/settings.h"
#include "platform/keychain/file_store.h"
#include "platform/keychain/qtkeychain_store.h"
#include "platform/keychain/secure_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using platform::KeychainError;

// Runs a task on the real event loop until it finishes (D-Bus replies arrive there).
template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto body = [&]() -> QCoro::Task<> {
    try {
      value = co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  body();  // the closure outlives the coroutine: it is waited for here
  EXPECT_TRUE(testsupport::waitFor([&] { return done; }, 20000));
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}
struct Done {};
QCoro::Task<Done> done(QCoro::Task<> task) {
  co_await std::move(task);
  co_return Done{};
}
void await(QCoro::Task<> task) { await(done(std::move(task))); }

class FileStoreTest : public ::testing::Test {
 protected:
  QString dir() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/keystore";
  }
  platform::EncryptedFileStore store{dir(), "plenvik_app_config_service"};
};

TEST_F(FileStoreTest, ValuesSurviveANewStoreAndAreReplacedInPlace) {
  store.writeNow("user", "first");
  store.writeNow("user", "second");
  platform::EncryptedFileStore reopened(dir(), "plenvik_app_config_service");
  EXPECT_EQ(reopened.readNow("user"), QString("second"));
  EXPECT_FALSE(reopened.readNow("missing").has_value());
  EXPECT_FALSE(QFile::exists(store.itemPath("user") + ".tmp")) << "no temporary file is left";
  reopened.removeNow("user");
  reopened.removeNow("user");  // removing a missing item is not an error
  EXPECT_FALSE(store.readNow("user").has_value());
}

TEST_F(FileStoreTest, AccountsKeepTheirOwnItems) {
  platform::EncryptedFileStore other(dir(), "tivara_app_config_service");
  store.writeNow("user", "plenvik user");
  other.writeNow("user", "tivara user");
  EXPECT_EQ(store.readNow("user"), QString("plenvik user"));
  EXPECT_EQ(other.readNow("user"), QString("tivara user"));
}

TEST_F(FileStoreTest, NothingIsStoredInTheClearAndOnlyTheUserCanRead) {
  store.writeNow("password", "hunter2-and-more");
  const QByteArray raw = [&] {
    QFile f(store.itemPath("password"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }();
  EXPECT_FALSE(raw.contains("hunter2")) << "the item is sealed";
  EXPECT_FALSE(QFileInfo(store.itemPath("password")).fileName().contains("password"))
      << "the key name is not shown either";
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(store.itemPath("password")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(QFile::encodeName(dir()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(dir() + "/store.key").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A damaged or moved item does not open: it is reported once (Corrupt), kept aside as
// ".corrupt" and then reads as absent, so a new write replaces it.
TEST_F(FileStoreTest, ADamagedOrMovedItemDoesNotOpen) {
  store.writeNow("a", "value a");
  store.writeNow("b", "value b");
  // b's sealed text copied over a's file: the seal binds it to b's name.
  QFile::remove(store.itemPath("a"));
  ASSERT_TRUE(QFile::copy(store.itemPath("b"), store.itemPath("a")));
  try {
    store.readNow("a");
    FAIL() << "a moved item must not open";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.code(), KeychainError::Code::Corrupt);
  }
  QFile f(store.itemPath("b"));
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  f.seek(f.size() - 1);
  f.write("!");
  f.close();
  const QByteArray damagedB = [&] {
    QFile d(store.itemPath("b"));
    EXPECT_TRUE(d.open(QIODevice::ReadOnly));
    return d.readAll();
  }();
  EXPECT_THROW(store.readNow("b"), KeychainError);
  for (const char* key : {"a", "b"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store.readNow(key).has_value()) << "reported once, then absent";
    EXPECT_TRUE(QFile::exists(store.itemPath(key) + ".corrupt"));
  }
  QFile aside(store.itemPath("b") + ".corrupt");
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), damagedB);
  store.writeNow("b", "value b again");
  EXPECT_EQ(store.readNow("b"), QString("value b again"));
}

TEST_F(FileStoreTest, TheStoreKeyIsMadeOnceForTheInstallation) {
  store.writeNow("x", "1");
  const QByteArray key = [&] {
    QFile f(dir() + "/store.key");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }();
  EXPECT_EQ(key.size(), 32);
  platform::EncryptedFileStore again(dir(), "plenvik_app_config_service");
  again.writeNow("y", "2");
  QFile f(dir() + "/store.key");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), key);
}

TEST_F(FileStoreTest, TheAsynchronousOperationsAndTheChoiceOfBackend) {
  platform::Settings::instance().reset();
  platform::Settings::instance().set("keychain.backend", "file");
  auto opened = platform::openSecureStore({});
  EXPECT_EQ(opened->backend(), "file");
  EXPECT_EQ(opened->account(), "com.plenvik424.mac") << "empty options are the default account";
  await(opened->write("k", "v"));
  EXPECT_EQ(await(opened->read("k")), QString("v"));
  await(opened->remove("k"));
  EXPECT_FALSE(await(opened->read("k")).has_value());
  platform::Settings::instance().reset();
}

// The operations run on the file store's own thread in the order they were asked: a read asked
// after writes sees the last of them, a removal asked after a write removes it.
TEST_F(FileStoreTest, OperationsRunInTheOrderTheyWereAsked) {
  std::vector<QCoro::Task<>> writes;
  for (int i = 0; i < 30; ++i) writes.push_back(store.write("burst", QString::number(i)));
  writes.push_back(store.write("gone", "soon removed"));
  writes.push_back(store.remove("gone"));
  auto burst = store.read("burst");
  auto gone = store.read("gone");
  EXPECT_EQ(await(std::move(burst)), QString("29")) << "the last write of the burst is kept";
  EXPECT_FALSE(await(std::move(gone)).has_value());
  for (auto& write : writes) await(std::move(write));
  EXPECT_EQ(platform::EncryptedFileStore(dir(), "plenvik_app_config_service").readNow("burst"),
            QString("29"));
}

// A store that goes with writes still queued waits for them: when it is gone, they are on the
// disk (looked at directly, not through the store's thread).
TEST_F(FileStoreTest, AStoreGoneWithWritesQueuedLosesNone) {
  auto doomed = std::make_unique<platform::EncryptedFileStore>(dir(), "plenvik_app_config_service");
  for (int i = 0; i < 20; ++i) {
    doomed->write("k" + QString::number(i % 4), QString::number(i));  // nobody awaits them
  }
  doomed.reset();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const QString key = "k" + QString::number(k);
    EXPECT_TRUE(QFile::exists(store.itemPath(key)));
    EXPECT_EQ(store.readNow(key), QString::number(16 + k));
  }
  EXPECT_TRUE(QDir(dir()).entryList({"*.tmp*"}, QDir::Files).isEmpty());
}

// So does the process: writes queued when it exits (its store never destroyed) are on the disk.
TEST_F(FileStoreTest, WritesQueuedWhenTheProcessExitsAreNotLost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs the test afresh
  // The child has a home of its own: the folder is handed to it.
  QString folder = qEnvironmentVariable("PLENVIK_TEST_EXIT_STORE");
  if (folder.isEmpty()) {
    folder = dir() + "-exit";
    qputenv("PLENVIK_TEST_EXIT_STORE", folder.toUtf8());
  }
  EXPECT_EXIT(
      {
        auto* kept = new platform::EncryptedFileStore(folder, "plenvik_app_config_service");
        // One write done first: the libraries the store's thread uses are set up by then, and
        // the writes queued behind it still run at exit, after their own clean-ups.
        kept->writeNow("k", "first");
        for (int i = 0; i < 20; ++i) kept->write("k", QString::number(i));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  qunsetenv("PLENVIK_TEST_EXIT_STORE");
  EXPECT_EQ(platform::EncryptedFileStore(folder, "plenvik_app_config_service").readNow("k"),
            QString("19"));
}

// A failure on the store's thread reaches the caller as it did: the operation throws.
TEST_F(FileStoreTest, AFailingOperationIsReportedToTheCaller) {
  const QString blocker = dir() + "-blocker";
  QDir().mkpath(QFileInfo(blocker).path());
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // Its folder cannot be made: a file stands where the folder's parent would be.
  platform::EncryptedFileStore blocked(blocker + "/keystore", "plenvik_app_config_service");
  try {
    await(blocked.write("k", "v"));
    FAIL() << "a write that did not reach the disk must not succeed";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.code(), KeychainError::Code::AccessDenied);
  }
  EXPECT_THROW(blocked.writeNow("k", "v"), KeychainError);
  // The failure is the operation's own: the next ones run.
  await(store.write("k", "v"));
  EXPECT_EQ(await(store.read("k")), QString("v"));
}

// Against the real Secret Service (ctest's platform_keychain_secret_service). Without one on
// the session bus these cases are skipped, unless the run says one is expected.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::secretServiceAvailable()) {
      if (qEnvironmentVariableIsSet("PLENVIK_EXPECT_SECRET_SERVICE"))
        FAIL() << "no Secret Service on the session bus";
      GTEST_SKIP() << "no Secret Service on the session bus";
    }
  }
  // A fresh account per test, so runs never see each other's items.
  platform::QtKeychainStore store{"plenvik_test_" +
                                  QUuid::createUuid().toString(QUuid::WithoutBraces)};
};

TEST_F(SecretServiceTest, WritesReplaceReadsAndRemoves) {
  EXPECT_FALSE(await(store.read("user")).has_value());
  await(store.write("user", "first"));
  await(store.write("user", "second"));
  EXPECT_EQ(await(store.read("user")), QString("second"));
  await(store.remove("user"));
  EXPECT_FALSE(await(store.read("user")).has_value());
  await(store.remove("user"));  // removing a missing item is not an error
}

TEST_F(SecretServiceTest, TheAutomaticChoiceTakesTheKeychain) {
  platform::Settings::instance().reset();
  auto opened = platform::openSecureStore({"plenvik_test_auto"});
  EXPECT_EQ(opened->backend(), "keychain");
  const QString big(200 * 1024, QLatin1Char('n'));
  await(opened->write("nodes", big));
  EXPECT_EQ(await(opened->read("nodes")), big) << "a large node list fits";
  await(opened->remove("nodes"));
}

}  // namespace
