// The platform preference file: typed JSON values by key, rewritten atomically.

#include "test_env.h"

#include "platform/preferences/preferences.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class PreferenceFileTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString path() const { return dir.filePath("config/shared_preferences.json"); }
};

TEST_F(PreferenceFileTest, ValuesSurviveReopeningWithTheirTypes) {
  auto prefs = platform::openPreferenceFile(path());
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->set("langCode", "zh_hans"));
  EXPECT_TRUE(prefs->set("guest", true));
  EXPECT_TRUE(prefs->set("count", 3));
  EXPECT_TRUE(prefs->set("tours", nlohmann::ordered_json::array({"home", "nodes"})));
  EXPECT_TRUE(prefs->remove("count"));
  auto again = platform::openPreferenceFile(path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get("langCode"), "zh_hans");
  EXPECT_EQ(again->get("guest"), true);
  EXPECT_FALSE(again->contains("count"));
  EXPECT_EQ(again->get("tours"), nlohmann::ordered_json::array({"home", "nodes"}));
  EXPECT_EQ(again->keys(), (QStringList{"langCode", "guest", "tours"}));
  EXPECT_FALSE(QFile::exists(path() + ".tmp"));
}

// A damaged file is kept aside as ".corrupt", said once, and replaced by a fresh one; a folder
// that cannot be made fails the open.
TEST_F(PreferenceFileTest, ADamagedFileIsKeptAsideAndReplaced) {
  QDir().mkpath(dir.filePath("config"));
  const QByteArray damagedBytes = "[\"not an object\"]";
  {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(damagedBytes);
  }
  QString error, damaged;
  auto prefs = platform::openPreferenceFile(path(), &error, &damaged);
  ASSERT_TRUE(prefs) << error.toStdString();
  EXPECT_TRUE(damaged.contains(path() + ".corrupt")) << damaged.toStdString();
  EXPECT_TRUE(prefs->keys().isEmpty());
  QFile aside(path() + ".corrupt");
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), damagedBytes);
  EXPECT_TRUE(prefs->set("langCode", "en"));
  damaged.clear();
  auto again = platform::openPreferenceFile(path(), &error, &damaged);
  ASSERT_TRUE(again);
  EXPECT_TRUE(damaged.isEmpty()) << "reported once: " << damaged.toStdString();
  EXPECT_EQ(again->get("langCode"), "en");

  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(platform::openPreferenceFile(dir.filePath("file/sub/prefs.json"), &error));
}

// Each write has a temporary file of its own: a second writer's ".tmp" file beside the target
// (the window's and a background run's) is neither overwritten nor renamed away, and a write
// leaves no temporary file behind.
TEST_F(PreferenceFileTest, WritersDoNotShareATemporaryFile) {
  auto prefs = platform::openPreferenceFile(path());
  ASSERT_TRUE(prefs);
  const QByteArray otherWriter = "{\"another\": \"writer\"}";
  {
    QFile other(path() + ".tmp");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(otherWriter);
  }
  EXPECT_TRUE(prefs->set("app", "tivara"));
  QFile other(path() + ".tmp");
  ASSERT_TRUE(other.open(QIODevice::ReadOnly)) << "the other writer's file is still there";
  EXPECT_EQ(other.readAll(), otherWriter);
  ASSERT_TRUE(QFile::remove(path() + ".tmp"));
  EXPECT_EQ(QDir(dir.filePath("config")).entryList(QDir::Files),
            QStringList{"shared_preferences.json"});
}

TEST_F(PreferenceFileTest, ReloadReadsWhatAnotherWriterLeft) {
  auto a = platform::openPreferenceFile(path());
  auto b = platform::openPreferenceFile(path());
  ASSERT_TRUE(a->set("app", "tivara"));
  EXPECT_FALSE(b->contains("app"));
  b->reload();
  EXPECT_EQ(b->get("app"), "tivara");
}

}  // namespace
