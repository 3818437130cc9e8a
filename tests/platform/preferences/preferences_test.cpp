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

TEST_F(PreferenceFileTest, AFileThatCannotBeReadIsNotOpened) {
  QDir().mkpath(dir.filePath("config"));
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[\"not an object\"]");
  f.close();
  QString error;
  EXPECT_FALSE(platform::openPreferenceFile(path(), &error));
  EXPECT_TRUE(error.contains("not a JSON object")) << error.toStdString();
  // A folder that cannot be made.
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(platform::openPreferenceFile(dir.filePath("file/sub/prefs.json"), &error));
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
