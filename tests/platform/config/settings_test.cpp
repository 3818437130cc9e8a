#include "platform/config/settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using platform::Settings;

namespace {

QString writeFile(const QTemporaryDir& dir, const QByteArray& content) {
  const QString path = dir.filePath("client.json");
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(content);
  return path;
}

TEST(SettingsTest, ReadsDottedKeysOverDefaults) {
  QTemporaryDir dir;
  Settings s;
  QString error;
  ASSERT_TRUE(s.loadFile(
      writeFile(dir,
                R"({"backend":{"hosts":["a","b"],"mode":"zelt","port":"8443","on":"yes"},"n":3})"),
      &error))
      << error.toStdString();
  EXPECT_EQ(s.list("backend.hosts"), (QStringList{"a", "b"}));
  EXPECT_EQ(s.text("backend.mode"), "zelt");
  EXPECT_EQ(s.integer("backend.port"), 8443);
  EXPECT_TRUE(s.flag("backend.on"));
  EXPECT_EQ(s.integer("n"), 3);
  EXPECT_EQ(s.text("backend.missing", "fallback"), "fallback");
  EXPECT_EQ(s.integer("backend.mode", 7), 7) << "a value of the wrong type gives the default";
}

TEST(SettingsTest, FileComesFromArgumentsThenEnvironment) {
  EXPECT_EQ(Settings::configPathFrom({"--config", "/a.json"}), "/a.json");
  EXPECT_EQ(Settings::configPathFrom({"--lang=en", "--config=/b.json"}), "/b.json");
  qputenv("PLENVIK_CONFIG", "/c.json");
  EXPECT_EQ(Settings::configPathFrom({}), "/c.json");
  EXPECT_EQ(Settings::configPathFrom({"--config", "/a.json"}), "/a.json");
  qunsetenv("PLENVIK_CONFIG");
  EXPECT_EQ(Settings::configPathFrom({}), "");
}

TEST(SettingsTest, BadFilesAreClearErrors) {
  QTemporaryDir dir;
  Settings s;
  QString error;
  EXPECT_FALSE(s.loadFile(dir.filePath("missing.json"), &error));
  EXPECT_TRUE(error.contains("missing.json"));
  EXPECT_FALSE(s.loadFile(writeFile(dir, "[1,2]"), &error));
  EXPECT_TRUE(error.contains("not a JSON object"));
  EXPECT_TRUE(s.loadFromArguments({}, &error)) << "no file named is not an error";
}

TEST(SettingsTest, SetCreatesNestedKeys) {
  Settings s;
  s.set("a.b.c", "x");
  s.set("a.d", 5);
  EXPECT_EQ(s.text("a.b.c"), "x");
  EXPECT_EQ(s.integer("a.d"), 5);
  EXPECT_EQ(s.list("a.b.c"), QStringList{"x"});
}

}  // namespace
