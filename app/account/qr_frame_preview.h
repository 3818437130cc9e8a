#pragma once
// The scanner page's camera picture: the latest frame, scaled to cover the item. It paints with
// QPainter, so it shows on every scene-graph backend (the software one of offscreen windows
// included); a frame is converted once, when it is first painted.

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QVideoFrame>

namespace app {

class QrFramePreview : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit QrFramePreview(QQuickItem* parent = nullptr);
  void setFrame(const QVideoFrame& frame);
  void paint(QPainter* painter) override;

 private:
  QVideoFrame frame_;
  QImage image_;
  bool converted_ = true;
};

}  // namespace app
