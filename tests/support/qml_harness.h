#pragma once
// Loads a QML view offscreen in a window of the application's size, fails on any QML
// warning, finds items by object name, clicks them and captures PNGs.

#include <QImage>
#include <QList>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantMap>

#include <memory>

namespace testsupport {

class QmlHarness {
 public:
  explicit QmlHarness(QSize size = QSize(420, 720));
  ~QmlHarness();

  QQmlEngine& engine() { return engine_; }
  QQuickWindow& window() { return window_; }

  // Loads the view as the window's content; nullptr (with the errors recorded) on failure.
  QQuickItem* load(const QUrl& url, const QVariantMap& properties = {});
  QQuickItem* root() const { return root_; }

  QQuickItem* item(const QString& objectName) const;
  // The first item of that name in the visual tree below the root, looked for only inside
  // visible items (a hidden page's or tab's items are not shown); nullptr when there is none.
  QQuickItem* shown(const QString& objectName) const;
  static QQuickItem* shownBelow(QQuickItem* item, const QString& objectName);
  QString text(const QString& objectName) const;
  // Clicks the centre of the named item; false when it is missing or not visible.
  bool click(const QString& objectName);

  // Renders the window and saves it under the suite's test-output folder.
  QImage capture();
  QString savePng(const QString& suite, const QString& name);

  // Every QML warning seen so far (a test fails on any).
  const QList<QQmlError>& warnings() const { return warnings_; }
  QString warningText() const;

 private:
  QQmlEngine engine_;
  QQuickWindow window_;
  QQuickItem* root_ = nullptr;
  QList<QQmlError> warnings_;
};

}  // namespace testsupport
