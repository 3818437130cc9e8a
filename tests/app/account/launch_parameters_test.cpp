/*
 * Puts a text on the clipboard, runs the app's reader of launch parameters and compares the map it
 * leaves in AppConfigService. One test walks a table of texts through the parser and checks the
 * start-up stage reached after each; the other shows that runs merge into one map and that
 * clipboard text stays out of the log. The map lives in a service, so both clear it first.
 */
#include "account_world.h"

#include "app/core/app_config.h"
#include "app/core/launch_parameters.h"
#include "app/core/prod_log.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace accounttest {
namespace {

using LaunchParameterMap = QMap<QString, QString>;

class ClipboardLaunchParametersTest : public backendtest::BackendWorld {
 protected:
  LaunchParameterMap readFrom(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    awaitDone(app::readClipboardLaunchParameters());
    return app::service<app::AppConfigService>().launchParameters;
  }
  void TearDown() override {
    QGuiApplication::clipboard()->clear();
    BackendWorld::TearDown();
  }
};

TEST_F(ClipboardLaunchParametersTest, TheReaderPassesTheTable) {
  // A pair's key begins after the last "?" before it, while a "?" inside a value stays: "a?b?c=1"
  // gives c, "c=1?d=2" gives c the value "1?d=2". Blanks are dropped, a pair without a key is
  // skipped, and an empty value is kept.
  struct Case {
    QString clipboard;
    LaunchParameterMap stored;
    double stage;
  } cases[] = {
      {"promo?channel=abc&u=42", {{"channel", "abc"}, {"u", "42"}}, 13},
      {"a?b?c=1", {{"c", "1"}}, 13},
      {"c=1?d=2", {{"c", "1?d=2"}}, 13},
      {"channel = a b", {{"channel", "ab"}}, 13},
      {"=x&k=", {{"k", ""}}, 13},
      {"no pairs here", {}, 13},
      {"", {}, 13},
      {"channel%3Dabc", {{"channel", "abc"}}, 13},
      {"v=a%2Bb", {{"v", "a+b"}}, 13},
      {"v=a+b", {{"v", "a+b"}}, 13},
      {"k=a%26b=c", {{"k", "a"}, {"b", "c"}}, 13},  // an escaped "&" splits after decoding
      {"%zz&k=v", {{"k", "v"}}, 13},                // not decodable: the raw text is parsed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard.toStdString());
    app::service<app::AppConfigService>().launchParameters.clear();
    EXPECT_EQ(readFrom(c.clipboard), c.stored);
    EXPECT_EQ(app::startupStage(), c.stage);
  }
}

TEST_F(ClipboardLaunchParametersTest, RunsMergeAndTheClipboardTextIsNeverLogged) {
  app::service<app::ProdLog>().createLoggers(appDataDir());
  auto& params = app::service<app::AppConfigService>().launchParameters;
  params.clear();
  readFrom(QStringLiteral("channel=first&secret=hunter2-clip"));
  readFrom(QStringLiteral("channel=second"));
  EXPECT_EQ(params, (LaunchParameterMap{{"channel", "second"}, {"secret", "hunter2-clip"}}))
      << "a later run replaces a key's value and removes nothing";
  readFrom(QStringLiteral("%zz&secret=hunter2-clip"));
  awaitDone(app::writeProdLog(QStringLiteral("flush")));
  const QString log = testsupport::readText(appDataDir() + QStringLiteral("/logs.txt"));
  // Looked for first because an empty log would pass the two checks below.
  EXPECT_TRUE(log.contains(QStringLiteral("Tlfcs")));
  EXPECT_FALSE(log.contains(QStringLiteral("hunter2-clip")));
  EXPECT_FALSE(log.contains(QStringLiteral("%zz")));
}

}  // namespace
}  // namespace accounttest
