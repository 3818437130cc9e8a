/*
 * Checks how dotted keys are read from a JSON settings tree, with conversions and defaults, and
 * how the carrier of the tunnel follows from a folder setting. Tests that load or set values
 * directly use a Settings object of their own. The declared settings and the tunnel functions take
 * no settings argument and read the process-wide Settings::instance(), so their tests call reset()
 * first and last: a value left behind would change what a later test in the same process reads.
 */
#include "platform/config/settings.h"
#include "platform/config/tunnel_carrier.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using platform::Settings;

namespace {

// Writes the content as client.json and returns its path. The QFile is closed when the function
// returns, so the bytes are on file before the caller opens it. A second call with the same folder
// replaces the first content.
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
  // The file holds the port as the string "8443" and the flag as "yes": both are converted to the
  // type asked for, while "n" is a plain number.
  EXPECT_EQ(s.integer("backend.port"), 8443);
  EXPECT_TRUE(s.flag("backend.on"));
  EXPECT_EQ(s.integer("n"), 3);
  EXPECT_EQ(s.text("backend.missing", "fallback"), "fallback");
  EXPECT_EQ(s.integer("backend.mode", 7), 7) << "a value of the wrong type gives the default";
}

TEST(SettingsTest, FileComesFromArgumentsThenEnvironment) {
  EXPECT_EQ(Settings::configPathFrom({"--config", "/a.json"}), "/a.json");
  EXPECT_EQ(Settings::configPathFrom({"--lang=en", "--config=/b.json"}), "/b.json");
  // The variable belongs to the whole process. It stays set for the next two checks, so the second
  // shows that an argument wins over it, and it must be unset before the last one, which expects
  // an empty path.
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
  // This is valid JSON, but its top level is an array, which has no keys to look up.
  EXPECT_FALSE(s.loadFile(writeFile(dir, "[1,2]"), &error));
  EXPECT_TRUE(error.contains("not a JSON object"));
  EXPECT_TRUE(s.loadFromArguments({}, &error)) << "no file named is not an error";
}

TEST(SettingsTest, SetCreatesNestedKeys) {
  Settings s;
  s.set("a.b.c", "x");
  // "a" already exists as the object made for "a.b.c", so "d" is added beside "b" and the earlier
  // value stays.
  s.set("a.d", 5);
  EXPECT_EQ(s.text("a.b.c"), "x");
  EXPECT_EQ(s.integer("a.d"), 5);
  // A single string reads as a list of one.
  EXPECT_EQ(s.list("a.b.c"), QStringList{"x"});
}

}  // namespace

namespace {

// A declared setting reads the process's settings, its built-in value where the key is missing
// or of another type; a JSON one counts only with its built-in value's type.
TEST(SettingsTest, DeclaredSettingsReadThroughTheirDeclaration) {
  const platform::Setting<QString> text{"declared.text", QStringLiteral("built-in")};
  const platform::Setting<qint64> number{"declared.number", 7};
  const platform::Setting<bool> flag{"declared.flag", true, true};
  const platform::Setting<QStringList> list{"declared.list", {QStringLiteral("a")}};
  const platform::Setting<Settings::Value> table{"declared.table", Settings::Value{{"k", 1}}};
  Settings& s = Settings::instance();
  s.reset();
  EXPECT_EQ(platform::read(text), "built-in");
  EXPECT_EQ(platform::read(number), 7);
  EXPECT_TRUE(platform::read(flag));
  EXPECT_EQ(platform::read(list), QStringList{"a"});
  EXPECT_EQ(platform::read(table), (Settings::Value{{"k", 1}}));
  // Each value here tries one rule: "not a number" does not convert, so the built-in 7 stays;
  // "x|y" is split at the bar into two entries; the table is an array where the built-in value is
  // an object, so it is passed over.
  s.reset(Settings::Value{{"declared",
                           {{"text", "set"},
                            {"number", "not a number"},
                            {"flag", false},
                            {"list", "x|y"},
                            {"table", Settings::Value::array({1})}}}});
  EXPECT_EQ(platform::read(text), "set");
  EXPECT_EQ(platform::read(number), 7);
  EXPECT_FALSE(platform::read(flag));
  EXPECT_EQ(platform::read(list), (QStringList{"x", "y"}));
  EXPECT_EQ(platform::read(table), (Settings::Value{{"k", 1}})) << "an array is not an object";
  s.set(QStringLiteral("declared.table"), Settings::Value{{"k", 2}});
  EXPECT_EQ(platform::read(table), (Settings::Value{{"k", 2}}));
  s.reset();
}

// The packet-tunnel extension carries the tunnel exactly when the plug-ins folder holds it.
TEST(TunnelCarrierTest, TheExtensionInThePluginsFolderCarriesTheTunnel) {
  QTemporaryDir dir;
  Settings& s = Settings::instance();
  s.reset();
  // Without host.plugins_dir the folder is found relative to the running executable.
  EXPECT_EQ(platform::pluginsFolder(),
            QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins"));
  s.set(QStringLiteral("host.plugins_dir"), dir.path().toStdString());
  EXPECT_EQ(platform::packetTunnelExtensionPath(), dir.filePath("PacketTunnel.appex"));
  EXPECT_EQ(platform::tunnelCarrier(), platform::TunnelCarrier::Helper);
  // An empty file is enough, since its presence decides and not its content. The temporary QFile
  // is gone at the end of the statement.
  QFile(dir.filePath("PacketTunnel.appex")).open(QIODevice::WriteOnly);
  EXPECT_EQ(platform::tunnelCarrier(), platform::TunnelCarrier::PacketTunnelExtension);
  QFile::remove(dir.filePath("PacketTunnel.appex"));
  EXPECT_EQ(platform::tunnelCarrier(), platform::TunnelCarrier::Helper) << "asked anew each time";
  s.reset();
}

}  // namespace
