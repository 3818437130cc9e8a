// The automation socket's commands against a window with a small view.

#include "host/automation.h"

#include "platform/config/settings.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>

namespace {

// The tests rely on this scene's names and geometry, so moving an item can change what a click
// hits. Later siblings lie on top: "viewport" covers y 500 to 620 and overlaps "beneath", which
// covers 560 to 660. Inside the viewport, row0 spans -90 to -30 and is clipped away, row1 spans 80
// to 140 and shows its upper 40 of 60, and row2, named "whole", spans 10 to 70.
constexpr const char* kView = R"(
import QtQuick
import QtQuick.Controls
Item {
    width: 420; height: 720
    property int taps: 0
    property int rightTaps: 0
    Text { objectName: "label"; text: "taps " + parent.taps + " right " + parent.rightTaps }
    Rectangle { objectName: "twice"; visible: false; width: 10; height: 10 }
    Rectangle { objectName: "twice"; y: 40; width: 10; height: 10; property string tag: "shown" }
    Rectangle { objectName: "hidden"; visible: false; width: 10; height: 10 }
    MouseArea {
        objectName: "tap"; y: 100; width: 100; height: 50
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (mouse) => mouse.button === Qt.RightButton ? parent.rightTaps += 1 : parent.taps += 1
    }
    TextField { objectName: "field"; y: 200; width: 200 }
    property string tapCounts: ""
    Item {
        objectName: "handler"; y: 300; width: 100; height: 50
        TapHandler { onTapped: parent.parent.tapCounts += tapCount }
    }
    Repeater {
        model: 2
        Item {
            objectName: "row" + index; y: 360 + index * 60; width: 100; height: 50
            Text { objectName: "cell"; text: "cell " + index }
        }
    }
    // What lies below the list's viewport (in the app: the input bar, the navigation bar).
    MouseArea {
        objectName: "beneath"; y: 560; width: 200; height: 100
        onPressed: viewport.pressed += "beneath "
    }
    // A list's rows: one built above the viewport (clipped away, as a cached row), one half
    // under its bottom edge, one in full view.
    Item {
        id: viewport
        objectName: "viewport"; y: 500; width: 200; height: 120; clip: true
        property string pressed: ""
        Repeater {
            model: [-90, 80, 10]
            MouseArea {
                required property var modelData
                required property int index
                objectName: index === 2 ? "whole" : "listRow"
                property string tag: "row" + index
                y: modelData; width: 200; height: 60
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onPressed: viewport.pressed += tag + " "
            }
        }
    }
    Flickable {
        objectName: "scroller"; x: 220; y: 560; width: 200; height: 100
        contentHeight: 1000
        Rectangle { width: 200; height: 1000; color: "grey" }
    }
}
)";

// Members are destroyed in reverse order: the server goes before the window it was given, and the
// root item before both the window showing it and the engine that built it.
class AutomationTest : public ::testing::Test {
 protected:
  // The window takes the view's own size, 420 by 720, so an item's position in the view is also
  // its position in the window.
  void SetUp() override {
    window_.resize(420, 720);
    QQmlComponent component(&engine_);
    component.setData(kView, QUrl("qrc:/automation_test.qml"));
    // The cast gives null both when the QML fails to load and when its root is no item. The
    // assertion then prints the component's errors and ends the test before root_ is used.
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
    // This sets only the visual parent, which puts the item in the window's scene. root_ still
    // owns the item and deletes it.
    root_->setParentItem(window_.contentItem());
    window_.show();
  }

  // Sends the request as compact JSON bytes, as a client would, and parses the reply. A reply that
  // is no JSON object comes back as an empty object, whose missing keys read as false, 0 or empty
  // text.
  QJsonObject ask(const QJsonObject& request) {
    return QJsonDocument::fromJson(
               server_.handle(QJsonDocument(request).toJson(QJsonDocument::Compact)))
        .object();
  }

  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
  host::AutomationServer server_{&window_};
};

TEST_F(AutomationTest, FindPrefersTheVisibleItemAndReportsItsPlace) {
  // The number sent as "id" must come back in the answer.
  const QJsonObject r = ask({{"id", 7}, {"cmd", "find"}, {"name", "twice"}});
  EXPECT_EQ(r.value("id").toInt(), 7);
  EXPECT_TRUE(r.value("ok").toBool());
  EXPECT_TRUE(r.value("found").toBool());
  EXPECT_TRUE(r.value("visible").toBool());
  // The count includes the invisible namesake, although the place reported is that of the visible
  // one.
  EXPECT_EQ(r.value("count").toInt(), 2);
  // The invisible "twice" is declared first and sits at y 0, so 40 shows that the choice went by
  // visibility and not by order.
  EXPECT_EQ(r.value("y").toDouble(), 40);
  // Only the visible "twice" has a "tag", so the property command must make the same choice as
  // find.
  EXPECT_EQ(
      ask({{"cmd", "property"}, {"name", "twice"}, {"property", "tag"}}).value("value").toString(),
      "shown");

  // For find, an unknown name is a valid question with the answer "not found": ok stays true. A
  // click on the same name is an error, as RefusalsCarryTheirWord checks.
  const QJsonObject missing = ask({{"cmd", "find"}, {"name", "nothing"}});
  EXPECT_TRUE(missing.value("ok").toBool());
  EXPECT_FALSE(missing.value("found").toBool());

  // A repeated name is looked for inside a named item.
  EXPECT_EQ(ask({{"cmd", "text"}, {"name", "cell"}}).value("text").toString(), "cell 0");
  EXPECT_EQ(ask({{"cmd", "text"}, {"name", "cell"}, {"within", "row1"}}).value("text").toString(),
            "cell 1");
  const QJsonObject inside = ask({{"cmd", "find"}, {"name", "cell"}, {"within", "row1"}});
  EXPECT_EQ(inside.value("count").toInt(), 1);
  // Places are given in window coordinates: the cell is at 0 within its row, and row1 is at 360 +
  // 1 * 60 = 420.
  EXPECT_EQ(inside.value("y").toDouble(), 420);
  // "label" exists in the view but outside row1, so "within" has to limit the search and not
  // merely rank its results.
  EXPECT_FALSE(
      ask({{"cmd", "find"}, {"name", "label"}, {"within", "row1"}}).value("found").toBool());
}

TEST_F(AutomationTest, ClickDeliversARealPressAndTextFollows) {
  EXPECT_EQ(ask({{"cmd", "text"}, {"name", "label"}}).value("text").toString(), "taps 0 right 0");
  // Without a "button" the click counts as a left one. This click and the explicit left one make
  // "taps 2", and the right one makes "right 1".
  EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "tap"}}).value("ok").toBool());
  EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "tap"}, {"button", "left"}}).value("ok").toBool());
  EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "tap"}, {"button", "right"}}).value("ok").toBool());
  EXPECT_EQ(ask({{"cmd", "text"}, {"name", "label"}}).value("text").toString(), "taps 2 right 1");
  EXPECT_EQ(ask({{"cmd", "find"}, {"name", "label"}}).value("text").toString(), "taps 2 right 1");
}

// Clicks carry the time they were sent: two clicks a moment apart are two single taps, not the
// double tap that clicks all stamped at time zero would make of them.
TEST_F(AutomationTest, ClicksAMomentApartAreSingleTaps) {
  ASSERT_TRUE(ask({{"cmd", "click"}, {"name", "handler"}}).value("ok").toBool());
  // The pause is 200 ms longer than the platform's double-click interval, so the second click
  // cannot count as part of the first on any setting.
  QThread::msleep(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
  ASSERT_TRUE(ask({{"cmd", "click"}, {"name", "handler"}}).value("ok").toBool());
  // tapCounts is a string, so each tapCount is appended to it: two single taps give "11", while a
  // double tap would give "12".
  EXPECT_EQ(root_->property("tapCounts").toString(), "11");
}

// Of a repeated name, the row that shows is found and pressed, not a cached one clipped
// away; a row half under the edge is pressed in its part that shows.
TEST_F(AutomationTest, ARepeatedNameFindsAndPressesTheRowThatShows) {
  const QJsonObject found = ask({{"cmd", "find"}, {"name", "listRow"}});
  // Two of the three rows are named "listRow", row0 and row1; the third is "whole".
  EXPECT_EQ(found.value("count").toInt(), 2);
  EXPECT_TRUE(found.value("onScreen").toBool());
  EXPECT_EQ(ask({{"cmd", "property"}, {"name", "listRow"}, {"property", "tag"}})
                .value("value")
                .toString(),
            "row1");
  // row1 lies at y 580 to 640 in the window and the clip ends at 620, so a press in its lowest 20
  // would miss it. The right button is used here, which the rows accept as well as the left.
  EXPECT_TRUE(
      ask({{"cmd", "click"}, {"name", "listRow"}, {"button", "right"}}).value("ok").toBool());
  EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "whole"}}).value("ok").toBool());
  EXPECT_EQ(ask({{"cmd", "property"}, {"name", "viewport"}, {"property", "pressed"}})
                .value("value")
                .toString(),
            "row1 row2 ");
  // Without a row on screen, the clipped one is still found (visible, but not on screen); it is
  // not pressed, neither is what lies where it would be.
  root_->findChild<QQuickItem*>("viewport")->setHeight(5);
  // At height 5 the viewport ends above row2's top at 10 and row1's top at 80, while row0 stays
  // above it, so no row shows.
  const QJsonObject clipped = ask({{"cmd", "find"}, {"name", "listRow"}});
  EXPECT_TRUE(clipped.value("visible").toBool());
  EXPECT_FALSE(clipped.value("onScreen").toBool());
  const QJsonObject refused = ask({{"cmd", "click"}, {"name", "listRow"}});
  EXPECT_FALSE(refused.value("ok").toBool());
  EXPECT_EQ(refused.value("error").toString(), "not_on_screen");
  // "beneath" covers row1's place and takes left presses, so a click sent there regardless would
  // have added "beneath " to the log. The unchanged text shows that nothing was pressed.
  EXPECT_EQ(ask({{"cmd", "property"}, {"name", "viewport"}, {"property", "pressed"}})
                .value("value")
                .toString(),
            "row1 row2 ");
}

// A wheel turn over a list scrolls it as the mouse's would: towards its end, then back.
TEST_F(AutomationTest, AWheelTurnScrollsTheListUnderIt) {
  // Reads the position through the socket command each time, so the polling below sees fresh
  // values.
  auto contentY = [&] {
    return ask({{"cmd", "property"}, {"name", "scroller"}, {"property", "contentY"}})
        .value("value")
        .toDouble();
  };
  ASSERT_TRUE(ask({{"cmd", "wheel"}, {"name", "scroller"}, {"dy", -120}}).value("ok").toBool());
  // The position may change only once events are processed, so the test polls for up to 3 seconds;
  // qWaitFor runs the event loop between checks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return contentY() > 0; }, 3000));
  // Taken as soon as the list has left 0, perhaps while it still moves. The turn back is twice as
  // large, and the check asks only for a smaller value, not for an exact one.
  const double down = contentY();
  ASSERT_TRUE(ask({{"cmd", "wheel"}, {"name", "scroller"}, {"dy", 240}}).value("ok").toBool());
  EXPECT_TRUE(QTest::qWaitFor([&] { return contentY() < down; }, 3000)) << down;
  // The request has no "dy" either, yet the error word is the one for the hidden item.
  EXPECT_EQ(ask({{"cmd", "wheel"}, {"name", "hidden"}}).value("error").toString(), "not_visible");
}

// The text mixes lower and upper case, a symbol, a space and a digit, so a typing path that loses
// any of these shows up in the comparison.
TEST_F(AutomationTest, TypeEntersTextIntoTheField) {
  ASSERT_TRUE(ask({{"cmd", "type"}, {"name", "field"}, {"text", "demo@Example.com 1"}})
                  .value("ok")
                  .toBool());
  EXPECT_EQ(ask({{"cmd", "text"}, {"name", "field"}}).value("text").toString(),
            "demo@Example.com 1");
  // The key command names no item; it has to reach the field just typed into, where it removes the
  // "1" and leaves the space before it.
  ASSERT_TRUE(ask({{"cmd", "key"}, {"key", "Backspace"}}).value("ok").toBool());
  EXPECT_EQ(ask({{"cmd", "text"}, {"name", "field"}}).value("text").toString(),
            "demo@Example.com ");
}

TEST_F(AutomationTest, ScreenshotIsAPngOfTheWindow) {
  const QJsonObject r = ask({{"cmd", "screenshot"}});
  ASSERT_TRUE(r.value("ok").toBool()) << r.value("message").toString().toStdString();
  const QImage image =
      QImage::fromData(QByteArray::fromBase64(r.value("png").toString().toLatin1()), "PNG");
  ASSERT_FALSE(image.isNull());
  // The image is measured in device pixels: at a ratio of 2, the 420 by 720 window gives 840 by
  // 1440.
  EXPECT_EQ(image.size(), window_.size() * window_.devicePixelRatio());
}

TEST_F(AutomationTest, NamesListsOnlyVisibleItems) {
  const QJsonArray names = ask({{"cmd", "names"}}).value("names").toArray();
  EXPECT_TRUE(names.contains(QJsonValue("field")));
  // One "twice" is hidden and the other visible; the visible one is enough to list the name.
  EXPECT_TRUE(names.contains(QJsonValue("twice")));
  EXPECT_FALSE(names.contains(QJsonValue("hidden")));
}

// Requests are raw bytes given straight to handle(), because ask() takes a QJsonObject and could
// send neither broken JSON nor an array.
TEST_F(AutomationTest, RefusalsCarryTheirWord) {
  struct Case {
    QByteArray request;
    const char* error;
  };
  // The words separate the stages of a refusal: "bad_request" for a missing or unusable field,
  // "not_found" for a name that matches nothing, also as "within", and "not_visible" for an item
  // that exists but is hidden.
  const Case cases[] = {
      {"not json", "bad_request"},
      {R"([1,2])", "bad_request"},
      {R"({"cmd":"fly"})", "unknown_command"},
      {R"({"cmd":"click"})", "bad_request"},
      {R"({"cmd":"click","name":"nothing"})", "not_found"},
      {R"({"cmd":"click","name":"tap","button":"middle"})", "bad_request"},
      {R"({"cmd":"click","name":"cell","within":"nothing"})", "not_found"},
      {R"({"cmd":"click","name":"hidden"})", "not_visible"},
      {R"({"cmd":"type","name":"hidden","text":"x"})", "not_visible"},
      {R"({"cmd":"property","name":"label"})", "bad_request"},
      {R"({"cmd":"key","key":"F13"})", "bad_request"},
  };
  for (const Case& c : cases) {
    const QJsonObject r = QJsonDocument::fromJson(server_.handle(c.request)).object();
    EXPECT_FALSE(r.value("ok").toBool()) << c.request.toStdString();
    EXPECT_EQ(r.value("error").toString().toStdString(), c.error) << c.request.toStdString();
  }
}

// Run as root with its socket in a folder shared with others (/tmp, say), the host leaves that
// folder's mode alone; a folder it makes itself is its own (0700).
TEST(AutomationSettingTest, TheHostChangesNoModeOfAFolderItDidNotMake) {
  // Declared before the servers so that it is destroyed after them, when their sockets are no
  // longer in use.
  QTemporaryDir dir;
  const QString shared = dir.filePath("shared");
  ASSERT_TRUE(QDir().mkpath(shared));
  ::chmod(QFile::encodeName(shared).constData(), 01777);
  host::AutomationServer server(nullptr);
  ASSERT_TRUE(server.listen(shared + "/automation.sock"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(shared).constData(), &st), 0);
  // The mask 07777 keeps the sticky bit in the comparison; with 0777 its loss would go unnoticed.
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  host::AutomationServer own(nullptr);
  // Neither "made" nor "here" exists yet, so listen() has to create the whole path.
  ASSERT_TRUE(own.listen(dir.filePath("made/here/automation.sock")));
  ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("made/here")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AutomationSettingTest, OffUnlessConfigured) {
  // The settings are one instance shared by the whole process: the first reset drops what earlier
  // tests set, and the last keeps this path from later ones.
  platform::Settings::instance().reset();
  EXPECT_TRUE(host::AutomationServer::configuredSocketPath().isEmpty());
  platform::Settings::instance().set("automation.socket", "/tmp/x.sock");
  EXPECT_EQ(host::AutomationServer::configuredSocketPath(), "/tmp/x.sock");
  platform::Settings::instance().reset();
}

}  // namespace
