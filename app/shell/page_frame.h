#pragma once
// The shared page frame and the small views and utilities that pages share: the frame's
// scroll line, images from resolved asset paths and from Base64 data (with a cache), an
// image of a view as PNG, and the laid-out box of a view.

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQuickImageProvider>
#include <QRectF>
#include <QString>
#include <QUrl>

#include <optional>

#include <QQuickItem>
class QQmlEngine;
class QJSEngine;

namespace app {

// The state of PageScaffold: `scrolled` while a vertical scrollable of the page's body is
// scrolled away from its top. Horizontal scrolling never changes it; scrollables inside an
// inner PageScaffold belong to that one.
class PageScaffoldState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* body READ body WRITE setBody NOTIFY bodyChanged)
  Q_PROPERTY(bool scrolled READ scrolled NOTIFY scrolledChanged)
 public:
  using QObject::QObject;
  QQuickItem* body() const { return body_; }
  void setBody(QQuickItem* body);
  bool scrolled() const { return scrolled_; }
  // Looks for the body's scrollables again (after the body's content changed).
  Q_INVOKABLE void watchScrollables();

 Q_SIGNALS:
  void bodyChanged();
  void scrolledChanged();

 private Q_SLOTS:
  void onScroll();

 private:
  QPointer<QQuickItem> body_;
  QList<QPointer<QQuickItem>> watched_;
  bool scrolled_ = false;
};

// Base64 image data decoded once per text, at most 128 texts kept.
class DataImageCache {
 public:
  static constexpr int kLimit = 128;
  // The bytes of the Base64 text after the last ","; none for text that is no valid Base64.
  std::optional<QByteArray> decode(const QString& text);
  int size() const { return static_cast<int>(bytes_.size()); }
  // The bytes kept under an id (the image provider's key).
  std::optional<QByteArray> bytesFor(const QString& id) const;
  void clear();

 private:
  QHash<QString, QByteArray> bytes_;  // text -> bytes
  QHash<QString, QString> ids_;       // id -> text
};
std::optional<QByteArray> decodeDataImage(const QString& text);

// Serves decoded data images to QML as "image://plenvikdata/<id>".
class DataImageProvider : public QQuickImageProvider {
 public:
  DataImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
// Serves asset images drawn in one colour as "image://plenviktint/<AARRGGBB>/<asset path>"
// (only paths the brand asset resolver accepts).
class TintedAssetProvider : public QQuickImageProvider {
 public:
  TintedAssetProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
// Adds the providers (these two and the QR codes') to an engine (once).
void installDataImageProvider(QQmlEngine* engine);

// Image sources for views.
class ShellAssets : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Assets)
  QML_SINGLETON
 public:
  static ShellAssets* create(QQmlEngine*, QJSEngine*);
  // The URL of the resolved asset of a template; empty when nothing resolves.
  Q_INVOKABLE QString resolve(const QString& assetTemplate) const;
  // The cached path's URL (the default icon until the path is known).
  Q_INVOKABLE QString cached(const QString& assetTemplate) const;
  // The URL of the resolved asset drawn in one colour; empty when nothing resolves.
  Q_INVOKABLE QString tinted(const QString& assetTemplate, const QColor& colour) const;
  // The URL of the QR code of a text, `size` pixels wide; empty when it cannot be encoded.
  Q_INVOKABLE QString qrCode(const QString& text, int size) const;
  // A sign-in code: error-correction level L.
  Q_INVOKABLE QString signInQrCode(const QString& text, int size) const;
  // The URL of Base64 image data; empty when the data is no valid Base64.
  Q_INVOKABLE QString dataImage(const QString& data) const;

 private:
  ShellAssets() = default;
};

// The PNG bytes of what the view shows now, at the window's pixel ratio; none without a view or
// a window, or on any failure.
std::optional<QByteArray> renderWidgetToPng(QQuickItem* item);
// The view's laid-out box in window coordinates; none without a view.
std::optional<QRectF> renderBoxOf(QQuickItem* item);

// Shades of the Material colour swatches the pages use.
enum class Swatch { red, grey };
QColor shade200(Swatch swatch);
QColor shade300(Swatch swatch);

}  // namespace app
