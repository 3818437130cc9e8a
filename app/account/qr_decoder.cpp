/*
 * Finds QR text in video frames and still images with ZXing. A frame is read in place when its
 * pixel format allows it and is otherwise converted to a grey picture first; both ways end in the
 * same ZXing call. The decoder class runs this on a one-thread pool and posts the result back to
 * its own thread. The busy flag is set and cleared there without a lock, so offer() has to be
 * called on that thread.
 */
#include "qr_decoder.h"

#include <ZXing/ReadBarcode.h>

namespace app {

namespace {

std::optional<QString> decodeView(const ZXing::ImageView& view) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) return std::nullopt;
  return QString::fromStdString(result.text());
}

// Formats whose plane 0 holds one brightness byte per pixel, so that plane alone can be passed as
// a grey picture.
bool isLumaFirst(QVideoFrameFormat::PixelFormat format) {
  switch (format) {
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YUV422P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_IMC1:
    case QVideoFrameFormat::Format_IMC2:
    case QVideoFrameFormat::Format_IMC3:
    case QVideoFrameFormat::Format_IMC4:
    case QVideoFrameFormat::Format_Y8:
      return true;
    default:
      return false;
  }
}

// Pairs 32-bit formats by byte order in memory. The reader needs no alpha, so alpha and X variants
// share a result; nullopt sends the caller to the conversion path.
std::optional<ZXing::ImageFormat> packedFormat(QVideoFrameFormat::PixelFormat format) {
  switch (format) {
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRA8888_Premultiplied:
    case QVideoFrameFormat::Format_BGRX8888:
      return ZXing::ImageFormat::BGRX;
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888:
      return ZXing::ImageFormat::RGBX;
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_ARGB8888_Premultiplied:
    case QVideoFrameFormat::Format_XRGB8888:
      return ZXing::ImageFormat::XRGB;
    case QVideoFrameFormat::Format_ABGR8888:
    case QVideoFrameFormat::Format_XBGR8888:
      return ZXing::ImageFormat::XBGR;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<QString> decodeQrImage(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  // QImage pads rows to a multiple of 4 bytes, so the stride is passed too: a grey row of 641
  // pixels takes 644 bytes.
  return decodeView(ZXing::ImageView(grey.constBits(), grey.width(), grey.height(),
                                     ZXing::ImageFormat::Lum, int(grey.bytesPerLine())));
}

std::optional<QString> decodeQrFrame(const QVideoFrame& input) {
  // map() is not const, so a copy is mapped; it shares its pixels with input.
  QVideoFrame frame = input;
  if (!frame.isValid() || !frame.map(QVideoFrame::ReadOnly)) return std::nullopt;
  const QVideoFrameFormat::PixelFormat format = frame.pixelFormat();
  std::optional<QString> text;
  // Tells a format that can't be read in place from a frame without a code: only the former is
  // converted and tried again.
  bool read = true;
  if (isLumaFirst(format)) {
    // The luminance plane is all a QR code needs.
    text = decodeView(ZXing::ImageView(frame.bits(0), frame.width(), frame.height(),
                                       ZXing::ImageFormat::Lum, frame.bytesPerLine(0)));
  } else if (auto packed = packedFormat(format)) {
    text = decodeView(ZXing::ImageView(frame.bits(0), frame.width(), frame.height(), *packed,
                                       frame.bytesPerLine(0)));
  } else {
    read = false;
  }
  // Comes after ZXing has read the mapped bits and before toImage(), which maps the frame itself.
  frame.unmap();
  if (!read) return decodeQrImage(frame.toImage());
  return text;
}

QVideoFrame videoFrameOf(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  QVideoFrame frame(QVideoFrameFormat(argb.size(), QVideoFrameFormat::Format_BGRA8888));
  if (!frame.map(QVideoFrame::WriteOnly)) return {};
  const int rowBytes = argb.width() * 4;
  // Row by row, because the frame's stride may exceed rowBytes: at width 100, 400 bytes are copied
  // and any padding is skipped.
  for (int y = 0; y < argb.height(); ++y)
    memcpy(frame.bits(0) + qsizetype(y) * frame.bytesPerLine(0), argb.constScanLine(y),
           size_t(rowBytes));
  frame.unmap();
  return frame;
}

QrFrameDecoder::QrFrameDecoder(QObject* parent) : QObject(parent) { pool_.setMaxThreadCount(1); }

QrFrameDecoder::~QrFrameDecoder() { pool_.waitForDone(); }

bool QrFrameDecoder::offer(const QVideoFrame& frame) {
  if (busy_ || !frame.isValid()) return false;
  busy_ = true;
  // The destructor waits for the pool, so the decoder is there when the answer is posted; an
  // answer posted to a decoder gone meanwhile is discarded with it.
  pool_.start([this, frame] {
    const std::optional<QString> text = decodeQrFrame(frame);
    QMetaObject::invokeMethod(
        this,
        [this, text] {
          // Cleared before the signals, so a slot of either one can already offer the next frame.
          busy_ = false;
          if (text) Q_EMIT decoded(*text);
          Q_EMIT frameDone();
        },
        Qt::QueuedConnection);
  });
  return true;
}

}  // namespace app
