// The secure values: the stored text form, the skipped unchanged writes, the retries, the purge
// of values that no longer decrypt, and the replacing write.

#include "core_fixture.h"

#include "app/core/secure_store.h"

#include "platform/keychain/file_store.h"
#include "platform/keychain/memory_store.h"

namespace {

using Op = platform::MemorySecureStore::Op;

class SecureStoreTest : public coretest::CoreWorld {
 protected:
  bool write(const QString& key, std::optional<QString> value) {
    return result(app::secureStoreWrite(key, value, store));
  }
  std::optional<QString> read(const QString& key) {
    return result(app::secureStoreRead(key, store));
  }

  std::shared_ptr<platform::MemorySecureStore> store =
      std::make_shared<platform::MemorySecureStore>();
};

TEST_F(SecureStoreTest, StoredTextIsIvThenCipherTextOfWholeBlocks) {
  struct Case {
    int bytes;
    int length;
  } cases[] = {{0, 48}, {1, 48}, {15, 48}, {16, 68}, {31, 68}, {32, 88}};
  for (const auto& c : cases) {
    const QString value(c.bytes, QLatin1Char('x'));
    const QString stored = app::encryptWithAppKey(value);
    EXPECT_EQ(stored.size(), c.length) << c.bytes << " bytes";
    EXPECT_EQ(QByteArray::fromBase64(stored.left(24).toLatin1()).size(), 16);
    EXPECT_EQ(app::decryptWithAppKey(stored), value);
    EXPECT_EQ(QString::fromLatin1(QByteArray::fromBase64(stored.mid(24).toLatin1()).toBase64()),
              stored.mid(24))
        << "standard base64 with its padding, as toBase64 writes it";
    const QString fromUtf8 = app::encryptUtf8WithAppKey(value.toUtf8());
    EXPECT_EQ(fromUtf8.size(), c.length) << "the same form from UTF-8";
    EXPECT_EQ(app::decryptWithAppKey(fromUtf8), value);
  }
  EXPECT_NE(app::encryptWithAppKey("same"), app::encryptWithAppKey("same"))
      << "a fresh IV on every write";
  const QString large(200 * 1024, QLatin1Char('n'));  // a large node list is kept this way
  EXPECT_EQ(app::decryptWithAppKey(app::encryptWithAppKey(large)), large);
  const QString chinese = QStringLiteral("普兰维克 ✓");
  EXPECT_EQ(app::decryptWithAppKey(app::encryptWithAppKey(chinese)), chinese);
}

// "secret value" is 12 bytes, so its last block ends in four padding bytes of 4. Counter mode
// flips a plain byte with its cipher byte: 4 ^ 0x15 makes the last padding byte 17.
QString tamperedLastByte(const QString& sealed) {
  QByteArray cipher = QByteArray::fromBase64(sealed.mid(24).toLatin1());
  cipher[cipher.size() - 1] = char(cipher.back() ^ 0x15);
  return sealed.left(24) + QString::fromLatin1(cipher.toBase64());
}

TEST_F(SecureStoreTest, DecryptionFailuresGiveTheEmptyText) {
  const QString good = app::encryptWithAppKey("secret value");
  const QString cases[] = {
      QString(),                               // nothing
      QStringLiteral("!!!!") + good.mid(4),    // IV that is not base64
      good.left(24) + QStringLiteral("*&^%"),  // cipher text that is not base64
      good.left(24) + good.mid(24, 20),        // not a whole number of blocks
      good.left(24),                           // no cipher text
      tamperedLastByte(good),                  // padding that says 17 bytes
  };
  for (const QString& text : cases)
    EXPECT_EQ(app::decryptWithAppKey(text), QString()) << text.toStdString();
  // Under another key the counter stream differs: the padding check fails or gives other bytes,
  // never the secret (which of the two depends on the random IV).
  const QString otherKey =
      app::aesEncryptText("secret value", QString(QByteArray(32, '\x07').toBase64()));
  EXPECT_NE(app::decryptWithAppKey(otherKey), QStringLiteral("secret value"));
}

TEST_F(SecureStoreTest, CounterModeWithoutPaddingDecryptsAStreamOfAnyLength) {
  // The needle pages' form: the same counter mode, no padding, any length.
  const QString key = app::appKey();
  const QByteArray iv(16, '\x01');
  const QString padded = app::aesEncryptText("hub-a.example|hub-b.example", key);
  const QString plain = app::aesDecryptText(padded, key, std::nullopt);
  EXPECT_TRUE(plain.startsWith("hub-a.example|hub-b.example"));
  EXPECT_EQ(plain.size(), 32) << "without padding removal the padding bytes stay";
  // A stream of 5 bytes (not a block) decrypts too.
  const QString cut =
      padded.left(24) +
      QString::fromLatin1(QByteArray::fromBase64(padded.mid(24).toLatin1()).left(5).toBase64());
  EXPECT_EQ(app::decryptWithAppKey(cut, std::nullopt), "hub-a");
  EXPECT_EQ(app::decryptWithAppKey(cut), QString()) << "with PKCS7 a partial block is a failure";
}

TEST_F(SecureStoreTest, TheApplicationKeyIsASettingWithTheBuiltInDefault) {
  const QString builtIn = app::appKey();
  EXPECT_EQ(builtIn.size(), 44);
  EXPECT_EQ(QByteArray::fromBase64(builtIn.toLatin1()).size(), 32);
  // The development backend seals its needle pages with its own copy of the key.
  const Json backend = app::parseJson(
      testsupport::readText(testsupport::sourceDir() + "/devstack/backend/backend.json").toUtf8());
  EXPECT_EQ(builtIn.toStdString(), backend["app"]["aes_key"].get<std::string>());
  const QString stored = app::encryptWithAppKey("value");
  platform::Settings::instance().set(QStringLiteral("app.aes_key"),
                                     QString(QByteArray(32, 'k').toBase64()).toStdString());
  EXPECT_NE(app::appKey(), builtIn);
  EXPECT_EQ(app::decryptWithAppKey(stored), QString())
      << "a value under another key does not decrypt";
}

// Under a wrong key about one value in 256 still ends in valid padding; its bytes are no UTF-8
// text, and that is a failure too, never a garbled value.
TEST_F(SecureStoreTest, AWrongKeyThatHappensToGiveValidPaddingStillDoesNotDecrypt) {
  const QString sealing = QString(QByteArray(32, 's').toBase64());
  const QString other = QString(QByteArray(32, 'o').toBase64());
  int found = 0;
  for (int i = 0; i < 200000 && found < 3; ++i) {
    const QString stored = app::aesEncryptText("value", sealing);
    // Without padding removal: the bytes as text, U+FFFD where they are no UTF-8.
    const QString raw = app::aesDecryptText(stored, other, std::nullopt);
    if (!raw.endsWith(QChar(1)) || !raw.contains(QChar::ReplacementCharacter)) continue;
    ++found;
    EXPECT_THROW(app::aesDecryptText(stored, other, QStringLiteral("PKCS7")), app::AppError);
  }
  EXPECT_EQ(found, 3) << "no wrong-key value with valid padding came up";
  EXPECT_EQ(app::aesDecryptText(app::aesEncryptText("väluе ✓", sealing), sealing,
                                QStringLiteral("PKCS7")),
            "väluе ✓");
}

TEST_F(SecureStoreTest, UnchangedWritesAreSkipped) {
  ASSERT_TRUE(write("user", QStringLiteral("{\"uid\":\"1\"}")));
  ASSERT_TRUE(write("user", QStringLiteral("{\"uid\":\"1\"}")));
  EXPECT_EQ(store->calls(Op::Write), 1) << "the same value twice is one keychain write";

  ASSERT_TRUE(write("user", QStringLiteral("{\"uid\":\"2\"}")));
  EXPECT_EQ(store->calls(Op::Write), 2);

  app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();  // a new process
  ASSERT_EQ(read("user"), QStringLiteral("{\"uid\":\"2\"}"));
  ASSERT_TRUE(write("user", QStringLiteral("{\"uid\":\"2\"}")));
  EXPECT_EQ(store->calls(Op::Write), 2) << "writing a value just read performs no write";
  ASSERT_TRUE(result(app::secureStoreWriteUtf8("user", QByteArray("{\"uid\":\"2\"}"), store)));
  EXPECT_EQ(store->calls(Op::Write), 2) << "nor does writing it as UTF-8";
  ASSERT_TRUE(result(app::secureStoreWriteUtf8("user", QByteArray("{\"uid\":\"3\"}"), store)));
  EXPECT_EQ(store->calls(Op::Write), 3);
  EXPECT_EQ(read("user"), QStringLiteral("{\"uid\":\"3\"}"));
}

// What is skipped is a value the same store holds already: another store (one given to the
// call, or the one that replaced it) still gets the write, also when the first store's write
// finishes only after a fresh start (the file store writes on its own thread).
TEST_F(SecureStoreTest, AnUnchangedValueIsSkippedOnlyForTheStoreThatHoldsIt) {
  const QString value = QStringLiteral("{\"en\":{\"us_la\":\"Los Angeles\"}}");
  ASSERT_TRUE(write("remoteRegions", value));
  auto other = std::make_shared<platform::MemorySecureStore>();
  ASSERT_TRUE(result(app::secureStoreWrite("remoteRegions", value, other)));
  EXPECT_EQ(other->calls(Op::Write), 1) << "the other store did not hold the value";
  EXPECT_EQ(result(app::secureStoreRead("remoteRegions", other)), value);

  auto files = std::make_shared<platform::EncryptedFileStore>(appDataDir() + "/keystore",
                                                              "plenvik_app_config_service");
  app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();
  auto late = app::secureStoreWrite("remoteRegions", value, files);
  app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();  // a fresh start
  ASSERT_TRUE(result(std::move(late)));
  auto fresh = std::make_shared<platform::MemorySecureStore>();
  ASSERT_TRUE(result(app::secureStoreWrite("remoteRegions", value, fresh)));
  EXPECT_EQ(fresh->calls(Op::Write), 1)
      << "the file store's late write made the fresh store's write look done";
  EXPECT_TRUE(fresh->items.contains("remoteRegions"));
}

TEST_F(SecureStoreTest, TheWriteReplacesInOneStepWithoutDeletingFirst) {
  ASSERT_TRUE(write("serverConfig", QStringLiteral("old")));
  ASSERT_TRUE(write("serverConfig", QStringLiteral("new")));
  EXPECT_EQ(store->calls(Op::Remove), 0) << "no moment in which the key is absent";
  EXPECT_EQ(read("serverConfig"), "new");
}

TEST_F(SecureStoreTest, NullDeletesAndForgetsTheFingerprint) {
  ASSERT_TRUE(write("hostList", QStringLiteral("a|b")));
  ASSERT_TRUE(write("hostList", std::nullopt));
  EXPECT_FALSE(store->items.contains("hostList"));
  ASSERT_TRUE(write("hostList", QStringLiteral("a|b")));
  EXPECT_EQ(store->calls(Op::Write), 2) << "the old value is written again after the delete";
  EXPECT_EQ(read("hostList"), "a|b");
}

TEST_F(SecureStoreTest, ThePreferenceBlobIsWrittenEveryTime) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write("SharedPreferences", QStringLiteral("{\"a\":1}")));
  EXPECT_EQ(store->calls(Op::Write), 3);
}

TEST_F(SecureStoreTest, PlatformFailuresAreRetriedFiveTimes) {
  struct Case {
    int failures;
    bool written;
  } cases[] = {{5, true}, {6, false}};
  for (const auto& c : cases) {
    store = std::make_shared<platform::MemorySecureStore>();
    app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();
    store->failNext(Op::Write, c.failures);
    EXPECT_EQ(write("k", QStringLiteral("v")), c.written) << c.failures;
    EXPECT_EQ(store->calls(Op::Write), std::min(c.failures + 1, 6)) << "at most six attempts";

    store->failNext(Op::Read, c.failures);
    const auto before = store->calls(Op::Read);
    EXPECT_EQ(read("k").has_value(), c.written) << c.failures;
    EXPECT_EQ(store->calls(Op::Read) - before, std::min(c.failures + 1, 6));
  }
  store->failNext(Op::Read, -1);
  auto out = coretest::finish(clock.get(), app::secureStoreRead(QStringLiteral("k"), store, true));
  ASSERT_TRUE(out->done);
  EXPECT_TRUE(out->error) << "with rethrow the platform failure is passed on";
}

TEST_F(SecureStoreTest, ValuesThatDoNotDecryptArePurged) {
  struct Case {
    const char* name;
    QString stored;
    std::optional<QString> read;
  } cases[] = {
      {"first 24 not base64",
       QStringLiteral("****************************AAAAAAAAAAAAAAAAAAAAAA=="), std::nullopt},
      {"another key", app::aesEncryptText("x", QString(QByteArray(32, 'z').toBase64())),
       std::nullopt},
      {"empty text encrypted", app::encryptWithAppKey(QString()), std::nullopt},
      {"stored empty", QString(), QString()},
  };
  for (const auto& c : cases) {
    store->items.insert("deviceID", c.stored);
    EXPECT_EQ(read("deviceID"), c.read) << c.name;
    EXPECT_EQ(store->items.contains("deviceID"), c.read.has_value())
        << c.name << ": purged when unreadable";
  }
}

TEST_F(SecureStoreTest, EncryptionThatFailsLeavesTheStoredValue) {
  ASSERT_TRUE(write("password", QStringLiteral("kept")));
  platform::Settings::instance().set(QStringLiteral("app.aes_key"), "not a key");
  EXPECT_FALSE(write("password", QStringLiteral("new")));
  EXPECT_TRUE(store->items.contains("password"))
      << "a failed encryption must not delete the old value";
}

TEST_F(SecureStoreTest, WithoutTheLocatorsStoreNothingIsRetried) {
  auto out = coretest::finish(clock.get(),
                              app::secureStoreWrite(QStringLiteral("k"), QStringLiteral("v")));
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value, false);
  app::ServiceLocator::instance().registerSingleton(
      std::make_shared<app::SecureStoreOptions>(platform::KeychainOptions{"acct"}));
  out = coretest::finish(clock.get(),
                         app::secureStoreWrite(QStringLiteral("k"), QStringLiteral("v")));
  EXPECT_EQ(out->value, true) << "the registered options' store is used";
  EXPECT_EQ(app::ServiceLocator::instance().get<app::SecureStoreOptions>()->store()->backend(),
            "file");
}

TEST_F(SecureStoreTest, ValuesSurviveARestartInTheFileStore) {
  const QString dir = appDataDir() + "/keystore";
  auto first = std::make_shared<platform::EncryptedFileStore>(dir, "plenvik_app_config_service");
  ASSERT_TRUE(
      result(app::secureStoreWrite(QStringLiteral("username"), QStringLiteral("alice"), first)));
  app::ServiceLocator::instance()
      .forget<app::SecureStoreFingerprints>();  // a new process remembers nothing
  auto second = std::make_shared<platform::EncryptedFileStore>(dir, "plenvik_app_config_service");
  EXPECT_EQ(result(app::secureStoreRead(QStringLiteral("username"), second)), "alice");
  const auto json = result(app::secureStoreReadJson(QStringLiteral("username"), second));
  EXPECT_FALSE(json.has_value()) << "a text that is not JSON reads as none";
}

// The file store writes on its own thread; a write it could not make is still a failed write,
// and the value it was to replace stays readable.
TEST_F(SecureStoreTest, AWriteTheFileStoreCouldNotMakeIsAFailure) {
  const QString dir = appDataDir() + "/keystore";
  auto files = std::make_shared<platform::EncryptedFileStore>(dir, "plenvik_app_config_service");
  ASSERT_TRUE(
      result(app::secureStoreWrite(QStringLiteral("username"), QStringLiteral("alice"), files)));
  // A file where the store's folder was: no new item can be made there (not even by root).
  ASSERT_TRUE(QDir().rename(dir, dir + "-aside"));
  {
    QFile blocker(dir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  const bool written =
      result(app::secureStoreWrite(QStringLiteral("username"), QStringLiteral("bob"), files));
  ASSERT_TRUE(QFile::remove(dir));
  ASSERT_TRUE(QDir().rename(dir + "-aside", dir));
  EXPECT_FALSE(written) << "a write that did not reach the disk is not a success";
  EXPECT_EQ(result(app::secureStoreRead(QStringLiteral("username"), files)), "alice");
}

}  // namespace
