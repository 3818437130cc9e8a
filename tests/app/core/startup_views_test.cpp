/*
 * Loads the start-up's two QML views from the resources into a harness, without running a
 * start-up, and checks their texts and pictures. The fixture sets the stage to 7.3 and installs a
 * virtual clock before a view is loaded, so the step shown is fixed and the ticker moves with
 * clock->advance().
 */
#include "app/core/clock.h"
#include "app/core/startup.h"

#include "qml_harness.h"
#include "test_env.h"

#include <QImage>

#include <gtest/gtest.h>

extern void qml_register_types_Plenvik_Core();

namespace {

class StartupViewsTest : public ::testing::Test {
 protected:
  // Registered once for the suite, before a view that may use the module's types is loaded.
  static void SetUpTestSuite() { qml_register_types_Plenvik_Core(); }
  void SetUp() override { app::setStartupStage(7.3); }
  app::ScopedVirtualClock clock;
};

TEST_F(StartupViewsTest, ErrorScreenShowsStageAndMessage) {
  testsupport::QmlHarness harness;
  ASSERT_NE(harness.load(QUrl("qrc:/qt/qml/Plenvik/Core/StartupErrorScreen.qml"),
                         {{"message", "startup timeout at step 7.3"}}),
            nullptr)
      << harness.warningText().toStdString();
  // The number in the title comes from the current stage, the one in the message from the property
  // passed in above.
  EXPECT_EQ(harness.text("startupErrorTitle"), "Error 7.3");
  EXPECT_EQ(harness.text("startupErrorMessage"), "startup timeout at step 7.3");
  const QImage shot = harness.capture();
  EXPECT_EQ(shot.size(), QSize(420, 720));
  harness.savePng("app.core", "startup-error-screen");
}

TEST_F(StartupViewsTest, StillStartingViewTicksEverySecond) {
  testsupport::QmlHarness harness;
  ASSERT_NE(harness.load(QUrl("qrc:/qt/qml/Plenvik/Core/StillStartingView.qml")), nullptr)
      << harness.warningText().toStdString();
  EXPECT_EQ(harness.text("stillStartingTitle"), "Still starting, please wait…");
  EXPECT_EQ(harness.text("stageTicker"), "step 7.3 · 0s");
  clock->advance(app::Milliseconds(12000));
  EXPECT_EQ(harness.text("stageTicker"), "step 7.3 · 12s");
  harness.savePng("app.core", "still-starting-view");
}

TEST_F(StartupViewsTest, HarnessClicksByObjectName) {
  testsupport::QmlHarness harness;
  ASSERT_NE(harness.load(QUrl("qrc:/qt/qml/Plenvik/Core/StillStartingView.qml")), nullptr);
  // click() reports whether an item of that name was found, so a misspelt name shows up as false.
  EXPECT_TRUE(harness.click("stillStartingTitle"));
  EXPECT_FALSE(harness.click("noSuchItem"));
}

}  // namespace
