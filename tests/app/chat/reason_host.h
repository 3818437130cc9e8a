#pragma once
// A QML host of the feedback reason form for the harness: a list that holds the form below
// what is on screen and counts the form's reports, with the chat colours as properties.

#include "app/chat/wendle_core/chat_texts.h"

#include <QColor>
#include <QFile>
#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

extern void qml_register_types_Plenvik_Wendle();

namespace chattest {

// The component's QML types, registered once per process.
inline void registerWendleTypes() {
  static const bool done = [] {
    qml_register_types_Plenvik_Wendle();
    return true;
  }();
  Q_UNUSED(done);
}

// The form as a conversation holds it: in a list, below what is on screen, with the
// controller's side of its reports counted.
inline constexpr const char* kReasonHost = R"(
import QtQuick
import Plenvik.Wendle
Flickable {
    id: list
    property int focusReports: 0
    property int sends: 0
    property int skips: 0
    property string lastEdit: ""
    property alias form: reasonForm
    contentHeight: 900
    Rectangle { width: list.width; height: 900; color: list.pageColor }
    FeedbackReasonForm {
        id: reasonForm
        objectName: "reasonForm"
        x: 10
        y: 600
        width: 300
        wantsFocus: list.wantsFocus
        initialReason: list.initialReason
        texts: list.texts
        surface: list.surfaceColor
        textColor: list.textColor
        muted: Qt.rgba(list.textColor.r, list.textColor.g, list.textColor.b, 0.6)
        accent: list.accentColor
        accentTextColor: list.accentTextColor
        onFocused: list.focusReports++
        onEdited: (text) => list.lastEdit = text
        onSend: list.sends++
        onSkip: list.skips++
    }
    property bool wantsFocus: false
    property string initialReason: ""
    property var texts: ({})
    property color pageColor: "#FFF2F2F7"
    property color surfaceColor: "#FFFFFFFF"
    property color textColor: "#FF000000"
    property color accentColor: "#FF0EBA6C"
    property color accentTextColor: "#FFFFFFFF"
}
)";

// Writes the host into `folder` and answers its path.
inline QString writeReasonHost(const QString& folder) {
  const QString path = folder + QStringLiteral("/ReasonHost.qml");
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(kReasonHost);
  return path;
}

// The largest difference of two colours in one channel, 0 to 255 (the field's edge shows from
// about 12 on).
inline int colourDistance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue())});
}

// The English chat texts as the form takes them.
inline QVariantMap englishTexts() {
  QVariantMap texts;
  const auto en = app::readChatStrings(QStringLiteral("en"));
  for (auto it = en.begin(); it != en.end(); ++it) texts.insert(it.key(), it.value());
  return texts;
}

}  // namespace chattest
