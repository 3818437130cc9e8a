/*
 * Draws the newest frame, cropped to fill the item; frames replaced before a repaint are never
 * converted.
 */
#include "qr_frame_preview.h"

#include <QPainter>

namespace app {

QrFramePreview::QrFramePreview(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void QrFramePreview::setFrame(const QVideoFrame& frame) {
  frame_ = frame;
  converted_ = false;
  update();
}

void QrFramePreview::paint(QPainter* painter) {
  if (!converted_) {
    image_ = frame_.isValid() ? frame_.toImage() : QImage();
    converted_ = true;
  }
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  // Cover: the picture's shorter side fills the item, the rest is cut off evenly.
  const qreal scale = std::max(width() / image_.width(), height() / image_.height());
  const QSizeF shown(width() / scale, height() / scale);
  const QRectF source((image_.width() - shown.width()) / 2, (image_.height() - shown.height()) / 2,
                      shown.width(), shown.height());
  painter->drawImage(QRectF(0, 0, width(), height()), image_, source);
}

}  // namespace app
