#pragma once
// Reads QR codes from camera frames with ZXing-cpp, on a thread of its own and one frame at a
// time: a frame offered while one is being read is dropped, so the camera's pace never queues
// work and the GUI thread only hands frames over.

#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVideoFrame>

#include <optional>

namespace app {

// The text of the first QR code in a picture; none when it holds none. Safe on any thread.
std::optional<QString> decodeQrFrame(const QVideoFrame& frame);
std::optional<QString> decodeQrImage(const QImage& image);
// A picture as a frame of the kind a camera delivers (BGRA), e.g. for tests and benchmarks.
QVideoFrame videoFrameOf(const QImage& image);

class QrFrameDecoder : public QObject {
  Q_OBJECT
 public:
  explicit QrFrameDecoder(QObject* parent = nullptr);
  ~QrFrameDecoder() override;
  // Starts reading the frame unless one is being read (false: dropped).
  bool offer(const QVideoFrame& frame);
  bool busy() const { return busy_; }

 Q_SIGNALS:
  // On the decoder's own thread (the GUI thread): the text of a frame that held a code.
  void decoded(const QString& text);
  // A frame was read (with or without a code).
  void frameDone();

 private:
  QThreadPool pool_;
  bool busy_ = false;
};

}  // namespace app
