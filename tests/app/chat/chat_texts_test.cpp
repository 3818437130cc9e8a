// The chat component's texts: both shipped tables carry every key, the language falls back to
// English key by key, placeholders fill in order, and unreadable tables fail.

#include "app/chat/wendle_core/chat_texts.h"

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

void write(const QString& path, const QByteArray& text) {
  QFile f(path);
  // A failed assertion leaves this helper but not the calling test. The file is flushed and closed
  // when `f` goes out of scope, so the caller can read it straight away.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

TEST(ChatTexts, ShippedTablesHoldTheSameKeys) {
  const auto en = app::readChatStrings(QStringLiteral("en"));
  const auto zh = app::readChatStrings(QStringLiteral("zh_hans"));
  EXPECT_GE(en.size(), 84);
  EXPECT_EQ(en.keys().size(), zh.keys().size());
  for (const QString& key : en.keys()) {
    EXPECT_TRUE(key.startsWith("wendle_")) << key.toStdString();
    // The loader fills gaps from English, so a key missing from the Chinese table comes back with
    // its English value and fails here just like an untranslated one.
    EXPECT_NE(en.value(key), zh.value(key)) << key.toStdString() << " is not translated";
  }
  for (int m = 1; m <= 12; ++m) {
    EXPECT_TRUE(en.contains(QStringLiteral("wendle_month_%1").arg(m)));
    EXPECT_TRUE(en.contains(QStringLiteral("wendle_month_short_%1").arg(m)));
  }
}

TEST(ChatTexts, LanguagesFallBackToEnglish) {
  QTemporaryDir dir;
  write(dir.filePath("en.json"), R"({"wendle_a": "A", "wendle_b": "B"})");
  write(dir.filePath("zh_hans.json"), R"({"wendle_a": "甲"})");
  write(dir.filePath("de.json"), R"({"wendle_a": "Ä"})");
  const auto zh = app::readChatStrings(QStringLiteral("zh_hans"), dir.path());
  EXPECT_EQ(zh.value("wendle_a"), "甲");
  EXPECT_EQ(zh.value("wendle_b"), "B") << "a key only English has shows in English";
  // The German file exists and holds a different value, so getting "A" shows that it was ignored,
  // not that it was absent.
  EXPECT_EQ(app::readChatStrings(QStringLiteral("de"), dir.path()).value("wendle_a"), "A")
      << "another language loads English only";
}

TEST(ChatTexts, UnreadableTablesFail) {
  QTemporaryDir dir;
  write(dir.filePath("en.json"), R"({"wendle_a": "A"})");
  // Broken syntax, an array instead of an object, and a number as a value. The English table stays
  // readable throughout, so the loader must report the bad file instead of quietly falling back.
  for (const QByteArray& zh : {QByteArray("{oops"), QByteArray("[1]"), QByteArray(R"({"a": 1})")}) {
    write(dir.filePath("zh_hans.json"), zh);
    EXPECT_THROW(app::readChatStrings(QStringLiteral("zh_hans"), dir.path()), app::ChatStringsError)
        << zh.toStdString();
  }
  QFile::remove(dir.filePath("en.json"));
  EXPECT_THROW(app::readChatStrings(QStringLiteral("en"), dir.path()), app::ChatStringsError);
}

TEST(ChatTexts, Placeholders) {
  const auto en = app::readChatStrings(QStringLiteral("en"));
  const QString text = app::chatText(en, QStringLiteral("wendle_attachment_too_large"),
                                     {{QStringLiteral("limit"), QStringLiteral("25MB")}});
  // The text names the limit twice, so this also shows that each occurrence of a placeholder is
  // replaced.
  EXPECT_EQ(text.count("25MB"), 2);
  EXPECT_FALSE(text.contains("{{"));
  EXPECT_EQ(app::chatText(en, QStringLiteral("wendle_nothing"), {{"x", "1"}}), "wendle_nothing")
      << "a key of neither table answers itself";
  // Filling `a` first turns "{{a}} {{b}}" into "{{b}} {{b}}", and filling `b` then gives "2 2".
  // The reverse order would leave a raw "{{b}}" behind.
  EXPECT_EQ(app::chatText({{"k", "{{a}} {{b}}"}}, "k", {{"a", "{{b}}"}, {"b", "2"}}), "2 2")
      << "values fill in order";
  EXPECT_EQ(app::chatText({{"k", "{{a}}"}}, "k"), "{{a}}");
}

}  // namespace
