// The background run in a real second process: it repeats the set-up with its own production
// log, which it appends to logs.txt (the application's session keeps its lines), records the
// run and refreshes the remote configuration from the hosts it knows.

#include "first_screen_world.h"

#include "app/shell/background_entry.h"

#include <QProcess>

using namespace firstscreentest;
using app::Milliseconds;

namespace {

// The first test starts a real child process and judges it by what it leaves behind: its exit
// code, the files in a temporary home and the requests that reached the development backend. The
// other tests call the background functions directly in this process and read the analytics events
// and preferences.
class BackgroundRunTest : public FirstScreenWorld {
 protected:
  // The code stays -1 unless a run fills it in, so an unset result can't pass for success.
  struct Finished {
    int code = -1;
    QString err;
  };
  // The environment is built from nothing instead of being inherited, so the child finds its data,
  // configuration and runtime folders under the given home and can't touch those of the user
  // running the tests. Only PATH is carried over.
  Finished runSecondProcess(const QString& home, const QString& config) {
    QProcess p;
    QProcessEnvironment env;
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_RUNTIME_DIR", home + "/runtime");
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(PLENVIK_BACKGROUND_RUN), {QStringLiteral("--config"), config});
    // Waiting for the exit has to keep this process's event loop turning; a blocking wait would
    // leave the child's requests unanswered. The limit is 60 seconds.
    EXPECT_TRUE(p.waitForStarted());
    // The development backend answers in this process: its events run while the child runs.
    EXPECT_TRUE(testsupport::waitFor([&] { return p.state() == QProcess::NotRunning; }, 60000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
  }
};

TEST_F(BackgroundRunTest, ABackgroundRunAppendsToTheLogAndRefreshesTheConfiguration) {
  startStack();
  QTemporaryDir home;
  QDir().mkpath(home.filePath("runtime"));
  const QString dataDir = home.filePath(".local/share/com.plenvik424.mac");
  QDir().mkpath(dataDir);
  // The marker holds characters outside ASCII, so finding it again also shows that the log is
  // still readable as UTF-8.
  const QByteArray uiSession = "│ 🐛 the application's own session\n";
  {
    // The inner block closes the file, which flushes it to disk before the child opens it.
    QFile log(dataDir + "/logs.txt");
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write(uiSession);
  }
  // The hub list saved by an earlier session.
  QDir().mkpath(home.filePath(".config/com.plenvik424.mac"));
  {
    QFile prefsFile(home.filePath(".config/com.plenvik424.mac/shared_preferences.json"));
    ASSERT_TRUE(prefsFile.open(QIODevice::WriteOnly));
    prefsFile.write(
        QByteArray::fromStdString(Json{{"hostList", Json::array({hub(1).toStdString()})}}.dump()));
  }
  // The child gets the stack's client settings as a file, with the keychain and the machine id
  // redirected so that it depends on neither of the host's own. Nothing here creates the machine
  // id file.
  Json config = stack->clientConfig();
  config["keychain"]["backend"] = "file";
  config["device"]["machine_id_file"] = home.filePath("no-machine-id").toStdString();
  const QString configPath = home.filePath("client.json");
  {
    QFile f(configPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(config.dump()));
  }
  // Taken before the child starts, so that the later search covers just the requests made from
  // here on.
  const qint64 since = lastSeq();
  Finished first = runSecondProcess(home.path(), configPath);
  ASSERT_EQ(first.code, 0) << first.err.toStdString();

  const QString text = testsupport::readText(dataDir + "/logs.txt");
  EXPECT_TRUE(text.startsWith(QString::fromUtf8(uiSession))) << text.left(500).toStdString();
  EXPECT_TRUE(text.contains("ir PS")) << "the background run's own set-up lines follow\n"
                                      << text.toStdString();
  // The run is recorded and the configuration fetched from the saved hub list.
  const QString prefsText =
      testsupport::readText(home.filePath(".config/com.plenvik424.mac/shared_preferences.json"));
  EXPECT_TRUE(prefsText.contains("backgroundLastRun")) << prefsText.toStdString();
  bool configFetched = false;
  for (const Json& r : requests(since))
    if (q(r["path"]).contains("config")) configFetched = true;
  EXPECT_TRUE(configFetched) << requests(since).dump();

  // A second run appends again.
  Finished second = runSecondProcess(home.path(), configPath);
  ASSERT_EQ(second.code, 0) << second.err.toStdString();
  const QString after = testsupport::readText(dataDir + "/logs.txt");
  // The whole log after the first run must be a prefix of the new one, which rules out truncation
  // as well as rewriting.
  EXPECT_TRUE(after.startsWith(text));
  EXPECT_GT(after.size(), text.size());
  // Each run ends its session trail clean: the second found no crash of the first.
  const Json trail =
      Json::parse(testsupport::readText(dataDir + "/session.json").toStdString(), nullptr, false);
  // Parsing is told not to throw, so a missing or broken file yields a discarded value and fails
  // here with the file's text.
  ASSERT_TRUE(trail.is_object()) << testsupport::readText(dataDir + "/session.json").toStdString();
  EXPECT_EQ(trail["current"]["clean"], true) << trail.dump();
  EXPECT_EQ(trail["history"], Json::array()) << trail.dump();
}

// With no earlier run stored, the duration is 0 and the last run is empty. The two arguments are
// joined as "background - headless".
TEST_F(BackgroundRunTest, RecordingARunLogsTheTimeSinceThePreviousOne) {
  runDone(app::recordBackgroundRun(QStringLiteral("background"), QStringLiteral("headless")));
  ASSERT_EQ(events("scheduled_process_run").size(), 1);
  Json first = events("scheduled_process_run")[0];
  EXPECT_EQ(first["value"], 1) << "truth values go to analytics as 1 and 0";
  EXPECT_EQ(first["duration"], 0);
  EXPECT_EQ(first["last_run"], "");
  EXPECT_EQ(first["type"], "background - headless");
  // Overwrites the stamp of the first call with a known one. The event reports it cut to the
  // minute: "2025-03-01T10:20:30.123456" becomes "2025-03-01T10:20".
  run(prefs->setString(QStringLiteral("backgroundLastRun"),
                       QStringLiteral("2025-03-01T10:20:30.123456")));
  runDone(app::recordBackgroundRun(QStringLiteral(" Background "), QString()));
  Json second = events("scheduled_process_run")[1];
  EXPECT_EQ(second["value"], 0);
  EXPECT_EQ(second["last_run"], "2025-03-01T10:20");
  EXPECT_TRUE(prefs->getString("backgroundLastRun").has_value());
}

// Both messages carry id 42 and differ in the notification part alone. Without it nothing is
// stored; with it the id becomes a JSON key with the value false.
TEST_F(BackgroundRunTest, APushWithANotificationPartMarksItsId) {
  app::PushMessage dataOnly{{{"id", 42}}, std::nullopt};
  runDone(app::pushBackgroundHandler(dataOnly));
  EXPECT_FALSE(prefs->getString("storedNotifications").has_value());
  app::PushMessage shown{{{"id", 42}}, QVariantMap{{"title", "Hi"}}};
  runDone(app::pushBackgroundHandler(shown));
  EXPECT_EQ(prefs->getString("storedNotifications"), R"({"42":false})");
}

}  // namespace
