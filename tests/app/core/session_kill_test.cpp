// The session trail across real processes: Plenvik is killed, and the next start records the
// unclean end with the tail of the killed session's log, keeping at most five ends.

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Json = nlohmann::ordered_json;

class SessionKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile config(home.filePath("client.json"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"keychain":{"backend":"file"}})");
  }
  QString support() const { return home.filePath(".local/share/com.plenvik424.mac"); }
  QString log() const { return testsupport::readText(support() + "/logs.txt"); }
  Json session() const {
    const QByteArray text = testsupport::readText(support() + "/session.json").toUtf8();
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
  }
  // Starts Plenvik, waits until its start-up handed over the root view and wrote its trail,
  // then kills it without any chance to quit in order.
  void startAndKill() {
    QProcessEnvironment env = testsupport::isolatedEnvironment(home.path());
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The files of the previous run are there until the new run replaces them.
    const QString logBefore = log();
    const QString sessionBefore = testsupport::readText(support() + "/session.json");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QDir(testsupport::outputDir()).filePath("bin/Plenvik"),
            {"--config", home.filePath("client.json")});
    ASSERT_TRUE(p.waitForStarted());
    const bool started = testsupport::waitFor(
        [&] {
          return log() != logBefore && log().contains("r()e") &&
                 testsupport::readText(support() + "/session.json") != sessionBefore &&
                 session().is_object();
        },
        20000);
    p.kill();
    p.waitForFinished(5000);
    ASSERT_TRUE(started) << log().toStdString() << p.readAllStandardError().toStdString();
  }
  QTemporaryDir home;
};

TEST_F(SessionKillTest, TheNextStartRecordsTheKilledSession) {
  startAndKill();
  const Json killed = session()["current"];
  EXPECT_EQ(killed["clean"], false);
  startAndKill();

  const Json history = session()["history"];
  ASSERT_EQ(history.size(), 1u) << session().dump();
  EXPECT_EQ(history[0]["ended"], killed["ts"]);
  EXPECT_EQ(history[0]["crumb"], killed["crumb"]);
  const Json tail = history[0]["tail"];
  ASSERT_FALSE(tail.empty());
  EXPECT_LE(tail.size(), 20u);
  // The start-up's last line is in the tail; lines logged after it (the first navigation)
  // may follow it before the kill.
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](const Json& l) {
    return QString::fromStdString(l.get<std::string>()).endsWith("  r()e");
  })) << tail.dump();
  const QString text = log();
  EXPECT_TRUE(
      text.contains("ps unclean " + QString::fromStdString(killed["ts"].get<std::string>())))
      << text.toStdString();
  EXPECT_TRUE(text.contains("ps tail ")) << "the killed session's last lines are in the new log";

  // Four more unclean ends are already on record: the next start keeps the last five.
  Json seeded = session();
  for (int i = 0; i < 4; ++i)
    seeded["history"].push_back({{"ended", "seed" + std::to_string(i)},
                                 {"route", nullptr},
                                 {"crumb", nullptr},
                                 {"tail", Json::array()}});
  QFile f(support() + "/session.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QByteArray::fromStdString(seeded.dump()));
  f.close();
  startAndKill();
  const Json kept = session()["history"];
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0]["ended"], "seed0") << "the oldest entry was dropped";
  EXPECT_EQ(kept[4]["crumb"].is_string(), true);
}

}  // namespace
