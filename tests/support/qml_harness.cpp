/*
 * Hosts one QML item tree at a time in a real window and lets a test look up, click and photograph
 * its items. A successful load replaces the root that lookups start from, so until then they yield
 * null, an empty string or false. Engine warnings and load errors gather in one list, which the
 * destructor turns into a test failure.
 */
#include "qml_harness.h"

#include "test_env.h"

#include <QDir>
#include <QQmlComponent>
#include <QTest>

#include <gtest/gtest.h>

namespace testsupport {

QmlHarness::QmlHarness(QSize size) {
  engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine_.setOutputWarningsToStandardError(true);
  QObject::connect(&engine_, &QQmlEngine::warnings,
                   [this](const QList<QQmlError>& w) { warnings_ += w; });
  window_.resize(size);
  window_.setColor(Qt::white);
  window_.show();
}

QmlHarness::~QmlHarness() {
  // Deleted before the check so that warnings raised while the view is torn down still count, and
  // while the window and engine it depends on are alive.
  delete root_;
  EXPECT_TRUE(warnings_.isEmpty()) << "QML warnings:\n" << warningText().toStdString();
}

QQuickItem* QmlHarness::load(const QUrl& url, const QVariantMap& properties) {
  QQmlComponent component(&engine_, url, QQmlComponent::PreferSynchronous);
  if (component.isError()) {
    warnings_ += component.errors();
    return nullptr;
  }
  QObject* object = component.createWithInitialProperties(properties);
  auto* item = qobject_cast<QQuickItem*>(object);
  // Reached when creation failed, where deleting the null object does nothing, and when the root
  // object is no QQuickItem.
  if (!item) {
    warnings_ += component.errors();
    delete object;
    return nullptr;
  }
  item->setParentItem(window_.contentItem());
  item->setSize(window_.size());
  // The earlier view goes only now, so a failed load leaves it in place; pointers to its items
  // dangle from here on.
  delete root_;
  root_ = item;
  QCoreApplication::processEvents();
  return item;
}

QQuickItem* QmlHarness::item(const QString& objectName) const {
  if (!root_) return nullptr;
  if (root_->objectName() == objectName) return root_;
  // Searches the QObject tree whatever the visibility, so it can find items that shown() skips.
  return root_->findChild<QQuickItem*>(objectName);
}

QQuickItem* QmlHarness::shown(const QString& objectName) const {
  return root_ ? shownBelow(root_, objectName) : nullptr;
}

QQuickItem* QmlHarness::shownBelow(QQuickItem* item, const QString& objectName) {
  if (!item->isVisible()) return nullptr;
  if (item->objectName() == objectName) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = shownBelow(child, objectName)) return found;
  return nullptr;
}

QString QmlHarness::text(const QString& objectName) const {
  QQuickItem* i = item(objectName);
  return i ? i->property("text").toString() : QString();
}

bool QmlHarness::click(const QString& objectName) {
  QQuickItem* i = item(objectName);
  if (!i || !i->isVisible()) return false;
  // An item of 100 by 40 at scene position (10, 20) is clicked at (60, 40).
  const QPointF centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
  QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  QCoreApplication::processEvents();
  return true;
}

QImage QmlHarness::capture() {
  QCoreApplication::processEvents();
  return window_.grabWindow();
}

QString QmlHarness::savePng(const QString& suite, const QString& name) {
  const QString path = QDir(testOutputDir(suite)).filePath(name + QStringLiteral(".png"));
  capture().save(path);
  return path;
}

QString QmlHarness::warningText() const {
  QStringList lines;
  for (const auto& w : warnings_) lines << w.toString();
  return lines.join(QLatin1Char('\n'));
}

}  // namespace testsupport
